// SPDX-License-Identifier: BSD-2-Clause
// The PCI Express configuration window: 512 MiB at 0x80000000, stored sparsely,
// little-endian at every width, and all ones outside it.
#include <gtest/gtest.h>

#include "board/Board.h"
#include "board/TraceMatch.h"

namespace board {
namespace {

// Each test builds its own board and reaches the same stored bytes from two sides. MemoryRead and
// MemoryWrite take a bus address, as the processor would, while SetPciConfig and PciConfig take an
// offset from the window's base. The expected values check that the two views agree, and that
// bytes without a stored value read as 0xFF.
TEST(PciWindow, BlankBoardHasOnlyThePlatformEnvironmentByte) {
  Board board;
  EXPECT_EQ(board.MemoryRead(0x800000FC, 1), 0x00u);
  EXPECT_EQ(board.MemoryRead(0x800000FC, 4), 0xFFFFFF00u);
  EXPECT_EQ(board.MemoryRead(0x80000000, 2), 0xFFFFu);
  EXPECT_EQ(board.MemoryRead(0x9FFFFFF8, 8), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_TRUE(
      TraceEquals(board.Trace(),
                  {MmioRead(0x800000FC, 1, 0x00), MmioRead(0x800000FC, 4, 0xFFFFFF00),
                   MmioRead(0x80000000, 2, 0xFFFF), MmioRead(0x9FFFFFF8, 8, 0xFFFFFFFFFFFFFFFF)}));
}

TEST(PciWindow, ConfigurationIsLittleEndianAtEveryWidth) {
  Board board;
  const uint64_t id = ::PciExpress::Address(0, 0, 0x1F, 0, 0x00);
  board.SetPciConfig(id, 4, 0x29188086);
  const uint64_t at = ::PciExpress::WindowBase + id;
  EXPECT_EQ(board.MemoryRead(at, 1), 0x86u);
  EXPECT_EQ(board.MemoryRead(at + 1, 1), 0x80u);
  EXPECT_EQ(board.MemoryRead(at, 2), 0x8086u);
  EXPECT_EQ(board.MemoryRead(at + 2, 2), 0x2918u);
  EXPECT_EQ(board.MemoryRead(at, 4), 0x29188086u);
  // Nothing has been stored at offsets 4 to 7 yet, so the upper half fills with ones.
  EXPECT_EQ(board.MemoryRead(at, 8), 0xFFFFFFFF29188086u);

  board.MemoryWrite(at + 4, 2, 0x0407);
  EXPECT_EQ(board.PciConfig(id + 4, 2), 0x0407u);
  board.MemoryWrite(at, 8, 0x0102030405060708);
  EXPECT_EQ(board.PciConfig(id, 8), 0x0102030405060708u);
  EXPECT_EQ(board.PciConfig(id + 8, 1), 0xFFu);
}

TEST(PciWindow, SegmentOneLiesDirectlyAboveSegmentZero) {
  Board board;
  board.SetPciConfig(::PciExpress::Address(1, 0, 0, 0, 0xFC), 1, 0x04);
  EXPECT_EQ(::PciExpress::Address(1, 0, 0, 0, 0xFC), 0x100000FCu);
  EXPECT_EQ(board.MemoryRead(0x900000FC, 1), 0x04u);
  EXPECT_EQ(board.MemoryRead(0x800000FC, 1), 0x00u);
  EXPECT_EQ(::PciExpress::Address(1, 0xFF, 0x1F, 7, 0xFFF), 0x1FFFFFFFu);
}

TEST(PciWindow, EndsAfter512MiBAndOutsideReadsAllOnesAndDropsWrites) {
  Board board;
  board.MemoryWrite(0x9FFFFFFF, 1, 0x5A); // last byte of the window
  EXPECT_EQ(board.MemoryRead(0x9FFFFFFF, 1), 0x5Au);
  // The read straddles the end: 0x5A comes from the last byte, 0xFF from 0xA0000000.
  EXPECT_EQ(board.MemoryRead(0x9FFFFFFF, 2), 0xFF5Au); // the upper byte is outside

  board.MemoryWrite(0xA0000000, 4, 0x12345678);
  EXPECT_EQ(board.MemoryRead(0xA0000000, 4), 0xFFFFFFFFu);
  board.MemoryWrite(0x7FFFFFFF, 1, 0x00);
  EXPECT_EQ(board.MemoryRead(0x7FFFFFFF, 1), 0xFFu);
  EXPECT_EQ(board.PciBytesStored(), 2u); // 0xFC and the last byte: nothing else kept
  // The dropped write and the read after it are still traced.
  EXPECT_EQ(board.MemoryTrace(0xA0000000, 0xA0000000).size(), 2u);

  // These are offsets, not bus addresses. The second starts inside but would end at 0x20000002,
  // and unlike a straddling bus read it throws.
  EXPECT_THROW(board.SetPciConfig(0x20000000, 1, 0), std::out_of_range);
  EXPECT_THROW(board.SetPciConfig(0x1FFFFFFE, 4, 0), std::out_of_range);
}

TEST(PciWindow, MovesWithItsBase) {
  Board board;
  board.SetPciWindowBase(0xE0000000);
  EXPECT_EQ(board.MemoryRead(0xE00000FC, 1), 0x00u);
  // The contents keep their offsets, so the old address now lies outside the window.
  EXPECT_EQ(board.MemoryRead(0x800000FC, 1), 0xFFu);
}

} // namespace
} // namespace board
