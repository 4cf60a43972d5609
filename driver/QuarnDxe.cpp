// SPDX-License-Identifier: BSD-2-Clause
// Module entry: announces the driver and hooks the End-of-DXE event group.
// This build does no End-of-DXE work; the notification only closes its event,
// so it runs at most once per boot.
#include "QuarnDxe.h"

#include <DebugLib.h>
#include <Guids.h>
#include <Library/ServiceTableLib.h>

// C linkage: plain names in the link map, the symbol file and the tests.
QUARN_EXTERN_C_BEGIN
EFI_EVENT mEndOfDxeEvent;
QUARN_EXTERN_C_END

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID*) {
  gBS->CloseEvent(Event);
}

EFI_STATUS EFIAPI QuarnDxeEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  DEBUG_PRINT(DEBUG_INFO, "QuarnDxe - Start\n");

  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr,
                                         &gEfiEndOfDxeEventGroupGuid, &mEndOfDxeEvent);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
