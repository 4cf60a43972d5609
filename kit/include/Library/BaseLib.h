// Processor operations and the few string and GUID helpers the driver needs.
// The processor operations compile to single instructions in the image.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

VOID EFIAPI CpuBreakpoint(VOID);
VOID EFIAPI CpuPause(VOID);
VOID EFIAPI EnableInterrupts(VOID);
VOID EFIAPI DisableInterrupts(VOID);
BOOLEAN EFIAPI GetInterruptState(VOID);
// Returns the interrupt state before the call.
BOOLEAN EFIAPI SaveAndDisableInterrupts(VOID);
// Restores a state that SaveAndDisableInterrupts returned; returns it.
BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState);
UINT64 EFIAPI AsmReadTsc(VOID);

BOOLEAN EFIAPI CompareGuid(const GUID* Guid1, const GUID* Guid2);
// Characters before the first NUL; no upper limit (PcdMaximumAsciiStringLength is 0).
UINTN EFIAPI AsciiStrLen(const CHAR8* String);

QUARN_EXTERN_C_END
