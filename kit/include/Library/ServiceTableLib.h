// SPDX-License-Identifier: BSD-2-Clause
// The firmware's service tables and the image handle, captured by start-up
// steps 5 and 6. Code that runs before step 6 uses the system table it is given.
#pragma once

#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                         EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                      EFI_SYSTEM_TABLE* SystemTable);

QUARN_EXTERN_C_END
