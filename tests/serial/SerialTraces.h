// SPDX-License-Identifier: BSD-2-Clause
// Expected port traffic of the serial console, as rows of a trace (the Super
// I/O probe and enable table, the CMOS rate read, a UART's initialised test
// and programming, the parts of a write), and the few helpers the serial
// tests share. The Super I/O ports, the enable sequence, the values the
// driver writes and the rate table are written out here, as the data sheet
// and the board give them, rather than taken from include/Hardware: these
// tests are where those facts are checked. The UART bases and registers and
// the CMOS ports, checked elsewhere, are named from include/Hardware.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <Hardware/Cmos.h>
#include <Hardware/PlatformEnvironment.h>
#include <Hardware/SuperIo.h>
#include <Hardware/Uart16550.h>

#include "board/Access.h"
#include "board/Board.h"
#include "board/TraceMatch.h"
#include "serial/SerialPortLib.h"
#include "support/DriverUnderTest.h"

namespace serial_test {

using board::Access;
using board::In8;
using board::Out8;
using Trace = std::vector<Access>;

inline constexpr uint16_t kCom1 = SuperIo::Com1.IoBase, kCom2 = SuperIo::Com2.IoBase;
inline constexpr uint16_t kSioIndex = 0x4E, kSioData = 0x4F;
inline constexpr uint8_t kLsrIdle = Uart16550::LsrThre | Uart16550::LsrTemt;
inline constexpr uint8_t kSioActive = 0x01;
// A wait on a line status that never comes gives up after exactly this many
// reads of LSR.
inline constexpr std::size_t kPollsBeforeGivingUp = 1'000'000;

inline Trace Cat(std::initializer_list<Trace> parts) {
  Trace all;
  for (const Trace& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Probe of logical devices 3 and 2 (the UARTs at kCom1 and kCom2).
inline Trace SioProbe(uint8_t device3, uint8_t device2) {
  return {Out8(kSioIndex, 0x07),  Out8(kSioData, 0x03),  Out8(kSioIndex, 0x30),
          In8(kSioData, device3), Out8(kSioIndex, 0x07), Out8(kSioData, 0x02),
          Out8(kSioIndex, 0x30),  In8(kSioData, device2)};
}

// Both UARTs switched on: device 3 at 0x3F8 with IRQ 4, device 2 at 0x2F8 with IRQ 3,
// spelled out so that a wrong entry of the enable sequence shows.
inline Trace SioEnable() {
  return {Out8(kSioIndex, 0x07), Out8(kSioData, 0x03), Out8(kSioIndex, 0x60), Out8(kSioData, 0x03),
          Out8(kSioIndex, 0x61), Out8(kSioData, 0xF8), Out8(kSioIndex, 0x70), Out8(kSioData, 0x04),
          Out8(kSioIndex, 0x30), Out8(kSioData, 0x01), Out8(kSioIndex, 0x07), Out8(kSioData, 0x02),
          Out8(kSioIndex, 0x60), Out8(kSioData, 0x02), Out8(kSioIndex, 0x61), Out8(kSioData, 0xF8),
          Out8(kSioIndex, 0x70), Out8(kSioData, 0x03), Out8(kSioIndex, 0x30), Out8(kSioData, 0x01)};
}

inline Trace CmosRead(uint8_t index, uint8_t value) {
  return {Out8(Cmos::IndexPort, index), In8(Cmos::DataPort, value)};
}

// The initialised test of a UART whose LCR reads lcr and whose latch holds divisor.
inline Trace InitialisedTest(uint16_t base, uint8_t lcr, uint16_t divisor) {
  using namespace Uart16550;
  return {In8(base + Lcr, lcr),
          In8(base + Lcr, lcr),
          Out8(base + Lcr, lcr | 0x80),
          In8(base + Dlm, uint8_t(divisor >> 8)),
          In8(base + Dll, uint8_t(divisor)),
          In8(base + Lcr, lcr | 0x80),
          Out8(base + Lcr, lcr & 0x7F)};
}

// Programming after a ready line status: divisor, 8N1, FIFOs on, no interrupts, MCR clear.
inline Trace Program(uint16_t base, uint16_t divisor) {
  using namespace Uart16550;
  return {In8(base + Lsr, kLsrIdle),
          Out8(base + Lcr, 0x80),
          Out8(base + Dlm, uint8_t(divisor >> 8)),
          Out8(base + Dll, uint8_t(divisor)),
          Out8(base + Lcr, 0x03),
          Out8(base + Fcr, 0x00),
          Out8(base + Fcr, 0x01),
          Out8(base + Ier, 0x00),
          Out8(base + Mcr, 0x00)};
}

inline Access EnvironmentRead(uint8_t value) {
  return board::MmioRead(PciExpress::WindowBase + PlatformEnvironment::Address, 1, value);
}

// One burst of a write: FIFO status, TEMT on both UARTs, then each byte on both.
inline Trace Burst(uint8_t iir, std::string_view bytes) {
  using namespace Uart16550;
  Trace trace = {In8(kCom1 + Iir, iir), In8(kCom1 + Lsr, kLsrIdle), In8(kCom2 + Lsr, kLsrIdle)};
  for (char c : bytes) {
    trace.push_back(Out8(kCom1 + Thr, uint8_t(c)));
    trace.push_back(Out8(kCom2 + Thr, uint8_t(c)));
  }
  return trace;
}

// What opens a write on environment 4: TEMT on both UARTs, so that nothing
// of an earlier write is still queued, then the first UART's FIFO reset.
inline Trace StrictReset() {
  using namespace Uart16550;
  return {In8(kCom1 + Lsr, kLsrIdle), In8(kCom2 + Lsr, kLsrIdle),
          Out8(kCom1 + Fcr, FcrFifoEnable | FcrRxReset | FcrTxReset)};
}

// IIR of an idle UART with its 16-byte FIFOs on and no interrupt enabled.
inline constexpr uint8_t kIirFifoOn = Uart16550::IirFifoStatus | Uart16550::IirNoInterrupt;

// Both UARTs decoding at their usual bases, as earlier firmware leaves them.
inline void ActivateUarts(board::Board& board) {
  for (const SuperIo::UART_DEVICE& uart : {SuperIo::Com1, SuperIo::Com2}) {
    board.Sio().SetDeviceActive(uart.LogicalDevice, uart.IoBase, uart.Irq);
  }
}

// A port access slower than a 16-byte burst at 9600 bit/s, so that every wait of
// the driver ends at its first poll and a trace shows the driver's order alone.
inline board::Timing SlowBus() {
  board::Timing timing;
  timing.portAccessNs = 20'000'000;
  return timing;
}

// SerialPortWrite of the loaded driver copy.
inline UINTN Write(support::DriverUnderTest& driver, std::string_view text) {
  return DRIVER_FUNCTION(driver, SerialPortWrite)(reinterpret_cast<const UINT8*>(text.data()),
                                                  text.size());
}

// The longest run of back-to-back reads of one port: the driver's longest wait on it.
inline std::size_t LongestPoll(const std::vector<Access>& trace, uint16_t port) {
  std::size_t longest = 0, run = 0;
  for (const Access& a : trace) {
    bool poll = a.bus == board::Bus::Port && a.dir == board::Dir::Read && a.address == port;
    run = poll ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A value of CMOS byte 0x6F and the line speed it selects.
struct RateCase {
  uint8_t cmos;
  uint16_t divisor;
  uint32_t rate; // bit/s
};
inline void PrintTo(const RateCase& c, std::ostream* out) {
  char cmos[8];
  std::snprintf(cmos, sizeof cmos, "0x%02X", unsigned(c.cmos));
  *out << c.rate << " bit/s (CMOS 0x6F = " << cmos << ")";
}
// Test names by rate: "115200".
inline std::string RateName(const testing::TestParamInfo<RateCase>& info) {
  return std::to_string(info.param.rate);
}
// The four line speeds, each from its plain CMOS value.
inline constexpr RateCase kLineSpeeds[] = {
    {0x00, 1, 115200}, {0x02, 2, 57600}, {0x04, 6, 19200}, {0x06, 12, 9600}};

} // namespace serial_test
