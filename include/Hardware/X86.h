// SPDX-License-Identifier: BSD-2-Clause
// x86-64 processor facts the lowest layer and the emulator share: the bits
// of RFLAGS that are looked at.
#pragma once

#include <stdint.h>

namespace X86 {

inline constexpr uint64_t RflagsReserved = 1u << 1; // always reads as 1
inline constexpr uint64_t RflagsIf = 1u << 9;       // maskable interrupts enabled

} // namespace X86
