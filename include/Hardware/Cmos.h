// SPDX-License-Identifier: BSD-2-Clause
// CMOS/RTC (MC146818) bytes behind the index/data port pair, and the bytes
// this board keeps its debug level and line speed in. A byte is read by
// writing its index to the index port, then reading the data port.
#pragma once

#include <stdint.h>

#include "Uart16550.h"

namespace Cmos {

inline constexpr uint16_t IndexPort = 0x70; // write-only
inline constexpr uint16_t DataPort = 0x71;
inline constexpr uint8_t NmiDisable = 1u << 7; // bit 7 of an index write masks NMI
inline constexpr uint8_t IndexMask = 0x7F;
inline constexpr uint32_t Size = IndexMask + 1;

// The debug level: four bytes from DebugLevel on, lowest byte first.
inline constexpr uint8_t DebugLevel = 0x7A;
inline constexpr uint8_t DebugLevelIndex[] = {DebugLevel, DebugLevel + 1, DebugLevel + 2,
                                              DebugLevel + 3};
inline constexpr uint32_t DebugLevelBytes = sizeof(DebugLevelIndex);

// The line speed of both UARTs: bits 1-2 of this byte pick a rate of
// LineRate; the other bits are not the serial console's.
inline constexpr uint8_t LineSpeed = 0x6F;
inline constexpr uint8_t LineSpeedSelect = 0x06;
inline constexpr uint8_t LineSpeedShift = 1;
inline constexpr uint32_t LineRate[] = {Uart16550::BaudClock, 57600, 19200, 9600}; // bit/s

constexpr uint32_t LineRateFor(uint8_t Byte) {
  return LineRate[(Byte & LineSpeedSelect) >> LineSpeedShift];
}

// What the server board's set-up leaves there: the level DEBUG_INFO |
// DEBUG_ERROR, so that the banner shows, and line speed 0 (115200 bit/s).
inline constexpr uint32_t ServerBoardLevel = 0x80000040;
inline constexpr uint8_t ServerBoardLineSpeed = 0x00;

// Byte `Byte` (0 lowest) of a level, as DebugLevelIndex[Byte] holds it.
constexpr uint8_t DebugLevelByte(uint32_t Level, uint32_t Byte) {
  return static_cast<uint8_t>(Level >> (8 * Byte));
}

} // namespace Cmos
