// SPDX-License-Identifier: BSD-2-Clause
// The 16550 UART: register map, bits and FIFO depths as the data sheet names
// them, and the clock its divisor latch divides. A register index is the
// register's distance from the UART's base in register strides; what indices
// 0-2 reach depends on the direction of the access and on LCR's DLAB bit.
#pragma once

#include <stdint.h>

namespace Uart16550 {

// Register indices.
inline constexpr uint8_t Thr = 0; // transmit holding (write, DLAB clear)
inline constexpr uint8_t Rbr = 0; // receive buffer (read, DLAB clear)
inline constexpr uint8_t Dll = 0; // divisor latch, low byte (DLAB set)
inline constexpr uint8_t Ier = 1; // interrupt enable (DLAB clear)
inline constexpr uint8_t Dlm = 1; // divisor latch, high byte (DLAB set)
inline constexpr uint8_t Iir = 2; // interrupt identification (read)
inline constexpr uint8_t Fcr = 2; // FIFO control (write)
inline constexpr uint8_t Lcr = 3; // line control
inline constexpr uint8_t Mcr = 4; // modem control
inline constexpr uint8_t Lsr = 5; // line status
inline constexpr uint8_t Msr = 6; // modem status
inline constexpr uint8_t Scr = 7; // scratch
inline constexpr uint8_t RegisterCount = 8;

// IER
inline constexpr uint8_t IerThrEmpty = 1u << 1;
inline constexpr uint8_t IerImplemented = 0x0F; // bits 4-7 read as zero

// IIR
inline constexpr uint8_t IirNoInterrupt = 1u << 0;
inline constexpr uint8_t IirThrEmpty = 0x02;    // interrupt id: THR empty
inline constexpr uint8_t IirFifo64 = 1u << 5;   // 64-byte FIFOs in use
inline constexpr uint8_t IirFifoShift = 6;      // bits 7-6: FIFO status
inline constexpr uint8_t IirFifoStatus = 0xC0;  // both set: FIFOs enabled
inline constexpr uint8_t IirFifoEnabled = 0x03; // the status field when FIFOs are on

// FCR
inline constexpr uint8_t FcrFifoEnable = 1u << 0;
inline constexpr uint8_t FcrRxReset = 1u << 1;
inline constexpr uint8_t FcrTxReset = 1u << 2;
inline constexpr uint8_t FcrExtendedFifo = 1u << 5; // 64-byte FIFOs on the 16750 and later

// LCR
inline constexpr uint8_t LcrWordLength = 0x03;  // data bits: MinDataBits + this field
inline constexpr uint8_t LcrStopBits = 1u << 2; // 2 stop bits (1.5 with 5 data bits)
inline constexpr uint8_t LcrParity = 1u << 3;
inline constexpr uint8_t LcrEvenParity = 1u << 4;
inline constexpr uint8_t LcrStickParity = 1u << 5;
inline constexpr uint8_t LcrFormat = 0x3F; // word length, stop bits, parity
inline constexpr uint8_t LcrBreak = 1u << 6;
inline constexpr uint8_t LcrDlab = 1u << 7; // divisor latch access
inline constexpr uint8_t Lcr8N1 = 0x03;     // 8 data bits, no parity, 1 stop bit
inline constexpr uint8_t MinDataBits = 5;

// MCR
inline constexpr uint8_t McrDtr = 1u << 0;
inline constexpr uint8_t McrRts = 1u << 1;
inline constexpr uint8_t McrImplemented = 0x1F; // bits 5-7 read as zero

// LSR
inline constexpr uint8_t LsrThre = 1u << 5; // transmit holding register empty
inline constexpr uint8_t LsrTemt = 1u << 6; // transmitter (holding and shift register) empty

// Transmit FIFO depths; without FIFOs the holding register takes one byte.
inline constexpr uint32_t FifoSize = 16;
inline constexpr uint32_t ExtendedFifoSize = 64;

// The divisor latch divides the input clock, sampled 16 times per bit, down
// to the line rate; a divisor of 0 divides by 65536.
inline constexpr uint32_t InputClockHz = 1843200;
inline constexpr uint32_t SamplesPerBit = 16;
inline constexpr uint32_t BaudClock = InputClockHz / SamplesPerBit; // divisor 1: 115200 bit/s
inline constexpr uint32_t DivisorZero = 65536;

constexpr uint16_t DivisorFor(uint32_t Rate) {
  return static_cast<uint16_t>(BaudClock / Rate);
}

// The character format LCR selects, as the data sheet reads its bits 0-5.
enum class LINE_PARITY : uint8_t { None, Odd, Even, Mark, Space };

constexpr uint8_t DataBitsOf(uint8_t Line) {
  return static_cast<uint8_t>(MinDataBits + (Line & LcrWordLength));
}

// Stick parity sends a constant bit: 1 (mark) with the even bit clear, 0
// (space) with it set.
constexpr LINE_PARITY ParityOf(uint8_t Line) {
  if ((Line & LcrParity) == 0) {
    return LINE_PARITY::None;
  }
  const bool Even = (Line & LcrEvenParity) != 0;
  if ((Line & LcrStickParity) != 0) {
    return Even ? LINE_PARITY::Space : LINE_PARITY::Mark;
  }
  return Even ? LINE_PARITY::Even : LINE_PARITY::Odd;
}

// Stop bits counted in half bits: 2 (one), 3 (1.5, only with 5 data bits)
// or 4 (two).
constexpr uint8_t StopHalfBitsOf(uint8_t Line) {
  if ((Line & LcrStopBits) == 0) {
    return 2;
  }
  return DataBitsOf(Line) == MinDataBits ? 3 : 4;
}

// A whole character on the line in half bits: start bit, data bits, parity
// bit, stop bits.
constexpr uint32_t FrameHalfBits(uint8_t Line) {
  return 2u * (1u + DataBitsOf(Line)) + (ParityOf(Line) != LINE_PARITY::None ? 2u : 0u) +
         StopHalfBitsOf(Line);
}

} // namespace Uart16550
