// Placeholder serial console; replaced by the dual 16550 driver.
#include "SerialPortLib.h"

#include "PlatformHookLib.h"

RETURN_STATUS EFIAPI SerialPortInitialize(VOID) { return PlatformHookSerialPortInitialize(); }
UINTN EFIAPI SerialPortWrite(const UINT8* Buffer, UINTN NumberOfBytes) {
  return Buffer == nullptr ? 0 : NumberOfBytes;
}
