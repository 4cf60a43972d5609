// SPDX-License-Identifier: BSD-2-Clause
// Boot application for the flash boot, where the firmware's own DXE
// dispatcher has already run QuarnDxe out of the firmware volume: it checks
// what the driver left behind (the Debug Mask protocol on an image handle
// whose paths name the driver's firmware file), signals the End-of-DXE group
// once more, and then either sets the CMOS level bytes and resets warm (the
// first boot, CMOS zero) or powers the machine off (the second boot).
// Output: "QUARN-FWTEST" lines on the console, below 80 columns.
#include <Guids.h>
#include <Library/ServiceTableLib.h>
#include <Uefi.h>

#include "AppCommon.h"
#include "FlashDriverCheck.h"

namespace {

UINTN mOwnNotifications;

VOID EFIAPI CountNotification(EFI_EVENT, VOID*) {
  mOwnNotifications++;
}

// Signals the End-of-DXE group once more from here; a notification that is
// still registered would run again (the watcher outside counts its calls).
void SignalEndOfDxeAgain() {
  EFI_EVENT Own = nullptr;
  mOwnNotifications = 0;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotification,
                                         nullptr, &gEfiEndOfDxeEventGroupGuid, &Own);
  if (Status == EFI_SUCCESS) {
    Status = gBS->SignalEvent(Own);
    gBS->CloseEvent(Own);
  }
  Check("end-of-dxe-signalled-again", Status == EFI_SUCCESS && mOwnNotifications == 1,
        LINE().Text("status=").Hex(Status).Text(" own-notifications=").Hex(mOwnNotifications));
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);

  const UINT32 CmosLevel = ReadCmosLevel();
  const char* Name = CmosLevel == 0 ? "cmos-zero" : "cmos-info-error";
  Tagged("BEGIN").Text(Name).Print();
  Tagged("RECORD").Text("cmos-level ").Hex(CmosLevel, 8).Print();
  CheckFlashDriver(CmosLevel);
  SignalEndOfDxeAgain();
  Tagged("END").Text(Name).Print();

  return EndFlashBoot(CmosLevel);
}
