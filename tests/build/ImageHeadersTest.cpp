// SPDX-License-Identifier: BSD-2-Clause
// What the shipped image's headers must say for firmware to load it: an
// x86-64 PE32+ boot-service driver entered at DriverImageEntry, relocatable
// (every absolute address in it covered by a base relocation), importing
// nothing, with no section both writable and executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "real-firmware-tests/TextFile.h"
#include "runner/LinkerMap.h"
#include "runner/PeImage.h"
#include "support/ImageFile.h"

namespace {

template <typename T>
T At(const std::vector<uint8_t>& bytes, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) > bytes.size()) {
    ADD_FAILURE() << "header read past the file at " << offset;
    return value;
  }
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

struct Headers {
  std::vector<uint8_t> file = support::ShippedImage();
  std::size_t pe = At<uint32_t>(file, 0x3C);
  std::size_t optional = pe + 24;
  // A directory beyond the header's count is absent.
  uint32_t Directory(unsigned index, bool size = false) const {
    if (index >= At<uint32_t>(file, optional + 108)) {
      return 0;
    }
    return At<uint32_t>(file, optional + 112 + 8 * index + (size ? 4 : 0));
  }
};

TEST(ImageHeaders, X64Pe32PlusBootServiceDriver) {
  Headers h;
  ASSERT_GT(h.file.size(), 512u);
  EXPECT_EQ(At<uint16_t>(h.file, 0), 0x5A4D);         // "MZ"
  EXPECT_EQ(At<uint32_t>(h.file, h.pe), 0x00004550u); // "PE\0\0"
  EXPECT_EQ(At<uint16_t>(h.file, h.pe + 4), 0x8664);
  EXPECT_EQ(At<uint16_t>(h.file, h.optional), 0x20B) << "PE32+";
  EXPECT_EQ(At<uint16_t>(h.file, h.optional + 68), 11) << "EFI boot-service driver";
  // No C runtime, nothing imported, no thread-local storage, no debug directory.
  EXPECT_EQ(h.Directory(1, true), 0u) << "import directory";
  EXPECT_EQ(h.Directory(9, true), 0u) << "TLS directory";
  EXPECT_EQ(h.Directory(6, true), 0u) << "debug directory";
  EXPECT_EQ(h.Directory(12, true), 0u) << "import address table";
}

// A signing tool writes the certificate table's place into the security
// directory (index 4), so the packed header must keep it, empty; OVMF
// refuses a header that lists exactly five directories, so six.
TEST(ImageHeaders, RoomForASecureBootSignature) {
  Headers h;
  EXPECT_EQ(At<uint32_t>(h.file, h.optional + 108), 6u) << "directories kept";
  EXPECT_EQ(At<uint16_t>(h.file, h.pe + 20), 160) << "optional header size";
  EXPECT_EQ(At<uint64_t>(h.file, h.optional + 112 + 8 * 4), 0u) << "security directory";
}

// The headers as packed after the link: an optional header as long as its
// directories, a section table inside the headers, and each section's bytes
// after the headers, on the file alignment, inside the file and apart.
TEST(ImageHeaders, PackedHeadersDescribeTheFile) {
  Headers h;
  const uint32_t directories = At<uint32_t>(h.file, h.optional + 108);
  EXPECT_LE(directories, 16u);
  const uint16_t optionalSize = At<uint16_t>(h.file, h.pe + 20);
  EXPECT_EQ(optionalSize, 112 + 8 * directories);
  const uint32_t fileAlignment = At<uint32_t>(h.file, h.optional + 36);
  const uint32_t sizeOfHeaders = At<uint32_t>(h.file, h.optional + 60);
  const uint16_t sections = At<uint16_t>(h.file, h.pe + 6);
  const std::size_t table = h.optional + optionalSize;
  EXPECT_LE(table + 40 * sections, sizeOfHeaders);
  EXPECT_EQ(sizeOfHeaders % fileAlignment, 0u);
  std::vector<std::pair<uint32_t, uint32_t>> raw;
  for (uint16_t index = 0; index < sections; index++) {
    const uint32_t rawSize = At<uint32_t>(h.file, table + 40 * index + 16);
    const uint32_t rawOffset = At<uint32_t>(h.file, table + 40 * index + 20);
    const uint32_t rva = At<uint32_t>(h.file, table + 40 * index + 12);
    EXPECT_GE(rva, sizeOfHeaders) << "section " << index;
    if (rawSize != 0) {
      EXPECT_GE(rawOffset, sizeOfHeaders) << "section " << index;
      EXPECT_EQ(rawOffset % fileAlignment, 0u) << "section " << index;
      EXPECT_LE(uint64_t(rawOffset) + rawSize, h.file.size()) << "section " << index;
      raw.emplace_back(rawOffset, rawSize);
    }
  }
  std::sort(raw.begin(), raw.end());
  for (std::size_t index = 1; index < raw.size(); index++) {
    EXPECT_LE(raw[index - 1].first + raw[index - 1].second, raw[index].first);
  }
}

TEST(ImageHeaders, EntryPointIsDriverImageEntry) {
  runner::PeImage image = runner::LoadPeFile(QUARN_IMAGE_PATH);
  const std::optional<uint64_t> address =
      runner::LinkedAddress(real_firmware_tests::ReadText(QUARN_IMAGE_MAP), "DriverImageEntry");
  ASSERT_TRUE(address.has_value()) << "DriverImageEntry not in the linker map";
  EXPECT_EQ(image.preferredBase + image.entryRva, *address);
}

TEST(ImageHeaders, EveryAbsoluteAddressIsRelocated) {
  runner::PeImage image = runner::LoadPeFile(QUARN_IMAGE_PATH);
  std::set<uint32_t> relocated(image.dir64.begin(), image.dir64.end());
  const uint64_t first = image.preferredBase;
  const uint64_t last = image.preferredBase + image.sizeOfImage;
  // Any 8 bytes of a section that read as an address inside the image at its
  // preferred base would be wrong once firmware loads it elsewhere, unless a
  // relocation moves them.
  for (const runner::Section& section : image.sections) {
    for (uint32_t offset = section.rva; offset + 8 <= section.rva + section.virtualSize; offset++) {
      uint64_t value;
      std::memcpy(&value, image.layout.data() + offset, 8);
      if (value >= first && value < last) {
        EXPECT_TRUE(relocated.count(offset))
            << section.name << " +" << offset - section.rva << " holds 0x" << std::hex << value;
      }
    }
  }
  for (uint32_t offset : image.dir64) {
    uint64_t value;
    std::memcpy(&value, image.layout.data() + offset, 8);
    EXPECT_TRUE(value >= first && value < last) << "relocation of a non-address at " << offset;
  }
  // Relocatable: either the loader may move it and has relocations to apply,
  // or the code needs none at all (all of it RIP-relative).
  Headers h;
  uint16_t dllCharacteristics = At<uint16_t>(h.file, h.optional + 70);
  EXPECT_TRUE((dllCharacteristics & 0x0040) != 0) << "DYNAMIC_BASE";
  EXPECT_EQ(h.Directory(5, true) != 0, !image.dir64.empty());
}

TEST(ImageHeaders, NoSectionIsWritableAndExecutable) {
  runner::PeImage image = runner::LoadPeFile(QUARN_IMAGE_PATH);
  for (const runner::Section& section : image.sections) {
    EXPECT_FALSE(section.Writable() && section.Executable()) << section.name;
  }
}

} // namespace
