// SPDX-License-Identifier: BSD-2-Clause
// Base types, status values and calling-convention macros shared by every
// library of the driver. The same header serves the shipped image (MS-ABI
// x86-64, freestanding) and the host build (Linux x86-64), where EFIAPI and
// VA_LIST still follow the MS ABI so that tables of function pointers and
// variadic calls behave exactly as in firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "StatusList.h"

#if !defined(__x86_64__)
#error "the driver is built for x86-64 only"
#endif

// Every firmware-facing function uses the UEFI calling convention (the
// Microsoft x64 ABI). On the image target it is the default; on the host
// the attribute makes it so.
#define EFIAPI __attribute__((ms_abi))

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINTN) == 8 && sizeof(void*) == 8, "UINTN is the pointer width");
static_assert(sizeof(CHAR16) == 2, "UCS-2 characters are 16 bits");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// The MS-ABI variable argument list: every argument occupies one 8-byte
// slot, so a 32-bit integer is read from the low half of its slot.
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_ms_va_end(Marker)
#define VA_COPY(Dest, Start) __builtin_ms_va_copy(Dest, Start)

typedef UINTN RETURN_STATUS;
typedef RETURN_STATUS EFI_STATUS;

#define MAX_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(Code) ((RETURN_STATUS)(MAX_BIT | (Code)))
#define ENCODE_WARNING(Code) ((RETURN_STATUS)(Code))
#define RETURN_ERROR(Status) (((INTN)(RETURN_STATUS)(Status)) < 0)
#define EFI_ERROR(Status) RETURN_ERROR(Status)

// RETURN_NOT_FOUND, EFI_NOT_FOUND and the rest, one pair per listed status.
#define QUARN_DEFINE_STATUS(Kind, Code, Symbol, Text)                                              \
  inline constexpr RETURN_STATUS RETURN_##Symbol = ENCODE_##Kind(Code);                            \
  inline constexpr EFI_STATUS EFI_##Symbol = RETURN_##Symbol;
QUARN_STATUS_LIST(QUARN_DEFINE_STATUS)
#undef QUARN_DEFINE_STATUS

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;
typedef GUID EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 128 bits");

#define BIT0 0x1u
#define BIT5 0x20u
#define BIT6 0x40u
#define BIT7 0x80u
#define BIT23 0x00800000u
#define BIT63 0x8000000000000000ULL

// Placement of driver-wide globals: C linkage keeps names plain in the image
// and lets the host tests find them in a freshly loaded copy of the driver.
#define QUARN_EXTERN_C_BEGIN extern "C" {
#define QUARN_EXTERN_C_END }
