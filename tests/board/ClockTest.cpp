// SPDX-License-Identifier: BSD-2-Clause
// Simulated time and what derives from it: access costs, the ACPI PM timer,
// the time-stamp counter; and the CMOS behind 0x70/0x71.
#include <gtest/gtest.h>

#include "board/Board.h"
#include "board/TraceMatch.h"

namespace board {
namespace {

TEST(Clock, EachKindOfStepCostsItsSetTime) {
  Board board;
  board.PortRead(0x80, 1);
  EXPECT_EQ(board.NowNs(), 1000u);
  board.MemoryRead(0x80000000, 4);
  EXPECT_EQ(board.NowNs(), 1100u);
  board.ReadTimeStampCounter();
  EXPECT_EQ(board.NowNs(), 1120u);
  board.Pause();
  EXPECT_EQ(board.NowNs(), 1170u);
  board.Advance(30);
  EXPECT_EQ(board.NowNs(), 1200u);

  board.SetTiming({.portAccessNs = 7, .memoryAccessNs = 3, .timeStampReadNs = 0, .pauseNs = 1});
  board.PortWrite(0x80, 1, 0);
  board.MemoryWrite(0x80000000, 1, 0);
  board.ReadTimeStampCounter();
  board.Pause();
  EXPECT_EQ(board.NowNs(), 1211u);
}

TEST(PmTimer, CountsAt3579545HzIn24Bits) {
  const struct {
    uint64_t atNs;
    uint32_t ticks;
  } cases[] = {
      {0, 0},
      {1'000, 3},                // 3.58 ticks: the counter has not reached 4
      {1'000'000, 3579},         // 1 ms
      {1'000'000'000, 3579545},  // 1 s
      {4'686'968'874, 0xFFFFFF}, // the last nanosecond before the 24-bit wrap
      {4'686'968'875, 0},        // 2^24 ticks
      {5'000'000'000, 1120509},  // 17897725 ticks, wrapped
  };
  for (const auto& c : cases) {
    Board board;
    board.Advance(c.atNs);
    EXPECT_EQ(board.PortRead(0x508, 4), c.ticks) << "at " << c.atNs << " ns";
  }
}

TEST(PmTimer, NarrowReadsGiveTheCounterBytesAndAbsenceReadsAllOnes) {
  Board board;
  board.Advance(1'000'000'000); // 0x369E99
  EXPECT_EQ(board.PortRead(0x508, 1), 0x99u);
  EXPECT_EQ(board.PortRead(0x509, 1), 0x9Eu);
  EXPECT_EQ(board.PortRead(0x50B, 1), 0x00u);

  Board q35;
  q35.SetPmTimerPresent(false);
  q35.Advance(1'000'000'000);
  EXPECT_EQ(q35.PortRead(0x508, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(TraceEquals(q35.Trace(), {In32(0x508, 0xFFFFFFFF)}));
}

TEST(TimeStampCounter, FollowsTheClockAtItsFrequency) {
  Board board;
  EXPECT_EQ(board.ReadTimeStampCounter(), 0u);
  EXPECT_EQ(board.ReadTimeStampCounter(), 40u); // 20 ns at 2 GHz
  board.Advance(1'000'000'000 - 40);
  EXPECT_EQ(board.ReadTimeStampCounter(), 2'000'000'000u);

  board.SetTimeStampFrequency(3'000'000'000);
  EXPECT_EQ(board.TimeStampCounter(), 3'000'000'060u);
  EXPECT_THROW(board.SetTimeStampFrequency(0), std::invalid_argument);
}

// The driver times the counter against the PM timer, so both must run on
// the board's one clock: over the same span the PM timer (read on the bus,
// in 24 bits) and the counter advance by their own rates, with no access
// cost in between. Across the wrap the PM timer starts again from 0.
TEST(Clocks, PmTimerAndTimeStampCounterAdvanceTogetherOverOneSpan) {
  const struct {
    uint64_t tscHz;
    uint64_t startNs, spanNs;
    uint32_t pmBefore, pmAfter;
    uint64_t tscTicks;
  } cases[] = {
      {1'000'000'000, 0, 101'410, 0, 363, 101'410},                    // 363 ticks: 1/9861 s
      {2'000'000'000, 123'456, 101'410, 441, 804, 202'820},            // another phase
      {3'700'000'000, 4'686'940'938, 101'410, 0xFFFF9B, 263, 375'217}, // across the wrap
      {2'400'000'000, 5'000'000'000, 1'000'000'000, 1'120'509, 4'700'054, 2'400'000'000},
  };
  for (const auto& c : cases) {
    Board board;
    board.SetTiming({.portAccessNs = 0, .memoryAccessNs = 0, .timeStampReadNs = 0, .pauseNs = 0});
    board.SetTimeStampFrequency(c.tscHz);
    board.Advance(c.startNs);
    const uint64_t tscBefore = board.ReadTimeStampCounter();
    EXPECT_EQ(board.PortRead(0x508, 4), c.pmBefore) << c.tscHz;
    board.Advance(c.spanNs);
    EXPECT_EQ(board.PortRead(0x508, 4), c.pmAfter) << c.tscHz;
    EXPECT_EQ(board.ReadTimeStampCounter() - tscBefore, c.tscTicks) << c.tscHz;
  }
}

TEST(Cmos, IndexIgnoresTheNmiMaskBitAndDataReadsTheByte) {
  Board board;
  board.SetCmos(0x6F, 0x06);
  board.SetCmos(0x7A, 0x40);
  board.PortWrite(0x70, 1, 0x80 | 0x6F);
  EXPECT_EQ(board.PortRead(0x71, 1), 0x06u);
  EXPECT_TRUE(board.NmiMasked());
  board.PortWrite(0x70, 1, 0x7A);
  EXPECT_FALSE(board.NmiMasked());
  EXPECT_EQ(board.PortRead(0x71, 1), 0x40u);
  board.PortWrite(0x71, 1, 0x41);
  EXPECT_EQ(board.Cmos(0x7A), 0x41);
  EXPECT_EQ(board.PortRead(0x70, 1), 0xFFu); // the index port is write-only
}

TEST(Cmos, BlankBoardIsZeroAndServerBoardHoldsLevelAndLineSpeed) {
  Board blank;
  for (unsigned i = 0; i < 128; ++i) {
    ASSERT_EQ(blank.Cmos(uint8_t(i)), 0) << i;
  }
  Board server(Preset::Server);
  const uint8_t level[] = {0x40, 0x00, 0x00, 0x80};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(server.Cmos(uint8_t(0x7A + i)), level[i]);
  }
  EXPECT_EQ(server.Cmos(0x6F), 0x00);
  EXPECT_FALSE(server.Sio().DeviceActive(::SuperIo::Com1.LogicalDevice));
  EXPECT_FALSE(server.Sio().DeviceActive(::SuperIo::Com2.LogicalDevice));
  EXPECT_EQ(server.PciConfig(::PlatformEnvironment::Address, 1), 0x00u);

  const uint8_t tooMany[2] = {1, 2};
  EXPECT_THROW(blank.SetCmos(tooMany, 0x7F), std::out_of_range);
}

} // namespace
} // namespace board
