// SPDX-License-Identifier: BSD-2-Clause
// CMOS/RTC byte access: the index to the index port, then the byte from or
// to the data port (Hardware/Cmos.h). Two port accesses; the index port's
// NMI-mask bit is left clear.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

UINT8 EFIAPI CmosRead8(UINT8 Index);
UINT8 EFIAPI CmosWrite8(UINT8 Index, UINT8 Value);

QUARN_EXTERN_C_END
