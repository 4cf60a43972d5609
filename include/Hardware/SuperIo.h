// SPDX-License-Identifier: BSD-2-Clause
// The board's Super I/O: its configuration port pair, the Plug and Play ISA
// configuration registers, the two UARTs it decodes (logical device, I/O
// base, interrupt) and the sequence that switches both on. A register is
// reached by writing its number to the index port, then its value at the
// data port; register 0x07 selects the logical device the others address.
#pragma once

#include <stdint.h>

namespace SuperIo {

inline constexpr uint16_t IndexPort = 0x4E;
inline constexpr uint16_t DataPort = 0x4F;

// Configuration registers. Below FirstDeviceRegister they are global; from
// there on they belong to the selected logical device.
inline constexpr uint8_t LogicalDeviceSelect = 0x07;
inline constexpr uint8_t FirstDeviceRegister = 0x30;
inline constexpr uint8_t Activate = 0x30; // bit 0: the device decodes its resources
inline constexpr uint8_t IoBaseHigh = 0x60;
inline constexpr uint8_t IoBaseLow = 0x61;
inline constexpr uint8_t InterruptLevel = 0x70;

inline constexpr uint8_t Active = 0x01; // Activate with bit 0 set

struct UART_DEVICE {
  uint8_t LogicalDevice;
  uint16_t IoBase;
  uint8_t Irq;
};

// The two UARTs of this board, in the order the serial console serves them.
inline constexpr UART_DEVICE Com1 = {3, 0x3F8, 4};
inline constexpr UART_DEVICE Com2 = {2, 0x2F8, 3};

} // namespace SuperIo

struct SIO_REGISTER_VALUE {
  uint8_t Register;
  uint8_t Value;
};
static_assert(sizeof(SIO_REGISTER_VALUE) == 2);

namespace SuperIo {

// Register and value pairs that give both UARTs their base and interrupt
// and activate them, written in this order.
inline constexpr SIO_REGISTER_VALUE UartEnableSequence[] = {
    {LogicalDeviceSelect, Com1.LogicalDevice},
    {IoBaseHigh, static_cast<uint8_t>(Com1.IoBase >> 8)},
    {IoBaseLow, static_cast<uint8_t>(Com1.IoBase)},
    {InterruptLevel, Com1.Irq},
    {Activate, Active},
    {LogicalDeviceSelect, Com2.LogicalDevice},
    {IoBaseHigh, static_cast<uint8_t>(Com2.IoBase >> 8)},
    {IoBaseLow, static_cast<uint8_t>(Com2.IoBase)},
    {InterruptLevel, Com2.Irq},
    {Activate, Active},
};

} // namespace SuperIo
