// SPDX-License-Identifier: BSD-2-Clause
// The lowest layer of the host build: the same operations as the image's,
// forwarded to the attached host machine (the simulated board).
#pragma once

#include <Base.h>

UINT8 MachineIoRead8(UINT16 Port);
UINT32 MachineIoRead32(UINT16 Port);
void MachineIoWrite8(UINT16 Port, UINT8 Value);
void MachineIoWrite32(UINT16 Port, UINT32 Value);
UINT8 MachineMmioRead8(UINTN Address);
UINT16 MachineMmioRead16(UINTN Address);
UINT32 MachineMmioRead32(UINTN Address);
void MachineMmioWrite8(UINTN Address, UINT8 Value);
void MachineMmioWrite16(UINTN Address, UINT16 Value);
void MachineMmioWrite32(UINTN Address, UINT32 Value);
void MachineBreakpoint(void);
void MachinePause(void);
void MachineEnableInterrupts(void);
void MachineDisableInterrupts(void);
BOOLEAN MachineInterruptsEnabled(void);
UINT64 MachineReadTsc(void);
