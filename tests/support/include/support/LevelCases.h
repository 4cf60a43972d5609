// SPDX-License-Identifier: BSD-2-Clause
// Where the debug level comes from: one table of boards and firmware, each
// with the level that start-up step 1 must decide and whether CMOS is read
// for it. The host build's level test and the image's boot test both run it;
// rows that change a build setting run on the host build only, since the
// image is run with the settings it ships with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "simfw/FirmwareConfig.h"
#include "simfw/HobListBuilder.h"

#include <Guids.h>
#include <PiHob.h>

namespace support {

// CMOS bytes 0x7A-0x7D of the server board: DEBUG_INFO and DEBUG_ERROR.
inline constexpr uint32_t kServerBoardCmosLevel = 0x80000040;

// What the configuration table holds, in order.
enum class Tables {
  HobList,             // the HOB list only
  OtherThenHobList,    // another table first
  NearGuidThenHobList, // a table named like the HOB list but for its last byte, first
  OtherOnly,           // no HOB list among the entries
  None,                // an empty configuration table
};

struct LevelCase {
  std::string name;
  std::optional<uint32_t> cmos; // the level in CMOS 0x7A-0x7D; unset: the server board's
  simfw::HobListBuilder hobs = simfw::HobListBuilder::Minimal();
  Tables tables = Tables::HobList;
  uint32_t defaultLevel = 0; // PcdDebugPrintErrorLevel
  uint64_t fallback = 0;     // PcdDebugPrintErrorLevelFallback
  uint32_t expected = kServerBoardCmosLevel;
  bool cmosRead = true;

  bool ShippedSettings() const { return defaultLevel == 0 && fallback == 0; }
  uint32_t CmosLevel() const { return cmos.value_or(kServerBoardCmosLevel); }
  std::array<uint8_t, 4> CmosBytes() const {
    const uint32_t level = CmosLevel();
    return {uint8_t(level), uint8_t(level >> 8), uint8_t(level >> 16), uint8_t(level >> 24)};
  }
  simfw::FirmwareConfig Firmware() const;
};

// Test names carry the row's name; so do failure messages.
inline void PrintTo(const LevelCase& row, std::ostream* out) {
  *out << row.name;
}

// A GUID that differs from `guid` in its last byte only.
inline EFI_GUID LastByteChanged(EFI_GUID guid) {
  guid.Data4[7] ^= 0x01;
  return guid;
}

inline constexpr EFI_GUID kOtherTableGuid = gEfiAcpi20TableGuid;

// Where the near-named table points: a HOB list of its own with another
// level, so that a lookup that takes it shows in the level (on the host
// build; the image finds nothing mapped there and does not return).
inline const std::vector<uint8_t>& DecoyHobList() {
  static const std::vector<uint8_t> list =
      simfw::HobListBuilder().AddHandoff().AddGenericLevel(0x2).AddEnd().Build();
  return list;
}

inline simfw::FirmwareConfig LevelCase::Firmware() const {
  simfw::FirmwareConfig config = simfw::FirmwareConfig::DefaultServerBoard();
  config.hobList = hobs;
  const simfw::ConfigTableEntry other{kOtherTableGuid, 0x1000, false};
  switch (tables) {
  case Tables::HobList:
    config.configurationTable = {simfw::ConfigTableEntry::HobList()};
    break;
  case Tables::OtherThenHobList:
    config.configurationTable = {other, simfw::ConfigTableEntry::HobList()};
    break;
  case Tables::NearGuidThenHobList:
    config.configurationTable = {{LastByteChanged(gEfiHobListGuid),
                                  reinterpret_cast<uint64_t>(DecoyHobList().data()), false},
                                 simfw::ConfigTableEntry::HobList()};
    break;
  case Tables::OtherOnly:
    config.configurationTable = {other};
    break;
  case Tables::None:
    config.configurationTable.clear();
    break;
  }
  return config;
}

inline std::vector<LevelCase> LevelCases() {
  using simfw::HobListBuilder;
  const uint8_t kLevel40[] = {0x40, 0x00, 0x00, 0x00};
  std::vector<LevelCase> cases;
  auto add = [&](LevelCase c) { cases.push_back(std::move(c)); };

  // The build settings.
  add({.name = "DefaultSettingIsFinal",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x40).AddEnd(),
       .defaultLevel = 0x80000000,
       .expected = 0x80000000,
       .cmosRead = false});
  add({.name = "NoConfigurationTableFallbackWithBit63",
       .tables = Tables::None,
       .fallback = (1ull << 63) | 0x40,
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "FallbackIgnoresBits32To62",
       .tables = Tables::None,
       .fallback = (1ull << 63) | (0x7Full << 32) | 0x2,
       .expected = 0x2,
       .cmosRead = false});
  add({.name = "FallbackWithoutBit63IsNoLevel",
       .tables = Tables::None,
       .fallback = 0x7FFFFFFF00000040});
  add({.name = "FallbackUnusedWhenTableExists", .fallback = (1ull << 63) | 0x40});

