// SPDX-License-Identifier: BSD-2-Clause
// Debug message sink, produced by another firmware component and consumed
// here: a bare table of function pointers (no revision, no This pointer).
// Entries 2 to 4 belong to the producer and are never called by the driver.
#pragma once

#include "Uefi.h"

typedef VOID(EFIAPI* DEBUG_MESSAGE_SINK_WRITE_MESSAGE)(const CHAR8* Text, UINTN Length);
typedef EFI_STATUS(EFIAPI* DEBUG_MESSAGE_SINK_REPORT_CODE)(UINT8 Code, UINT64 Value);
typedef UINT32(EFIAPI* DEBUG_MESSAGE_SINK_GET_MESSAGE_MASK)(UINT8 Selector);

typedef struct {
  DEBUG_MESSAGE_SINK_WRITE_MESSAGE WriteMessage;
  VOID* Reserved1;
  VOID* Reserved2;
  VOID* Reserved3;
  DEBUG_MESSAGE_SINK_REPORT_CODE ReportCode;
  DEBUG_MESSAGE_SINK_GET_MESSAGE_MASK GetMessageMask;
} DEBUG_MESSAGE_SINK_PROTOCOL;
static_assert(offsetof(DEBUG_MESSAGE_SINK_PROTOCOL, WriteMessage) == 0);
static_assert(offsetof(DEBUG_MESSAGE_SINK_PROTOCOL, ReportCode) == 32);
static_assert(offsetof(DEBUG_MESSAGE_SINK_PROTOCOL, GetMessageMask) == 40);
