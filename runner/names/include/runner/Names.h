// SPDX-License-Identifier: BSD-2-Clause
// Names for people: EFI status values and the GUIDs this project meets
// (simfw::GuidText gives any GUID's registry form). For reports and test messages.
#pragma once

#include <cstdint>
#include <string>

#include "Base.h"

namespace runner {

// "EFI_SUCCESS", "EFI_OUT_OF_RESOURCES", "EFI_WARN_STALE_DATA"; unknown
// values as "0x8000000000000063".
std::string StatusName(uint64_t status);
// The inverse, for options: "EFI_NOT_FOUND", "not_found" (any case) or a number.
bool ParseStatus(const std::string& text, uint64_t& status);
// "EFI_DEBUG_MASK_PROTOCOL", "End-of-DXE event group", ...; empty if unknown.
std::string GuidName(const EFI_GUID& guid);

} // namespace runner
