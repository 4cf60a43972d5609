// SPDX-License-Identifier: BSD-2-Clause
// The trace itself: its text form, order and time stamps, filters, and the
// first-divergence report that every driver test relies on to explain a mismatch.
#include <gtest/gtest.h>

#include "board/Board.h"
#include "board/TraceMatch.h"

namespace board {
namespace {

// The value is zero-padded to two hex digits per byte of access width, while the address is
// printed without padding: a 16-bit read of 0xFF gives 0x00ff, and a 32-bit read of 0x1234 gives
// 0x00001234.
TEST(Access, DescribesEachKindReadably) {
  const struct {
    Access access;
    const char* text;
  } cases[] = {
      {Out8(0x3FB, 0x80), "out8 0x3fb <- 0x80"},
      {In8(0x3FD, 0x60), "in8 0x3fd -> 0x60"},
      {In32(0x508, 0x1234), "in32 0x508 -> 0x00001234"},
      {Out32(0xE8, 0x4C6F6F70), "out32 0xe8 <- 0x4c6f6f70"},
      {In16(0x70, 0xFF), "in16 0x70 -> 0x00ff"},
      {MmioRead(0x800000FC, 1, 0), "mmio-read8 0x800000fc -> 0x00"},
      {MmioWrite(0x80000004, 2, 0x406), "mmio-write16 0x80000004 <- 0x0406"},
      {MmioRead(0x80000000, 8, 0x1122334455667788), "mmio-read64 0x80000000 -> 0x1122334455667788"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.access), c.text);
  }
}

// Expected traces are built without time stamps, so equality has to ignore timeNs for them to
// match a recorded trace.
TEST(Access, EqualityIgnoresTimeButNotWidthOrDirection) {
  Access late = Out8(0x80, 1);
  late.timeNs = 12345;
  EXPECT_EQ(late, Out8(0x80, 1));
  EXPECT_NE(Out8(0x80, 1), Out16(0x80, 1));
  EXPECT_NE(Out8(0x80, 1), In8(0x80, 1));
  // Address, width, value and direction are the same here; only port space against memory space
  // tells the two apart.
  EXPECT_NE(In8(0x80, 1), MmioRead(0x80, 1, 1));
}

TEST(Trace, RecordsEveryAccessInOrderWithItsStartTime) {
  Board board;
  board.PortWrite(0x80, 1, 0x12);
  board.MemoryRead(0x1000, 4);
  board.PortRead(0x84, 1);
  board.MemoryWrite(0x80000010, 2, 0xBEEF);
  // Has to be an ASSERT: the loop below indexes four entries, which a shorter trace would not
  // hold.
  ASSERT_TRUE(TraceEquals(board.Trace(), {Out8(0x80, 0x12), MmioRead(0x1000, 4, 0xFFFFFFFF),
                                          In8(0x84, 0xFF), MmioWrite(0x80000010, 2, 0xBEEF)}));
  // Each stamp is the clock before the access's own cost is added. A port access takes 1000 ns and
  // a memory access 100 ns, so the starts are 0, 0 + 1000, 1000 + 100 and 1100 + 1000.
  const uint64_t starts[] = {0, 1000, 1100, 2100};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(board.Trace()[i].timeNs, starts[i]) << "access " << i;
  }
  board.ClearTrace();
  EXPECT_TRUE(board.Trace().empty());
}

