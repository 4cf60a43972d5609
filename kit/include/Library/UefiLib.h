// SPDX-License-Identifier: BSD-2-Clause
// Configuration-table lookup: in the table of a given system table, for code
// that runs before start-up step 6 captures gST, or through gST after it.
#pragma once

#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

// The first entry whose VendorGuid matches gives its VendorTable; none gives
// EFI_NOT_FOUND and a null Table. The first form searches the table of the
// given system table, for code that runs before gST is captured.
EFI_STATUS EFIAPI EfiFindConfigurationTable(const EFI_SYSTEM_TABLE* SystemTable,
                                            const EFI_GUID* TableGuid, VOID** Table);
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID* TableGuid, VOID** Table);

QUARN_EXTERN_C_END
