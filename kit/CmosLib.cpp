// SPDX-License-Identifier: BSD-2-Clause
// CMOS/RTC byte access. The driver only reads, for the debug level service
// and the serial console; the firmware test application also writes.
#include <Hardware/Cmos.h>
#include <Library/CmosLib.h>
#include <Library/IoLib.h>

UINT8 EFIAPI CmosRead8(UINT8 Index) {
  IoWrite8(Cmos::IndexPort, Index);
  return IoRead8(Cmos::DataPort);
}

UINT8 EFIAPI CmosWrite8(UINT8 Index, UINT8 Value) {
  IoWrite8(Cmos::IndexPort, Index);
  return IoWrite8(Cmos::DataPort, Value);
}
