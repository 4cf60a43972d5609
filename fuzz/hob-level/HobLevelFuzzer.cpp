// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: start-up step 1 of the host build of the driver (the level
// decision and its walk of the HOB list) and the kit's GUID HOB search, on
// the simulated board and firmware. The decided level, the status, the
// board accesses and the firmware calls must be what the inputs determine;
// a small model of the documented rules below says what that is.
//
// Input, little-endian:
//   0-3   CMOS bytes 0x7A-0x7D
//   4     configuration table: bits 0-2 its entry count, bits 3-5 the index
//         of the HOB list's entry (none when not below the count), bit 6 that
//         entry's table pointer is null, bit 7 no system table at all
//   5     bit 0: the default setting is bytes 6-9 (else 0); bit 1: the
//         fallback setting is bytes 10-17 (else 0); bit 2: installing the
//         Debug Mask protocol fails
//   6-9   default setting, 10-17 fallback setting
//   18-   the HOB list
// Entries before the HOB list's are named by GUIDs one byte off the HOB
// list's; entries after it name the HOB list again, pointing at a decoy
// list, so that only the first match may count. The list is followed in
// memory by 64 KiB + 32 bytes of 0xFF: wherever a HOB length leads past
// the input, the walk meets an end-of-list HOB there, inside the buffer.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "FuzzInput.h"
#include "board/Board.h"
#include "simfw/HostFirmware.h"
#include "support/DriverUnderTest.h"

#include <BuildSettings.h>
#include <Guids.h>
#include <Hardware/Cmos.h>
#include <Library/HobLib.h>
#include <PiHob.h>
#include <debug/DebugLevelLib.h>

