// SPDX-License-Identifier: BSD-2-Clause
// Debug print level service. The level is decided once, from the first
// source that yields one: the default setting, the fallback setting (only
// without a configuration table), the first qualifying level HOB, or CMOS.
#include "DebugLevelLib.h"

#include <BuildSettings.h>
#include <Guids.h>
#include <Hardware/Cmos.h>
#include <Library/BaseLib.h>
#include <Library/CmosLib.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>
#include <PiHob.h>

// C linkage: plain names in the link map, the symbol file and the tests.
QUARN_EXTERN_C_BEGIN
UINT32 mCurrentDebugLevel;
BOOLEAN mDebugLevelDecided;
EFI_SYSTEM_TABLE* mLevelSystemTable;
// Filled when it is published: as initialised data its two function
// addresses would be the image's only absolute addresses, and the image
// would need relocations for them alone.
EFI_DEBUG_MASK_PROTOCOL mDebugMaskInstance;
QUARN_EXTERN_C_END

// Bit 63 of the fallback setting says that it holds a level; of a platform
// level HOB's value, that it holds none.
static constexpr UINT64 kFallbackHoldsLevel = BIT63;
static constexpr UINT64 kPlatformHobHoldsNoLevel = BIT63;

UINT32 EFIAPI ReadCmosDebugLevel(VOID) {
  UINT32 Level = 0;
  for (UINTN Byte = 0; Byte < Cmos::DebugLevelBytes; Byte++) {
    Level |= static_cast<UINT32>(CmosRead8(Cmos::DebugLevelIndex[Byte])) << (8 * Byte);
  }
  return Level;
}

// Takes the level from the first level HOB in list order; FALSE when none
// holds one. Only the first platform level HOB counts, and only when it
// holds a level and lies before the first generic one; otherwise the first
// generic one decides. The search ends at a HOB shorter than its own header,
// as at the end-of-list HOB, and reads a HOB's fields byte-wise (one after a
// HOB of odd length lies at an odd address).
static BOOLEAN TakeLevelFromHobs(const VOID* HobList) {
  const VOID* Generic = GetNextGuidHob(&gEfiGenericVariableGuid, HobList);
  const VOID* Platform = GetNextGuidHob(&gPlatformDebugLevelHobGuid, HobList);
  if (Platform != nullptr && (Generic == nullptr || Platform < Generic)) {
    UINT64 Value = ReadUnaligned64(GET_GUID_HOB_DATA(Platform));
    if ((Value & kPlatformHobHoldsNoLevel) == 0) {
      mCurrentDebugLevel = static_cast<UINT32>(Value);
      return TRUE;
    }
  }
  if (Generic == nullptr) {
    return FALSE;
  }
  mCurrentDebugLevel = ReadUnaligned32(GET_GUID_HOB_DATA(Generic));
  return TRUE;
}

// Takes the level from the fallback setting, which counts only without a
// configuration table, or else from the HOBs; FALSE when neither holds one.
static BOOLEAN TakeLevelFromFallbackOrHobs(const EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable == nullptr || SystemTable->NumberOfTableEntries == 0) {
    UINT64 Fallback = PcdDebugPrintErrorLevelFallback;
    if ((Fallback & kFallbackHoldsLevel) == 0) {
      return FALSE;
    }
    mCurrentDebugLevel = static_cast<UINT32>(Fallback);
    return TRUE;
  }
  // The HOB library is not set up yet: search the table this step is given.
  // Without a HOB list entry the lookup leaves HobList null, and a search
  // of no list finds nothing.
  VOID* HobList;
  EfiFindConfigurationTable(SystemTable, &gEfiHobListGuid, &HobList);
  return TakeLevelFromHobs(HobList);
}

EFI_STATUS EFIAPI DebugLevelLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // CMOS always yields a level: it is the last source.
  mCurrentDebugLevel = PcdDebugPrintErrorLevel;
  if (mCurrentDebugLevel == 0 && !TakeLevelFromFallbackOrHobs(SystemTable)) {
    mCurrentDebugLevel = ReadCmosDebugLevel();
  }
  mDebugLevelDecided = TRUE;

  // Without a system table there are no boot services to publish through;
  // the level still holds and the caller learns why the protocol is missing.
  if (SystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mLevelSystemTable = SystemTable;
  mDebugMaskInstance = {EFI_DEBUG_MASK_REVISION, GetDebugMask, SetDebugMask};
  return SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskInstance, nullptr);
}

EFI_STATUS EFIAPI DebugLevelLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskInstance, nullptr);
}

UINT32 EFIAPI GetDebugPrintErrorLevel(VOID) {
  if (mLevelSystemTable == nullptr) {
    return PcdDebugPrintErrorLevel;
  }
  return mCurrentDebugLevel;
}

EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL*, UINTN* CurrentDebugMask) {
  if (CurrentDebugMask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = mCurrentDebugLevel;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL*, UINTN NewDebugMask) {
  mCurrentDebugLevel = static_cast<UINT32>(NewDebugMask);
  return EFI_SUCCESS;
}
