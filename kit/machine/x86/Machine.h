// SPDX-License-Identifier: BSD-2-Clause
// The lowest layer of the shipped image: single x86 instructions for port
// access and processor control, volatile accesses for memory-mapped I/O.
// The host build supplies the same operations from the simulated board.
#pragma once

#include <Base.h>
#include <Hardware/X86.h>

// Each operation is inlined at its call site as one instruction, or a push and pop pair for the
// flags. The asm volatile keeps an operation whose result is unused, and the memory clobber stops
// the compiler from moving memory accesses across it. A constant port up to 255 can be encoded in
// the instruction; other ports go through DX.
inline UINT8 MachineIoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}
inline UINT32 MachineIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}
inline void MachineIoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}
inline void MachineIoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

// Volatile makes the compiler perform every read, even a repeated one, since a device register may
// change in between.
inline UINT8 MachineMmioRead8(UINTN Address) {
  return *(volatile UINT8*)Address;
}
inline UINT16 MachineMmioRead16(UINTN Address) {
  return *(volatile UINT16*)Address;
}
inline UINT32 MachineMmioRead32(UINTN Address) {
  return *(volatile UINT32*)Address;
}
inline void MachineMmioWrite8(UINTN Address, UINT8 Value) {
  *(volatile UINT8*)Address = Value;
}
inline void MachineMmioWrite16(UINTN Address, UINT16 Value) {
  *(volatile UINT16*)Address = Value;
}
inline void MachineMmioWrite32(UINTN Address, UINT32 Value) {
  *(volatile UINT32*)Address = Value;
}

inline void MachineBreakpoint(void) {
  __asm__ __volatile__("int3" : : : "memory");
}
inline void MachinePause(void) {
  __asm__ __volatile__("pause" : : : "memory");
}
inline void MachineEnableInterrupts(void) {
  // When interrupts were off, STI lets them in only after the following instruction.
  __asm__ __volatile__("sti" : : : "memory");
}
inline void MachineDisableInterrupts(void) {
  __asm__ __volatile__("cli" : : : "memory");
}
inline BOOLEAN MachineInterruptsEnabled(void) {
  UINT64 Flags;
  // RFLAGS has no direct move to a general register, so it travels over the stack.
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return (Flags & X86::RflagsIf) != 0 ? TRUE : FALSE;
}
inline UINT64 MachineReadTsc(void) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High) : : "memory");
  // High is widened before the shift so its bits survive: High 1 and Low 2 give 0x100000002.
  return ((UINT64)High << 32) | Low;
}
