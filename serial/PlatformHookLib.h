// The serial console's platform hook: asks the board's Super I/O to enable
// both UARTs unless earlier firmware already activated one of them.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

RETURN_STATUS EFIAPI PlatformHookSerialPortInitialize(VOID);
VOID EFIAPI SioUartEnable(VOID);

QUARN_EXTERN_C_END
