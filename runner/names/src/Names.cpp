// SPDX-License-Identifier: BSD-2-Clause
// Status names (from the one status list) and GUID names, and the parsing of
// status names that command-line options accept.
#include "runner/Names.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "Guids.h"
#include "host/Hex.h"
#include "simfw/Firmware.h"

namespace runner {

namespace {

// Translates status values to names and back through one table, and names known GUIDs by comparing
// values. StatusName and ParseStatus both scan kStatuses, so a name printed by the first is
// accepted by the second. Nothing here keeps state between calls.
struct StatusEntry {
  const char* symbol; // "NOT_FOUND"
  uint64_t value;
};
// Each list entry becomes its symbol as text, paired with the constant of that name prefixed by
// EFI_, so that constant must exist.
constexpr StatusEntry kStatuses[] = {
#define QUARN_STATUS_ENTRY(Kind, Code, Symbol, Text) {#Symbol, EFI_##Symbol},
    QUARN_STATUS_LIST(QUARN_STATUS_ENTRY)
#undef QUARN_STATUS_ENTRY
};

} // namespace

std::string StatusName(uint64_t status) {
  for (const StatusEntry& entry : kStatuses) {
    if (entry.value == status) {
      return std::string("EFI_") + entry.symbol;
    }
  }
  return host::Hex(status, host::HexCase::Upper);
}

bool ParseStatus(const std::string& text, uint64_t& status) {
  std::string upper = text;
  for (char& c : upper) {
    c = char(std::toupper(static_cast<unsigned char>(c)));
  }
  // The prefix is optional: efi_not_found and not_found both end up as NOT_FOUND.
  const std::string name = upper.rfind("EFI_", 0) == 0 ? upper.substr(4) : upper;
  for (const StatusEntry& entry : kStatuses) {
    if (name == entry.symbol) {
      status = entry.value;
      return true;
    }
  }
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  // Base 0 reads 0x10 as 16, 010 as 8 and 10 as ten. status is written even when the text is then
  // rejected, so callers must go by the result.
  status = std::strtoull(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

std::string GuidName(const EFI_GUID& guid) {
  const std::pair<const EFI_GUID*, const char*> known[] = {
      {&gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
      {&gEfiDebugMaskProtocolGuid, "EFI_DEBUG_MASK_PROTOCOL"},
      {&gDebugMessageSinkProtocolGuid, "DEBUG_MESSAGE_SINK_PROTOCOL"},
      {&gEfiEndOfDxeEventGroupGuid, "End-of-DXE event group"},
      {&gEfiHobListGuid, "HOB list"},
      {&gEfiGenericVariableGuid, "generic level HOB"},
      {&gPlatformDebugLevelHobGuid, "platform level HOB"},
      {&gPerformanceCounterFrequencyGuid, "time-stamp frequency HOB"},
  };
  // Compares the GUIDs' contents, not their addresses, so a copy read from guest memory matches
  // too.
  for (const auto& [value, name] : known) {
    if (*value == guid) {
      return name;
    }
  }
  return "";
}

} // namespace runner
