// SPDX-License-Identifier: BSD-2-Clause
// The ACPI power-management timer: a free-running 24-bit counter at
// 3.579545 MHz, read as a 32-bit port in this board's PM I/O block. The
// block's base register keeps bit 0 as its I/O-space indicator.
#pragma once

#include <stdint.h>

namespace PmTimer {

inline constexpr uint16_t BlockBase = 0x500; // this board's PM I/O block
inline constexpr uint16_t BlockBaseIoSpace = 1u << 0;
inline constexpr uint16_t BlockBaseMask = static_cast<uint16_t>(~BlockBaseIoSpace);
inline constexpr uint16_t TimerOffset = 8; // PM1 timer within the block
inline constexpr uint16_t Port = (BlockBase & BlockBaseMask) + TimerOffset;

inline constexpr uint32_t FrequencyHz = 3579545;
inline constexpr uint32_t CounterBits = 24;
inline constexpr uint32_t CounterMask = (1u << CounterBits) - 1;
inline constexpr uint32_t CounterTopBit = 1u << (CounterBits - 1);

} // namespace PmTimer
