// Placeholder platform hook; replaced by the Super I/O enabling.
#include "PlatformHookLib.h"

VOID EFIAPI SioUartEnable(VOID) {}
RETURN_STATUS EFIAPI PlatformHookSerialPortInitialize(VOID) {
  SioUartEnable();
  return RETURN_SUCCESS;
}
