// SPDX-License-Identifier: BSD-2-Clause
// Port and memory-mapped I/O. Each operation is exactly one access of its
// width, made at once and in program order: never split, merged, cached or
// moved across its neighbours. The read-modify-write forms make two.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

UINT8 EFIAPI IoRead8(UINTN Port);
UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value);
UINT32 EFIAPI IoRead32(UINTN Port);
UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value);

UINT8 EFIAPI MmioRead8(UINTN Address);
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value);
UINT8 EFIAPI MmioOr8(UINTN Address, UINT8 OrData);
UINT16 EFIAPI MmioRead16(UINTN Address);
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value);
UINT16 EFIAPI MmioOr16(UINTN Address, UINT16 OrData);
UINT16 EFIAPI MmioAnd16(UINTN Address, UINT16 AndData);
UINT32 EFIAPI MmioRead32(UINTN Address);
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value);

QUARN_EXTERN_C_END
