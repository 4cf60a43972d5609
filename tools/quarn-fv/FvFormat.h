// SPDX-License-Identifier: BSD-2-Clause
// Firmware volume and firmware file layouts that quarn-fv reads and writes:
// the volume header and its extension, the file header, the section header
// and the GUID-defined section, each field at its byte offset, with the type
// codes, attribute bits and GUIDs this tool meets in platform firmware.
// Multi-byte fields are little-endian; GUIDs are in their in-memory order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Guids.h"

namespace quarn_fv {

struct Guid {
  std::array<uint8_t, 16> bytes{};

  static Guid FromBytes(const uint8_t* data);
  // The on-disk bytes of a GUID as the headers write it.
  static constexpr Guid FromEfi(const EFI_GUID& guid) {
    Guid out;
    for (unsigned i = 0; i < 4; ++i) {
      out.bytes[i] = uint8_t(guid.Data1 >> 8 * i);
    }
    for (unsigned i = 0; i < 2; ++i) {
      out.bytes[4 + i] = uint8_t(guid.Data2 >> 8 * i);
      out.bytes[6 + i] = uint8_t(guid.Data3 >> 8 * i);
    }
    for (unsigned i = 0; i < 8; ++i) {
      out.bytes[8 + i] = guid.Data4[i];
    }
    return out;
  }
  // "8C8CE578-8A3D-4F1C-9935-896185C32DD3"; nullopt when the text is not one.
  static std::optional<Guid> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const Guid&) const = default;
};

// Volume header.
namespace volume {
inline constexpr size_t FileSystemGuid = 16, Length = 32, Signature = 40, Attributes = 44,
                        HeaderLength = 48, Checksum = 50, ExtHeaderOffset = 52, Revision = 55,
                        BlockMap = 56;
inline constexpr size_t MinHeaderLength = BlockMap + 8; // one block entry and the terminator
inline constexpr uint32_t SignatureValue = 0x4856465F;  // "_FVH"
inline constexpr uint32_t AttribErasePolarity = 0x00000800;
// Extension header: the volume's name, then the extension's size.
inline constexpr size_t ExtName = 0, ExtSize = 16, ExtMinSize = 20;
} // namespace volume

// File header; the large form adds a 64-bit size and leaves Size zero.
namespace file {
inline constexpr size_t Name = 0, HeaderChecksum = 16, FileChecksum = 17, Type = 18,
                        Attributes = 19, Size = 20, State = 23, ExtendedSize = 24;
inline constexpr size_t HeaderSize = 24, LargeHeaderSize = 32;
inline constexpr uint8_t AttribLargeFile = 0x01, AttribDataAlignment2 = 0x02, AttribFixed = 0x04,
                         AttribDataAlignment = 0x38, AttribChecksum = 0x40;
inline constexpr uint8_t FixedChecksum = 0xAA; // file checksum when AttribChecksum is clear
// State bits as written with erase polarity 0; polarity 1 stores them inverted.
inline constexpr uint8_t StateHeaderConstruction = 0x01, StateHeaderValid = 0x02,
                         StateDataValid = 0x04, StateMarkedForUpdate = 0x08, StateDeleted = 0x10,
                         StateHeaderInvalid = 0x20;
inline constexpr uint8_t StateValidFile =
    StateHeaderConstruction | StateHeaderValid | StateDataValid;
inline constexpr size_t Alignment = 8; // of every file within its volume
} // namespace file

enum class FileType : uint8_t {
  Raw = 0x01,
  Freeform = 0x02,
  SecurityCore = 0x03,
  PeiCore = 0x04,
  DxeCore = 0x05,
  Peim = 0x06,
  Driver = 0x07,
  CombinedPeimDriver = 0x08,
  Application = 0x09,
  Mm = 0x0A,
  FirmwareVolumeImage = 0x0B,
  CombinedMmDxe = 0x0C,
  MmCore = 0x0D,
  MmStandalone = 0x0E,
  MmCoreStandalone = 0x0F,
  Pad = 0xF0,
};
// "DRIVER", "FIRMWARE_VOLUME_IMAGE", ... or "" for a code without a name.
std::string_view FileTypeName(uint8_t type);
// Files whose content is a sequence of sections.
bool FileHoldsSections(uint8_t type);

// Section header; a size of 0xFFFFFF means a 32-bit size follows.
namespace section {
inline constexpr size_t Size = 0, Type = 3, ExtendedSize = 4;
inline constexpr size_t HeaderSize = 4, LargeHeaderSize = 8;
inline constexpr uint32_t LargeSizeMark = 0xFFFFFF;
inline constexpr size_t Alignment = 4; // of every section within its sequence
// GUID-defined section, after the common header.
inline constexpr size_t GuidDefinition = 0, GuidDataOffset = 16, GuidAttributes = 18,
                        GuidHeaderSize = 20;
inline constexpr uint16_t GuidProcessingRequired = 0x0001, GuidAuthStatusValid = 0x0002;
// Compression section, after the common header: 32-bit length, 8-bit type.
inline constexpr size_t CompressionHeaderSize = 5;
inline constexpr uint8_t CompressionNone = 0;
} // namespace section

enum class SectionType : uint8_t {
  Compression = 0x01,
  GuidDefined = 0x02,
  Disposable = 0x03,
  Pe32 = 0x10,
  Pic = 0x11,
  Te = 0x12,
  DxeDepex = 0x13,
  Version = 0x14,
  UserInterface = 0x15,
  Compatibility16 = 0x16,
  FirmwareVolumeImage = 0x17,
  FreeformSubtypeGuid = 0x18,
  Raw = 0x19,
  PeiDepex = 0x1B,
  MmDepex = 0x1C,
};
std::string_view SectionTypeName(uint8_t type);

// Dependency expression opcodes.
namespace depex {
inline constexpr uint8_t True = 0x06, End = 0x08;
}

// File systems whose volumes hold firmware files (the second and third
// generation), and the GUID of LZMA-compressed GUID-defined sections.
inline constexpr std::string_view kFfs2Guid = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
inline constexpr std::string_view kFfs3Guid = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A";
inline constexpr std::string_view kLzmaGuid = "EE4E5898-3914-4259-9D6E-DC7BD79403CF";

// QuarnDxe's own file name.
inline constexpr Guid kQuarnDxeFileName = Guid::FromEfi(gQuarnDxeFileGuid);

} // namespace quarn_fv
