// SPDX-License-Identifier: BSD-2-Clause
// Host back end of the lowest layer: forwards every access and processor
// operation to the attached machine, which must be attached before the first.
#include "Machine.h"

#include "host/HostMachine.h"

// Gives the host build its port, memory and processor operations by passing each call to one
// shared machine object. Attaching stores only the pointer, so the machine must outlive its use
// here, and a later attach redirects all following calls. The access width travels as a byte count
// (1, 2 or 4) that matches the function's suffix.
static host::HostMachine* mMachine;

extern "C" void QuarnHostAttachMachine(host::HostMachine* machine) {
  mMachine = machine;
}

UINT8 MachineIoRead8(UINT16 Port) {
  // PortRead serves both widths, so the result is narrowed here: only the low 8 bits reach the
  // caller.
  return static_cast<UINT8>(mMachine->PortRead(Port, 1));
}
UINT32 MachineIoRead32(UINT16 Port) {
  return mMachine->PortRead(Port, 4);
}
void MachineIoWrite8(UINT16 Port, UINT8 Value) {
  mMachine->PortWrite(Port, 1, Value);
}
void MachineIoWrite32(UINT16 Port, UINT32 Value) {
  mMachine->PortWrite(Port, 4, Value);
}
UINT8 MachineMmioRead8(UINTN Address) {
  return static_cast<UINT8>(mMachine->MemoryRead(Address, 1));
}
UINT16 MachineMmioRead16(UINTN Address) {
  return static_cast<UINT16>(mMachine->MemoryRead(Address, 2));
}
UINT32 MachineMmioRead32(UINTN Address) {
  return static_cast<UINT32>(mMachine->MemoryRead(Address, 4));
}
void MachineMmioWrite8(UINTN Address, UINT8 Value) {
  mMachine->MemoryWrite(Address, 1, Value);
}
void MachineMmioWrite16(UINTN Address, UINT16 Value) {
  mMachine->MemoryWrite(Address, 2, Value);
}
void MachineMmioWrite32(UINTN Address, UINT32 Value) {
  mMachine->MemoryWrite(Address, 4, Value);
}
void MachineBreakpoint(void) {
  mMachine->Breakpoint();
}
void MachinePause(void) {
  mMachine->Pause();
}
void MachineEnableInterrupts(void) {
  mMachine->SetInterruptsEnabled(true);
}
void MachineDisableInterrupts(void) {
  mMachine->SetInterruptsEnabled(false);
}
BOOLEAN MachineInterruptsEnabled(void) {
  // Turns the machine's answer into exactly TRUE or FALSE, the firmware's BOOLEAN values.
  return mMachine->InterruptsEnabled() ? TRUE : FALSE;
}
UINT64 MachineReadTsc(void) {
  return mMachine->ReadTimeStampCounter();
}
