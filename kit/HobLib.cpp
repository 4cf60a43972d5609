// SPDX-License-Identifier: BSD-2-Clause
// Start-up step 8 and the GUID HOB search. The list is the firmware's and is
// trusted to end with its end-of-list HOB; a search without a list finds
// nothing, and a HOB too short to hold its own header ends the search rather
// than making it revisit that HOB for ever.
#include <DebugLib.h>
#include <Guids.h>
#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>

// C linkage: plain names in the link map, the symbol file and the tests.
QUARN_EXTERN_C_BEGIN
VOID* mHobList;
QUARN_EXTERN_C_END

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  // Without a HOB list the failure is reported once; searches then find nothing.
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
  ASSERT_EFI_ERROR(Status);
  return EFI_SUCCESS;
}

VOID* EFIAPI GetHobList(VOID) {
  return mHobList;
}

VOID* EFIAPI GetNextGuidHob(const EFI_GUID* Guid, const VOID* HobStart) {
  if (HobStart == nullptr) {
    return nullptr;
  }
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = static_cast<UINT8*>(const_cast<VOID*>(HobStart));
  while (!END_OF_HOB_LIST(Hob) && GET_HOB_LENGTH(Hob) >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    if (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_GUID_EXTENSION && CompareGuid(Guid, GET_HOB_NAME(Hob))) {
      return Hob.Raw;
    }
    Hob.Raw = static_cast<UINT8*>(GET_NEXT_HOB(Hob));
  }
  return nullptr;
}

VOID* EFIAPI GetFirstGuidHob(const EFI_GUID* Guid) {
  return GetNextGuidHob(Guid, GetHobList());
}
