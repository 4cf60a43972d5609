// SPDX-License-Identifier: BSD-2-Clause
// GUIDs that only the firmware tests use, and GUID printing for failures,
// so that a mismatch shows the registry form rather than bytes.
#pragma once

#include <ostream>

#include "simfw/Firmware.h"

inline void PrintTo(const EFI_GUID& guid, std::ostream* out) {
  *out << simfw::GuidText(guid);
}

namespace simfw_test {
inline constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};
inline constexpr EFI_GUID kGuidC = {0x0C0C0C0C, 0x0D0D, 0x0E0E, {0, 0, 0, 0, 0, 0, 0, 1}};
} // namespace simfw_test
