// CMOS/RTC byte read: the index to port 0x70, then the byte from port 0x71.
// Two port accesses; the index port's NMI-mask bit is left clear.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

UINT8 EFIAPI CmosRead8(UINT8 Index);

QUARN_EXTERN_C_END
