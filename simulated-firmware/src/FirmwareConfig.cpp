// SPDX-License-Identifier: BSD-2-Clause
// Scenario description: the HOB list entry of the configuration table and
// the CRC-32 that every table header carries.
#include "simfw/FirmwareConfig.h"

#include <array>

#include "Guids.h"

namespace simfw {

ConfigTableEntry ConfigTableEntry::HobList() {
  return ConfigTableEntry{gEfiHobListGuid, 0, true};
}

uint32_t Crc32(std::span<const uint8_t> bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

} // namespace simfw
