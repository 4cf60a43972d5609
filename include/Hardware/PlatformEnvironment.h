// SPDX-License-Identifier: BSD-2-Clause
// The platform-environment byte: a register of the host bridge (segment 0,
// bus 0, device 0, function 0) that tells the serial console how strictly
// the first UART's FIFOs must be checked. Only the value Strict changes
// anything: a write then resets the FIFOs first and needs them fully on.
#pragma once

#include <stdint.h>

#include "PciExpress.h"

namespace PlatformEnvironment {

inline constexpr uint64_t Address = PciExpress::Address(0, 0, 0, 0, 0xFC);
inline constexpr uint8_t Strict = 4;

} // namespace PlatformEnvironment
