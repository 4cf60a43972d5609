// SPDX-License-Identifier: BSD-2-Clause
// The debug print level service: which source decides the level, what that
// costs on the board, and the Debug Mask protocol through which other
// components read and change it.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "board/TraceMatch.h"
#include "simfw/HostFirmware.h"
#include "support/HostBoot.h"
#include "support/LevelCases.h"

#include <BuildSettings.h>
#include <Guids.h>
#include <Hardware/Cmos.h>
#include <PiHob.h>
#include <debug/DebugLevelLib.h>

namespace {

using support::HostBoot;
using support::LevelCase;

// Builds the port trace that one CMOS level read must leave: for each of the four bytes, its index
// written to the index port, then the byte read from the data port. That makes eight accesses, and
// tests compare them with the board's whole trace, so a swapped order or an extra access fails.
std::vector<board::Access> CmosLevelReads(std::span<const uint8_t, 4> bytes) {
  std::vector<board::Access> reads;
  for (uint8_t i = 0; i < 4; i++) {
    reads.push_back(board::Out8(Cmos::IndexPort, Cmos::DebugLevelIndex[i]));
    reads.push_back(board::In8(Cmos::DataPort, bytes[i]));
  }
  return reads;
}

class LevelDecision : public testing::TestWithParam<LevelCase> {};

TEST_P(LevelDecision, FirstSourceWithALevelDecides) {
  const LevelCase& c = GetParam();
  HostBoot boot(c.Firmware());
  const auto cmos = c.CmosBytes();
  boot.board.SetCmos(cmos, Cmos::DebugLevel);
  // Both settings and the CMOS bytes must be in place before the constructor runs, because the
  // level is decided there.
  DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevel) = c.defaultLevel;
  DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevelFallback) = c.fallback;

  EFI_STATUS status = DRIVER_FUNCTION(boot.driver, DebugLevelLibConstructor)(
      boot.firmware.ImageHandle(), boot.firmware.SystemTable());

  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel)(), c.expected);
  if (c.cmosRead) {
    EXPECT_TRUE(board::TraceEquals(boot.board.Trace(), CmosLevelReads(cmos)));
  } else {
    // A level found without CMOS must cost no port access. The message may call front() because
    // gtest evaluates it only on failure, when the trace has at least one entry.
    EXPECT_TRUE(boot.board.Trace().empty()) << board::Describe(boot.board.Trace().front());
  }
  // The one firmware service of the step: the protocol, on the image handle.
  const auto& calls = boot.firmware.Core().Calls();
  // An ASSERT, since the lines below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].service, simfw::Service::InstallMultipleProtocolInterfaces);
  ASSERT_EQ(calls[0].guids.size(), 1u);
  EXPECT_TRUE(calls[0].guids[0] == gEfiDebugMaskProtocolGuid);
  EFI_DEBUG_MASK_PROTOCOL* mask = boot.firmware.DebugMask();
  ASSERT_NE(mask, nullptr);
  // A nonzero start value, so a getter that returns success without writing its answer cannot pass
  // where 0 is expected.
  UINTN answer = 0xDEAD;
  EXPECT_EQ(mask->GetDebugMask(mask, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, LevelDecision, testing::ValuesIn(support::LevelCases()),
                         [](const auto& info) { return info.param.name; });

// One CMOS content, in the order the bytes are read, and the level it must give.
struct CmosCase {
  uint8_t bytes[4];
  uint32_t level;
};

TEST(LevelFromCmos, BytesAreLittleEndianAndUsedUnchanged) {
  // First row: 0x40 is the lowest byte and 0x80 the highest, so the level is 0x40 + (0x80 << 24) =
  // 0x80000040. The all-zero and all-ones rows show that neither content is taken to mean "no
  // level stored".
  const CmosCase cases[] = {{{0x40, 0x00, 0x00, 0x80}, 0x80000040},
                            {{0x01, 0x02, 0x03, 0x04}, 0x04030201},
                            {{0x00, 0x00, 0x00, 0x00}, 0x00000000},
                            {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF}};
  for (const CmosCase& c : cases) {
    // A new boot for each row: the check compares the whole trace, so accesses from an earlier row
    // would count against this one.
    HostBoot boot;
    boot.board.SetCmos(c.bytes, Cmos::DebugLevel);
    DRIVER_FUNCTION(boot.driver, DebugLevelLibConstructor)
    (boot.firmware.ImageHandle(), boot.firmware.SystemTable());
    EXPECT_EQ(DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel)(), c.level);
    EXPECT_TRUE(board::TraceEquals(boot.board.Trace(), CmosLevelReads(c.bytes)));
  }
}

