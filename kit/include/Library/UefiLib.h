// Configuration-table lookup through gST. Valid once start-up step 6 has
// captured the system table; earlier code searches the table it is given.
#pragma once

#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

// The first entry whose VendorGuid matches gives its VendorTable; none gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID* TableGuid, VOID** Table);

QUARN_EXTERN_C_END
