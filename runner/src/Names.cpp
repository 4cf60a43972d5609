// Status and GUID names (UEFI specification, appendix D, for the statuses),
// and the parsing of status names that command-line options accept.
#include "runner/Names.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Guids.h"
#include "simfw/Firmware.h"

namespace runner {

namespace {

constexpr std::array<const char*, 36> kErrors = {
    nullptr,
    "LOAD_ERROR",
    "INVALID_PARAMETER",
    "UNSUPPORTED",
    "BAD_BUFFER_SIZE",
    "BUFFER_TOO_SMALL",
    "NOT_READY",
    "DEVICE_ERROR",
    "WRITE_PROTECTED",
    "OUT_OF_RESOURCES",
    "VOLUME_CORRUPTED",
    "VOLUME_FULL",
    "NO_MEDIA",
    "MEDIA_CHANGED",
    "NOT_FOUND",
    "ACCESS_DENIED",
    "NO_RESPONSE",
    "NO_MAPPING",
    "TIMEOUT",
    "NOT_STARTED",
    "ALREADY_STARTED",
    "ABORTED",
    "ICMP_ERROR",
    "TFTP_ERROR",
    "PROTOCOL_ERROR",
    "INCOMPATIBLE_VERSION",
    "SECURITY_VIOLATION",
    "CRC_ERROR",
    "END_OF_MEDIA",
    nullptr,
    nullptr,
    "END_OF_FILE",
    "INVALID_LANGUAGE",
    "COMPROMISED_DATA",
    "IP_ADDRESS_CONFLICT",
    "HTTP_ERROR",
};
constexpr std::array<const char*, 8> kWarnings = {
    "SUCCESS",
    "WARN_UNKNOWN_GLYPH",
    "WARN_DELETE_FAILURE",
    "WARN_WRITE_FAILURE",
    "WARN_BUFFER_TOO_SMALL",
    "WARN_STALE_DATA",
    "WARN_FILE_SYSTEM",
    "WARN_RESET_REQUIRED",
};

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

} // namespace

std::string StatusName(uint64_t status) {
  const uint64_t code = status & ~MAX_BIT;
  if ((status & MAX_BIT) != 0) {
    if (code < kErrors.size() && kErrors[code] != nullptr) {
      return std::string("EFI_") + kErrors[code];
    }
  } else if (code < kWarnings.size()) {
    return std::string("EFI_") + kWarnings[code];
  }
  return Hex(status);
}

bool ParseStatus(const std::string& text, uint64_t& status) {
  const std::string name = text.rfind("EFI_", 0) == 0 ? text.substr(4) : text;
  for (std::size_t i = 0; i < kErrors.size(); ++i) {
    if (kErrors[i] != nullptr && name == kErrors[i]) {
      status = MAX_BIT | i;
      return true;
    }
  }
  for (std::size_t i = 0; i < kWarnings.size(); ++i) {
    if (name == kWarnings[i]) {
      status = i;
      return true;
    }
  }
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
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
  for (const auto& [value, name] : known) {
    if (*value == guid) {
      return name;
    }
  }
  // An unknown GUID gives an empty string, leaving the caller to choose how to show it.
  return "";
}

} // namespace runner
