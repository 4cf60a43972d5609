// SPDX-License-Identifier: BSD-2-Clause
// ACPI power-management timer library: start-up step 9 takes the
// time-stamp-counter frequency from the HOB list or measures it against the
// PM timer, with interrupts briefly disabled.
#pragma once

#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

EFI_STATUS EFIAPI AcpiTimerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

QUARN_EXTERN_C_END
