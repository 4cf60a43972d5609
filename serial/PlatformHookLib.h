// SPDX-License-Identifier: BSD-2-Clause
// The serial console's platform hook: asks the board's Super I/O to enable
// both UARTs unless earlier firmware already activated one of them. Costs
// eight port accesses, twenty-eight when it programs the Super I/O.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

// Always RETURN_SUCCESS: the Super I/O's answers are not checked.
RETURN_STATUS EFIAPI PlatformHookSerialPortInitialize(VOID);
VOID EFIAPI SioUartEnable(VOID);

QUARN_EXTERN_C_END
