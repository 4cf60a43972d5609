// SPDX-License-Identifier: BSD-2-Clause
// The image entry point of the boot-service driver. No unload handler is
// installed: once started, the driver stays resident for the rest of the boot.
#include "AutoGen.h"

#include <BuildSettings.h>

EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if constexpr (MinimumUefiRevision != 0) {
    if (SystemTable->Hdr.Revision < MinimumUefiRevision) {
      return EFI_INCOMPATIBLE_VERSION;
    }
  }

  RunStartUpList(ImageHandle, SystemTable);

  EFI_STATUS Status = RunModuleEntryList(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunTearDownList(ImageHandle, SystemTable);
  }
  return Status;
}
