// Register map of the 16550 UART, as the data sheet names it. An index is
// the register's distance from the UART's base in register strides; the
// meaning of indices 0-2 depends on the access and on LCR's DLAB bit.
#pragma once

#include <Base.h>

namespace Uart16550 {

inline constexpr UINTN Thr = 0; // transmit holding (write, DLAB clear)
inline constexpr UINTN Dll = 0; // divisor latch, low byte (DLAB set)
inline constexpr UINTN Ier = 1; // interrupt enable (DLAB clear)
inline constexpr UINTN Dlm = 1; // divisor latch, high byte (DLAB set)
inline constexpr UINTN Iir = 2; // interrupt identification (read)
inline constexpr UINTN Fcr = 2; // FIFO control (write)
inline constexpr UINTN Lcr = 3; // line control
inline constexpr UINTN Mcr = 4; // modem control
inline constexpr UINTN Lsr = 5; // line status

inline constexpr UINT8 IirFifoStatus = 0xC0; // bits 7-6: 0b11 FIFOs enabled
inline constexpr UINT8 FcrFifoEnable = 1u << 0;
inline constexpr UINT8 FcrRxReset = 1u << 1;
inline constexpr UINT8 FcrTxReset = 1u << 2;
inline constexpr UINT8 FcrExtendedFifo = 1u << 5; // 64-byte FIFOs on the 16750 and later
inline constexpr UINT8 LcrFormat = 0x3F;          // word length, stop bits, parity
inline constexpr UINT8 LcrDlab = 1u << 7;
inline constexpr UINT8 LsrThre = 1u << 5; // transmit holding register empty
inline constexpr UINT8 LsrTemt = 1u << 6; // transmitter (holding and shift register) empty

// The divisor latch divides this input clock (1.8432 MHz / 16) down to the line rate.
inline constexpr UINT32 InputClock = 115200;

} // namespace Uart16550
