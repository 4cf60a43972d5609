// SPDX-License-Identifier: BSD-2-Clause
// The serial console against the board's timed transmit model: what leaves
// each UART, at which rate, and whether a byte was ever written into a full
// FIFO. Port accesses cost their real 1 us here, so waits really wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SerialTraces.h"

namespace {

using namespace serial_test;
using support::DriverUnderTest;

// Messages as the front end sends them: up to 255 bytes, every byte value
// but NUL, lengths that end a burst early and late.
std::vector<std::string> Messages() {
  std::vector<std::string> messages;
  for (std::size_t length : {255u, 1u, 17u, 64u, 200u, 255u}) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      text.push_back(char(1 + (messages.size() * 37 + i * 11) % 255));
    }
    messages.push_back(text);
  }
  return messages;
}

class LongWrites : public testing::TestWithParam<RateCase> {};

TEST_P(LongWrites, ArriveWholeOnBothUartsWithNoByteLost) {
  const RateCase& c = GetParam();
  board::Board board;
  board.SetCmos(Cmos::LineSpeed, c.cmos);
  DriverUnderTest driver(board);
  ASSERT_EQ(DRIVER_FUNCTION(driver, SerialPortInitialize)(), RETURN_SUCCESS);

  std::string all;
  for (const std::string& text : Messages()) {
    EXPECT_EQ(Write(driver, text), text.size());
    all += text;
  }
  EXPECT_TRUE(board.Drain());

  for (const board::Uart* uart : {&board.Com1(), &board.Com2()}) {
    EXPECT_EQ(uart->Transmitted(), all);
    EXPECT_EQ(uart->LostBytes(), 0u);
    EXPECT_EQ(uart->FlushedBytes(), 0u);
    for (const board::SentByte& sent : uart->Sent()) {
      ASSERT_EQ(sent.rate, c.rate);
      ASSERT_EQ(sent.lcr, 0x03);
    }
  }
  // The slowest wait, a burst draining at 9600 bit/s, stays far inside the bound.
  for (uint16_t lsr : {kCom1 + 5, kCom2 + 5}) {
    EXPECT_LT(LongestPoll(board.Trace(), lsr), kPollsBeforeGivingUp / 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, LongWrites, testing::ValuesIn(kLineSpeeds), RateName);

// A write returns as soon as its last burst is in the FIFOs; a flush returns
// only once both transmitters have emptied.
TEST(Flush, ReturnsOnceBothTransmittersAreEmpty) {
  board::Board board;
  board.SetCmos(Cmos::LineSpeed, 0x06); // 9600 bit/s: a burst takes about 17 ms to leave
  DriverUnderTest driver(board);
  ASSERT_EQ(DRIVER_FUNCTION(driver, SerialPortInitialize)(), RETURN_SUCCESS);

  EXPECT_EQ(Write(driver, std::string(40, 'x')), 40u);
  EXPECT_GT(board.Com1().Pending(), 0u);
  EXPECT_GT(board.Com2().Pending(), 0u);
  EXPECT_EQ(Write(driver, std::string()), 0u);
  EXPECT_EQ(board.Com1().Pending(), 0u);
  EXPECT_EQ(board.Com2().Pending(), 0u);
  EXPECT_EQ(board.Com2().Transmitted(), std::string(40, 'x'));
}

// The FIFO reset that opens every write on environment 4 waits for the
// previous write to leave: a reset straight away emptied the first UART's
// transmit FIFO and dropped the tail of the message before.
TEST(Environment4, ResetWaitsUntilThePreviousWriteHasLeft) {
  board::Board board;
  board.SetPciConfig(::PlatformEnvironment::Address, 1, 4);
  DriverUnderTest driver(board);
  ASSERT_EQ(DRIVER_FUNCTION(driver, SerialPortInitialize)(), RETURN_SUCCESS);

  EXPECT_EQ(Write(driver, std::string(20, 'a')), 20u);
  EXPECT_EQ(Write(driver, std::string(20, 'b')), 20u);
  EXPECT_TRUE(board.Drain());

  for (board::Uart* uart : {&board.Com1(), &board.Com2()}) {
    EXPECT_EQ(uart->Transmitted(), std::string(20, 'a') + std::string(20, 'b'));
    EXPECT_EQ(uart->FlushedBytes(), 0u);
    EXPECT_EQ(uart->LostBytes(), 0u);
  }
}

// Start-up and a few messages with the first UART wedged: every wait gives
// up at its bound, about a second of bus time each, and every call returns.
TEST(StuckUart, InitialisationAndWritesEachEndWithinTheBound) {
  board::Board board;
  board.Com1().SetStuck(board::Stuck::Always);
  DriverUnderTest driver(board);

  EXPECT_EQ(DRIVER_FUNCTION(driver, SerialPortInitialize)(), RETURN_SUCCESS);
  const int kMessages = 3;
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(Write(driver, "QuarnDxe - Start\r\n"), 0u);
  }

  EXPECT_EQ(LongestPoll(board.Trace(), kCom1 + 5), kPollsBeforeGivingUp);
  // One wait before programming the first UART, one per message.
  EXPECT_EQ(board.PortReadCount(kCom1 + 5), (1 + kMessages) * kPollsBeforeGivingUp);
  EXPECT_LT(board.NowNs(), (1 + kMessages) * 1'100'000'000ull);
  EXPECT_EQ(board.Com2().Transmitted(), ""); // a write that stops sends nothing further
}

} // namespace
