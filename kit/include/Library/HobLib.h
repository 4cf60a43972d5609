// SPDX-License-Identifier: BSD-2-Clause
// The HOB list handed over by the earlier boot phase: captured once by
// start-up step 8, then searched for GUID extension HOBs. The searches
// never read through a missing list.
#pragma once

#include <PiHob.h>
#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID* EFIAPI GetHobList(VOID);
// The first GUID extension HOB named Guid at or after HobStart, or null.
VOID* EFIAPI GetNextGuidHob(const EFI_GUID* Guid, const VOID* HobStart);
VOID* EFIAPI GetFirstGuidHob(const EFI_GUID* Guid);

QUARN_EXTERN_C_END
