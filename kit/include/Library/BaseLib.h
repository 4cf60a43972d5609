// SPDX-License-Identifier: BSD-2-Clause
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

// Reads of firmware data at any address (a HOB after one of odd length):
// one plain load on x86, and defined however the address is aligned.
inline UINT16 ReadUnaligned16(const VOID* Buffer) {
  UINT16 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
inline UINT32 ReadUnaligned32(const VOID* Buffer) {
  UINT32 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
inline UINT64 ReadUnaligned64(const VOID* Buffer) {
  UINT64 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
