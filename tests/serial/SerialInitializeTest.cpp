// SPDX-License-Identifier: BSD-2-Clause
// SerialPortInitialize on the simulated board: the line speed from CMOS byte
// 0x6F, the initialised test of each UART, the programming order, and a
// UART that never drains.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "SerialTraces.h"
#include "serial/SerialPortLib.h"
#include "support/DriverUnderTest.h"

namespace {

using namespace serial_test;
using board::UartSettings;
using support::DriverUnderTest;

RETURN_STATUS Initialize(board::Board& board) {
  DriverUnderTest driver(board);
  return DRIVER_FUNCTION(driver, SerialPortInitialize)();
}

void ExpectProgrammed(const board::Uart& uart, uint16_t divisor) {
  EXPECT_EQ(uart.Divisor(), divisor);
  EXPECT_EQ(uart.Lcr(), 0x03);
  EXPECT_EQ(uart.LastFcr(), 0x01);
  EXPECT_TRUE(uart.FifoEnabled());
  EXPECT_EQ(uart.FifoCapacity(), 16u);
  EXPECT_EQ(uart.Ier(), 0x00);
  EXPECT_EQ(uart.Mcr(), 0x00);
}

class LineSpeed : public testing::TestWithParam<RateCase> {};

// A board at power-on: the Super I/O gets its table, then each UART fails the
// initialised test (LCR and latch read zero) and is programmed in order.
TEST_P(LineSpeed, CmosBitsOneAndTwoPickTheDivisorForBothUarts) {
  const RateCase& c = GetParam();
  board::Board board;
  board.SetCmos(Cmos::LineSpeed, c.cmos);

  EXPECT_EQ(Initialize(board), RETURN_SUCCESS);

  EXPECT_TRUE(board::TraceEquals(
      board.Trace(), Cat({SioProbe(0x00, 0x00), SioEnable(), CmosRead(Cmos::LineSpeed, c.cmos),
                          InitialisedTest(kCom1, 0x00, 0), Program(kCom1, c.divisor),
                          InitialisedTest(kCom2, 0x00, 0), Program(kCom2, c.divisor)})));
  ExpectProgrammed(board.Com1(), c.divisor);
  ExpectProgrammed(board.Com2(), c.divisor);
}

// The four plain values, then two whose other bits must not count.
INSTANTIATE_TEST_SUITE_P(Cmos6F, LineSpeed,
                         testing::Values(kLineSpeeds[0], kLineSpeeds[1], kLineSpeeds[2],
                                         kLineSpeeds[3], RateCase{0xF9, 1, 115200},
                                         RateCase{0xFF, 12, 9600}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Byte%02X", info.param.cmos);
                           return std::string(name);
                         });

struct StateCase {
  const char* name;
  uint8_t cmos;            // 0x00 (115200 bit/s) or 0x04 (19200 bit/s)
  UartSettings com1, com2; // as earlier firmware left them
  bool programs1, programs2;
};
void PrintTo(const StateCase& c, std::ostream* out) {
  *out << c.name;
}

class UartState : public testing::TestWithParam<StateCase> {};

// Only LCR bits 0-5 and the divisor decide. A UART that passes gets the two
// DLAB writes of the test and nothing else: its FIFO, interrupt and modem
// settings stay as they were.
TEST_P(UartState, ProgramsExactlyTheUartsWhoseFormatOrDivisorDiffer) {
  const StateCase& c = GetParam();
  board::Board board;
  ActivateUarts(board);
  board.Com1().SetProgrammed(c.com1);
  board.Com2().SetProgrammed(c.com2);
  board.SetCmos(Cmos::LineSpeed, c.cmos);
  const uint16_t divisor = c.cmos == 0x04 ? 6 : 1; // 19200 or 115200 bit/s

  EXPECT_EQ(Initialize(board), RETURN_SUCCESS);

  Trace expected = Cat({SioProbe(kSioActive, kSioActive), CmosRead(Cmos::LineSpeed, c.cmos),
                        InitialisedTest(kCom1, c.com1.lcr, c.com1.divisor)});
  if (c.programs1) {
    expected = Cat({expected, Program(kCom1, divisor)});
  }
  expected = Cat({expected, InitialisedTest(kCom2, c.com2.lcr, c.com2.divisor)});
  if (c.programs2) {
    expected = Cat({expected, Program(kCom2, divisor)});
  }
  EXPECT_TRUE(board::TraceEquals(board.Trace(), expected));

  struct Side {
    const board::Uart& uart;
    const UartSettings& before;
    bool programmed;
  };
  for (const Side& side :
       {Side{board.Com1(), c.com1, c.programs1}, Side{board.Com2(), c.com2, c.programs2}}) {
    if (side.programmed) {
      ExpectProgrammed(side.uart, divisor);
    } else {
      EXPECT_EQ(side.uart.Divisor(), side.before.divisor);
      EXPECT_EQ(side.uart.Lcr(), side.before.lcr & 0x7F); // the test leaves DLAB clear
      EXPECT_EQ(side.uart.LastFcr(), side.before.fcr);
      EXPECT_EQ(side.uart.Ier(), side.before.ier);
      EXPECT_EQ(side.uart.Mcr(), side.before.mcr);
    }
  }
}

// Settings that earlier firmware might leave and that the initialised test
// must keep: FIFOs off, some interrupts and modem lines on.
constexpr UartSettings Left(uint16_t divisor, uint8_t lcr) {
  return UartSettings{divisor, lcr, 0x00, 0x05, 0x0B};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartState,
    testing::Values(
        StateCase{"BothAlreadyRight", 0x00, Left(1, 0x03), Left(1, 0x03), false, false},
        StateCase{"BreakBitSetStillCounts", 0x00, Left(1, 0x43), Left(1, 0x43), false, false},
        StateCase{"DlabLeftSetStillCounts", 0x00, Left(1, 0x83), Left(1, 0x03), false, false},
        StateCase{"OnlyFirstRight", 0x04, Left(6, 0x03), Left(1, 0x03), false, true},
        StateCase{"OnlySecondRight", 0x04, Left(1, 0x03), Left(6, 0x03), true, false},
        StateCase{"TwoStopBits", 0x00, Left(1, 0x07), Left(1, 0x03), true, false},
        StateCase{"EvenParity", 0x00, Left(1, 0x1B), Left(1, 0x03), true, false},
        StateCase{"SevenDataBits", 0x00, Left(1, 0x03), Left(1, 0x02), false, true},
        StateCase{"DivisorHighByteDiffers", 0x00, Left(0x0101, 0x03), Left(1, 0x03), true, false},
        StateCase{"BothWrong", 0x04, Left(12, 0x03), Left(6, 0x07), true, true}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// A UART that never drains: the wait before programming gives up after its
// bound and the programming follows, since that is what revives it; the
// other UART is handled as usual.
TEST(SerialPortInitialize, StuckUartIsProgrammedOnceItsWaitRunsOut) {
  board::Board board;
  board.Com1().SetStuck(board::Stuck::Always);

  EXPECT_EQ(Initialize(board), RETURN_SUCCESS);

  Trace com1Program = Program(kCom1, 1);
  com1Program.erase(com1Program.begin()); // the LSR read, which never shows ready here
  Trace expected = Cat({SioProbe(0x00, 0x00), SioEnable(), CmosRead(Cmos::LineSpeed, 0x00),
                        InitialisedTest(kCom1, 0x00, 0)});
  expected.insert(expected.end(), kPollsBeforeGivingUp, In8(kCom1 + 5, 0x00));
  expected = Cat({expected, com1Program, InitialisedTest(kCom2, 0x00, 0), Program(kCom2, 1)});
  EXPECT_TRUE(board::TraceEquals(board.Trace(), expected));
  ExpectProgrammed(board.Com1(), 1);
  ExpectProgrammed(board.Com2(), 1);
}

} // namespace
