// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the kit's formatter, through its public interface only
// (AsciiSPrint, AsciiVSPrint), in both builds: the host build of the driver
// and the size flavour that the image carries. For any format, arguments
// and buffer size both builds give the same text and count; the text ends
// with a NUL inside the buffer, the count is the text's length, nothing
// after the NUL is written, and a cut text is the start of the uncut one,
// at most one character short of the budget (a line end is never split).
//
// Input: byte 0 bit 0 picks the mode, bytes 1-2 the buffer size (mod 600).
// - Free format (bit 0 clear): byte 3 = length T of a text, then T text
//   bytes, then a 32-bit mask (bit i set: argument slot i is null), then
//   the format itself, any bytes up to a NUL. Every slot is null or points
//   at the text, which also reads as a CHAR16 string and as a GUID, so any
//   directive may take any slot; the slots are exactly as many as the
//   format has '%' and '*' together, so reading more arguments than there
//   can be runs off their end.
// - Built format (bit 0 set): tokens. A byte below 0x80 is a literal of
//   (byte & 0x1F) + 1 bytes that follow ('%' and NUL become line feeds);
//   0x80 and up is a directive: a flags byte (bits 0-4 the flags "-+ 0,",
//   bit 5 a width, bit 6 the width is '*', bit 7 a precision), a form byte
//   (bit 0 the precision is '*', bits 1-2 none/l/L/ll, bits 3-7 the letter
//   of "asgcdiuxXpr%"), a 16-bit width and an 8-bit precision when given
//   as digits, then each argument: 64 bits for a '*' or a number; for %a a
//   length byte (0xFF: null) and the characters; for %s a length byte and
//   16-bit characters; for %g a null byte (non-zero: null) and 16 bytes.
//   Each argument has exactly its own storage, so a read past a text or a
//   GUID, or of an argument the format has not got, is caught.
// In both modes the format, too, has storage of its exact size.
#include <Base.h>
#include <Library/PrintLib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "support/DriverUnderTest.h"
#include "support/StubMachine.h"

namespace {

using fuzz::FuzzInput;
using PrintFunction = decltype(&AsciiVSPrint);
using SPrintFunction = decltype(&AsciiSPrint);

struct Builds {
  PrintFunction hostVPrint;
  SPrintFunction hostSPrint;
  PrintFunction sizeVPrint;
};
Builds gBuilds;

constexpr std::size_t kMaxBuffer = 600;
constexpr std::size_t kUncutBuffer = 4096;
constexpr std::size_t kMaxFormat = 2048;
constexpr unsigned char kCanary = 0xA5;

// What a test of one input needs kept alive: the format, the argument
// slots and what they point at, each in storage of its own exact size.
struct Call {
  std::string format;
  const CHAR8* text = nullptr; // the format in storage of its own, NUL included
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  std::unique_ptr<UINT64[]> slots;
  std::size_t slotCount = 0;

