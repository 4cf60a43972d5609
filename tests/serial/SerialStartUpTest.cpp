// SPDX-License-Identifier: BSD-2-Clause
// The serial console through a whole start-up of the driver on the server
// board and the simulated firmware: both UARTs are switched on and
// programmed at the rate CMOS selects, the banner and later messages arrive
// whole on both, and a UART that never drains does not stop the boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "SerialTraces.h"
#include "support/HostBoot.h"

namespace {

using namespace serial_test;
using support::HostBoot;

constexpr const char* kBanner = "QuarnDxe - Start\r\n";

class AfterStartUp : public testing::TestWithParam<RateCase> {};

// The server board (CMOS debug level DEBUG_INFO | DEBUG_ERROR) at power-on:
// the Super I/O has neither UART switched on.
TEST_P(AfterStartUp, LongWritesArriveByteForByteOnBothUarts) {
  const RateCase& c = GetParam();
  HostBoot boot;
  boot.board.SetCmos(Cmos::LineSpeed, c.cmos);
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);

  std::string expected = kBanner;
  for (int message = 0; message < 8; ++message) {
    std::string text(255, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = char(' ' + (message * 7 + i) % 95);
    }
    text.replace(text.size() - 2, 2, "\r\n");
    EXPECT_EQ(Write(boot.driver, text), text.size());
    expected += text;
  }
  ASSERT_TRUE(boot.board.Drain());

  for (const board::Uart* uart : {&boot.board.Com1(), &boot.board.Com2()}) {
    EXPECT_EQ(uart->Divisor(), c.divisor);
    EXPECT_EQ(uart->Lcr(), 0x03);
    EXPECT_EQ(uart->Transmitted(), expected);
    EXPECT_EQ(uart->LostBytes(), 0u);
    EXPECT_EQ(uart->FlushedBytes(), 0u);
    ASSERT_FALSE(uart->Sent().empty());
    EXPECT_TRUE(std::all_of(uart->Sent().begin(), uart->Sent().end(),
                            [&](const board::SentByte& b) { return b.rate == c.rate; }));
  }
  EXPECT_EQ(boot.board.Sio().DecodedBase(::SuperIo::Com1.LogicalDevice), kCom1);
  EXPECT_EQ(boot.board.Sio().DecodedBase(::SuperIo::Com2.LogicalDevice), kCom2);
}

INSTANTIATE_TEST_SUITE_P(Rates, AfterStartUp, testing::ValuesIn(kLineSpeeds), RateName);

// The first UART never drains. Each wait on it gives up at its bound (one
// before programming it, one per message after), start-up goes on and the
// driver's entry point returns. Since a write stops at the wait that ran
// out, the second UART stays silent too.
TEST(StuckUartAtStartUp, EachWaitEndsWithinItsBoundAndTheBootCompletes) {
  HostBoot boot;
  boot.board.Com1().SetStuck(board::Stuck::Always);

  EXPECT_EQ(boot.Start(), EFI_SUCCESS);

  const auto& trace = boot.board.Trace();
  EXPECT_EQ(LongestPoll(trace, kCom1 + 5), kPollsBeforeGivingUp);
  std::size_t waits = boot.board.PortReadCount(kCom1 + 5) / kPollsBeforeGivingUp;
  EXPECT_EQ(boot.board.PortReadCount(kCom1 + 5) % kPollsBeforeGivingUp, 0u);
  EXPECT_GE(waits, 2u); // programming, then at least the banner
  // About a second of bus time per wait, and little else.
  EXPECT_LT(boot.board.NowNs(), waits * 1'100'000'000ull);
  EXPECT_EQ(boot.board.Com1().Divisor(), 1); // programmed all the same
  EXPECT_EQ(boot.board.Com2().Divisor(), 1);
  EXPECT_EQ(boot.board.Com2().Lcr(), 0x03);
  boot.board.Drain();
  EXPECT_EQ(boot.board.Com2().Transmitted(), "");
}

} // namespace
