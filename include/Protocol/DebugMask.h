// SPDX-License-Identifier: BSD-2-Clause
// EFI Debug Mask protocol: published on the driver's image handle so that
// other firmware components can read and change the driver's debug level.
#pragma once

#include "Uefi.h"

#define EFI_DEBUG_MASK_REVISION 0x00010000

typedef struct EFI_DEBUG_MASK_PROTOCOL EFI_DEBUG_MASK_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_GET_DEBUG_MASK)(EFI_DEBUG_MASK_PROTOCOL* This,
                                               UINTN* CurrentDebugMask);
typedef EFI_STATUS(EFIAPI* EFI_SET_DEBUG_MASK)(EFI_DEBUG_MASK_PROTOCOL* This, UINTN NewDebugMask);

struct EFI_DEBUG_MASK_PROTOCOL {
  INT64 Revision;
  EFI_GET_DEBUG_MASK GetDebugMask;
  EFI_SET_DEBUG_MASK SetDebugMask;
};
static_assert(offsetof(EFI_DEBUG_MASK_PROTOCOL, GetDebugMask) == 8);
static_assert(offsetof(EFI_DEBUG_MASK_PROTOCOL, SetDebugMask) == 16);
static_assert(sizeof(EFI_DEBUG_MASK_PROTOCOL) == 24);
