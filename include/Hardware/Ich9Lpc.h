// SPDX-License-Identifier: BSD-2-Clause
// The ICH9 LPC bridge of the q35 machine that the firmware test boots in,
// reached through PCI configuration mechanism #1: the register that places
// the ACPI PM I/O block, and the one that enables it.
#pragma once

#include <stdint.h>

namespace PciConfigIo {

inline constexpr uint16_t AddressPort = 0xCF8;
inline constexpr uint16_t DataPort = 0xCFC;
inline constexpr uint32_t Enable = 1u << 31;
inline constexpr uint32_t DeviceShift = 11;

} // namespace PciConfigIo

namespace Ich9Lpc {

inline constexpr uint32_t Device = 0x1F; // bus 0, function 0
inline constexpr uint32_t ConfigAddress =
    PciConfigIo::Enable | (Device << PciConfigIo::DeviceShift);
inline constexpr uint8_t PmBase = 0x40;      // bits 7-15: the PM block's base; bit 0 I/O space
inline constexpr uint8_t AcpiControl = 0x44; // bit 7: the PM block decodes

} // namespace Ich9Lpc
