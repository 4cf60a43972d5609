// SPDX-License-Identifier: BSD-2-Clause
// Start-up steps 5 and 6: keep the firmware's tables for the rest of the boot.
// A missing table is reported; nothing here can fail the start-up.
#include <DebugLib.h>
#include <Library/ServiceTableLib.h>

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE* gST;
EFI_BOOT_SERVICES* gBS;
EFI_RUNTIME_SERVICES* gRT;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE,
                                                         EFI_SYSTEM_TABLE* SystemTable) {
  gRT = SystemTable->RuntimeServices;
  ASSERT(gRT != nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                      EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT(gImageHandle != nullptr);
  gST = SystemTable;
  ASSERT(gST != nullptr);
  gBS = SystemTable->BootServices;
  ASSERT(gBS != nullptr);
  return EFI_SUCCESS;
}
