// SPDX-License-Identifier: BSD-2-Clause
// Port and memory-mapped I/O over the lowest layer. Wider memory forms check
// their alignment, since a misaligned configuration access is a caller bug.
#include <DebugLib.h>
#include <Library/IoLib.h>

#include <Machine.h>

// The port number narrows to 16 bits, the size of the x86 port space, so 0x10070 would reach port
// 0x70.
UINT8 EFIAPI IoRead8(UINTN Port) {
  return MachineIoRead8(static_cast<UINT16>(Port));
}
UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) {
  MachineIoWrite8(static_cast<UINT16>(Port), Value);
  // The result is the value passed in, not a read back from the device.
  return Value;
}
UINT32 EFIAPI IoRead32(UINTN Port) {
  ASSERT((Port & 3) == 0);
  return MachineIoRead32(static_cast<UINT16>(Port));
}
UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value) {
  ASSERT((Port & 3) == 0);
  MachineIoWrite32(static_cast<UINT16>(Port), Value);
  return Value;
}

UINT8 EFIAPI MmioRead8(UINTN Address) {
  return MachineMmioRead8(Address);
}
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  MachineMmioWrite8(Address, Value);
  return Value;
}
// A read followed by a separate write, not one atomic step: a change made to the register between
// the two is lost.
UINT8 EFIAPI MmioOr8(UINTN Address, UINT8 OrData) {
  return MmioWrite8(Address, static_cast<UINT8>(MmioRead8(Address) | OrData));
}

UINT16 EFIAPI MmioRead16(UINTN Address) {
  ASSERT((Address & 1) == 0);
  return MachineMmioRead16(Address);
}
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value) {
  ASSERT((Address & 1) == 0);
  MachineMmioWrite16(Address, Value);
  return Value;
}
UINT16 EFIAPI MmioOr16(UINTN Address, UINT16 OrData) {
  return MmioWrite16(Address, static_cast<UINT16>(MmioRead16(Address) | OrData));
}
// AndData holds the bits to keep: 0x0107 with 0xFFFB writes and returns 0x0103. Both halves check
// the alignment.
UINT16 EFIAPI MmioAnd16(UINTN Address, UINT16 AndData) {
  return MmioWrite16(Address, static_cast<UINT16>(MmioRead16(Address) & AndData));
}

UINT32 EFIAPI MmioRead32(UINTN Address) {
  // Both low bits must be clear: 0x1002 passes the 16-bit forms' check but not this one.
  ASSERT((Address & 3) == 0);
  return MachineMmioRead32(Address);
}
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) {
  ASSERT((Address & 3) == 0);
  MachineMmioWrite32(Address, Value);
  return Value;
}