TEST(Trace, UnknownPortsAndRecordersReadAllOnesAndAreRecorded) {
  Board board;
  EXPECT_EQ(board.PortRead(0x84, 1), 0xFFu);
  EXPECT_EQ(board.PortRead(0x84, 1), 0xFFu);
  board.PortWrite(0xCB0, 1, 0xD2);
  board.PortWrite(0xE8, 4, 0x4C6F6F70);
  // All ones is cut to the width of the read, so the same port gives eight hex digits here and
  // four on the next line.
  EXPECT_EQ(board.PortRead(0x1234, 4), 0xFFFFFFFFu);
  EXPECT_EQ(board.PortRead(0x1234, 2), 0xFFFFu);

  EXPECT_EQ(board.PortReadCount(0x84), 2u);
  EXPECT_EQ(board.PortWrites(0xCB0), std::vector<uint64_t>{0xD2});
  EXPECT_EQ(board.PortWrites(0xE8), std::vector<uint64_t>{0x4C6F6F70});
  // The two arguments bound a port range: the accesses to 0x84 and 0xE8 lie below 0xCB0 and drop
  // out, and the rest keep their order.
  EXPECT_TRUE(TraceEquals(board.PortTrace(0xCB0, 0xFFFF),
                          {Out8(0xCB0, 0xD2), In32(0x1234, 0xFFFFFFFF), In16(0x1234, 0xFFFF)}));
}

TEST(Trace, BadWidthsAreProgrammingErrors) {
  Board board;
  EXPECT_THROW(board.PortRead(0x80, 8), std::invalid_argument);
  EXPECT_THROW(board.PortWrite(0x80, 3, 0), std::invalid_argument);
  EXPECT_THROW(board.MemoryRead(0x80000000, 0), std::invalid_argument);
  EXPECT_THROW(board.MemoryWrite(0x80000000, 16, 0), std::invalid_argument);
  // A refused width throws before anything is recorded, so the four failed calls leave no entry
  // behind.
  EXPECT_TRUE(board.Trace().empty());
}

TEST(TraceEquals, ReportsFirstDivergenceWithContextAndLengths) {
  const std::vector<Access> actual = {Out8(0x70, 0x7A), In8(0x71, 0x40), Out8(0x70, 0x6F),
                                      In8(0x71, 0x00)};
  EXPECT_TRUE(
      TraceEquals(actual, {Out8(0x70, 0x7A), In8(0x71, 0x40), Out8(0x70, 0x6F), In8(0x71, 0x00)}));

  // The expected list differs from the actual one twice: the value at index 2 (0x6F against 0x7B)
  // and an extra read at index 4. The headline must name the first, with the matching entry before
  // it as context.
  auto result = TraceEquals(actual, {Out8(0x70, 0x7A), In8(0x71, 0x40), Out8(0x70, 0x7B),
                                     In8(0x71, 0x00), In8(0x71, 0x00)});
  ASSERT_FALSE(result);
  std::string message = result.message();
  EXPECT_NE(message.find("traces differ at index 2 (actual has 4 accesses, expected 5)"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("both     [1] in8 0x71 -> 0x40"), std::string::npos) << message;
  EXPECT_NE(message.find("actual   [2] out8 0x70 <- 0x6f"), std::string::npos) << message;
  EXPECT_NE(message.find("expected [2] out8 0x70 <- 0x7b"), std::string::npos) << message;
  // Index 3 matches again, so the report goes on past the first divergence and marks where the
  // shorter trace ends.
  EXPECT_NE(message.find("[4] actual (end of trace), expected in8 0x71 -> 0x00"), std::string::npos)
      << message;
}

TEST(TraceEquals, AMissingTailIsADivergenceAtTheShorterLength) {
  const std::vector<Access> actual = {Out8(0x3F8, 'A')};
  auto result = TraceEquals(actual, {Out8(0x3F8, 'A'), Out8(0x2F8, 'A')});
  ASSERT_FALSE(result);
  std::string message = result.message();
  EXPECT_NE(message.find("index 1 (actual has 1 accesses, expected 2)"), std::string::npos);
  EXPECT_NE(message.find("actual   [1] (end of trace)"), std::string::npos) << message;
  EXPECT_NE(message.find("expected [1] out8 0x2f8 <- 0x41"), std::string::npos) << message;
  // The opposite case: an access that nothing expected is a mismatch too, so an empty list matches
  // only an empty trace.
  EXPECT_FALSE(TraceEquals(actual, {}));
}

} // namespace
} // namespace board
