// SPDX-License-Identifier: BSD-2-Clause
// The lists and the image's writable settings. Each step's status is checked
// as it returns; a failed check is reported and the next step runs. Steps 2
// and 7 do nothing here, and cost nothing, but keep their places in the list.
#include "AutoGen.h"

#include "QuarnDxe.h"

#include <BuildSettings.h>
#include <DebugLib.h>
#include <Library/HobLib.h>
#include <Library/ServiceTableLib.h>
#include <Library/TimerLib.h>

#include "debug/DebugLevelLib.h"
#include "debug/MessageSinkLib.h"

// Holds three settings and runs the driver's library constructors, module entry and destructor in
// sequence. DriverImageEntry calls the start-up list first, then the module entry, and the
// tear-down list only if that entry fails. The settings are volatile, so each use reads memory and
// a changed value takes effect instead of a compiled-in constant.
volatile UINT32 PcdDebugPrintErrorLevel = 0;
volatile UINT64 PcdDebugPrintErrorLevelFallback = 0;
volatile UINT64 PcdPciExpressBaseAddress = PciExpress::WindowBase;

// A step with nothing to set up: it succeeds and holds its place in the sequence.
static RETURN_STATUS EFIAPI EmptyReturnStep(VOID) {
  return RETURN_SUCCESS;
}
static EFI_STATUS EFIAPI EmptyEfiStep(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  return EFI_SUCCESS;
}

VOID EFIAPI RunStartUpList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status;

  // Comes first because the debug level governs the messages and checks of the steps after it.
  Status = DebugLevelLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = EmptyReturnStep();
  ASSERT_RETURN_ERROR(Status);
  Status = MessageSinkLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = BaseDebugLibSerialPortConstructor();
  ASSERT_RETURN_ERROR(Status);
  Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = EmptyEfiStep(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = HobLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = AcpiTimerLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
}

// Its status is the image's result, so an error here makes the driver's start fail.
EFI_STATUS EFIAPI RunModuleEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return QuarnDxeEntryPoint(ImageHandle, SystemTable);
}

VOID EFIAPI RunTearDownList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // Undoes the debug level step alone; no other start-up step has a counterpart here.
  EFI_STATUS Status = DebugLevelLibDestructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
}
