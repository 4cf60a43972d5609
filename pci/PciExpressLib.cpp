// SPDX-License-Identifier: BSD-2-Clause
// PCI Express configuration access through the memory-mapped window. The
// window base is a writable setting and is read at every call. An address
// outside the two segments is reported and then not accessed at all: reads
// give all ones, as from an absent function, and writes are dropped.
#include "PciExpressLib.h"

#include <BuildSettings.h>
#include <DebugLib.h>
#include <Library/IoLib.h>

// An address is valid when no bit above the window's two segments is set;
// the report gives the check in the form callers of this library know.
static BOOLEAN IsInWindow(UINTN Address) {
  ASSERT_DESCRIBED((Address & ~PciExpress::AddressLimit) == 0, "((Address) & ~0x1fffffff) == 0");
  return (Address & ~PciExpress::AddressLimit) == 0;
}

static UINTN WindowAddress(UINTN Address) {
  return PcdPciExpressBaseAddress + Address;
}

UINT8 EFIAPI PciExpressRead8(UINTN Address) {
  return IsInWindow(Address) ? MmioRead8(WindowAddress(Address)) : 0xFF;
}
UINT8 EFIAPI PciExpressOr8(UINTN Address, UINT8 OrData) {
  return IsInWindow(Address) ? MmioOr8(WindowAddress(Address), OrData) : 0xFF;
}
UINT16 EFIAPI PciExpressRead16(UINTN Address) {
  return IsInWindow(Address) ? MmioRead16(WindowAddress(Address)) : 0xFFFF;
}
UINT16 EFIAPI PciExpressWrite16(UINTN Address, UINT16 Value) {
  return IsInWindow(Address) ? MmioWrite16(WindowAddress(Address), Value) : Value;
}
UINT16 EFIAPI PciExpressOr16(UINTN Address, UINT16 OrData) {
  return IsInWindow(Address) ? MmioOr16(WindowAddress(Address), OrData) : 0xFFFF;
}
UINT16 EFIAPI PciExpressAnd16(UINTN Address, UINT16 AndData) {
  return IsInWindow(Address) ? MmioAnd16(WindowAddress(Address), AndData) : 0xFFFF;
}
UINT32 EFIAPI PciExpressRead32(UINTN Address) {
  return IsInWindow(Address) ? MmioRead32(WindowAddress(Address)) : 0xFFFFFFFF;
}
UINT32 EFIAPI PciExpressWrite32(UINTN Address, UINT32 Value) {
  return IsInWindow(Address) ? MmioWrite32(WindowAddress(Address), Value) : Value;
}

UINT8 EFIAPI PciRead8(UINTN Address) {
  return PciExpressRead8(Address);
}
UINT8 EFIAPI PciOr8(UINTN Address, UINT8 OrData) {
  return PciExpressOr8(Address, OrData);
}
UINT16 EFIAPI PciRead16(UINTN Address) {
  return PciExpressRead16(Address);
}
UINT16 EFIAPI PciWrite16(UINTN Address, UINT16 Value) {
  return PciExpressWrite16(Address, Value);
}
UINT16 EFIAPI PciOr16(UINTN Address, UINT16 OrData) {
  return PciExpressOr16(Address, OrData);
}
UINT16 EFIAPI PciAnd16(UINTN Address, UINT16 AndData) {
  return PciExpressAnd16(Address, AndData);
}
UINT32 EFIAPI PciRead32(UINTN Address) {
  return PciExpressRead32(Address);
}
UINT32 EFIAPI PciWrite32(UINTN Address, UINT32 Value) {
  return PciExpressWrite32(Address, Value);
}
