// Expected port traffic of the serial console, as rows of a trace: the Super
// I/O probe and enable table, the CMOS rate read, a UART's initialised test
// and programming, and the parts of a write. The values are the data sheet's
// and the board's, written out here rather than taken from the driver.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "board/Access.h"
#include "board/Board.h"
#include "board/TraceMatch.h"

namespace serial_test {

using board::Access;
using board::In8;
using board::Out8;
using Trace = std::vector<Access>;

inline constexpr uint16_t kCom1 = 0x3F8, kCom2 = 0x2F8;
inline constexpr uint16_t kSioIndex = 0x4E, kSioData = 0x4F;
inline constexpr uint8_t kLsrIdle = 0x60; // THRE and TEMT
inline constexpr uint8_t kSioActive = 0x01;

inline Trace Cat(std::initializer_list<Trace> parts) {
  Trace all;
  for (const Trace& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Probe of logical devices 3 and 2 (the UARTs at 0x3F8 and 0x2F8).
inline Trace SioProbe(uint8_t device3, uint8_t device2) {
  return {Out8(kSioIndex, 0x07),  Out8(kSioData, 0x03),  Out8(kSioIndex, 0x30),
          In8(kSioData, device3), Out8(kSioIndex, 0x07), Out8(kSioData, 0x02),
          Out8(kSioIndex, 0x30),  In8(kSioData, device2)};
}

// Both UARTs switched on: device 3 at 0x3F8 with IRQ 4, device 2 at 0x2F8 with IRQ 3.
inline Trace SioEnable() {
  return {Out8(kSioIndex, 0x07), Out8(kSioData, 0x03), Out8(kSioIndex, 0x60), Out8(kSioData, 0x03),
          Out8(kSioIndex, 0x61), Out8(kSioData, 0xF8), Out8(kSioIndex, 0x70), Out8(kSioData, 0x04),
          Out8(kSioIndex, 0x30), Out8(kSioData, 0x01), Out8(kSioIndex, 0x07), Out8(kSioData, 0x02),
          Out8(kSioIndex, 0x60), Out8(kSioData, 0x02), Out8(kSioIndex, 0x61), Out8(kSioData, 0xF8),
          Out8(kSioIndex, 0x70), Out8(kSioData, 0x03), Out8(kSioIndex, 0x30), Out8(kSioData, 0x01)};
}

inline Trace CmosRead(uint8_t index, uint8_t value) {
  return {Out8(0x70, index), In8(0x71, value)};
}

// The initialised test of a UART whose LCR reads lcr and whose latch holds divisor.
inline Trace InitialisedTest(uint16_t base, uint8_t lcr, uint16_t divisor) {
  return {In8(base + 3, lcr),
          In8(base + 3, lcr),
          Out8(base + 3, lcr | 0x80),
          In8(base + 1, uint8_t(divisor >> 8)),
          In8(base + 0, uint8_t(divisor)),
          In8(base + 3, lcr | 0x80),
          Out8(base + 3, lcr & 0x7F)};
}

// Programming after a ready line status: divisor, 8N1, FIFOs on, no interrupts, MCR clear.
inline Trace Program(uint16_t base, uint16_t divisor) {
  return {In8(base + 5, kLsrIdle),
          Out8(base + 3, 0x80),
          Out8(base + 1, uint8_t(divisor >> 8)),
          Out8(base + 0, uint8_t(divisor)),
          Out8(base + 3, 0x03),
          Out8(base + 2, 0x00),
          Out8(base + 2, 0x01),
          Out8(base + 1, 0x00),
          Out8(base + 4, 0x00)};
}

inline Access EnvironmentRead(uint8_t value) {
  return board::MmioRead(board::pcie::WindowBase + 0xFC, 1, value);
}

// One burst of a write: FIFO status, TEMT on both UARTs, then each byte on both.
inline Trace Burst(uint8_t iir, std::string_view bytes) {
  Trace trace = {In8(kCom1 + 2, iir), In8(kCom1 + 5, kLsrIdle), In8(kCom2 + 5, kLsrIdle)};
  for (char c : bytes) {
    trace.push_back(Out8(kCom1, uint8_t(c)));
    trace.push_back(Out8(kCom2, uint8_t(c)));
  }
  return trace;
}

// IIR of an idle UART with its 16-byte FIFOs on and no interrupt enabled.
inline constexpr uint8_t kIirFifoOn = 0xC1;

// Both UARTs decoding at their usual bases, as earlier firmware leaves them.
inline void ActivateUarts(board::Board& board) {
  board.Sio().SetDeviceActive(board::sio::Com1Device, kCom1, 4);
  board.Sio().SetDeviceActive(board::sio::Com2Device, kCom2, 3);
}

// A port access slower than a 16-byte burst at 9600 bit/s, so that every wait of
// the driver ends at its first poll and a trace shows the driver's order alone.
inline board::Timing SlowBus() {
  board::Timing timing;
  timing.portAccessNs = 20'000'000;
  return timing;
}

} // namespace serial_test
