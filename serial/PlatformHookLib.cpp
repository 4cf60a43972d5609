// SPDX-License-Identifier: BSD-2-Clause
// Super I/O UART enabling. Probes the activate register of both UART logical
// devices and, when neither reads exactly "active", programs both. There is
// no entry key: the configuration ports are open on this board.
#include "PlatformHookLib.h"

#include <Hardware/SuperIo.h>
#include <Library/IoLib.h>

using namespace SuperIo;

// The register and value pairs that switch on both UARTs, written in order.
static constexpr const auto& SioUartEnableTable = UartEnableSequence;

static VOID SioWrite(UINT8 Register, UINT8 Value) {
  IoWrite8(IndexPort, Register);
  IoWrite8(DataPort, Value);
}

static UINT8 SioProbe(UINT8 LogicalDevice) {
  SioWrite(LogicalDeviceSelect, LogicalDevice);
  IoWrite8(IndexPort, Activate);
  return IoRead8(DataPort);
}

VOID EFIAPI SioUartEnable(VOID) {
  // Both probes run before either is tested, and only the exact value
  // counts: a floating bus (0xFF) or stray bits do not make a device active.
  UINT8 StateA = SioProbe(Com1.LogicalDevice);
  UINT8 StateB = SioProbe(Com2.LogicalDevice);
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
