// SPDX-License-Identifier: BSD-2-Clause
// Processor operations over the lowest layer, and the GUID and string helpers.
// The interrupt state is always asked of the lowest layer, never cached here.
#include <Library/BaseLib.h>

#include <Machine.h>

VOID EFIAPI CpuBreakpoint(VOID) {
  MachineBreakpoint();
}
VOID EFIAPI CpuPause(VOID) {
  MachinePause();
}
VOID EFIAPI EnableInterrupts(VOID) {
  MachineEnableInterrupts();
}
VOID EFIAPI DisableInterrupts(VOID) {
  MachineDisableInterrupts();
}
BOOLEAN EFIAPI GetInterruptState(VOID) {
  return MachineInterruptsEnabled();
}

BOOLEAN EFIAPI SaveAndDisableInterrupts(VOID) {
  BOOLEAN InterruptState = GetInterruptState();
  DisableInterrupts();
  return InterruptState;
}

BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  return InterruptState;
}

UINT64 EFIAPI AsmReadTsc(VOID) {
  return MachineReadTsc();
}

// Two 64-bit compares: a GUID is 16 bytes, and x86 reads them unaligned.
BOOLEAN EFIAPI CompareGuid(const GUID* Guid1, const GUID* Guid2) {
  UINT64 Left[2];
  UINT64 Right[2];
  __builtin_memcpy(Left, Guid1, sizeof(Left));
  __builtin_memcpy(Right, Guid2, sizeof(Right));
  return ((Left[0] ^ Right[0]) | (Left[1] ^ Right[1])) == 0 ? TRUE : FALSE;
}

UINTN EFIAPI AsciiStrLen(const CHAR8* String) {
  UINTN Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}
