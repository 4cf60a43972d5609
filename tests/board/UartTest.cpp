// SPDX-License-Identifier: BSD-2-Clause
// The 16550 model: registers, FIFO control and status, and the transmitter
// timed by divisor and line format. Character times below come from the data
// sheet: (start + data + parity + stop bits) * divisor * 16 / 1.8432 MHz.
#include <gtest/gtest.h>

#include <string>

#include "board/Board.h"
#include "board/TraceMatch.h"

namespace board {
namespace {

// Exercises the UARTs through their ports on a simulated clock, then checks both the status bits a
// driver would see and the bytes recorded as sent. A written byte goes straight to the shift
// register when that is free, and otherwise waits in the FIFO or holding register. Status 0x00
// means bytes are waiting, 0x20 that only the shift register is busy, and 0x60 that the
// transmitter is idle. Time passes only through accesses, Advance and Drain. An access takes
// effect at the current time and then moves the clock on, so tests take t0 just before the first
// write.
constexpr uint16_t kThr = 0x3F8, kIer = 0x3F9, kIir = 0x3FA, kLcr = 0x3FB, kLsr = 0x3FD;

// Both UARTs decoding at their usual bases, as after the Super I/O enable.
struct UartBoard : Board {
  UartBoard() {
    Sio().SetDeviceActive(::SuperIo::Com1.LogicalDevice, ::SuperIo::Com1.IoBase, 4);
    Sio().SetDeviceActive(::SuperIo::Com2.LogicalDevice, ::SuperIo::Com2.IoBase, 3);
  }
  uint8_t In(uint16_t port) { return uint8_t(PortRead(port, 1)); }
  void Out(uint16_t port, uint8_t value) { PortWrite(port, 1, value); }
  // Moves the clock to an absolute time and reads there. The time must not lie in the past: the
  // expectation reports that but does not stop, and the unsigned difference would then wrap to a
  // huge advance.
  uint8_t InAt(uint64_t timeNs, uint16_t port) {
    EXPECT_GE(timeNs, NowNs());
    Advance(timeNs - NowNs());
    return In(port);
  }
  void Send(uint16_t port, const std::string& text) {
    for (char c : text) {
      Out(port, uint8_t(c));
    }
  }
};

TEST(Uart, PowerOnStateIsUnprogrammed) {
  UartBoard board;
  EXPECT_EQ(board.In(kLcr), 0x00);
  EXPECT_EQ(board.In(kIer), 0x00);
  EXPECT_EQ(board.In(kIir), 0x01); // no interrupt, FIFOs off
  EXPECT_EQ(board.In(kLsr), 0x60); // THRE and TEMT
  // Sets DLAB, so the next two reads show the divisor latch instead of the data and interrupt
  // enable registers.
  board.Out(kLcr, 0x80);
  EXPECT_EQ(board.In(kThr), 0x00);
  EXPECT_EQ(board.In(kIer), 0x00);
  EXPECT_EQ(board.Com1().Divisor(), 0);
}

TEST(Uart, DlabSwitchesRegistersZeroAndOneToTheDivisorLatch) {
  UartBoard board;
  board.Out(kLcr, 0x83);
  board.Out(kThr, 0x80); // DLL
  board.Out(kIer, 0x01); // DLM
  // DLM is the high byte: 0x01 and 0x80 make 0x0180.
  EXPECT_EQ(board.Com1().Divisor(), 0x0180);
  EXPECT_EQ(board.In(kThr), 0x80);
  EXPECT_EQ(board.In(kIer), 0x01);
  EXPECT_EQ(board.Com1().Pending(), 0u); // the DLL write sent nothing
  // The DLM write went through the same port as IER but must not change it.
  EXPECT_EQ(board.Com1().Ier(), 0x00);

  board.Out(kLcr, 0x03);
  EXPECT_EQ(board.In(kIer), 0x00);
  board.Out(kIer, 0x05);
  EXPECT_EQ(board.In(kIer), 0x05);
  board.Out(kThr, 'A');
  EXPECT_EQ(board.Com1().Divisor(), 0x0180);
  EXPECT_EQ(board.Com1().Pending(), 1u);
  EXPECT_EQ(board.Com2().Divisor(), 0); // the other UART has its own latch
}

TEST(Uart, ProgrammedSettingsReadBackThroughThePorts) {
  UartBoard board;
  board.Com2().SetProgrammed({.divisor = 12, .lcr = 0x43, .fcr = 0x01, .ier = 0, .mcr = 0x0B});
  EXPECT_EQ(board.In(0x2FB), 0x43);
  // FCR cannot be read back; its effect shows in IIR, where 0xC1 is both FIFO bits plus "no
  // interrupt pending".
  EXPECT_EQ(board.In(0x2FA), 0xC1);
  EXPECT_EQ(board.In(0x2FC), 0x0B);
  // 0x43 with DLAB added, to reach the divisor without changing the format.
  board.Out(0x2FB, 0xC3);
  EXPECT_EQ(board.In(0x2F8), 12);
  EXPECT_EQ(board.In(0x2F9), 0);
  EXPECT_EQ(board.Com1().Lcr(), 0x00);
}

TEST(Uart, IirReportsFifoStatusInBits7And6) {
  const struct {
    const char* name;
    int fcr; // -1: never written
    // The two bits as a plain number, which land in bits 7 and 6: 0x1 gives 0x40, and with bit 0
    // set IIR reads 0x41.
    std::optional<uint8_t> forced;
    uint8_t ier;
    uint8_t iir;
  } cases[] = {
      {"power-on", -1, std::nullopt, 0, 0x01},
      {"FIFOs on", 0x01, std::nullopt, 0, 0xC1},
      {"FIFOs on with resets", 0x07, std::nullopt, 0, 0xC1},
      {"64-byte FIFOs", 0x21, std::nullopt, 0, 0xE1},
      {"FIFOs off", 0x00, std::nullopt, 0, 0x01},
      {"reset bits without enable", 0x06, std::nullopt, 0, 0x01},
      {"forced 0b01", 0x01, 0x1, 0, 0x41},
      {"forced 0b10", 0x01, 0x2, 0, 0x81},
      {"forced 0b00", 0x01, 0x0, 0, 0x01},
      {"forced 0b11 with FIFOs off", 0x00, 0x3, 0, 0xC1},
      {"THR-empty interrupt pending", 0x01, std::nullopt, 0x02, 0xC2},
  };
  for (const auto& c : cases) {
    UartBoard board;
    if (c.fcr >= 0) {
      board.Out(kIir, uint8_t(c.fcr));
    }
    board.Out(kIer, c.ier);
    board.Com1().ForceIirFifoBits(c.forced);
    EXPECT_EQ(board.In(kIir), c.iir) << c.name;
    EXPECT_EQ(board.In(0x2FA), 0x01) << c.name << ": COM2 untouched";
  }
}

TEST(Uart, FifoResetAndToggleDropWaitingBytesButNotTheOneOnTheLine) {
  const struct {
    uint8_t fcr;
    uint64_t flushed;
    bool fifoOn;
  } cases[] = {
      {0x07, 4, true}, {0x05, 4, true},  {0x03, 0, true},
      {0x01, 0, true}, {0x00, 4, false}, {0x06, 4, false},
  };
  for (const auto& c : cases) {
    UartBoard board;
    board.Com1().SetProgrammed({});
    board.Send(kThr, "12345"); // one shifting, four waiting
    ASSERT_EQ(board.In(kLsr), 0x00);
    board.Out(kIir, c.fcr);
    EXPECT_EQ(board.Com1().FlushedBytes(), c.flushed) << int(c.fcr);
    EXPECT_EQ(board.Com1().FifoEnabled(), c.fifoOn) << int(c.fcr);
    EXPECT_EQ(board.Com1().LastFcr(), c.fcr);
    // After a flush nothing waits, but '1' is still on the line: THRE is set and TEMT is not.
    EXPECT_EQ(board.In(kLsr), c.flushed ? 0x20 : 0x00) << int(c.fcr);
    ASSERT_TRUE(board.Drain());
    EXPECT_EQ(board.Com1().Transmitted(), c.flushed ? "1" : "12345") << int(c.fcr);
    // Flushed bytes have their own count and are not reported as lost.
    EXPECT_EQ(board.Com1().LostBytes(), 0u);
  }
}

TEST(Uart, LsrTemtSetsOneCharacterTimeAfterTheWrite) {
  const struct {
    uint16_t divisor;
    uint8_t lcr;
    uint64_t characterNs;
    uint32_t rate;
  } cases[] = {
      {1, 0x03, 86'805, 115200},   // 8N1: 10 bits
      {12, 0x03, 1'041'666, 9600}, // 8N1
      {1, 0x07, 95'486, 115200},   // 8N2: 11 bits
      {2, 0x1B, 190'972, 57600},   // 8E1: 11 bits
      {6, 0x02, 468'750, 19200},   // 7N1: 9 bits
      {1, 0x04, 65'104, 115200},   // 5 data bits, 1.5 stop bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "divisor " << c.divisor << " lcr " << int(c.lcr));
    UartBoard board;
    board.Com1().SetProgrammed({.divisor = c.divisor, .lcr = c.lcr});
    board.Advance(5'000);
    const uint64_t t0 = board.NowNs();
    board.Out(kThr, 'Z');
    EXPECT_EQ(board.In(kLsr), 0x20); // the byte went straight to the shift register
    EXPECT_EQ(board.InAt(t0 + c.characterNs - 1, kLsr), 0x20);
    // The read before this one happened 1 ns early, and its own access time carried the clock past
    // the end of the character.
    EXPECT_EQ(board.In(kLsr), 0x60);
    ASSERT_EQ(board.Com1().Sent().size(), 1u);
    const SentByte& sent = board.Com1().Sent()[0];
    EXPECT_EQ(sent.value, 'Z');
    EXPECT_EQ(sent.timeNs, t0 + c.characterNs);
    EXPECT_EQ(sent.rate, c.rate);
    EXPECT_EQ(sent.divisor, c.divisor);
    EXPECT_EQ(sent.lcr, c.lcr);
  }
}

// The data sheet's reading of LCR bits 0-5: word length, stop bits (1.5
// with 5 data bits), parity, even parity, stick parity (mark with bit 4
// clear, space with bit 4 set). Bits 6 and 7 are not the format.
TEST(Uart, LineControlDecodesAsTheDataSheetReadsIt) {
  const struct {
    uint8_t lcr;
    const char* text;
    // Counted in half bits so that 1.5 stop bits stay a whole number: 0x04 is 2 for the start bit,
    // 10 for data and 3 for stop, 15 in all.
    uint32_t halfBits;
  } cases[] = {
      {0x03, "8N1", 20},   {0x00, "5N1", 14},   {0x01, "6N1", 16}, {0x02, "7N1", 18},
      {0x07, "8N2", 22},   {0x04, "5N1.5", 15}, {0x05, "6N2", 18}, {0x0B, "8O1", 22},
      {0x1B, "8E1", 22},   {0x2B, "8M1", 22},   {0x3B, "8S1", 22}, {0x3C, "5S1.5", 17},
      {0x2C, "5M1.5", 17}, {0x1F, "8E2", 24},   {0x23, "8N1", 20}, {0xC3, "8N1", 20},
      {0x33, "8N1", 20},   {0x3F, "8S2", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lcr " << int(c.lcr));
    EXPECT_EQ(LineFormat(c.lcr), c.text);
    EXPECT_EQ(Uart16550::FrameHalfBits(c.lcr), c.halfBits);
  }
}

TEST(Uart, ThreFollowsTheFifoAndTemtTheShiftRegister) {
  for (uint16_t divisor : {1, 12}) {
    SCOPED_TRACE(testing::Message() << "divisor " << divisor);
    const uint64_t character = divisor == 1 ? 86'805 : 1'041'666;
    UartBoard board;
    board.Com1().SetProgrammed({.divisor = divisor});
    const uint64_t t0 = board.NowNs();
    board.Send(kThr, "0123456789abcdef"); // 16 bytes: one on the line, fifteen waiting
    EXPECT_EQ(board.In(kLsr), 0x00);
    // The last byte enters the shift register when the fifteenth has left.
    EXPECT_EQ(board.InAt(t0 + 15 * character - 1, kLsr), 0x00);
    EXPECT_EQ(board.In(kLsr), 0x20);
    EXPECT_EQ(board.InAt(t0 + 16 * character - 1, kLsr), 0x20);
    EXPECT_EQ(board.In(kLsr), 0x60);
    EXPECT_EQ(board.Com1().Transmitted(), "0123456789abcdef");
    const auto& sent = board.Com1().Sent();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // The bytes follow each other without a gap, so byte i ends after i + 1 whole characters.
      EXPECT_EQ(sent[i].timeNs, t0 + (i + 1) * character) << "byte " << i;
    }
    EXPECT_EQ(board.Com1().LostBytes(), 0u);
  }
}

TEST(Uart, WithFifosOffTheHoldingRegisterTakesOneByte) {
  UartBoard board;
  board.Com1().SetProgrammed({.fcr = 0x00});
  const uint64_t t0 = board.NowNs();
  board.Send(kThr, "ab");
  EXPECT_EQ(board.In(kLsr), 0x00);
  EXPECT_EQ(board.InAt(t0 + 86'805 - 1, kLsr), 0x00);
  EXPECT_EQ(board.In(kLsr), 0x20); // 'b' moved to the shift register
  // Pending includes the byte in the shift register, so 'b' still counts.
  EXPECT_EQ(board.Com1().Pending(), 1u);
}

TEST(Uart, BytesWrittenIntoAFullFifoAreLostAndCounted) {
  const struct {
    uint8_t fcr;
    // The room is the FIFO plus the shift register: 1 + 1, 16 + 1 or 64 + 1 bytes. Keep the counts
    // small: 70 writes take 70 us, less than the 86.8 us of one character, so no byte leaves and
    // frees a place during the writes.
    std::size_t written;
    uint64_t lost;
  } cases[] = {
      {0x00, 2, 0},  {0x00, 3, 1}, // holding register plus shift register
      {0x01, 17, 0}, {0x01, 20, 3}, {0x21, 65, 0}, {0x21, 70, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fcr " << int(c.fcr) << ", " << c.written << " bytes");
    UartBoard board;
    board.Com1().SetProgrammed({.fcr = c.fcr});
    std::string text;
    for (std::size_t i = 0; i < c.written; ++i) {
      text.push_back(char('A' + i % 26));
    }
    board.Send(kThr, text);
    EXPECT_EQ(board.Com1().LostBytes(), c.lost);
    ASSERT_TRUE(board.Drain());
    // The newest bytes are the ones dropped, so what goes out is the start of the text.
    EXPECT_EQ(board.Com1().Transmitted(), text.substr(0, c.written - c.lost));
  }
}

TEST(Uart, EachByteLeavesWithTheFormatInForceWhenItStarted) {
  UartBoard board;
  board.Com1().SetProgrammed({});
  const uint64_t t0 = board.NowNs();
  board.Send(kThr, "xy");
  // Reprogram to 9600 7E1 while 'x' is on the line and 'y' waits.
  board.Out(kLcr, 0x80);
  board.Out(kThr, 12);
  board.Out(kIer, 0);
  board.Out(kLcr, 0x1A);
  ASSERT_TRUE(board.Drain());
  const auto& sent = board.Com1().Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rate, 115200u);
  EXPECT_EQ(sent[0].lcr, 0x03);
  EXPECT_EQ(sent[0].timeNs, t0 + 86'805);
  EXPECT_EQ(sent[1].rate, 9600u);
  EXPECT_EQ(sent[1].lcr, 0x1A);
  // 0x1A is start, 7 data, parity and stop: 10 bits again.
  EXPECT_EQ(sent[1].timeNs, t0 + 86'805 + 1'041'666); // 10 bits at divisor 12
  EXPECT_EQ(board.NowNs(), sent[1].timeNs);
}

TEST(Uart, DrainRunsTheClockToIdleAndTheUartsAreIndependent) {
  UartBoard board;
  board.Com1().SetProgrammed({});
  board.Com2().SetProgrammed({.divisor = 12});
  board.Send(kThr, "one");
  board.Send(0x2F8, "two");
  EXPECT_EQ(board.Com1().Transmitted(), "");
  const uint64_t t0 = board.NowNs();
  ASSERT_TRUE(board.Drain());
  EXPECT_EQ(board.Com1().Transmitted(), "one");
  EXPECT_EQ(board.Com2().Transmitted(), "two");
  // The clock stops at the end of the last byte of the slower UART, not at some later polling
  // step.
  EXPECT_EQ(board.NowNs(), board.Com2().Sent().back().timeNs);
  EXPECT_GT(board.NowNs(), t0 + 3 * 1'000'000);
  const uint64_t idle = board.NowNs();
  ASSERT_TRUE(board.Drain());
  // Draining an idle board takes no time.
  EXPECT_EQ(board.NowNs(), idle);
  board.Com1().ClearTransmitted();
  EXPECT_EQ(board.Com1().Transmitted(), "");
  EXPECT_EQ(board.Com2().Transmitted(), "two");
}

TEST(Uart, StuckTransmitterNeverDrains) {
  UartBoard board;
  board.Com1().SetProgrammed({});
  board.Com1().SetStuck(Stuck::AfterFirstWrite);
  // Until the first write this setting looks like a healthy idle transmitter.
  EXPECT_EQ(board.In(kLsr), 0x60);
  board.Send(kThr, std::string(20, '!'));
  board.Advance(1'000'000'000);
  EXPECT_EQ(board.In(kLsr), 0x00);
  board.Send(0x2F8, "ok");
  // COM1 makes Drain fail, yet COM2's bytes are still sent to the end.
  EXPECT_FALSE(board.Drain());
  EXPECT_EQ(board.Com1().Transmitted(), "");
  // Nothing moves to the shift register here, so there is room for 16 bytes and not 17: 20 - 16 =
  // 4.
  EXPECT_EQ(board.Com1().LostBytes(), 4u); // the FIFO holds sixteen
  EXPECT_EQ(board.Com2().Transmitted(), "ok");

  // Releasing the transmitter sends the bytes it held; they were delayed, not discarded.
  board.Com1().SetStuck(Stuck::No);
  EXPECT_TRUE(board.Drain());
  EXPECT_EQ(board.Com1().Transmitted(), std::string(16, '!'));

  UartBoard always;
  always.Com1().SetStuck(Stuck::Always);
  EXPECT_EQ(always.In(kLsr), 0x00);
  // Fails even though nothing was written: a UART that is always stuck never counts as idle.
  EXPECT_FALSE(always.Drain());
}

} // namespace
} // namespace board