  // CMOS, when nothing else yields a level: used unchanged, whatever it holds.
  add({.name = "NoLevelHobUsesCmos"});
  add({.name = "CmosWithoutInfo", .cmos = 0x80000000, .expected = 0x80000000});
  add({.name = "CmosAllOnes", .cmos = 0xFFFFFFFF, .expected = 0xFFFFFFFF});
  add({.name = "CmosZero", .cmos = 0, .expected = 0});
  // A level HOB in a list that the configuration table does not name is never found.
  add({.name = "EmptyConfigurationTableUsesCmos",
       .cmos = 0x40,
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x80000000).AddEnd(),
       .tables = Tables::None,
       .expected = 0x40});
  add({.name = "NoHobListEntryUsesCmos",
       .cmos = 0x40,
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x80000000).AddEnd(),
       .tables = Tables::OtherOnly,
       .expected = 0x40});
  add({.name = "HobListFoundWhenNotFirstEntry",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x80000000).AddEnd(),
       .tables = Tables::OtherThenHobList,
       .expected = 0x80000000,
       .cmosRead = false});
  add({.name = "TableNamedLikeTheHobListButForItsLastByteIsPassedOver",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x40).AddEnd(),
       .tables = Tables::NearGuidThenHobList,
       .expected = 0x40,
       .cmosRead = false});

  // The level HOBs.
  add({.name = "GenericHobReadsFourBytesOnly",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x40, 0xFFFFFFFF).AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "PlatformHobIgnoresBits32To62",
       .hobs = HobListBuilder().AddHandoff().AddPlatformLevel((1ull << 32) | 0x40).AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "RejectedPlatformHobDisregardsLaterOnes",
       .cmos = 0x80000000,
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddPlatformLevel((1ull << 63) | 0x40)
                   .AddPlatformLevel(0x40)
                   .AddEnd(),
       .expected = 0x80000000});
  add({.name = "GenericHobAfterRejectedPlatformHobDecides",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddPlatformLevel((1ull << 63) | 0x40)
                   .AddGenericLevel(0x80000000)
                   .AddEnd(),
       .expected = 0x80000000,
       .cmosRead = false});
  add({.name = "ListOrderDecidesNotTheKind",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddPlatformLevel(0x80000000)
                   .AddGenericLevel(0x40)
                   .AddEnd(),
       .expected = 0x80000000,
       .cmosRead = false});
  add({.name = "GenericBeforePlatformDecides",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x40).AddPlatformLevel(0x2).AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "ZeroLevelFromHobIsALevel",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0).AddEnd(),
       .expected = 0,
       .cmosRead = false});
  // Named like a level HOB but for the last byte of the name: no level.
  add({.name = "HobNamedLikeTheGenericLevelButForItsLastByteIsNoLevel",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddGuid(LastByteChanged(gEfiGenericVariableGuid), kLevel40)
                   .AddEnd()});

  // HOB lengths. A header-only HOB is well formed and the walk goes on past
  // it; one too short for its own header ends the walk instead of looping.
  add({.name = "HeaderOnlyHobIsPassedOver",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddRaw(EFI_HOB_TYPE_UNUSED, sizeof(EFI_HOB_GENERIC_HEADER))
                   .AddGenericLevel(0x40)
                   .AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "ZeroLengthHobEndsTheWalk",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddRaw(EFI_HOB_TYPE_UNUSED, 0)
                   .AddGenericLevel(0x40)
                   .AddEnd()});
  add({.name = "FourByteHobEndsTheWalk",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 4)
                   .AddGenericLevel(0x40)
                   .AddEnd()});
  // After a HOB of odd length the next one lies at an odd address: it is
  // read all the same (and stays defined under the sanitizers).
  static constexpr uint8_t kOddBody[9] = {};
  add({.name = "LevelHobAtAnOddAddressDecides",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddRaw(EFI_HOB_TYPE_UNUSED, 17, kOddBody)
                   .AddPlatformLevel(1ull << 63)
                   .AddGenericLevel(0x40)
                   .AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  return cases;
}

} // namespace support
