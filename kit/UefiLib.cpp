// SPDX-License-Identifier: BSD-2-Clause
// Configuration-table lookup, a linear search of the firmware's table.
#include <Library/BaseLib.h>
#include <Library/ServiceTableLib.h>
#include <Library/UefiLib.h>

// Compares entries in index order through CompareGuid; the second function runs the same loop on
// gST, so gST must be captured before it is called.
EFI_STATUS EFIAPI EfiFindConfigurationTable(const EFI_SYSTEM_TABLE* SystemTable,
                                            const EFI_GUID* TableGuid, VOID** Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE* Entry = &SystemTable->ConfigurationTable[Index];
    if (CompareGuid(TableGuid, &Entry->VendorGuid)) {
      *Table = Entry->VendorTable;
      // A match with a null VendorTable still returns success, so the status, not the pointer,
      // tells found from missing.
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID* TableGuid, VOID** Table) {
  return EfiFindConfigurationTable(gST, TableGuid, Table);
}
