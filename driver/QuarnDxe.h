// SPDX-License-Identifier: BSD-2-Clause
// The module's own entry and its End-of-DXE hook, which the entry point
// runs once the start-up list has set up the debug output.
#pragma once

#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

EFI_STATUS EFIAPI QuarnDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID* Context);

QUARN_EXTERN_C_END
