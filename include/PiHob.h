// SPDX-License-Identifier: BSD-2-Clause
// Hand-off block (HOB) list structures of the PI specification, volume 3: the
// generic header that every HOB starts with, the GUID extension HOB that
// carries the level and timer-frequency data, and the end-of-list marker.
#pragma once

#include "Base.h"

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  UINT16 HobLength; // the whole HOB, header included
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Data follows directly.
} EFI_HOB_GUID_TYPE;
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

typedef union {
  EFI_HOB_GENERIC_HEADER* Header;
  EFI_HOB_GUID_TYPE* Guid;
  UINT8* Raw;
} EFI_PEI_HOB_POINTERS;

// A HOB after one of odd length is misaligned: its fields are read byte-wise
// (ReadUnaligned16 of the base library), never through the header type.
#define GET_HOB_TYPE(Hob) ReadUnaligned16((Hob).Raw + offsetof(EFI_HOB_GENERIC_HEADER, HobType))
#define GET_HOB_LENGTH(Hob) ReadUnaligned16((Hob).Raw + offsetof(EFI_HOB_GENERIC_HEADER, HobLength))
#define GET_HOB_NAME(Hob) ((const EFI_GUID*)((Hob).Raw + offsetof(EFI_HOB_GUID_TYPE, Name)))
#define GET_NEXT_HOB(Hob) ((VOID*)((Hob).Raw + GET_HOB_LENGTH(Hob)))
#define END_OF_HOB_LIST(Hob) (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(HobStart) ((VOID*)((UINT8*)(HobStart) + sizeof(EFI_HOB_GUID_TYPE)))
