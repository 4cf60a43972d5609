// SPDX-License-Identifier: BSD-2-Clause
// The processor record: dead-loop detection, breakpoints and the interrupt
// flag, each with the time and trace position it happened at.
#include <gtest/gtest.h>

#include "board/Board.h"

namespace board {
namespace {

// Drives the board through pauses, breakpoints and interrupt flag changes, then checks what it
// recorded about them. Pauses count towards the limit only while they follow each other directly;
// a bus access or a counter read starts the run again. A trace position is the number of accesses
// traced before the event, and a port access moves the clock by 1000 ns, which is where the
// expected times come from.
TEST(DeadLoop, PausesAloneBeyondTheLimitHaltTheBoard) {
  Board board;
  board.SetDeadLoopPauseLimit(1000);
  board.PortWrite(HaltPorts::SignaturePort, 4, HaltPorts::Signature);
  for (int i = 0; i < 1000; ++i) {
    board.Pause();
  }
  EXPECT_FALSE(board.HasHalted());
  try {
    board.Pause();
    FAIL() << "the 1001st pause in a row must halt";
  } catch (const Halted& halted) {
    EXPECT_NE(std::string(halted.what()).find("dead loop"), std::string::npos) << halted.what();
  }
  EXPECT_TRUE(board.HasHalted());
  EXPECT_EQ(board.HaltEvent().tracePosition, 1u);
  // The pause that throws is counted too.
  EXPECT_EQ(board.PauseCount(), 1001u);
  EXPECT_THROW(board.Pause(), Halted); // still dead
}

// Exactly 100,000 pauses are still allowed; the next one throws.
TEST(DeadLoop, DefaultLimitIsOneHundredThousandPauses) {
  Board board;
  for (int i = 0; i < 100'000; ++i) {
    board.Pause();
  }
  EXPECT_THROW(board.Pause(), Halted);
}

// A timer wait pauses far more often than the limit in all, but it reads
// the bus (or the counter) between pauses: that is progress, not a dead loop.
TEST(DeadLoop, PausesBrokenByBusOrCounterActivityNeverHalt) {
  const struct {
    const char* name;
    void (*activity)(Board&);
  } waits[] = {
      {"port read", [](Board& b) { b.PortRead(PmTimer::Port, 4); }},
      {"port write", [](Board& b) { b.PortWrite(0x80, 1, 0); }},
      {"memory read",
       [](Board& b) {
         b.MemoryRead(::PciExpress::WindowBase + ::PlatformEnvironment::Address, 1);
       }},
      {"time-stamp read", [](Board& b) { b.ReadTimeStampCounter(); }},
  };
  for (const auto& wait : waits) {
    Board board;
    board.SetDeadLoopPauseLimit(100);
    EXPECT_NO_THROW({
      for (int round = 0; round < 50; ++round) {
        // Each round uses up the limit of 100 exactly, so a single activity that failed to restart
        // the run would halt the next round at its first pause.
        for (int i = 0; i < 100; ++i) {
          board.Pause();
        }
        wait.activity(board);
      }
    }) << wait.name;
    EXPECT_FALSE(board.HasHalted()) << wait.name;
    EXPECT_EQ(board.PauseCount(), 5000u) << wait.name;
  }
}

TEST(Breakpoint, RecordsTimeAndTracePositionAndResumes) {
  Board board;
  int handled = 0;
  // The handler runs after its breakpoint is recorded: it sees one entry the first time and two
  // the second, which adds up to 3.
  board.OnBreakpoint([&](Board& b) { handled += int(b.Breakpoints().size()); });
  board.PortWrite(::SuperIo::Com1.IoBase, 1, 'A');
  board.Breakpoint();
  board.PortWrite(::SuperIo::Com1.IoBase, 1, 'B');
  board.PortWrite(::SuperIo::Com1.IoBase, 1, 'C');
  board.Breakpoint();
  ASSERT_EQ(board.Breakpoints().size(), 2u);
  EXPECT_EQ(board.Breakpoints()[0].tracePosition, 1u);
  EXPECT_EQ(board.Breakpoints()[0].timeNs, 1000u);
  // Three port writes precede this one. The first breakpoint added neither a trace entry nor any
  // time.
  EXPECT_EQ(board.Breakpoints()[1].tracePosition, 3u);
  EXPECT_EQ(board.Breakpoints()[1].timeNs, 3000u);
  EXPECT_EQ(handled, 1 + 2);
}

TEST(InterruptFlag, StartsEnabledAndKeepsEveryChange) {
  Board board;
  EXPECT_TRUE(board.InterruptsEnabled());
  board.SetInterruptsEnabled(false);
  board.PortRead(PmTimer::Port, 4);
  EXPECT_FALSE(board.InterruptsEnabled());
  board.SetInterruptsEnabled(true);
  // The initial enabled state is not an entry; the history holds just the two changes.
  ASSERT_EQ(board.InterruptFlagHistory().size(), 2u);
  EXPECT_FALSE(board.InterruptFlagHistory()[0].enabled);
  EXPECT_EQ(board.InterruptFlagHistory()[0].tracePosition, 0u);
  EXPECT_TRUE(board.InterruptFlagHistory()[1].enabled);
  EXPECT_EQ(board.InterruptFlagHistory()[1].tracePosition, 1u);
  EXPECT_EQ(board.InterruptFlagHistory()[1].timeNs, 1000u);
  EXPECT_TRUE(board.InterruptsEnabled());
}

} // namespace
} // namespace board
