// The debug print level service: which source decides the level, what that
// costs on the board, and the Debug Mask protocol through which other
// components read and change it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/TraceMatch.h"
#include "simfw/HostFirmware.h"
#include "tests/support/HostBoot.h"

#include <Guids.h>
#include <PiHob.h>
#include <Settings.h>
#include <debug/DebugLevelLib.h>

namespace {

using quarn::test::HostBoot;
using simfw::ConfigTableEntry;
using simfw::HobListBuilder;

constexpr EFI_GUID kOtherTableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// CMOS bytes 0x7A-0x7D on every board of this table, unless a case sets its own.
constexpr uint8_t kCmosLevel[] = {0x40, 0x00, 0x00, 0x80};
constexpr uint32_t kCmosLevelValue = 0x80000040;

std::vector<board::Access> CmosLevelReads(const uint8_t (&bytes)[4]) {
  std::vector<board::Access> reads;
  for (uint8_t i = 0; i < 4; i++) {
    reads.push_back(board::Out8(0x70, uint8_t(0x7A + i)));
    reads.push_back(board::In8(0x71, bytes[i]));
  }
  return reads;
}

struct LevelCase {
  std::string name;
  uint32_t defaultLevel = 0; // PcdDebugPrintErrorLevel
  uint64_t fallback = 0;     // PcdDebugPrintErrorLevelFallback
  bool configurationTable = true;
  bool otherTableFirst = false;
  bool hobListEntry = true;
  HobListBuilder hobs = HobListBuilder::Minimal();
  uint32_t expected = kCmosLevelValue;
  bool cmosRead = true;
};

constexpr uint8_t kOddBody[9] = {};

std::vector<LevelCase> LevelCases() {
  std::vector<LevelCase> cases;
  auto add = [&](LevelCase c) { cases.push_back(std::move(c)); };
  add({.name = "DefaultSettingIsFinal",
       .defaultLevel = 0x80000000,
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x40).AddEnd(),
       .expected = 0x80000000,
       .cmosRead = false});
  add({.name = "NoConfigurationTableNoFallbackUsesCmos", .configurationTable = false});
  add({.name = "NoConfigurationTableFallbackWithBit63",
       .fallback = (1ull << 63) | 0x40,
       .configurationTable = false,
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "FallbackIgnoresBits32To62",
       .fallback = (1ull << 63) | (0x7Full << 32) | 0x2,
       .configurationTable = false,
       .expected = 0x2,
       .cmosRead = false});
  add({.name = "FallbackWithoutBit63IsNoLevel",
       .fallback = 0x7FFFFFFF00000040,
       .configurationTable = false});
  add({.name = "FallbackUnusedWhenTableExists", .fallback = (1ull << 63) | 0x40});
  add({.name = "NoHobListEntryUsesCmos", .hobListEntry = false});
  add({.name = "HobListFoundWhenNotFirstEntry",
       .otherTableFirst = true,
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x40).AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "NoLevelHobUsesCmos"});
  add({.name = "GenericHobReadsFourBytesOnly",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x40, 0xFFFFFFFF).AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "PlatformHobIgnoresBits32To62",
       .hobs = HobListBuilder().AddHandoff().AddPlatformLevel((1ull << 32) | 0x40).AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "RejectedPlatformHobDisregardsLaterOnes",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddPlatformLevel(1ull << 63)
                   .AddPlatformLevel(0x40)
                   .AddEnd()});
  add({.name = "GenericHobAfterRejectedPlatformHobDecides",
       .hobs = HobListBuilder()
                   .AddHandoff()
                   .AddPlatformLevel((1ull << 63) | 0x2)
                   .AddGenericLevel(0x40)
                   .AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "ListOrderDecidesNotTheKind",
       .hobs = HobListBuilder().AddHandoff().AddPlatformLevel(0x2).AddGenericLevel(0x40).AddEnd(),
       .expected = 0x2,
       .cmosRead = false});
  add({.name = "GenericBeforePlatformDecides",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0x40).AddPlatformLevel(0x2).AddEnd(),
       .expected = 0x40,
       .cmosRead = false});
  add({.name = "ZeroLevelFromHobIsALevel",
       .hobs = HobListBuilder().AddHandoff().AddGenericLevel(0).AddEnd(),
       .expected = 0,
       .cmosRead = false});
  // A HOB too short for its own header ends the walk instead of looping.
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

class LevelDecision : public testing::TestWithParam<LevelCase> {};

