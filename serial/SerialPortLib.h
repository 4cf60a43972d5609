// Dual 16550 serial console: every byte goes out on the UART at 0x3F8 and
// then on the one at 0x2F8. Output is polled, in bursts of the FIFO depth.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

RETURN_STATUS EFIAPI SerialPortInitialize(VOID);
// Returns NumberOfBytes when the whole buffer went out, 0 when the write was
// refused or stopped (null buffer, no register base, FIFO status, a wait that
// ran out) and for a flush (NumberOfBytes 0).
UINTN EFIAPI SerialPortWrite(const UINT8* Buffer, UINTN NumberOfBytes);

UINT8 EFIAPI ReadUartRegister(UINTN Base, UINTN Index);
UINT8 EFIAPI WriteUartRegister(UINTN Base, UINTN Index, UINT8 Value);
UINTN EFIAPI LookUpSerialRegisterBase(VOID);
BOOLEAN EFIAPI IsUartWritable(UINTN Base);

QUARN_EXTERN_C_END
