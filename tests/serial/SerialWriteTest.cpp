// SPDX-License-Identifier: BSD-2-Clause
// SerialPortWrite on the simulated board: what is read and written, in which
// order, and when a write stops: null buffer, flush, bursts of the FIFO depth,
// the first UART's FIFO status, the platform environment byte, stuck UARTs.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "SerialTraces.h"
#include "serial/SerialPortLib.h"
#include "support/BoardBoot.h"
#include "support/DriverUnderTest.h"
#include "support/StubMachine.h"

namespace {

using namespace serial_test;
using support::DriverUnderTest;

constexpr std::string_view kForty = "0123456789abcdefghijklmnopqrstuvwxyz!?\r\n";
static_assert(kForty.size() == 40);

// Both UARTs as earlier firmware leaves them (115200 bit/s, 8N1, FIFOs on)
// and the platform environment byte.
void SetUpBoard(board::Board& board, uint8_t environment) {
  support::EnableUartsAsEarlierFirmware(board);
  board.SetPciConfig(::PlatformEnvironment::Address, 1, environment);
}

class SerialWrite : public testing::Test {
protected:
  void SetUp() override {
    SetUpBoard(board_, 0x00);
    board_.SetTiming(SlowBus());
  }
  board::Board board_;
  DriverUnderTest driver_{board_};
};

TEST_F(SerialWrite, NullBufferTouchesNothingNotEvenThePciByte) {
  EXPECT_EQ(DRIVER_FUNCTION(driver_, SerialPortWrite)(nullptr, 12), 0u);
  EXPECT_EQ(DRIVER_FUNCTION(driver_, SerialPortWrite)(nullptr, 0), 0u);
  EXPECT_TRUE(board_.Trace().empty());
}

TEST_F(SerialWrite, FlushWaitsOnBothLineStatusRegistersAndReturnsZero) {
  board_.SetPciConfig(::PlatformEnvironment::Address, 1, 4); // no FIFO reset on a flush
  EXPECT_EQ(Write(driver_, ""), 0u);
  EXPECT_TRUE(board::TraceEquals(
      board_.Trace(), {EnvironmentRead(4), In8(kCom1 + 5, kLsrIdle), In8(kCom2 + 5, kLsrIdle)}));
}

TEST_F(SerialWrite, FortyBytesGoOutInBurstsOfSixteenSixteenAndEight) {
  EXPECT_EQ(Write(driver_, kForty), 40u);
  EXPECT_TRUE(board::TraceEquals(board_.Trace(), Cat({{EnvironmentRead(0)},
                                                      Burst(kIirFifoOn, kForty.substr(0, 16)),
                                                      Burst(kIirFifoOn, kForty.substr(16, 16)),
                                                      Burst(kIirFifoOn, kForty.substr(32))})));
  board_.Drain();
  EXPECT_EQ(board_.Com1().Transmitted(), kForty);
  EXPECT_EQ(board_.Com2().Transmitted(), kForty);
}

// The FIFO status is read before every burst; when it turns bad mid-write
// the write stops there and reports 0, though one burst already went out.
TEST(SerialWriteStop, FifoStatusStopsTheWriteBeforeItsSecondBurst) {
  board::Board board;
  SetUpBoard(board, 0x00);
  board.SetTiming(SlowBus());
  // Between two reads of one write.
  support::StubMachine machine(
      [&board](support::MachineAccess access, uint64_t port) {
        if (access == support::MachineAccess::PortRead && port == kCom1 + 2) {
          board.Com1().ForceIirFifoBits(0); // FIFOs reported off from the next read on
        }
      },
      &board);
  DriverUnderTest driver(machine);

  EXPECT_EQ(Write(driver, kForty), 0u);
  EXPECT_TRUE(board::TraceEquals(board.Trace(), Cat({{EnvironmentRead(0)},
                                                     Burst(kIirFifoOn, kForty.substr(0, 16)),
                                                     {In8(kCom1 + 2, 0x01)}})));
  board.Drain();
  EXPECT_EQ(board.Com1().Transmitted(), kForty.substr(0, 16));
  EXPECT_EQ(board.Com2().Transmitted(), kForty.substr(0, 16));
}

struct FifoCase {
  const char* name;
  uint8_t fcr;                    // FIFO control earlier firmware left on the first UART
  std::optional<uint8_t> iirFifo; // IIR bits 7-6 when the UART reports them regardless of FCR
  uint8_t environment;
  bool sends;
  uint8_t iir; // what the write's IIR read gives
};
void PrintTo(const FifoCase& c, std::ostream* out) {
  *out << c.name;
}

class FifoStatus : public testing::TestWithParam<FifoCase> {};

// 0b00 stops every write, unless environment 4 resets the FIFOs on first;
// on environment 4 anything but 0b11 stops it; other environment values
// all act alike.
TEST_P(FifoStatus, DecidesWhetherAWriteSends) {
  const FifoCase& c = GetParam();
  board::Board board;
  SetUpBoard(board, c.environment);
  board.SetTiming(SlowBus());
  board.Com1().SetProgrammed({.fcr = c.fcr});
  board.Com1().ForceIirFifoBits(c.iirFifo);
  DriverUnderTest driver(board);

  constexpr std::string_view kText = "ok\r\n";
  EXPECT_EQ(Write(driver, kText), c.sends ? kText.size() : 0u);

  Trace expected = {EnvironmentRead(c.environment)};
  if (c.environment == 4) {
    expected = Cat({expected, StrictReset()});
  }
  expected = Cat({expected, c.sends ? Burst(c.iir, kText) : Trace{In8(kCom1 + 2, c.iir)}});
  EXPECT_TRUE(board::TraceEquals(board.Trace(), expected));
  EXPECT_EQ(board::Count(board.Trace(), board::Bus::Port, board::Dir::Write, kCom2 + 2, kCom2 + 2),
            0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FifoStatus,
    testing::Values(FifoCase{"Off", 0x00, std::nullopt, 0, false, 0x01},
                    FifoCase{"OffOnEnvironment4", 0x00, std::nullopt, 4, true, 0xC1},
                    FifoCase{"Bits01", 0x01, 1, 0, true, 0x41},
                    FifoCase{"Bits01OnEnvironment4", 0x01, 1, 4, false, 0x41},
                    FifoCase{"Bits10", 0x01, 2, 0, true, 0x81},
                    FifoCase{"Bits10OnEnvironment4", 0x01, 2, 4, false, 0x81},
                    FifoCase{"Bits10OnEnvironment5", 0x01, 2, 5, true, 0x81},
                    FifoCase{"Bits10OnEnvironmentFF", 0x01, 2, 0xFF, true, 0x81},
                    FifoCase{"On", 0x01, std::nullopt, 0, true, 0xC1},
                    FifoCase{"OnOnEnvironment4", 0x01, std::nullopt, 4, true, 0xC1}),
    [](const testing::TestParamInfo<FifoCase>& info) { return info.param.name; });

// On environment 4 every non-empty write opens with the FIFO reset of the
// first UART, once both transmitters are empty; the second UART's FIFOs are
// never reset.
TEST_F(SerialWrite, Environment4ResetsTheFirstUartsFifosAtTheStartOfEveryWrite) {
  board_.SetPciConfig(::PlatformEnvironment::Address, 1, 4);
  EXPECT_EQ(Write(driver_, "one\r\n"), 5u);
  EXPECT_EQ(Write(driver_, ""), 0u);
  EXPECT_EQ(Write(driver_, "two\r\n"), 5u);
  EXPECT_TRUE(board::TraceEquals(
      board_.Trace(), Cat({{EnvironmentRead(4)},
                           StrictReset(),
                           Burst(kIirFifoOn, "one\r\n"),
                           {EnvironmentRead(4), In8(kCom1 + 5, kLsrIdle), In8(kCom2 + 5, kLsrIdle)},
                           {EnvironmentRead(4)},
                           StrictReset(),
                           Burst(kIirFifoOn, "two\r\n")})));
}

// A UART that never drains: each wait ends after kPollsBeforeGivingUp reads of
// its line status and the write stops with 0, sending nothing further.
struct StuckCase {
  const char* name;
  bool firstStuck; // otherwise the second UART is stuck
  board::Stuck stuck;
  std::string_view text;
};
void PrintTo(const StuckCase& c, std::ostream* out) {
  *out << c.name;
}

class StuckUart : public testing::TestWithParam<StuckCase> {};

TEST_P(StuckUart, EachWaitEndsAtItsBoundAndTheWriteReturnsZero) {
  const StuckCase& c = GetParam();
  board::Board board;
  SetUpBoard(board, 0x00);
  board.SetTiming(SlowBus());
  (c.firstStuck ? board.Com1() : board.Com2()).SetStuck(c.stuck);
  DriverUnderTest driver(board);

  EXPECT_EQ(Write(driver, c.text), 0u);

  Trace expected = {EnvironmentRead(0)};
  std::string_view sent;
  if (c.stuck == board::Stuck::AfterFirstWrite) {
    sent = c.text.substr(0, 16); // the first burst goes out, the next wait finds TEMT clear
    expected = Cat({expected, Burst(kIirFifoOn, sent)});
  }
  expected.push_back(In8(kCom1 + 2, kIirFifoOn));
  if (!c.firstStuck) {
    expected.push_back(In8(kCom1 + 5, kLsrIdle));
  }
  expected.insert(expected.end(), kPollsBeforeGivingUp,
                  In8(c.firstStuck ? kCom1 + 5 : kCom2 + 5, 0));
  EXPECT_TRUE(board::TraceEquals(board.Trace(), expected));

  board::Uart& healthy = c.firstStuck ? board.Com2() : board.Com1();
  board.Drain();
  EXPECT_EQ(healthy.Transmitted(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckUart,
    testing::Values(
        StuckCase{"FirstNeverDrains", true, board::Stuck::Always, "hello\r\n"},
        StuckCase{"SecondNeverDrains", false, board::Stuck::Always, "hello\r\n"},
        StuckCase{"FirstWedgesAfterItsFirstByte", true, board::Stuck::AfterFirstWrite, kForty},
        StuckCase{"SecondWedgesAfterItsFirstByte", false, board::Stuck::AfterFirstWrite, kForty}),
    [](const testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

TEST(StuckUartFlush, FlushStopsAtTheFirstWaitThatRunsOut) {
  board::Board board;
  SetUpBoard(board, 0x00);
  board.Com1().SetStuck(board::Stuck::Always);
  DriverUnderTest driver(board);

  EXPECT_EQ(Write(driver, ""), 0u);
  Trace expected = {EnvironmentRead(0)};
  expected.insert(expected.end(), kPollsBeforeGivingUp, In8(kCom1 + 5, 0));
  EXPECT_TRUE(board::TraceEquals(board.Trace(), expected));
}

} // namespace
