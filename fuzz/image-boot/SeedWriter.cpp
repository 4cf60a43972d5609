// SPDX-License-Identifier: BSD-2-Clause
// quarn-image-boot-seeds: the seed corpus of image-boot, one file a
// scenario, encoded by the input layout the target decodes (InputLayout.h).
//   quarn-image-boot-seeds DIR          write every seed into DIR
//   quarn-image-boot-seeds --check DIR  exit 1, naming each seed that DIR
//                                       lacks or holds otherwise
//   quarn-image-boot-seeds --layout     print the input layout
// Rerun it into fuzz/image-boot/corpus after changing the layout; the files
// are kept in the repository, beside inputs the engine found.
#include <Hardware/Cmos.h>
#include <Hardware/Uart16550.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "InputLayout.h"
#include "PiHob.h"

namespace {

namespace fs = std::filesystem;
using namespace fuzz::image_boot;
using simfw::Service;
using Bytes = std::vector<uint8_t>;

// Encode writes both lines' values into every seed, so an unset Uart gives these defaults rather
// than zeros. Whether the board starts with them is a separate choice, made by the programmed bits
// of the board byte.
struct Uart {
  uint16_t divisor = Uart16550::DivisorFor(Uart16550::BaudClock);
  uint8_t lcr = Uart16550::Lcr8N1;
};

struct Fault {
  Service service;
  EFI_STATUS status;
  // Counted from 1, with 0 failing every call. The layout uses bits 0-1, so 3 is the highest call
  // that can be named.
  uint8_t onCall = 0;
};

struct Call {
  CallKind kind;
  // Written for every kind, as a call record has a fixed size of nine bytes; GetDebugMask seeds
  // leave it zero.
  uint64_t value = 0;
};

// What one seed sets; the rest of its fields read as zero.
struct Seed {
  // A seed that sets .board replaces this default instead of adding to it: s({}) has both lines
  // active, while .board = BoardEndOfDxe alone would have neither.
  uint8_t board = BoardCom1Active | BoardCom2Active;
  uint8_t lines = 0;
  uint8_t stuck = 0;
  // Takes effect with BoardPciByte in board, just as the forced values below go with
  // LinesCom1Forced and LinesCom2Forced in lines. Encode does not set those bits itself, so a seed
  // names both.
  uint8_t pci = 0;
  std::pair<uint8_t, uint8_t> forced{};
  std::pair<Uart, Uart> uarts{};
  // Optional because zero is a value of its own: a level of 0 still sets CmosLevel, while no level
  // leaves the bit clear. The line speed works the same way.
  std::optional<uint32_t> level;
  std::optional<uint8_t> lineSpeed;
  std::vector<std::pair<uint8_t, uint8_t>> pairs; // up to two CMOS (index, value)
  uint32_t sinkMask = 0;
  EFI_STATUS sinkStatus = EFI_SUCCESS;
  uint8_t tables = 0;
  std::vector<Fault> faults;
  std::vector<Call> calls;
  // Already encoded records, built by Hob and joined with +. They have no count, since they run to
  // the end of the input.
  Bytes hobs;
};

// Gives the position of the first match, which is the code the layout stores. A value outside the
// list throws, and main turns that into exit code 1. For a service the index must stay below
// FaultAnyService, because from 0x80 on the byte means a boot service number.
template <typename List, typename Value>
uint8_t IndexIn(const List& list, const Value& value) {
  const auto at = std::find(std::begin(list), std::end(list), value);
  if (at == std::end(list)) {
    throw std::logic_error("a seed names a value the layout has no code for");
  }
  return uint8_t(at - std::begin(list));
}

// Looks the pair up in kStuckCodes, so No with AfterFirstByte gives 0x58. Only listed pairs have a
// code. No with No is not among them and throws; a seed with no stuck line leaves its stuck byte
// at 0, which matches no code and so means none.
uint8_t StuckByte(StuckAs com1, StuckAs com2) {
  for (const StuckCode& c : kStuckCodes) {
    if (c.com1 == com1 && c.com2 == com2) {
      return c.value;
    }
  }
  throw std::logic_error("no stuck code for that pair");
}

// Fields are set by name and WriteFields puts them in kFields order, so the order of the
// assignments does not matter. The order of what is appended afterwards does: 29 bytes of fixed
// fields, three per fault, the call count, nine per call, then the HOBs. The "default" seed, with
// no records, comes to 30 bytes.
Bytes Encode(const Seed& seed) {
  Fields f;
  f[Field::Board] = seed.board;
  f[Field::Lines] = seed.lines;
  f[Field::PciByte] = seed.pci;
  f[Field::Com1Forced] = seed.forced.first;
  f[Field::Com2Forced] = seed.forced.second;
  f[Field::Stuck] = seed.stuck;
  f[Field::Com1Divisor] = seed.uarts.first.divisor;
  f[Field::Com1Lcr] = seed.uarts.first.lcr;
  f[Field::Com2Divisor] = seed.uarts.second.divisor;
  f[Field::Com2Lcr] = seed.uarts.second.lcr;
  // Collects the CMOS flags and is stored only after the pairs below have added theirs.
  uint8_t cmos = (seed.level ? CmosLevel : 0) | (seed.lineSpeed ? CmosLineSpeed : 0);
  f[Field::Level] = seed.level.value_or(0);
  f[Field::LineSpeed] = seed.lineSpeed.value_or(0);
  const Field pairFields[2][2] = {{Field::Pair1Index, Field::Pair1Value},
                                  {Field::Pair2Index, Field::Pair2Value}};
  const uint8_t pairFlags[2] = {CmosPair1, CmosPair2};
  // The layout has room for two pairs, and further ones are left out. Two pairs with no level or
  // line speed give a CMOS byte of 0x04 | 0x08 = 0x0C.
  for (std::size_t i = 0; i < seed.pairs.size() && i < 2; ++i) {
    cmos |= pairFlags[i];
    f[pairFields[i][0]] = seed.pairs[i].first;
    f[pairFields[i][1]] = seed.pairs[i].second;
  }
  f[Field::Cmos] = cmos;
  f[Field::SinkMask] = seed.sinkMask;
  // Indexes the whole list, with EFI_SUCCESS at 0, so EFI_DEVICE_ERROR is stored as 1 here but as
  // 0 in a fault record.
  f[Field::SinkStatus] = IndexIn(kStatuses, seed.sinkStatus);
  f[Field::Tables] = seed.tables;
  // The count lives in bits 0-1, so a seed may hold at most three faults. Four would read as none,
  // and their records would be taken for the calls.
  f[Field::FaultCount] = seed.faults.size();
  Bytes out;
  WriteFields(out, f);
  // EFI_OUT_OF_RESOURCES, at index 2 of kStatuses, is written as 1. EFI_SUCCESS has no code here,
  // so a fault must name another status.
  for (const Fault& fault : seed.faults) {
    // A fault's status indexes the statuses after EFI_SUCCESS.
    WriteRecord(out, kFault,
                {IndexIn(kFaultServices, fault.service),
                 uint8_t(IndexIn(kStatuses, fault.status) - 1), fault.onCall});
  }
  // Written even when there are no calls, or the first HOB's kind byte would be read as the count.
  // Like the faults, the calls are limited to three.
  out.push_back(uint8_t(seed.calls.size()));
  for (const Call& call : seed.calls) {
    WriteRecord(out, kCall, {call.kind, call.value});
  }
  out.insert(out.end(), seed.hobs.begin(), seed.hobs.end());
  return out;
}

// The kind indexes kHobs directly, so that table must stay in HobKind order. For kinds with a
// body, WriteRecord overwrites the last field with the body's size, which callers therefore omit;
// a body may have at most 63 bytes, the reach of BodyMask. A raw HOB of type 4, length 4 and no
// body becomes 05 04 00 04 00.
Bytes Hob(HobKind kind, std::array<uint64_t, 3> fields = {}, const Bytes& body = {}) {
  // The braces make a vector holding the kind byte; parentheses would make one of that many zeros.
  Bytes out{kind};
  WriteRecord(out, kHobs[kind], fields, body);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A level of 0x40 becomes 01 40 00 00 00.
Bytes GenericLevel(uint32_t level) {
  return Hob(HobGenericLevel, {level});
}

// Each name becomes a file name in DIR, so names must be unique: a repeated one would overwrite
// the earlier seed.
std::vector<std::pair<std::string, Bytes>> Seeds() {
  constexpr uint32_t kServer = Cmos::ServerBoardLevel;
  constexpr uint32_t kInfo = 0x40, kAll = 0xFFFFFFFF;
  constexpr uint8_t kBothActive = BoardCom1Active | BoardCom2Active;
  constexpr uint8_t kBothProgrammed = kBothActive | BoardCom1Programmed | BoardCom2Programmed;
  constexpr Service kCreateEvent = Service::CreateEventEx,
                    kInstall = Service::InstallMultipleProtocolInterfaces,
                    kUninstall = Service::UninstallMultipleProtocolInterfaces,
                    kLocate = Service::LocateProtocol, kCloseEvent = Service::CloseEvent;
  const auto s = [](Seed seed) { return Encode(seed); };
  // Designated initializers must follow the order in which Seed declares its members, so moving a
  // member there means reordering the entries here.
  return {
      {"default", s({.board = 0})},
      {"uarts-active", s({})},
      {"blank-board", s({.board = BoardBlank})},
      {"blank-board-active", s({.board = BoardBlank | kBothActive})},
      {"uarts-programmed", s({.board = kBothProgrammed})},
      {"uart-divisor-zero",
       s({.board = BoardCom1Active | BoardCom1Programmed, .uarts = {{0, 0x03}, {}}})},
      {"uarts-other-format", s({.board = kBothProgrammed, .uarts = {{12, 0x1B}, {0x30, 0x02}}})},
      {"com1-stuck", s({.stuck = StuckByte(StuckAs::Always, StuckAs::No), .level = kServer})},
      {"com2-stuck-after-first",
       s({.stuck = StuckByte(StuckAs::No, StuckAs::AfterFirstByte), .level = kServer})},
      {"no-super-io", s({.board = BoardNoSuperIo | BoardCom1Programmed})},
      {"activate-forced", s({.lines = LinesCom1Forced | LinesCom2Forced, .forced = {0x01, 0x00}})},
      {"no-pm-timer", s({.lines = LinesNoPmTimer})},
      {"pci-byte", s({.board = BoardCom1Active | BoardPciByte, .pci = 0x01})},
      {"pci-byte-ff", s({.board = BoardPciByte, .pci = 0xFF})},
      {"cmos-all-levels", s({.level = kAll})},
      {"cmos-errors-only", s({.level = 0x80000000})},
      {"cmos-line-speed", s({.level = kServer, .lineSpeed = 0x03})},
      {"cmos-pairs", s({.pairs = {{0x0E, 0xFF}, {0x7B, 0x01}}})},
      {"sink-all", s({.lines = LinesSink, .sinkMask = kAll})},
      {"sink-report-fails", s({.lines = LinesSink,
                               .sinkMask = kServer,
                               .sinkStatus = EFI_DEVICE_ERROR,
                               .faults = {{kCreateEvent, EFI_OUT_OF_RESOURCES}}})},
      {"no-hob-list", s({.tables = TablesAcpiOnly})},
      {"empty-config-table", s({.tables = TablesNone})},
      {"hob-list-twice", s({.tables = TablesHobListTwice, .hobs = GenericLevel(kInfo)})},
      {"no-handoff", s({.tables = TablesNoHandoff, .hobs = GenericLevel(kServer)})},
      {"no-end-hob", s({.tables = TablesNoEnd, .hobs = GenericLevel(kInfo)})},
      {"old-revision", s({.tables = TablesOldRevision})},
      {"generic-level-hob", s({.hobs = GenericLevel(0x80000046)})},
      {"generic-level-trailing", s({.hobs = Hob(HobGenericLevelTrailing, {kInfo, 0xDEADBEEF})})},
      {"platform-level-hob", s({.hobs = Hob(HobPlatformLevel, {kServer})})},
      {"platform-level-none",
       s({.hobs = Hob(HobPlatformLevel, {uint64_t(1) << 63}) + GenericLevel(0x42)})},
      {"tsc-hob", s({.hobs = Hob(HobCounterFrequency, {3'000'000'000})})},
      {"raw-short-hob", s({.hobs = Hob(HobRaw, {EFI_HOB_TYPE_GUID_EXTENSION, 4})})},
      {"raw-zero-length-hob",
       s({.hobs = Hob(HobRaw, {EFI_HOB_TYPE_GUID_EXTENSION, 0}, Bytes(8, 0x00))})},
      {"raw-odd-length-hob",
       s({.hobs = Hob(HobRaw, {EFI_HOB_TYPE_GUID_EXTENSION, 29}, Bytes(29, 0x11)) +
                  GenericLevel(kInfo)})},
      {"guid-hob-no-name",
       s({.hobs = Hob(HobAnyType, {EFI_HOB_TYPE_GUID_EXTENSION}, Bytes{0x01, 0x02})})},
      {"other-hobs", s({.hobs = Hob(HobAnyType, {2}, Bytes(40, 0x00)) +
                                Hob(HobAnyType, {3}, Bytes(40, 0x00)) + Hob(HobHandoff, {1})})},
      {"end-early", s({.hobs = Hob(HobEnd) + GenericLevel(kInfo)})},
      {"fail-create-event", s({.faults = {{kCreateEvent, EFI_INVALID_PARAMETER}}})},
      {"fail-install", s({.level = kServer, .faults = {{kInstall, EFI_INVALID_PARAMETER}}})},
      {"fail-locate", s({.lines = LinesSink, .faults = {{kLocate, EFI_UNSUPPORTED}}})},
      {"fail-entry-and-uninstall",
       s({.faults = {{kCreateEvent, EFI_OUT_OF_RESOURCES}, {kUninstall, EFI_OUT_OF_RESOURCES}}})},
      {"fail-close-event", s({.board = BoardEndOfDxe | BoardCom1Active,
                              .faults = {{kCloseEvent, EFI_OUT_OF_RESOURCES}}})},
      {"end-of-dxe", s({.board = BoardEndOfDxe | kBothActive})},
      {"mask-calls", s({.calls = {{CallGet, 0}, {CallSet, 0x80000046}, {CallGetNull, 0}}})},
      {"mask-set-zero", s({.calls = {{CallSet, 0}, {CallGet, 0}}})},
      {"mask-set-wide", s({.calls = {{CallSet, 0xFFFFFFFF00000040}, {CallGet, 0}}})},
      {"stuck-with-asserts",
       s({.lines = LinesSink,
          .stuck = StuckByte(StuckAs::Always, StuckAs::Always),
          .level = kAll,
          .sinkMask = kAll,
          .faults = {{kCreateEvent, EFI_OUT_OF_RESOURCES}, {kInstall, EFI_OUT_OF_RESOURCES}}})},
  };
}

// An empty file gives an empty vector, not nullopt, so --check reports it as differing rather than
// missing.
std::optional<Bytes> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whole or absent: a partial file beside the seed, renamed over it.
void WriteSeed(const fs::path& path, const Bytes& bytes) {
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link at the seed's path is refused instead
  // of being replaced by the rename.
  if (fs::exists(fs::symlink_status(path)) && !fs::is_regular_file(fs::symlink_status(path))) {
    throw std::runtime_error(path.string() + " exists and is not a regular file");
  }
  // Placed in the same directory so that the rename stays within one file system.
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Also catches a failed open or write, as the stream keeps its error state. The enclosing
    // block closes the file before it is renamed.
    if (!out.flush()) {
      fs::remove(partial, error);
      throw std::runtime_error("cannot write " + partial.string());
    }
  }
  fs::rename(partial, path, error);
  if (error) {
    fs::remove(partial, error);
    throw std::runtime_error("cannot write " + path.string());
  }
}

} // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: quarn-image-boot-seeds DIR | --check DIR | --layout";
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && args[0] == "--layout") {
      std::cout << LayoutText();
      return 0;
    }
    if (args.size() == 2 && args[0] == "--check") {
      int differ = 0;
      for (const auto& [name, bytes] : Seeds()) {
        const std::optional<Bytes> kept = ReadBytes(fs::path(args[1]) / name);
        // An empty optional is unequal to any bytes, so absent and differing seeds both end up
        // here. The loop goes on to name every one of them. Other files in DIR are not looked at.
        if (kept != bytes) {
          std::cerr << "quarn-image-boot-seeds: " << name
                    << (kept ? " differs from the layout's" : " is missing") << '\n';
          differ = 1;
        }
      }
      return differ;
    }
    // An argument starting with a dash falls through to the usage text, so a lone --check does not
    // create a directory of that name.
    if (args.size() == 1 && !args[0].empty() && args[0][0] != '-') {
      fs::create_directories(args[0]);
      // Seeds() encodes the whole corpus before the first write, so a seed that cannot be encoded
      // leaves the files untouched.
      for (const auto& [name, bytes] : Seeds()) {
        WriteSeed(fs::path(args[0]) / name, bytes);
      }
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "quarn-image-boot-seeds: " << error.what() << '\n';
    return 1;
  }
  std::cerr << usage << '\n';
  // Distinguishes wrong arguments from exit code 1, which means a failed run or a corpus that
  // differs.
  return 2;
}
