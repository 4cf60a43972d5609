// SPDX-License-Identifier: BSD-2-Clause
// Dual 16550 serial console: every byte goes out on the UART at 0x3F8 and
// then on the one at 0x2F8. Output is polled, in bursts of the FIFO depth,
// so a write costs about one port access per byte and UART plus one status
// wait per burst; a UART that never drains costs SerialPortMaxPolls reads.
#pragma once

#include <Base.h>

// Reads of the line status before a wait gives up. The longest legitimate
// wait is a full 64-byte FIFO draining at 9600 bit/s, about 67 ms, which is
// some 67,000 reads at the 1 us that a port read takes on this board's bus;
// the bound leaves fifteen times that, so a slow but healthy UART always
// finishes, while a stuck one costs about a second per wait.
inline constexpr UINT32 SerialPortMaxPolls = 1000000;

QUARN_EXTERN_C_BEGIN

// Enables both UARTs in the Super I/O and programs each that does not
// already hold the line format and the rate CMOS byte 0x6F selects.
RETURN_STATUS EFIAPI SerialPortInitialize(VOID);
// Returns NumberOfBytes when the whole buffer went out, 0 when the write was
// refused or stopped (null buffer, no register base, FIFO status, a wait that
// ran out) and for a flush (NumberOfBytes 0).
UINTN EFIAPI SerialPortWrite(const UINT8* Buffer, UINTN NumberOfBytes);

UINT8 EFIAPI ReadUartRegister(UINTN Base, UINTN Index);
UINT8 EFIAPI WriteUartRegister(UINTN Base, UINTN Index, UINT8 Value);
// The base of the UART whose FIFO status gates a write; 0 when there is none.
UINTN EFIAPI LookUpSerialRegisterBase(VOID);

QUARN_EXTERN_C_END
