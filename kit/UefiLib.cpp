// Configuration-table lookup through gST, a linear search of the firmware's
// table; it needs start-up step 6 to have captured gST.
#include <Library/BaseLib.h>
#include <Library/ServiceTableLib.h>
#include <Library/UefiLib.h>

EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID* TableGuid, VOID** Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
