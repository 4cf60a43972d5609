// Configuration registers of the board's Super I/O, reached through an
// index/data port pair. The layout is the Plug and Play ISA one: register
// 0x07 selects the logical device the others address.
#pragma once

#include <Base.h>

inline constexpr UINT16 SIO_INDEX_PORT = 0x4E;
inline constexpr UINT16 SIO_DATA_PORT = 0x4F;

namespace SuperIo {

inline constexpr UINT8 LogicalDeviceSelect = 0x07;
inline constexpr UINT8 Activate = 0x30; // bit 0: the logical device decodes its resources
inline constexpr UINT8 IoBaseHigh = 0x60;
inline constexpr UINT8 IoBaseLow = 0x61;
inline constexpr UINT8 InterruptLevel = 0x70;

inline constexpr UINT8 Active = 0x01;

// The logical devices of the two UARTs the serial console drives.
inline constexpr UINT8 UartA = 3; // 0x3F8, IRQ 4
inline constexpr UINT8 UartB = 2; // 0x2F8, IRQ 3

} // namespace SuperIo

struct SIO_REGISTER_VALUE {
  UINT8 Register;
  UINT8 Value;
};
static_assert(sizeof(SIO_REGISTER_VALUE) == 2);
