// SPDX-License-Identifier: BSD-2-Clause
// Client of the debug message sink that another firmware component may
// produce. Looked up once in start-up step 3; without a sink every operation
// has a fixed answer, so the debug output works the same either way.
#pragma once

#include <Protocol/MessageSink.h>
#include <Uefi.h>

QUARN_EXTERN_C_BEGIN

EFI_STATUS EFIAPI MessageSinkLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID EFIAPI MessageSinkWrite(const CHAR8* Text, UINTN Length);
EFI_STATUS EFIAPI MessageSinkReport(UINT8 Code, UINT64 Value);
UINT32 EFIAPI MessageSinkGetMask(UINT8 Selector);

QUARN_EXTERN_C_END
