// SPDX-License-Identifier: BSD-2-Clause
// Hexadecimal numbers as the host tools and messages write them: "0x" and
// the digits, lower case ("0x1000c5a", as addresses read in a debugger) or
// upper case ("0x3F8", as register and port values read in a data sheet),
// zero-padded to a width when one is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

enum class HexCase : uint8_t { Lower, Upper };

inline std::string Hex(uint64_t value, HexCase letters = HexCase::Lower, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, letters == HexCase::Lower ? "0x%0*llx" : "0x%0*llX", digits,
                static_cast<unsigned long long>(value));
  return text;
}

} // namespace host
