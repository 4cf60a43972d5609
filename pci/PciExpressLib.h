// SPDX-License-Identifier: BSD-2-Clause
// PCI Express configuration access through the memory-mapped window at
// PcdPciExpressBaseAddress, two segments of 256 MiB. Each operation checks
// the address and makes one access (two for the read-modify-write forms). An
// address with bit 29 or above set raises an assertion and is then not
// accessed: reads give all ones, writes return their value. The whole family
// is offered, as a caller of the kit's PCI library expects it; the image
// keeps only what it calls.
#pragma once

#include <Base.h>
#include <Hardware/PciExpress.h>

// The address every operation takes, under the kit's name.
#define PCI_EXPRESS_LIB_ADDRESS(Segment, Bus, Device, Function, Register)                          \
  ((UINTN)PciExpress::Address((Segment), (Bus), (Device), (Function), (Register)))

QUARN_EXTERN_C_BEGIN

UINT8 EFIAPI PciExpressRead8(UINTN Address);
UINT8 EFIAPI PciExpressOr8(UINTN Address, UINT8 OrData);
UINT16 EFIAPI PciExpressRead16(UINTN Address);
UINT16 EFIAPI PciExpressWrite16(UINTN Address, UINT16 Value);
UINT16 EFIAPI PciExpressOr16(UINTN Address, UINT16 OrData);
UINT16 EFIAPI PciExpressAnd16(UINTN Address, UINT16 AndData);
UINT32 EFIAPI PciExpressRead32(UINTN Address);
UINT32 EFIAPI PciExpressWrite32(UINTN Address, UINT32 Value);

// The kit's PCI library names; each forwards to its PCI Express operation.
UINT8 EFIAPI PciRead8(UINTN Address);
UINT8 EFIAPI PciOr8(UINTN Address, UINT8 OrData);
UINT16 EFIAPI PciRead16(UINTN Address);
UINT16 EFIAPI PciWrite16(UINTN Address, UINT16 Value);
UINT16 EFIAPI PciOr16(UINTN Address, UINT16 OrData);
UINT16 EFIAPI PciAnd16(UINTN Address, UINT16 AndData);
UINT32 EFIAPI PciRead32(UINTN Address);
UINT32 EFIAPI PciWrite32(UINTN Address, UINT32 Value);

QUARN_EXTERN_C_END
