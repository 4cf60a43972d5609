// SPDX-License-Identifier: BSD-2-Clause
// The driver's start-up, module-entry and tear-down lists, run by the entry
// point in a fixed order: later steps, and every debug message, rely on what
// earlier steps set up.
#pragma once

#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

VOID EFIAPI RunStartUpList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI RunModuleEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID EFIAPI RunTearDownList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

QUARN_EXTERN_C_END