TEST_P(LevelDecision, FirstSourceWithALevelDecides) {
  const LevelCase& c = GetParam();
  HostBoot boot;
  boot.board.SetCmos(kCmosLevel, 0x7A);
  boot.firmware.SetHobList(c.hobs);
  std::vector<ConfigTableEntry> entries;
  if (c.otherTableFirst) {
    entries.push_back({kOtherTableGuid, 0x1000, false});
  }
  if (c.hobListEntry) {
    entries.push_back(ConfigTableEntry::HobList());
  } else {
    entries.push_back({kOtherTableGuid, 0x1000, false});
  }
  boot.firmware.SetConfigurationTable(c.configurationTable ? entries
                                                           : std::vector<ConfigTableEntry>{});
  DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevel) = c.defaultLevel;
  DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevelFallback) = c.fallback;

  EFI_STATUS status = DRIVER_FUNCTION(boot.driver, DebugLevelLibConstructor)(
      boot.firmware.ImageHandle(), boot.firmware.SystemTable());

  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel)(), c.expected);
  EXPECT_TRUE(DRIVER_VARIABLE(boot.driver, mDebugLevelDecided));
  if (c.cmosRead) {
    EXPECT_TRUE(board::TraceEquals(boot.board.Trace(), CmosLevelReads(kCmosLevel)));
  } else {
    EXPECT_TRUE(boot.board.Trace().empty()) << board::Describe(boot.board.Trace().front());
  }
  EFI_DEBUG_MASK_PROTOCOL* mask = boot.firmware.DebugMask();
  ASSERT_NE(mask, nullptr);
  UINTN answer = 0xDEAD;
  EXPECT_EQ(mask->GetDebugMask(mask, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, LevelDecision, testing::ValuesIn(LevelCases()),
                         [](const auto& info) { return info.param.name; });

struct CmosCase {
  uint8_t bytes[4];
  uint32_t level;
};

TEST(LevelFromCmos, BytesAreLittleEndianAndUsedUnchanged) {
  const CmosCase cases[] = {{{0x40, 0x00, 0x00, 0x80}, 0x80000040},
                            {{0x01, 0x02, 0x03, 0x04}, 0x04030201},
                            {{0x00, 0x00, 0x00, 0x00}, 0x00000000},
                            {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF}};
  for (const CmosCase& c : cases) {
    HostBoot boot;
    boot.board.SetCmos(c.bytes, 0x7A);
    DRIVER_FUNCTION(boot.driver, DebugLevelLibConstructor)
    (boot.firmware.ImageHandle(), boot.firmware.SystemTable());
    EXPECT_EQ(DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel)(), c.level);
    EXPECT_TRUE(board::TraceEquals(boot.board.Trace(), CmosLevelReads(c.bytes)));
  }
}

TEST(LevelService, AnswersTheDefaultSettingUntilStartUpAndAfterTearDownAsBefore) {
  HostBoot boot;
  auto level = DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel);
  DRIVER_VARIABLE(boot.driver, mCurrentDebugLevel) = 0x40;
  EXPECT_EQ(level(), 0u) << "before start-up the setting answers, whatever the level holds";
  DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevel) = 0x2;
  EXPECT_EQ(level(), 0x2u);
  DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevel) = 0;

  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  EXPECT_EQ(level(), 0x80000040u);
  EXPECT_EQ(DRIVER_FUNCTION(boot.driver, DebugLevelLibDestructor)(boot.firmware.ImageHandle(),
                                                                  boot.firmware.SystemTable()),
            EFI_SUCCESS);
  EXPECT_EQ(boot.firmware.DebugMask(), nullptr);
  EXPECT_EQ(level(), 0x80000040u);
}

TEST(DebugMaskProtocol, PublishedInstanceHasRevisionAndMembersInOrder) {
  HostBoot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  EFI_DEBUG_MASK_PROTOCOL* mask = boot.firmware.DebugMask();
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask, &DRIVER_VARIABLE(boot.driver, mDebugMaskInstance));
  EXPECT_EQ(mask->Revision, 0x10000);
  EXPECT_EQ(mask->GetDebugMask, DRIVER_FUNCTION(boot.driver, GetDebugMask));
  EXPECT_EQ(mask->SetDebugMask, DRIVER_FUNCTION(boot.driver, SetDebugMask));
}

TEST(DebugMaskProtocol, SetDropsHighBitsAndGetWidensWithZeros) {
  HostBoot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  EFI_DEBUG_MASK_PROTOCOL* mask = boot.firmware.DebugMask();
  ASSERT_NE(mask, nullptr);
  std::size_t accesses = boot.board.Trace().size();

  EXPECT_EQ(mask->SetDebugMask(mask, (1ull << 32) | 0x40), EFI_SUCCESS);
  UINTN answer = ~0ull;
  EXPECT_EQ(mask->GetDebugMask(mask, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, 0x40u);
  EXPECT_EQ(DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel)(), 0x40u);

  // A null answer pointer is refused and nothing is written.
  EXPECT_EQ(mask->GetDebugMask(mask, nullptr), EFI_INVALID_PARAMETER);
  // Neither operation examines This.
  EXPECT_EQ(mask->SetDebugMask(nullptr, 0x80000000), EFI_SUCCESS);
  EXPECT_EQ(mask->GetDebugMask(nullptr, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, 0x80000000u);
  EXPECT_EQ(boot.board.Trace().size(), accesses) << "no hardware behind the level";
}

TEST(LevelService, NullSystemTableDecidesTheLevelAndRefusesToPublish) {
  for (uint64_t fallback : {0ull, (1ull << 63) | 0x40}) {
    HostBoot boot;
    boot.board.SetCmos(kCmosLevel, 0x7A);
    DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevelFallback) = fallback;
    EXPECT_EQ(DRIVER_FUNCTION(boot.driver, DebugLevelLibConstructor)(nullptr, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(DRIVER_VARIABLE(boot.driver, mCurrentDebugLevel), fallback ? 0x40u : kCmosLevelValue);
    EXPECT_TRUE(DRIVER_VARIABLE(boot.driver, mDebugLevelDecided));
    EXPECT_EQ(DRIVER_VARIABLE(boot.driver, mLevelSystemTable), nullptr);
    EXPECT_TRUE(boot.firmware.Core().Calls().empty());
  }
}

} // namespace
