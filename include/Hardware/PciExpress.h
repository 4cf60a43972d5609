// SPDX-License-Identifier: BSD-2-Clause
// PCI Express configuration space through the memory-mapped window: 4 KiB of
// registers per function, 32 KiB per device, 1 MiB per bus, and on this
// board two segments of 256 MiB, segment 1 directly above segment 0. The
// packed address below is also the register's byte offset in the window.
#pragma once

#include <stdint.h>

namespace PciExpress {

// Address packing: register 0-11, function 12-14, device 15-19, bus 20-27,
// segment 28; every higher bit is 0.
inline constexpr uint32_t RegisterMask = 0xFFF;
inline constexpr uint32_t FunctionShift = 12, FunctionMask = 0x07;
inline constexpr uint32_t DeviceShift = 15, DeviceMask = 0x1F;
inline constexpr uint32_t BusShift = 20, BusMask = 0xFF;
inline constexpr uint32_t SegmentShift = 28, SegmentMask = 0x01;

constexpr uint64_t Address(uint64_t Segment, uint64_t Bus, uint64_t Device, uint64_t Function,
                           uint64_t Register) {
  return ((Segment & SegmentMask) << SegmentShift) | ((Bus & BusMask) << BusShift) |
         ((Device & DeviceMask) << DeviceShift) | ((Function & FunctionMask) << FunctionShift) |
         (Register & RegisterMask);
}

inline constexpr uint64_t SegmentSize = uint64_t(1) << SegmentShift; // 256 MiB
inline constexpr uint64_t SegmentCount = SegmentMask + 1;
inline constexpr uint64_t WindowSize = SegmentCount * SegmentSize; // 512 MiB
inline constexpr uint64_t AddressLimit = WindowSize - 1;           // highest valid address

inline constexpr uint64_t WindowBase = 0x80000000; // this board's window

} // namespace PciExpress
