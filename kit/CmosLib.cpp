// CMOS/RTC byte read, shared by the debug level service (bytes 0x7A-0x7D)
// and the serial console (byte 0x6F).
#include <Hardware/Cmos.h>
#include <Library/CmosLib.h>
#include <Library/IoLib.h>

UINT8 EFIAPI CmosRead8(UINT8 Index) {
  IoWrite8(Cmos::IndexPort, Index);
  return IoRead8(Cmos::DataPort);
}