namespace {

using fuzz::FuzzInput;

constexpr std::size_t kPadding = 0x10000 + 32;
constexpr uint32_t kDecoyLevel = 0xDEC0DE00;
constexpr EFI_STATUS kInstallFault = EFI_OUT_OF_RESOURCES;

// The driver is loaded once, on a board that each input replaces.
class SwitchableMachine final : public host::HostMachine {
public:
  board::Board* board = nullptr;
  uint32_t PortRead(uint16_t port, unsigned width) override { return board->PortRead(port, width); }
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override {
    board->PortWrite(port, width, value);
  }
  uint64_t MemoryRead(uint64_t address, unsigned width) override {
    return board->MemoryRead(address, width);
  }
  void MemoryWrite(uint64_t address, unsigned width, uint64_t value) override {
    board->MemoryWrite(address, width, value);
  }
  void Breakpoint() override { board->Breakpoint(); }
  void Pause() override { board->Pause(); }
  void SetInterruptsEnabled(bool enabled) override { board->SetInterruptsEnabled(enabled); }
  bool InterruptsEnabled() override { return board->InterruptsEnabled(); }
  uint64_t ReadTimeStampCounter() override { return board->ReadTimeStampCounter(); }
};

SwitchableMachine gMachine;
support::DriverUnderTest* gDriver;

template <typename T>
T Read(const std::vector<uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

bool NameIs(const std::vector<uint8_t>& list, std::size_t hob, const EFI_GUID& guid) {
  return std::memcmp(list.data() + hob + 8, &guid, sizeof(guid)) == 0;
}

// The walk's rule: a HOB of type 0xFFFF, or one too short for its own
// header, ends the list; the next HOB starts HobLength bytes on.
template <typename Visit>
void Walk(const std::vector<uint8_t>& list, Visit visit) {
  for (std::size_t hob = 0;;) {
    const uint16_t type = Read<uint16_t>(list, hob);
    const uint16_t length = Read<uint16_t>(list, hob + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return;
    }
    if (!visit(hob, type)) {
      return;
    }
    hob += length;
  }
}

// The first qualifying level HOB, in list order.
std::optional<uint32_t> LevelFromHobs(const std::vector<uint8_t>& list) {
  std::optional<uint32_t> level;
  bool platformRejected = false;
  Walk(list, [&](std::size_t hob, uint16_t type) {
    if (type != EFI_HOB_TYPE_GUID_EXTENSION) {
      return true;
    }
    if (NameIs(list, hob, gEfiGenericVariableGuid)) {
      level = Read<uint32_t>(list, hob + 24);
      return false;
    }
    if (!platformRejected && NameIs(list, hob, gPlatformDebugLevelHobGuid)) {
      const uint64_t value = Read<uint64_t>(list, hob + 24);
      if ((value >> 63) == 0) {
        level = static_cast<uint32_t>(value);
        return false;
      }
      platformRejected = true;
    }
    return true;
  });
  return level;
}

std::optional<std::size_t> FirstGuidHob(const std::vector<uint8_t>& list, const EFI_GUID& guid) {
  std::optional<std::size_t> found;
  Walk(list, [&](std::size_t hob, uint16_t type) {
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && NameIs(list, hob, guid)) {
      found = hob;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<uint8_t> Padded(std::span<const uint8_t> hobs) {
  std::vector<uint8_t> list(hobs.begin(), hobs.end());
  list.resize(hobs.size() + kPadding, 0xFF);
  return list;
}

std::vector<board::Access> CmosReads(const uint8_t (&cmos)[4]) {
  std::vector<board::Access> reads;
  for (uint8_t i = 0; i < 4; i++) {
    reads.push_back(board::Out8(Cmos::IndexPort, Cmos::DebugLevelIndex[i]));
    reads.push_back(board::In8(Cmos::DataPort, cmos[i]));
  }
  return reads;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static support::DriverUnderTest driver(gMachine);
  gDriver = &driver;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  uint8_t cmos[4];
  for (uint8_t& byte : cmos) {
    byte = in.Take<uint8_t>();
  }
  const uint8_t table = in.Take<uint8_t>();
  const uint8_t settings = in.Take<uint8_t>();
  const uint32_t defaultInput = in.Take<uint32_t>();
  const uint64_t fallbackInput = in.Take<uint64_t>();
  const std::vector<uint8_t> list = Padded(in.Rest());

  const unsigned entryCount = table & 7;
  const unsigned hobListIndex = (table >> 3) & 7;
  const bool hobListNull = (table & 0x40) != 0;
  const bool noSystemTable = (table & 0x80) != 0;
  const uint32_t defaultLevel = (settings & 1) ? defaultInput : 0;
  const uint64_t fallback = (settings & 2) ? fallbackInput : 0;
  const bool installFails = (settings & 4) != 0;

  // The decoy list's level HOB decides, should the walk ever start there.
  std::vector<uint8_t> decoy(48, 0xFF);
  const uint16_t decoyHeader[2] = {EFI_HOB_TYPE_GUID_EXTENSION, 32};
  std::memcpy(decoy.data(), decoyHeader, sizeof(decoyHeader));
  std::memcpy(decoy.data() + 8, &gEfiGenericVariableGuid, sizeof(EFI_GUID));
  std::memcpy(decoy.data() + 24, &kDecoyLevel, sizeof(kDecoyLevel));

  board::Board board(board::Preset::Server);
  board.SetCmos(cmos, Cmos::DebugLevel);
  gMachine.board = &board;
  simfw::FirmwareConfig config = simfw::FirmwareConfig::DefaultServerBoard();
  config.configurationTable.clear();
  for (unsigned i = 0; i < entryCount; i++) {
    simfw::ConfigTableEntry entry{gEfiHobListGuid, reinterpret_cast<uintptr_t>(decoy.data())};
    if (i < hobListIndex) {
      reinterpret_cast<uint8_t*>(&entry.vendorGuid)[i * 2 % 16] ^= uint8_t(1u << i);
      entry.vendorTable = 0x1000 + i;
    } else if (i == hobListIndex) {
      entry.vendorTable = hobListNull ? 0 : reinterpret_cast<uintptr_t>(list.data());
    }
    config.configurationTable.push_back(entry);
  }
  if (installFails) {
    config.faults.push_back({simfw::Service::InstallMultipleProtocolInterfaces, kInstallFault});
  }
  simfw::HostFirmware firmware(std::move(config));

  // The level service as the image loads it, with this input's settings.
  support::DriverUnderTest& driver = *gDriver;
  driver.ModuleGlobal<UINT32>("mCurrentDebugLevel") = 0;
  driver.ModuleGlobal<BOOLEAN>("mDebugLevelDecided") = FALSE;
  driver.ModuleGlobal<EFI_SYSTEM_TABLE*>("mLevelSystemTable") = nullptr;
  DRIVER_VARIABLE(driver, PcdDebugPrintErrorLevel) = defaultLevel;
  DRIVER_VARIABLE(driver, PcdDebugPrintErrorLevelFallback) = fallback;

  // What the rules say.
  std::optional<uint32_t> expected;
  if (defaultLevel != 0) {
    expected = defaultLevel;
  } else if (noSystemTable || entryCount == 0) {
    if ((fallback >> 63) != 0) {
      expected = static_cast<uint32_t>(fallback);
    }
  } else if (hobListIndex < entryCount && !hobListNull) {
    expected = LevelFromHobs(list);
  }
  const bool cmosDecides = !expected.has_value();
  if (cmosDecides) {
    expected = uint32_t(cmos[0]) | uint32_t(cmos[1]) << 8 | uint32_t(cmos[2]) << 16 |
               uint32_t(cmos[3]) << 24;
  }
  EFI_STATUS expectedStatus = installFails ? kInstallFault : EFI_SUCCESS;
  if (noSystemTable) {
    expectedStatus = EFI_INVALID_PARAMETER;
  }

  EFI_SYSTEM_TABLE* systemTable = noSystemTable ? nullptr : firmware.SystemTable();
  const EFI_STATUS status =
      DRIVER_FUNCTION(driver, DebugLevelLibConstructor)(firmware.ImageHandle(), systemTable);

  QUARN_FUZZ_CHECK(status == expectedStatus);
  QUARN_FUZZ_CHECK(driver.ModuleGlobal<UINT32>("mCurrentDebugLevel") == *expected);
  QUARN_FUZZ_CHECK(driver.ModuleGlobal<BOOLEAN>("mDebugLevelDecided") == TRUE);
  QUARN_FUZZ_CHECK(driver.ModuleGlobal<EFI_SYSTEM_TABLE*>("mLevelSystemTable") == systemTable);
  QUARN_FUZZ_CHECK(DRIVER_FUNCTION(driver, GetDebugPrintErrorLevel)() ==
                   (noSystemTable ? defaultLevel : *expected));
  // CMOS is read exactly when it decides, and nothing else is touched.
  QUARN_FUZZ_CHECK(board.Trace() == (cmosDecides ? CmosReads(cmos) : std::vector<board::Access>{}));
  const auto& calls = firmware.Core().Calls();
  if (noSystemTable) {
    QUARN_FUZZ_CHECK(calls.empty());
  } else {
    QUARN_FUZZ_CHECK(calls.size() == 1 &&
                     calls[0].service == simfw::Service::InstallMultipleProtocolInterfaces);
    EFI_DEBUG_MASK_PROTOCOL* mask = firmware.DebugMask();
    if (installFails) {
      QUARN_FUZZ_CHECK(mask == nullptr);
    } else {
      QUARN_FUZZ_CHECK(mask == &driver.ModuleGlobal<EFI_DEBUG_MASK_PROTOCOL>("mDebugMaskInstance"));
      UINTN answer = ~UINTN(0);
      QUARN_FUZZ_CHECK(mask->GetDebugMask(mask, &answer) == EFI_SUCCESS && answer == *expected);
    }
  }

  // The kit's GUID HOB search walks the same list by the same rule.
  auto search = DRIVER_FUNCTION(driver, GetNextGuidHob);
  for (const EFI_GUID* guid :
       {&gEfiGenericVariableGuid, &gPlatformDebugLevelHobGuid, &gPerformanceCounterFrequencyGuid}) {
    const std::optional<std::size_t> found = FirstGuidHob(list, *guid);
    const VOID* hob = search(guid, list.data());
    QUARN_FUZZ_CHECK(hob == (found ? list.data() + *found : nullptr));
    QUARN_FUZZ_CHECK(search(guid, nullptr) == nullptr);
  }
  gMachine.board = nullptr;
  return 0;
}
