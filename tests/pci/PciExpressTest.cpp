// SPDX-License-Identifier: BSD-2-Clause
// PCI Express configuration access through the board's window: one access of
// the operation's width at window base + address (two for the
// read-modify-write forms), under both names of each operation; the
// address check, after which nothing is accessed; the base read anew.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "board/Board.h"
#include "board/TraceMatch.h"
#include "pci/PciExpressLib.h"
#include "support/BoardBoot.h"
#include "support/DriverUnderTest.h"

#include <BuildSettings.h>

namespace {

using board::MmioRead;
using board::MmioWrite;
using ::PciExpress::Address;
using support::DriverUnderTest;
using support::EnableUartsAsEarlierFirmware;
using Trace = std::vector<board::Access>;

constexpr uint64_t kBase = ::PciExpress::WindowBase;

std::vector<board::Access> MemoryTrace(const board::Board& board) {
  return board.MemoryTrace(0, UINT64_MAX);
}

// One operation called through the loaded driver copy; the result widened.
using Call = std::function<uint64_t(DriverUnderTest&, UINTN address)>;

#define READ(Name)                                                                                 \
  [](DriverUnderTest& d, UINTN a) -> uint64_t { return DRIVER_FUNCTION(d, Name)(a); }
#define WITH(Name, Operand)                                                                        \
  [](DriverUnderTest& d, UINTN a) -> uint64_t { return DRIVER_FUNCTION(d, Name)(a, Operand); }

struct OperationCase {
  const char* name;
  Call call;
  uint64_t address;
  unsigned width;
  uint64_t before; // the register's value on the board
  uint64_t result; // what the operation returns
  bool writes;     // whether it writes back
  uint64_t after;  // the value written (and left) when it writes
  bool reads = true;
};
void PrintTo(const OperationCase& c, std::ostream* out) {
  *out << c.name;
}

class Operation : public testing::TestWithParam<OperationCase> {};

TEST_P(Operation, MakesItsAccessesAtWindowBasePlusAddress) {
  const OperationCase& c = GetParam();
  board::Board board;
  board.SetPciConfig(c.address, c.width, c.before);
  DriverUnderTest driver(board);

  EXPECT_EQ(c.call(driver, c.address), c.result);

  Trace expected;
  if (c.reads) {
    expected.push_back(MmioRead(kBase + c.address, uint8_t(c.width), c.before));
  }
  if (c.writes) {
    expected.push_back(MmioWrite(kBase + c.address, uint8_t(c.width), c.after));
  }
  EXPECT_TRUE(board::TraceEquals(board.Trace(), expected));
  EXPECT_EQ(board.PciConfig(c.address, c.width), c.writes ? c.after : c.before);
  EXPECT_TRUE(board.Breakpoints().empty());
}

constexpr uint64_t kReg = Address(0, 3, 4, 5, 0x40);

// Every operation under both of its names. The neutral operands (OR with 0,
// AND with all ones) still read and write once each; an OR whose bits are
// partly set already leaves them set.
INSTANTIATE_TEST_SUITE_P(
    Both, Operation,
    testing::Values(
        OperationCase{"PciExpressRead8", READ(PciExpressRead8), 0xFC, 1, 0x04, 0x04, false, 0},
        OperationCase{"PciRead8", READ(PciRead8), 0xFC, 1, 0x04, 0x04, false, 0},
        OperationCase{"PciExpressOr8", WITH(PciExpressOr8, 0x0F), kReg, 1, 0xA0, 0xAF, true, 0xAF},
        OperationCase{"PciOr8", WITH(PciOr8, 0x0F), kReg, 1, 0xA0, 0xAF, true, 0xAF},
        OperationCase{"PciOr8Neutral", WITH(PciOr8, 0), kReg, 1, 0xA5, 0xA5, true, 0xA5},
        // Bits already set stay set (an exclusive or would clear them).
        OperationCase{"PciOr8OverlappingBits", WITH(PciOr8, 0x3C), kReg, 1, 0xA5, 0xBD, true, 0xBD},
        OperationCase{"PciExpressRead16", READ(PciExpressRead16), kReg, 2, 0x1234, 0x1234, false,
                      0},
        OperationCase{"PciRead16", READ(PciRead16), kReg, 2, 0x1234, 0x1234, false, 0},
        OperationCase{"PciExpressWrite16", WITH(PciExpressWrite16, 0xBEEF), kReg, 2, 0x1234, 0xBEEF,
                      true, 0xBEEF, false},
        OperationCase{"PciWrite16", WITH(PciWrite16, 0xBEEF), kReg, 2, 0x1234, 0xBEEF, true, 0xBEEF,
                      false},
        OperationCase{"PciExpressOr16", WITH(PciExpressOr16, 0x0406), kReg, 2, 0x1001, 0x1407, true,
                      0x1407},
        OperationCase{"PciOr16", WITH(PciOr16, 0x0406), kReg, 2, 0x1001, 0x1407, true, 0x1407},
        OperationCase{"PciOr16Neutral", WITH(PciOr16, 0), kReg, 2, 0x1001, 0x1001, true, 0x1001},
        OperationCase{"PciExpressOr16OverlappingBits", WITH(PciExpressOr16, 0x0406), kReg, 2,
                      0x1407, 0x1407, true, 0x1407},
        OperationCase{"PciExpressAnd16", WITH(PciExpressAnd16, 0xFFF8), kReg, 2, 0x0147, 0x0140,
                      true, 0x0140},
        OperationCase{"PciAnd16", WITH(PciAnd16, 0xFFF8), kReg, 2, 0x0147, 0x0140, true, 0x0140},
        OperationCase{"PciAnd16Neutral", WITH(PciAnd16, 0xFFFF), kReg, 2, 0x0147, 0x0147, true,
                      0x0147},
        OperationCase{"PciExpressRead32", READ(PciExpressRead32), kReg, 4, 0x12345678, 0x12345678,
                      false, 0},
        OperationCase{"PciRead32", READ(PciRead32), kReg, 4, 0x12345678, 0x12345678, false, 0},
        OperationCase{"PciExpressWrite32", WITH(PciExpressWrite32, 0xCAFEF00D), kReg, 4, 0,
                      0xCAFEF00D, true, 0xCAFEF00D, false},
        OperationCase{"PciWrite32", WITH(PciWrite32, 0xCAFEF00D), kReg, 4, 0, 0xCAFEF00D, true,
                      0xCAFEF00D, false}),
    [](const testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

TEST(PciExpressWindow, LastAddressReachesTheLastByteOfTheWindow) {
  board::Board board;
  board.SetPciConfig(0x1FFFFFFF, 1, 0x5A);
  DriverUnderTest driver(board);
  EXPECT_EQ(DRIVER_FUNCTION(driver, PciRead8)(0x1FFFFFFF), 0x5A);
  EXPECT_TRUE(board::TraceEquals(board.Trace(), {MmioRead(kBase + 0x1FFFFFFF, 1, 0x5A)}));
  EXPECT_TRUE(board.Breakpoints().empty());
}

// Bit 28 selects segment 1, which lies 256 MiB above segment 0 in the window.
TEST(PciExpressWindow, SegmentOneLiesDirectlyAboveSegmentZero) {
  board::Board board;
  const uint64_t segment0 = Address(0, 0x12, 3, 1, 0x10);
  const uint64_t segment1 = Address(1, 0x12, 3, 1, 0x10);
  ASSERT_EQ(segment1, segment0 + (256u << 20));
  board.SetPciConfig(segment0, 4, 0x00000000);
  board.SetPciConfig(segment1, 4, 0x11112222);
  DriverUnderTest driver(board);

  EXPECT_EQ(DRIVER_FUNCTION(driver, PciRead32)(segment1), 0x11112222u);
  EXPECT_EQ(DRIVER_FUNCTION(driver, PciWrite16)(segment1 + 2, 0x3333), 0x3333);
  EXPECT_TRUE(
      board::TraceEquals(board.Trace(), {MmioRead(kBase + segment0 + (256u << 20), 4, 0x11112222),
                                         MmioWrite(kBase + segment1 + 2, 2, 0x3333)}));
  EXPECT_EQ(board.PciConfig(segment0, 4), 0u);
}

// The base is a writable setting and is read at every call: patching it
// moves the very next access, and restoring it moves it back.
TEST(PciExpressWindow, AChangedBaseMovesTheNextAccess) {
  board::Board board;
  DriverUnderTest driver(board);
  auto& base = DRIVER_VARIABLE(driver, PcdPciExpressBaseAddress);
  ASSERT_EQ(base, kBase);

  DRIVER_FUNCTION(driver, PciRead8)(0xFC);
  base = 0xE0000000;
  DRIVER_FUNCTION(driver, PciRead8)(0xFC);
  DRIVER_FUNCTION(driver, PciWrite32)(0x1000, 0x01020304);
  base = kBase;
  DRIVER_FUNCTION(driver, PciRead8)(0xFC);

  EXPECT_TRUE(board::TraceEquals(
      board.Trace(), {MmioRead(kBase + 0xFC, 1, 0x00), MmioRead(0xE00000FC, 1, 0xFF),
                      MmioWrite(0xE0001000, 4, 0x01020304), MmioRead(kBase + 0xFC, 1, 0x00)}));
}

// What the assertion report leaves on the first UART.
std::string Report(board::Board& board) {
  board.Drain();
  return board.Com1().Transmitted();
}

class OutOfWindowAddress : public testing::TestWithParam<uint64_t> {};

// Bit 29 and up: the assertion is reported (a breakpoint follows with this
// build's settings) and, once it returns, the window is not touched at all.
// The only memory access left is the report's own read of the platform byte.
TEST_P(OutOfWindowAddress, RaisesTheAssertionAndMakesNoAccess) {
  board::Board board;
  EnableUartsAsEarlierFirmware(board); // so that an assertion report can be read back
  DriverUnderTest driver(board);

  EXPECT_EQ(DRIVER_FUNCTION(driver, PciRead8)(GetParam()), 0xFF);

  EXPECT_TRUE(board::TraceEquals(MemoryTrace(board), {MmioRead(kBase + 0xFC, 1, 0x00)}));
  EXPECT_EQ(board.Breakpoints().size(), 1u);
  std::string report = Report(board);
  EXPECT_EQ(report.rfind("ASSERT [QuarnDxeTvo] PciExpressLib.cpp(", 0), 0u) << report;
  EXPECT_NE(report.find("): ((Address) & ~0x1fffffff) == 0\r\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Addresses, OutOfWindowAddress,
                         testing::Values(0x20000000ull, 0x20000000ull | 0xFC, 0x40000000ull,
                                         0x80000000ull, 1ull << 32, 1ull << 63, UINT64_MAX),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           char name[24];
                           std::snprintf(name, sizeof name, "Address%llX",
                                         static_cast<unsigned long long>(info.param));
                           return std::string(name);
                         });

struct RefusedCase {
  const char* name;
  Call call;
  uint64_t result; // all ones of the width for a read or a read-modify-write; a write's value
};
void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

class OutOfWindowOperation : public testing::TestWithParam<RefusedCase> {};

TEST_P(OutOfWindowOperation, ReturnsAllOnesOrItsValueAndTouchesNoMemory) {
  const RefusedCase& c = GetParam();
  board::Board board;
  DriverUnderTest driver(board);
  // Where a wrapped or unchecked access would land: the window's first bytes.
  board.SetPciConfig(0, 4, 0);

  EXPECT_EQ(c.call(driver, 0x20000000), c.result);

  EXPECT_TRUE(board::TraceEquals(MemoryTrace(board), {MmioRead(kBase + 0xFC, 1, 0x00)}));
  EXPECT_EQ(board.Breakpoints().size(), 1u);
  EXPECT_EQ(board.PciConfig(0, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Both, OutOfWindowOperation,
    testing::Values(RefusedCase{"PciExpressRead8", READ(PciExpressRead8), 0xFF},
                    RefusedCase{"PciRead8", READ(PciRead8), 0xFF},
                    RefusedCase{"PciExpressOr8", WITH(PciExpressOr8, 0x01), 0xFF},
                    RefusedCase{"PciOr8", WITH(PciOr8, 0x01), 0xFF},
                    RefusedCase{"PciExpressRead16", READ(PciExpressRead16), 0xFFFF},
                    RefusedCase{"PciRead16", READ(PciRead16), 0xFFFF},
                    RefusedCase{"PciExpressWrite16", WITH(PciExpressWrite16, 0x1234), 0x1234},
                    RefusedCase{"PciWrite16", WITH(PciWrite16, 0x1234), 0x1234},
                    RefusedCase{"PciExpressOr16", WITH(PciExpressOr16, 0x0001), 0xFFFF},
                    RefusedCase{"PciOr16", WITH(PciOr16, 0x0001), 0xFFFF},
                    RefusedCase{"PciExpressAnd16", WITH(PciExpressAnd16, 0x0000), 0xFFFF},
                    RefusedCase{"PciAnd16", WITH(PciAnd16, 0x0000), 0xFFFF},
                    RefusedCase{"PciExpressRead32", READ(PciExpressRead32), 0xFFFFFFFF},
                    RefusedCase{"PciRead32", READ(PciRead32), 0xFFFFFFFF},
                    RefusedCase{"PciExpressWrite32", WITH(PciExpressWrite32, 0x89ABCDEF),
                                0x89ABCDEF},
                    RefusedCase{"PciWrite32", WITH(PciWrite32, 0x89ABCDEF), 0x89ABCDEF}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

struct MisalignedCase {
  const char* name;
  Call call;
  uint64_t address;
  unsigned width;
  const char* description;
};
void PrintTo(const MisalignedCase& c, std::ostream* out) {
  *out << c.name;
}

class Misaligned : public testing::TestWithParam<MisalignedCase> {};

// The 16- and 32-bit forms check their alignment; with this build's settings
// the report and a breakpoint precede the access, which is still made.
TEST_P(Misaligned, RaisesTheAlignmentAssertion) {
  const MisalignedCase& c = GetParam();
  board::Board board;
  EnableUartsAsEarlierFirmware(board); // so that an assertion report can be read back
  DriverUnderTest driver(board);

  c.call(driver, c.address);

  EXPECT_EQ(board.Breakpoints().size(), 1u);
  std::string report = Report(board);
  EXPECT_NE(report.find(std::string("): ") + c.description + "\r\n"), std::string::npos) << report;
  Trace memory = MemoryTrace(board);
  ASSERT_FALSE(memory.empty());
  EXPECT_EQ(memory.back().address, kBase + c.address);
  EXPECT_EQ(memory.back().width, c.width);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Misaligned,
    testing::Values(MisalignedCase{"Read16", READ(PciRead16), 0x41, 2, "(Address & 1) == 0"},
                    MisalignedCase{"Write16", WITH(PciWrite16, 1), 0x43, 2, "(Address & 1) == 0"},
                    MisalignedCase{"Read32", READ(PciRead32), 0x42, 4, "(Address & 3) == 0"},
                    MisalignedCase{"Write32", WITH(PciWrite32, 1), 0x41, 4, "(Address & 3) == 0"}),
    [](const testing::TestParamInfo<MisalignedCase>& info) { return info.param.name; });

} // namespace
