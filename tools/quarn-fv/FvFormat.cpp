// SPDX-License-Identifier: BSD-2-Clause
// GUID text form and the names of file and section types.
#include "FvFormat.h"

#include <cstdio>
#include <cstring>

namespace quarn_fv {

// Converts GUIDs between text and their 16 in-memory bytes, and turns type codes into names.
// FromBytes copies 16 readable bytes as they lie, while Parse and ToString apply the same byte
// reversal in opposite directions, so a parsed GUID prints with the same digits in upper case. The
// two name functions share one linear table search, and FileHoldsSections decides from the code's
// range alone.
Guid Guid::FromBytes(const uint8_t* data) {
  Guid guid;
  std::memcpy(guid.bytes.data(), data, guid.bytes.size());
  return guid;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  // Data1-Data2-Data3 are little-endian numbers; the last eight bytes are in order.
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits and four dashes. With the length settled here, the indexing below cannot run past
  // the text.
  if (text.size() != 36) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> value{};
  size_t at = 0, out = 0;
  for (int group = 0; group < 5; ++group) {
    if (group > 0 && text[at++] != '-') {
      return std::nullopt;
    }
    // The group lengths are even, so a pair of digits never straddles a dash.
    for (int i = 0; i < kGroups[group]; i += 2, at += 2) {
      auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
          return c - '0';
        if (c >= 'a' && c <= 'f')
          return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
          return c - 'A' + 10;
        return -1;
      };
      const int high = digit(text[at]), low = digit(text[at + 1]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      value[out++] = static_cast<uint8_t>(high * 16 + low);
    }
  }
  Guid guid;
  guid.bytes = value;
  // The digits were stored in reading order. 8C8CE578-8A3D-4F1C gives 8C 8C E5 78 8A 3D 4F 1C, and
  // the swaps turn that into 78 E5 8C 8C 3D 8A 1C 4F.
  std::swap(guid.bytes[0], guid.bytes[3]);
  std::swap(guid.bytes[1], guid.bytes[2]);
  std::swap(guid.bytes[4], guid.bytes[5]);
  std::swap(guid.bytes[6], guid.bytes[7]);
  return guid;
}

std::string Guid::ToString() const {
  const auto& b = bytes;
  // 36 characters and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

namespace {
struct Named {
  uint8_t code;
  std::string_view name;
};
constexpr Named kFileTypes[] = {
    {0x01, "RAW"},
    {0x02, "FREEFORM"},
    {0x03, "SECURITY_CORE"},
    {0x04, "PEI_CORE"},
    {0x05, "DXE_CORE"},
    {0x06, "PEIM"},
    {0x07, "DRIVER"},
    {0x08, "COMBINED_PEIM_DRIVER"},
    {0x09, "APPLICATION"},
    {0x0A, "MM"},
    {0x0B, "FIRMWARE_VOLUME_IMAGE"},
    {0x0C, "COMBINED_MM_DXE"},
    {0x0D, "MM_CORE"},
    {0x0E, "MM_STANDALONE"},
    {0x0F, "MM_CORE_STANDALONE"},
    {0xF0, "PAD"},
};
constexpr Named kSectionTypes[] = {
    {0x01, "COMPRESSION"},
    {0x02, "GUID_DEFINED"},
    {0x03, "DISPOSABLE"},
    {0x10, "PE32"},
    {0x11, "PIC"},
    {0x12, "TE"},
    {0x13, "DXE_DEPEX"},
    {0x14, "VERSION"},
    {0x15, "USER_INTERFACE"},
    {0x16, "COMPATIBILITY16"},
    {0x17, "FIRMWARE_VOLUME_IMAGE"},
    {0x18, "FREEFORM_SUBTYPE_GUID"},
    {0x19, "RAW"},
    {0x1B, "PEI_DEPEX"},
    {0x1C, "MM_DEPEX"},
};
template <size_t N>
std::string_view Lookup(const Named (&table)[N], uint8_t code) {
  for (const Named& entry : table) {
    if (entry.code == code) {
      return entry.name;
    }
  }
  // An unlisted code gives an empty name, not an error; the caller still has the number to show.
  return "";
}
} // namespace

std::string_view FileTypeName(uint8_t type) {
  return Lookup(kFileTypes, type);
}
std::string_view SectionTypeName(uint8_t type) {
  return Lookup(kSectionTypes, type);
}

bool FileHoldsSections(uint8_t type) {
  // Codes 0x02 to 0x0F pass. Raw (0x01), Pad (0xF0) and unlisted codes such as 0x10 do not.
  return type != static_cast<uint8_t>(FileType::Raw) &&
         type != static_cast<uint8_t>(FileType::Pad) && type >= 0x02 && type <= 0x0F;
}

} // namespace quarn_fv