  const void* Keep(std::span<const uint8_t> bytes, std::size_t size) {
    storage.emplace_back(new uint8_t[size]());
    std::memcpy(storage.back().get(), bytes.data(), std::min(bytes.size(), size));
    return storage.back().get();
  }
  // Fixes the format, so that a read past its NUL is caught.
  void SetFormat() {
    text = static_cast<const CHAR8*>(
        Keep({reinterpret_cast<const uint8_t*>(format.data()), format.size()}, format.size() + 1));
  }
  void SetSlots(const std::vector<UINT64>& values) {
    slotCount = values.size();
    slots.reset(new UINT64[slotCount]);
    std::copy(values.begin(), values.end(), slots.get());
  }
};

// An MS-ABI argument list is a pointer to consecutive 64-bit slots.
VA_LIST ListOf(const Call& call) {
  return reinterpret_cast<VA_LIST>(call.slots.get());
}

void BuildFree(FuzzInput& in, Call& call) {
  const std::span<const uint8_t> text = in.TakeBytes(in.Take<uint8_t>());
  // NUL-terminated as ASCII and as CHAR16, and at least a GUID long.
  const void* universal = call.Keep(text, std::max<std::size_t>(text.size() + 4, 16));
  const uint32_t nullMask = in.Take<uint32_t>();
  const std::span<const uint8_t> format = in.TakeBytes(kMaxFormat);
  for (uint8_t byte : format) {
    if (byte == 0) {
      break;
    }
    call.format.push_back(static_cast<char>(byte));
  }
  std::size_t readers = 0;
  for (char c : call.format) {
    readers += (c == '%' || c == '*') ? 1 : 0;
  }
  std::vector<UINT64> values(readers);
  for (std::size_t i = 0; i < readers; i++) {
    values[i] = (nullMask >> (i % 32)) & 1 ? 0 : reinterpret_cast<uintptr_t>(universal);
  }
  call.SetSlots(values);
}

void BuildTyped(FuzzInput& in, Call& call) {
  static constexpr char kLetters[] = "asgcdiuxXpr%";
  static constexpr char kFlags[] = "-+ 0,";
  static constexpr const char* kLengths[] = {"", "l", "L", "ll"};
  std::vector<UINT64> values;
  while (in.Left() > 0 && call.format.size() < kMaxFormat) {
    const uint8_t token = in.Take<uint8_t>();
    if (token < 0x80) {
      for (uint8_t byte : in.TakeBytes((token & 0x1F) + 1u)) {
        call.format.push_back(byte == '%' || byte == 0 ? '\n' : static_cast<char>(byte));
      }
      continue;
    }
    const uint8_t flags = in.Take<uint8_t>();
    const uint8_t form = in.Take<uint8_t>();
    const char letter = kLetters[(form >> 3) % (sizeof(kLetters) - 1)];
    call.format.push_back('%');
    for (unsigned bit = 0; bit < 5; bit++) {
      if (flags & (1u << bit)) {
        call.format.push_back(kFlags[bit]);
      }
    }
    if (flags & 0x20) {
      if (flags & 0x40) {
        call.format.push_back('*');
        values.push_back(in.Take<uint64_t>());
      } else {
        call.format += std::to_string(in.Take<uint16_t>());
      }
    }
    if (flags & 0x80) {
      call.format.push_back('.');
      if (form & 1) {
        call.format.push_back('*');
        values.push_back(in.Take<uint64_t>());
      } else {
        call.format += std::to_string(in.Take<uint8_t>());
      }
    }
    call.format += kLengths[(form >> 1) & 3];
    call.format.push_back(letter);
    switch (letter) {
    case '%':
      break;
    case 'a': {
      const uint8_t length = in.Take<uint8_t>();
      if (length == 0xFF) {
        values.push_back(0);
      } else {
        const std::span<const uint8_t> text = in.TakeBytes(length);
        values.push_back(reinterpret_cast<uintptr_t>(call.Keep(text, text.size() + 1)));
      }
      break;
    }
    case 's': {
      const uint8_t length = in.Take<uint8_t>();
      if (length == 0xFF) {
        values.push_back(0);
      } else {
        const std::span<const uint8_t> text = in.TakeBytes(2u * length);
        values.push_back(
            reinterpret_cast<uintptr_t>(call.Keep(text, (text.size() + 1) / 2 * 2 + 2)));
      }
      break;
    }
    case 'g': {
      const bool null = in.Take<uint8_t>() != 0;
      const std::span<const uint8_t> guid = in.TakeBytes(16);
      values.push_back(null ? 0 : reinterpret_cast<uintptr_t>(call.Keep(guid, 16)));
      break;
    }
    default:
      values.push_back(in.Take<uint64_t>());
      break;
    }
  }
  call.SetSlots(values);
}

struct Output {
  std::string text;
  UINTN count;
};

// One formatting into a canary-filled buffer of exactly `size` bytes.
Output Format(PrintFunction print, const Call& call, std::size_t size) {
  std::unique_ptr<CHAR8[]> buffer(new CHAR8[size]);
  std::memset(buffer.get(), kCanary, size);
  const UINTN count = print(buffer.get(), size, call.text, ListOf(call));
  if (size == 0) {
    QUARN_FUZZ_CHECK(count == 0);
    return {"", 0};
  }
  QUARN_FUZZ_CHECK(count < size);
  QUARN_FUZZ_CHECK(buffer[count] == '\0');
  QUARN_FUZZ_CHECK(std::strlen(buffer.get()) == count);
  for (std::size_t i = count + 1; i < size; i++) {
    QUARN_FUZZ_CHECK(static_cast<unsigned char>(buffer[i]) == kCanary);
  }
  return {std::string(buffer.get(), count), count};
}

// A cut text is the uncut one's start, exactly as long as the budget allows,
// even where that splits a line end after its CR.
void CheckCut(const Output& cut, const Output& whole, std::size_t size) {
  if (size == 0) {
    return;
  }
  QUARN_FUZZ_CHECK(whole.text.compare(0, cut.text.size(), cut.text) == 0);
  QUARN_FUZZ_CHECK(cut.text.size() == std::min(whole.text.size(), size - 1));
}

UINTN EFIAPI SPrintSlots(SPrintFunction print, CHAR8* buffer, UINTN size, const Call& call) {
  const UINT64* s = call.slots.get();
  switch (call.slotCount) {
  case 0:
    return print(buffer, size, call.text);
  case 1:
    return print(buffer, size, call.text, s[0]);
  case 2:
    return print(buffer, size, call.text, s[0], s[1]);
  case 3:
    return print(buffer, size, call.text, s[0], s[1], s[2]);
  default:
    return print(buffer, size, call.text, s[0], s[1], s[2], s[3]);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The driver is loaded once; the formatter keeps no state between calls.
  // The formatter touches no hardware.
  static support::StubMachine machine([](support::MachineAccess access, uint64_t) {
    fuzz::Fail(("formatter " + std::string(support::Describe(access))).c_str());
  });
  static support::DriverUnderTest driver(machine);
  gBuilds.hostVPrint = DRIVER_FUNCTION(driver, AsciiVSPrint);
  gBuilds.hostSPrint = DRIVER_FUNCTION(driver, AsciiSPrint);
  gBuilds.sizeVPrint = &AsciiVSPrint;
  QUARN_FUZZ_CHECK(gBuilds.hostVPrint != gBuilds.sizeVPrint);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const bool typed = (in.Take<uint8_t>() & 1) != 0;
  const std::size_t bufferSize = in.Take<uint16_t>() % kMaxBuffer;
  Call call;
  if (typed) {
    BuildTyped(in, call);
  } else {
    BuildFree(in, call);
  }
  call.SetFormat();

  const Output whole = Format(gBuilds.hostVPrint, call, kUncutBuffer);
  const Output wholeSize = Format(gBuilds.sizeVPrint, call, kUncutBuffer);
  QUARN_FUZZ_CHECK(whole.text == wholeSize.text);
  const Output cut = Format(gBuilds.hostVPrint, call, bufferSize);
  const Output cutSize = Format(gBuilds.sizeVPrint, call, bufferSize);
  QUARN_FUZZ_CHECK(cut.text == cutSize.text && cut.count == cutSize.count);
  CheckCut(cut, whole, bufferSize);

  // A size beyond the address space is no limit: an uncut text comes out whole.
  if (whole.count + 2 < kUncutBuffer) { // a cut text is at least 4094 long
    std::unique_ptr<CHAR8[]> buffer(new CHAR8[kUncutBuffer]);
    const UINTN count = gBuilds.hostVPrint(buffer.get(), ~UINTN(0), call.text, ListOf(call));
    QUARN_FUZZ_CHECK(count == whole.count && std::string(buffer.get(), count) == whole.text);
  }
  // The variadic form reads the same arguments the same way.
  if (call.slotCount <= 4 && bufferSize > 0) {
    std::unique_ptr<CHAR8[]> buffer(new CHAR8[bufferSize]);
    const UINTN count = SPrintSlots(gBuilds.hostSPrint, buffer.get(), bufferSize, call);
    QUARN_FUZZ_CHECK(count == cut.count && std::string(buffer.get(), count) == cut.text);
  }
  // Nothing to write to, or nothing to write: nothing written.
  QUARN_FUZZ_CHECK(gBuilds.hostVPrint(nullptr, bufferSize, call.text, ListOf(call)) == 0);
  CHAR8 untouched = static_cast<CHAR8>(kCanary);
  QUARN_FUZZ_CHECK(gBuilds.hostVPrint(&untouched, 1, nullptr, ListOf(call)) == 0);
  QUARN_FUZZ_CHECK(static_cast<unsigned char>(untouched) == kCanary);
  return 0;
}