TEST(LevelService, AnswersTheDefaultSettingUntilStartUpAndAfterTearDownAsBefore) {
  HostBoot boot;
  auto level = DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel);
  // Planted straight into the module's global; the getter must not return it before the
  // constructor has succeeded.
  boot.driver.ModuleGlobal<UINT32>("mCurrentDebugLevel") = 0x40;
  EXPECT_EQ(level(), 0u) << "before start-up the setting answers, whatever the level holds";
  DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevel) = 0x2;
  EXPECT_EQ(level(), 0x2u);
  // Back to the value it had at first, so start-up decides the level as on an untouched boot.
  DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevel) = 0;

  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  EXPECT_EQ(level(), 0x80000040u);
  EXPECT_EQ(DRIVER_FUNCTION(boot.driver, DebugLevelLibDestructor)(boot.firmware.ImageHandle(),
                                                                  boot.firmware.SystemTable()),
            EFI_SUCCESS);
  // The destructor withdraws the protocol but leaves the decided level in force: the getter does
  // not fall back to the setting.
  EXPECT_EQ(boot.firmware.DebugMask(), nullptr);
  EXPECT_EQ(level(), 0x80000040u);
}

TEST(DebugMaskProtocol, PublishedInstanceHasRevisionAndMembersInOrder) {
  HostBoot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  EFI_DEBUG_MASK_PROTOCOL* mask = boot.firmware.DebugMask();
  ASSERT_NE(mask, nullptr);
  // Compares addresses: the protocol database holds the module's own instance, not a copy of it.
  EXPECT_EQ(mask, &boot.driver.ModuleGlobal<EFI_DEBUG_MASK_PROTOCOL>("mDebugMaskInstance"));
  EXPECT_EQ(mask->Revision, 0x10000);
  EXPECT_EQ(mask->GetDebugMask, DRIVER_FUNCTION(boot.driver, GetDebugMask));
  EXPECT_EQ(mask->SetDebugMask, DRIVER_FUNCTION(boot.driver, SetDebugMask));
}

TEST(DebugMaskProtocol, SetDropsHighBitsAndGetWidensWithZeros) {
  HostBoot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  EFI_DEBUG_MASK_PROTOCOL* mask = boot.firmware.DebugMask();
  ASSERT_NE(mask, nullptr);
  // Start-up has already touched the board, so the last check compares against this count instead
  // of zero.
  std::size_t accesses = boot.board.Trace().size();

  EXPECT_EQ(mask->SetDebugMask(mask, (1ull << 32) | 0x40), EFI_SUCCESS);
  // All ones, so a getter that stored only 32 bits would leave 0xFFFFFFFF00000040 here and fail.
  UINTN answer = ~0ull;
  EXPECT_EQ(mask->GetDebugMask(mask, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, 0x40u);
  EXPECT_EQ(DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel)(), 0x40u);

  // A null answer pointer is refused and nothing is written.
  EXPECT_EQ(mask->GetDebugMask(mask, nullptr), EFI_INVALID_PARAMETER);
  // Neither operation examines This.
  EXPECT_EQ(mask->SetDebugMask(nullptr, 0x80000000), EFI_SUCCESS);
  EXPECT_EQ(mask->GetDebugMask(nullptr, &answer), EFI_SUCCESS);
  // Bit 31 is set, so this also rules out sign extension, which would give 0xFFFFFFFF80000000.
  EXPECT_EQ(answer, 0x80000000u);
  EXPECT_EQ(boot.board.Trace().size(), accesses) << "no hardware behind the level";
}

TEST(LevelService, NullSystemTableDecidesTheLevelAndRefusesToPublish) {
  const uint8_t cmos[] = {0x40, 0x00, 0x00, 0x80};
  for (uint64_t fallback : {0ull, (1ull << 63) | 0x40}) {
    HostBoot boot;
    boot.board.SetCmos(cmos, Cmos::DebugLevel);
    DRIVER_VARIABLE(boot.driver, PcdDebugPrintErrorLevelFallback) = fallback;
    EXPECT_EQ(DRIVER_FUNCTION(boot.driver, DebugLevelLibConstructor)(nullptr, nullptr),
              EFI_INVALID_PARAMETER);
    // Decided from the fallback, or else from CMOS...
    EXPECT_EQ(boot.driver.ModuleGlobal<UINT32>("mCurrentDebugLevel"),
              fallback ? 0x40u : support::kServerBoardCmosLevel);
    EXPECT_TRUE(board::TraceEquals(boot.board.Trace(),
                                   fallback ? std::vector<board::Access>{} : CmosLevelReads(cmos)));
    // ...yet not in force: the step did not finish, so the setting still answers.
    EXPECT_EQ(DRIVER_FUNCTION(boot.driver, GetDebugPrintErrorLevel)(), 0u);
    EXPECT_TRUE(boot.firmware.Core().Calls().empty());
  }
}

} // namespace
