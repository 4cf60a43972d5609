// SPDX-License-Identifier: BSD-2-Clause
// Debug print level service: decides the driver's debug level once, in
// start-up step 1, and publishes the Debug Mask protocol through which other
// components read and change it.
#pragma once

#include <Protocol/DebugMask.h>
#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

EFI_STATUS EFIAPI DebugLevelLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI DebugLevelLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// The level in force: one null test and one load, no firmware call.
UINT32 EFIAPI GetDebugPrintErrorLevel(VOID);
EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL* This, UINTN* CurrentDebugMask);
EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL* This, UINTN NewDebugMask);
UINT32 EFIAPI ReadCmosDebugLevel(VOID);

QUARN_EXTERN_C_END
