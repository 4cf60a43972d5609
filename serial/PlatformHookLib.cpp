// Super I/O UART enabling. Probes the activate register of both UART logical
// devices and, when neither reads exactly "active", programs both. There is
// no entry key: the configuration ports are open on this board.
#include "PlatformHookLib.h"

#include <Library/IoLib.h>

using namespace SuperIo;

constexpr SIO_REGISTER_VALUE SioUartEnableTable[10] = {
    {LogicalDeviceSelect, UartA}, // the UART at 0x3F8
    {IoBaseHigh, 0x03},           // I/O base, high byte
    {IoBaseLow, 0xF8},            // I/O base, low byte
    {InterruptLevel, 4},          // IRQ 4
    {Activate, Active},           // decode from now on
    {LogicalDeviceSelect, UartB}, // the UART at 0x2F8
    {IoBaseHigh, 0x02},           // I/O base, high byte
    {IoBaseLow, 0xF8},            // I/O base, low byte
    {InterruptLevel, 3},          // IRQ 3
    {Activate, Active},           // decode from now on
};

static VOID SioWrite(UINT8 Register, UINT8 Value) {
  IoWrite8(SIO_INDEX_PORT, Register);
  IoWrite8(SIO_DATA_PORT, Value);
}

static UINT8 SioProbe(UINT8 LogicalDevice) {
  SioWrite(LogicalDeviceSelect, LogicalDevice);
  IoWrite8(SIO_INDEX_PORT, Activate);
  return IoRead8(SIO_DATA_PORT);
}

VOID EFIAPI SioUartEnable(VOID) {
  // Both probes run before either is tested, and only the exact value
  // counts: a floating bus (0xFF) or stray bits do not make a device active.
  UINT8 StateA = SioProbe(UartA);
  UINT8 StateB = SioProbe(UartB);
  if (StateA == Active || StateB == Active) {
    return;
  }
  for (const SIO_REGISTER_VALUE& Entry : SioUartEnableTable) {
    SioWrite(Entry.Register, Entry.Value);
  }
}

RETURN_STATUS EFIAPI PlatformHookSerialPortInitialize(VOID) {
  SioUartEnable();
  return RETURN_SUCCESS;
}
