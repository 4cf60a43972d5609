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

BOOLEAN EFIAPI CompareGuid(const GUID* Guid1, const GUID* Guid2) {
  const UINT8* Left = reinterpret_cast<const UINT8*>(Guid1);
  const UINT8* Right = reinterpret_cast<const UINT8*>(Guid2);
  for (UINTN Index = 0; Index < sizeof(GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

UINTN EFIAPI AsciiStrLen(const CHAR8* String) {
  UINTN Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}
