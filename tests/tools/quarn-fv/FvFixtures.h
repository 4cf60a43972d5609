// SPDX-License-Identifier: BSD-2-Clause
// Small firmware images built in memory for quarn-fv's tests and its fuzz
// target's seeds: volume headers with their checksums, files and leaf
// sections, and the GUIDs they are named by.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "FirmwareImage.h"
#include "FvFormat.h"

namespace quarn_fv::fixture {

using Bytes = std::vector<uint8_t>;

// Builds volumes, files and sections as in-memory objects, with real header bytes only for the
// volume prefix and the GUID-defined section. MakeVolume takes its prefix from VolumePrefix, Leaf
// and MakeFile fill in the smaller parts, and CompressedInOuterVolume nests a finished volume
// inside another. Contents are taken by value and moved inwards, so a part has to be complete
// before it is handed on. GUID texts are parsed without a check and must be well formed.
inline Guid G(std::string_view text) {
  return *Guid::Parse(text);
}

inline const Guid kOuterName = G("1D3A5B7C-0001-4E5F-8A9B-0C1D2E3F4A5B");
inline const Guid kDxeName = G("1D3A5B7C-0002-4E5F-8A9B-0C1D2E3F4A5B");
inline const Guid kContainer = G("1D3A5B7C-0003-4E5F-8A9B-0C1D2E3F4A5B");
inline const Guid kCoreFile = G("1D3A5B7C-0004-4E5F-8A9B-0C1D2E3F4A5B");

// Volume header and extension header, with its checksum.
inline Bytes VolumePrefix(const Guid& name, size_t length, uint32_t attributes) {
  // The header takes 0x48 bytes and the extension header 0x14, ending at 0x5C; the last four bytes
  // stay 0xFF as padding. Zeroing the header first also leaves the checksum field 0 for the sum
  // below.
  Bytes h(0x60, 0xFF);
  std::fill(h.begin(), h.begin() + 0x48, 0);
  const Guid fs = G(kFfs2Guid);
  std::memcpy(&h[volume::FileSystemGuid], fs.bytes.data(), 16);
  for (int i = 0; i < 8; ++i) {
    h[volume::Length + i] = static_cast<uint8_t>(uint64_t{length} >> (8 * i));
  }
  std::memcpy(&h[volume::Signature], "_FVH", 4);
  std::memcpy(&h[volume::Attributes], &attributes, 4);
  h[volume::HeaderLength] = 0x48;
  h[volume::ExtHeaderOffset] = 0x48;
  h[volume::Revision] = 2;
  // The division rounds down, so length should be a multiple of 0x1000: 0x10000 gives 16 blocks.
  const uint32_t blocks = static_cast<uint32_t>(length / 0x1000), blockSize = 0x1000;
  std::memcpy(&h[volume::BlockMap], &blocks, 4);
  std::memcpy(&h[volume::BlockMap + 4], &blockSize, 4);
  std::memcpy(&h[0x48], name.bytes.data(), 16);
  const uint32_t extSize = 0x14;
  std::memcpy(&h[0x48 + volume::ExtSize], &extSize, 4);
  // Comes after every header field is set. The stored value brings the header's 16-bit words to 0
  // modulo 0x10000: a sum of 0x1234 stores 0xEDCC.
  uint16_t sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) {
    sum = static_cast<uint16_t>(sum + (h[i] | (h[i + 1] << 8)));
  }
  const uint16_t checksum = static_cast<uint16_t>(0x10000 - sum);
  std::memcpy(&h[volume::Checksum], &checksum, 2);
  return h;
}

// The two differ only in bit 0x800, the erase polarity. Files for a kPolarity0 volume need
// eraseByte 0 in MakeFile, whose default suits kPolarity1.
inline constexpr uint32_t kPolarity1 = 0x4FEFF, kPolarity0 = 0x4F6FF;

// The prefix repeats name, length and attributes, so changing one of those fields later leaves the
// header bytes behind.
inline Volume MakeVolume(const Guid& name, size_t length, uint32_t attributes = kPolarity1) {
  Volume v;
  v.fileSystem = G(kFfs2Guid);
  v.name = name;
  v.length = length;
  v.attributes = attributes;
  v.holdsFiles = true;
  v.prefix = VolumePrefix(name, length, attributes);
  v.changed = true;
  return v;
}

inline Section Leaf(SectionType type, Bytes data) {
  Section s;
  s.type = static_cast<uint8_t>(type);
  s.data = std::move(data);
  return s;
}

inline File MakeFile(const Guid& name, FileType type, std::vector<Section> sections,
                     uint8_t eraseByte = 0xFF) {
  File f;
  f.name = name;
  f.type = static_cast<uint8_t>(type);
  f.state = StoredState(file::StateValidFile, eraseByte);
  f.holdsSections = true;
  f.sections = std::move(sections);
  return f;
}

// As firmware ships a DXE volume: an outer volume of outerLength bytes >
// volume-image file > LZMA section > [raw pad, volume image section > dxe].
inline FirmwareImage CompressedInOuterVolume(Volume dxe, size_t outerLength) {
  // Built from the inside out, as each part is moved into its parent.
  Section volumeSection;
  volumeSection.type = static_cast<uint8_t>(SectionType::FirmwareVolumeImage);
  volumeSection.volume = std::make_unique<Volume>(std::move(dxe));
  Section compressed;
  compressed.type = static_cast<uint8_t>(SectionType::GuidDefined);
  compressed.lzma = true;
  compressed.changed = true;
  compressed.extraHeader.resize(section::GuidHeaderSize);
  const Guid lzma = G(kLzmaGuid);
  std::memcpy(compressed.extraHeader.data(), lzma.bytes.data(), 16);
  // 0x18 is the 4-byte section header, the 16-byte GUID and two 2-byte fields. One byte is enough,
  // since resize zeroed the rest.
  compressed.extraHeader[section::GuidDataOffset] = 0x18;
  compressed.extraHeader[section::GuidAttributes] = section::GuidProcessingRequired;
  // With its 4-byte header the pad takes 12 bytes, so the volume after the next section header
  // starts at offset 16, a multiple of 8.
  compressed.children.push_back(Leaf(SectionType::Raw, Bytes(8, 0)));
  compressed.children.push_back(std::move(volumeSection));
  Volume outer = MakeVolume(kOuterName, outerLength);
  // Filled by push_back because an initializer list would copy the section instead of moving it.
  std::vector<Section> sections;
  sections.push_back(std::move(compressed));
  outer.files.push_back(MakeFile(kContainer, FileType::FirmwareVolumeImage, std::move(sections)));
  FirmwareImage image;
  image.volumes.push_back(std::move(outer));
  return image;
}

} // namespace quarn_fv::fixture
