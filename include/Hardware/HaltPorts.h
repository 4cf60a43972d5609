// SPDX-License-Identifier: BSD-2-Clause
// Where the assertion halt routine reports a halt: delay reads of a port
// that nothing answers, a code to the message sink, then a code and a
// signature on two ports a debug probe watches.
#pragma once

#include <stdint.h>

namespace HaltPorts {

inline constexpr uint16_t DelayPort = 0x84; // its reads only take bus time
inline constexpr uint8_t SinkCode = 0xD4;   // the halt's code to the message sink
inline constexpr uint16_t CodePort = 0xCB0;
inline constexpr uint8_t Code = 0xD2;
inline constexpr uint16_t SignaturePort = 0xE8;
inline constexpr uint32_t Signature = 0x4C6F6F70; // "pooL", lowest byte first

} // namespace HaltPorts
