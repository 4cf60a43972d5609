// CMOS/RTC byte read, shared by the debug level service (bytes 0x7A-0x7D)
// and the serial console (byte 0x6F).
#include <Library/CmosLib.h>
#include <Library/IoLib.h>

static constexpr UINT16 kCmosIndexPort = 0x70;
static constexpr UINT16 kCmosDataPort = 0x71;

UINT8 EFIAPI CmosRead8(UINT8 Index) {
  IoWrite8(kCmosIndexPort, Index);
  return IoRead8(kCmosDataPort);
}
