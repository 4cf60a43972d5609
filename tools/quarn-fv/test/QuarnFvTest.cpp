// SPDX-License-Identifier: BSD-2-Clause
// quarn-fv on a small firmware image made here (an outer volume whose one
// file holds, LZMA-compressed, a DXE volume) and, where Debian's OVMF is
// installed, on OVMF_CODE_4M.fd: the driver file's layout, insertion through
// the compressed volume, a rebuild that changes nothing, and the command's
// refusal of each kind of bad input with exit status 2 and nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "Commands.h"
#include "FirmwareImage.h"
#include "Lzma.h"
#include "support/CommandRun.h"
#include "test/FvFixtures.h"
#include "support/OutputTargets.h"

namespace quarn::fv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace fixture;

// The driver's file name as every firmware log shows it.
constexpr char kQuarnDxeFileText[] = "4A87BA4B-E031-4061-9E94-B16FC46BAA49";

// Tests the library calls directly and the built command as a child process. Most tests start from
// MakeFirmware, which serializes the nested fixture, and from the driver file the build produced,
// then insert one into the other and parse the result again. The damage tests alter header bytes
// one at a time and accept a result or an FvError, while the two tables of bad input and bad
// commands pair a fault with the message it must bring. The Ovmf tests are skipped where that
// image is not installed.
constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";

// A file that cannot be opened reads as empty, so a missing file appears as a failed comparison
// and not as an exception.
Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What a test may vary in the fixture. The table of bad inputs fills these fields by position, so
// their order matters, and dxeLength must be a multiple of the 0x1000-byte block.
struct FixtureShape {
  FileType innerFileType = FileType::DxeCore;
  size_t dxeLength = 0x4000;
  size_t coreBytes = 0x100;
  uint32_t dxeAttributes = kPolarity1;
};

// Outer volume (0x10000 bytes) > volume-image file > LZMA section >
// [raw pad, volume image section > DXE volume > one core file].
Bytes MakeFirmware(const FixtureShape& shape = {}) {
  Volume dxe = MakeVolume(kDxeName, shape.dxeLength, shape.dxeAttributes);
  std::vector<Section> core;
  core.push_back(Leaf(SectionType::Raw, Bytes(shape.coreBytes, 0x5A)));
  // The erase byte comes from the volume itself, so that the file's stored state matches whichever
  // polarity the shape asks for.
  dxe.files.push_back(MakeFile(kCoreFile, shape.innerFileType, std::move(core), dxe.EraseByte()));
  return Serialize(CompressedInOuterVolume(std::move(dxe), 0x10000));
}

Bytes DriverFile() {
  return ReadBytes(QUARN_FFS_PATH);
}

// Offsets in the fixture, fixed by its shape.
constexpr size_t kOuterFile = 0x60;                    // first file of the outer volume
// 0x60 + 24 = 0x78; the LZMA stream then starts 0x18 further on, at 0x90, after the common and
// GUID-defined headers.
constexpr size_t kCompressedSection = kOuterFile + 24; // the LZMA section
constexpr size_t kLzmaStream = kCompressedSection + 0x18;

// Makes the outer volume header sum to zero again after a test has edited it, so that the parser
// gets past the checksum to the fault meant. The old value is cleared first because the sum covers
// its own field.
void FixOuterHeaderChecksum(Bytes& image) {
  image[volume::Checksum] = image[volume::Checksum + 1] = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) {
    sum = static_cast<uint16_t>(sum + (image[i] | (image[i + 1] << 8)));
  }
  const uint16_t checksum = static_cast<uint16_t>(0x10000 - sum);
  std::memcpy(&image[volume::Checksum], &checksum, 2);
}

// The 8-bit counterpart for a file header starting at the given offset. The state and file
// checksum bytes stay out of the sum; a sum of 0x30 over the rest stores 0xD0.
void FixFileHeaderChecksum(Bytes& bytes, size_t at) {
  bytes[at + file::HeaderChecksum] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < file::HeaderSize; ++i) {
    if (i != file::State && i != file::FileChecksum) {
      sum = static_cast<uint8_t>(sum + bytes[at + i]);
    }
  }
  bytes[at + file::HeaderChecksum] = static_cast<uint8_t>(0x100 - sum);
}

// ----------------------------------------------------------------------------
// The driver file.

TEST(DriverFile, IsADriverWithTrueDependencyTheImageAndItsName) {
  const Bytes pe = ReadBytes(QUARN_IMAGE_PATH);
  const Bytes bytes = DriverFile();
  const File f = ParseFile(bytes, 0xFF); // checks both checksums
  EXPECT_EQ(f.name.ToString(), kQuarnDxeFileText);
  EXPECT_EQ(f.type, 0x07);
  EXPECT_EQ(f.attributes, 0x00);
  EXPECT_EQ(bytes[file::FileChecksum], 0xAA);
  EXPECT_EQ(bytes[file::State], 0xF8);
  EXPECT_EQ(f.size, bytes.size());
  ASSERT_EQ(f.sections.size(), 3u);
  EXPECT_EQ(f.sections[0].type, 0x13);
  EXPECT_EQ(f.sections[0].data, (Bytes{0x06, 0x08}));
  EXPECT_EQ(f.sections[1].type, 0x10);
  EXPECT_EQ(f.sections[1].offset, 8u);
  EXPECT_EQ(f.sections[1].data, pe);
  EXPECT_EQ(f.sections[2].type, 0x15);
  EXPECT_EQ(f.sections[2].UserInterfaceName(), "QuarnDxe");
}

TEST(DriverFile, BuildOutputIsWhatTheCommandMakesAgain) {
  const Bytes again = MakeDriverFile(ReadBytes(QUARN_IMAGE_PATH), kQuarnDxeFileName, "QuarnDxe");
  EXPECT_EQ(again, DriverFile());
}

// ----------------------------------------------------------------------------
// Insertion into the fixture.

TEST(Insert, FileGoesIntoTheCompressedDxeVolumeAndEveryEnclosingHeaderAddsUp) {
  const Bytes firmware = MakeFirmware();
  const FirmwareImage before = ParseImage(firmware);
  const Volume& dxeBefore = *before.volumes[0].files[0].sections[0].children[1].volume;
  const InsertResult result = InsertFile(firmware, DriverFile());
  EXPECT_EQ(result.volume, kDxeName.ToString());
  EXPECT_EQ(result.fileOffset, dxeBefore.freeOffset);
  ASSERT_EQ(result.image.size(), firmware.size());

  const FirmwareImage after = ParseImage(result.image); // every size and checksum again
  const Volume& outer = after.volumes[0];
  const Section& compressed = outer.files[0].sections[0];
  ASSERT_TRUE(compressed.lzma);
  const Volume& dxe = *compressed.children[1].volume;
  EXPECT_EQ(dxe.length, dxeBefore.length);
  ASSERT_EQ(dxe.files.size(), 2u);
  EXPECT_EQ(dxe.files[1].name.ToString(), kQuarnDxeFileText);
  EXPECT_EQ(dxe.files[1].offset, dxeBefore.freeOffset);
  EXPECT_EQ(dxe.files[1].DisplayName(), "QuarnDxe");
  EXPECT_TRUE(dxe.freeSpaceErased);
  // The stream states its real size, and the outer volume's tail is erased.
  uint64_t stated = 0;
  for (int i = 7; i >= 0; --i) {
    stated = (stated << 8) | compressed.data[5 + i];
  }
  EXPECT_EQ(stated, compressed.decodedSize);
  EXPECT_EQ(compressed.data[0], 0x5D);
  EXPECT_TRUE(outer.freeSpaceErased);
  EXPECT_EQ(outer.freeOffset, (kOuterFile + outer.files[0].size + 7) / 8 * 8);
  // The outer header did not change.
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.begin() + kOuterFile, result.image.begin()));
}

TEST(Insert, UnchangedImageSerializesByteForByte) {
  const Bytes firmware = MakeFirmware();
  EXPECT_EQ(Serialize(ParseImage(firmware)), firmware);
}

// The bytes between a file's end and the next 8-byte boundary are no
// file's: whatever they hold comes back as it was.
TEST(Insert, UnchangedImageKeepsThePaddingAfterEachFile) {
  Volume volume = MakeVolume(kDxeName, 0x1000);
  // 24 bytes of file header, 4 of section header and the data: 31 and 37 bytes. The first leaves
  // one byte of padding and the second three.
  for (const size_t rawBytes : {3, 9}) { // files of 31 and 37 bytes
    std::vector<Section> raw;
    raw.push_back(Leaf(SectionType::Raw, Bytes(rawBytes, 0x5A)));
    volume.files.push_back(MakeFile(kCoreFile, FileType::Freeform, std::move(raw)));
  }
  FirmwareImage image;
  image.volumes.push_back(std::move(volume));
  Bytes firmware = Serialize(image);
  const size_t first = 0x60, second = first + 32;
  // Shows that the byte about to change really is erased padding, and so that the offsets worked
  // out above are right.
  ASSERT_EQ(firmware[first + 31], 0xFF);
  // Values other than the erase byte 0xFF, so a serializer that filled the gaps afresh would fail
  // the comparison.
  firmware[first + 31] = 0xA4;
  std::fill_n(&firmware[second + 37], 3, 0x00);
  EXPECT_EQ(Serialize(ParseImage(firmware)), firmware);
}

// Bytes after a file's last section, too few for a section header, are
// part of the file: an unchanged image keeps them and the file's size.
TEST(Insert, UnchangedImageKeepsBytesAfterAFilesLastSection) {
  Volume volume = MakeVolume(kDxeName, 0x1000);
  std::vector<Section> raw;
  raw.push_back(Leaf(SectionType::Raw, Bytes(0xFF, 0x5A))); // a section of 0x103 bytes
  File file = MakeFile(kCoreFile, FileType::Freeform, std::move(raw));
  // The section ends at 0x103, one byte short of a 4-byte boundary. The tail byte lies just where
  // alignment padding would, so taking it for padding would lose it.
  file.sectionsTail = {0x77};
  volume.files.push_back(std::move(file));
  FirmwareImage image;
  image.volumes.push_back(std::move(volume));
  const Bytes firmware = Serialize(image);
  const FirmwareImage parsed = ParseImage(firmware);
  ASSERT_EQ(parsed.volumes[0].files.size(), 1u);
  EXPECT_EQ(parsed.volumes[0].files[0].sectionsTail, Bytes{0x77});
  EXPECT_EQ(Serialize(parsed), firmware);
}

TEST(Insert, FileStateAndPaddingFollowTheTargetVolumesErasePolarity) {
  FixtureShape shape;
  shape.dxeAttributes = kPolarity0;
  // The core file then takes 24 + 4 + 0x101 = 0x11D bytes and ends at 0x17D in its volume, three
  // bytes before the next file at 0x180.
  shape.coreBytes = 0x101; // so that padding follows the core file
  const InsertResult result = InsertFile(MakeFirmware(shape), DriverFile());
  const FirmwareImage image = ParseImage(result.image);
  const Section& compressed = image.volumes[0].files[0].sections[0];
  const Volume& dxe = *compressed.children[1].volume;
  ASSERT_EQ(dxe.files.size(), 2u);
  // Under polarity 0 the state bits are stored as they are, where polarity 1 would give 0xF8.
  EXPECT_EQ(dxe.files[1].state, 0x07);
  EXPECT_TRUE(dxe.freeSpaceErased);
  const Bytes decoded = LzmaDecode(compressed.data, kMaxDecodedBytes);
  // The volume's offset counts within the decoded data and the file's within the volume, so the
  // two are added. With the volume at 0x10 the loop checks bytes 0x18D to 0x18F.
  const size_t volumeAt = dxe.offset, coreEnd = volumeAt + 0x60 + 24 + 4 + 0x101;
  for (size_t i = coreEnd; i < volumeAt + dxe.files[1].offset; ++i) {
    EXPECT_EQ(decoded[i], 0x00) << "padding at " << i;
  }
}

// ----------------------------------------------------------------------------
// Damage anywhere in the headers: an FvError or a usable image, never a
// crash, another exception or a read outside the input (the sanitizer build
// runs these too).

constexpr uint8_t kDamage[] = {0x00, 0xFF, 0x01, 0x80}; // set, set, flip, flip

Bytes Damaged(Bytes bytes, size_t at, size_t kind) {
  // Kinds 0 and 1 overwrite the byte, kinds 2 and 3 flip its lowest or highest bit: 0x5D under
  // kind 3 becomes 0xDD. The vector came by value, so the caller's bytes stay intact for the next
  // round.
  bytes[at] = kind < 2 ? kDamage[kind] : static_cast<uint8_t>(bytes[at] ^ kDamage[kind]);
  return bytes;
}

// Whether the image parses; an insertion into it must then also end well.
bool Accepted(const Bytes& firmware, const Bytes& ffs) {
  try {
    ParseImage(firmware);
  } catch (const FvError&) {
    return false;
  }
  try {
    // An FvError is a fair end here as well: an image may parse and still offer no place for the
    // file.
    InsertFile(firmware, ffs);
  } catch (const FvError&) {
  }
  return true;
}

TEST(Damage, OuterHeadersGiveAnErrorOrAnImage) {
  const Bytes firmware = MakeFirmware(), ffs = DriverFile();
  // Reaches through the LZMA stream's header and 8 bytes into its compressed data, up to offset
  // 0xA4.
  for (size_t at = 0; at < kLzmaStream + kLzmaHeaderSize + 8; ++at) {
    for (size_t kind = 0; kind < std::size(kDamage); ++kind) {
      const Bytes bad = Damaged(firmware, at, kind);
      // Setting a byte to the value it already has damages nothing, and the image would rightly be
      // accepted.
      if (bad == firmware) {
        continue;
      }
      const bool accepted = Accepted(bad, ffs);
      // The volume header is checksummed, and so is the file header but for
      // its state byte; the file checksum must be the fixed value.
      const bool covered = at < 0x48 || (at >= kOuterFile && at < kOuterFile + file::HeaderSize &&
                                         at != kOuterFile + file::State);
      // Only these bytes must be refused. Elsewhere, as in the extension header from 0x48 on, a
      // changed byte may still make a usable image.
      if (covered) {
        EXPECT_FALSE(accepted) << "damage at " << at << " went unnoticed";
      }
    }
  }
}

TEST(Damage, CompressedContentGivesAnErrorOrAnImage) {
  const Bytes firmware = MakeFirmware(), ffs = DriverFile();
  FirmwareImage image = ParseImage(firmware);
  // A reference into the parsed image, so each round swaps the stream in place and serializes the
  // same surrounding volume again.
  Section& compressed = image.volumes[0].files[0].sections[0];
  const Bytes decoded = LzmaDecode(compressed.data, kMaxDecodedBytes);
  // The pad and volume image sections, the volume header, the core file's
  // header and its section's header.
  const size_t covered = 0x10 + 0x60 + file::HeaderSize + section::HeaderSize;
  // 0x10 + 0x60 + 24 + 4 = 140 bytes, each tried with the four kinds of damage.
  for (size_t at = 0; at < covered; ++at) {
    for (size_t kind = 0; kind < std::size(kDamage); ++kind) {
      const Bytes bad = Damaged(decoded, at, kind);
      if (bad == decoded) {
        continue;
      }
      // The damage is done before compression, so the stream itself decodes and the fault reaches
      // the parser of the inner volume.
      compressed.data = LzmaEncode(bad);
      compressed.changed = false; // keep the damaged stream as it is
      // The result is not checked, as both refusal and acceptance are allowed at these offsets.
      Accepted(Serialize(image), ffs);
    }
  }
}

TEST(Damage, DriverFileGivesAnErrorOrAnInsertion) {
  const Bytes firmware = MakeFirmware(), ffs = DriverFile();
  // The file header, the dependency section, the PE32 section's header, and
  // the PE image's pointer to its own header.
  const size_t pe = file::HeaderSize + 8 + section::HeaderSize;
  std::vector<size_t> offsets;
  for (size_t at = 0; at < pe; ++at) {
    offsets.push_back(at);
  }
  // Offsets 0x3C to 0x3F of a PE image hold the 32-bit position of its PE header; a damaged value
  // can point far outside the file.
  for (size_t at = pe + 0x3C; at < pe + 0x40; ++at) {
    offsets.push_back(at);
  }
  for (size_t at : offsets) {
    for (size_t kind = 0; kind < std::size(kDamage); ++kind) {
      try {
        // The undamaged firmware is used every time, so a failure can only come from the driver
        // file.
        InsertFile(firmware, Damaged(ffs, at, kind));
      } catch (const FvError&) {
      }
    }
  }
}

// ----------------------------------------------------------------------------
// Debian's OVMF, where installed: the facts the insertion relies on.

class Ovmf : public testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can rely on bytes being
    // filled.
    if (!fs::exists(kOvmfCode)) {
      GTEST_SKIP() << "no " << kOvmfCode << " (Debian package ovmf)";
    }
    bytes = ReadBytes(kOvmfCode);
  }
  Bytes bytes;
};

TEST_F(Ovmf, LayoutIsTheOneTheInsertionExpects) {
  // The figures below hold for one build of the image. The size is asserted first, so a different
  // build stops here and not at some offset further down.
  ASSERT_EQ(bytes.size(), 0x37C000u);
  const FirmwareImage image = ParseImage(bytes);
  ASSERT_EQ(image.volumes.size(), 2u);
  const Volume& main = image.volumes[0];
  EXPECT_EQ(main.Label(), "48DB5E17-707C-472D-91CD-1613E7EF51B0");
  EXPECT_EQ(main.length, 0x348000u);
  EXPECT_EQ(main.fileSystem.ToString(), kFfs2Guid);
  EXPECT_EQ(main.EraseByte(), 0xFF);
  EXPECT_EQ(bytes[volume::ExtHeaderOffset], 0x60);
  EXPECT_EQ(bytes[volume::HeaderLength], 0x48);
  // The second volume begins where the first one's 0x348000 bytes end.
  EXPECT_EQ(image.volumes[1].offset, 0x348000u);
  ASSERT_EQ(main.files.size(), 1u);
  const File& container = main.files[0];
  EXPECT_EQ(container.name.ToString(), "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792");
  EXPECT_EQ(container.type, 0x0B);
  EXPECT_EQ(container.offset, 0x78u);
  const Section& compressed = container.sections[0];
  ASSERT_TRUE(compressed.lzma);
  EXPECT_EQ(compressed.guid.ToString(), kLzmaGuid);
  EXPECT_EQ(compressed.guidAttributes, 0x1);
  // 20 bytes of GUID-defined header and the 4 of the common header.
  EXPECT_EQ(compressed.extraHeader.size() + 4, 0x18u); // data offset
  EXPECT_EQ(compressed.data[0], 0x5D);
  EXPECT_EQ(Bytes(compressed.data.begin() + 1, compressed.data.begin() + 5),
            (Bytes{0x00, 0x00, 0x00, 0x01})); // 16 MiB dictionary
  EXPECT_EQ(compressed.decodedSize, 0xCE0090u);
  ASSERT_EQ(compressed.children.size(), 4u);
  // Children 1 and 3 hold the two volumes, so finding the DXE volume takes more than opening the
  // first volume found.
  const Volume& pei = *compressed.children[1].volume;
  EXPECT_EQ(pei.Label().substr(0, 8), "6938079B");
  EXPECT_EQ(pei.offset, 0x80u);
  EXPECT_EQ(pei.length, 0xE0000u);
  const Volume& dxe = *compressed.children[3].volume;
  EXPECT_EQ(dxe.Label(), "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1");
  EXPECT_EQ(dxe.offset, 0xE0090u);
  // 0xE0090 + 0xC00000 = 0xCE0090, the decoded size above: this volume runs to the very end of the
  // decoded data.
  EXPECT_EQ(dxe.length, 0xC00000u);
  // Already a multiple of 8, so a file can start exactly there, as the insertion test below
  // expects.
  EXPECT_EQ(dxe.freeOffset, 0x50B4F8u);
}

TEST_F(Ovmf, RebuildWithoutChangesIsByteIdentical) {
  // Covers what the fixture cannot: bytes laid out by another tool, which have to survive parsing
  // and serializing untouched.
  EXPECT_EQ(Serialize(ParseImage(bytes)), bytes);
}

TEST_F(Ovmf, DriverLandsAtTheDxeVolumesFreeSpace) {
  const InsertResult result = InsertFile(bytes, DriverFile());
  EXPECT_EQ(result.volume, "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1");
  EXPECT_EQ(result.fileOffset, 0x50B4F8u);
  const FirmwareImage image = ParseImage(result.image);
  const auto where = FindFile(image, kQuarnDxeFileName);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->volumes.back()->Label(), "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1");
  EXPECT_EQ(where->volumes.size(), 2u);
  // The SEC volume is untouched.
  EXPECT_TRUE(std::equal(bytes.begin() + 0x348000, bytes.end(), result.image.begin() + 0x348000));
}

// ----------------------------------------------------------------------------
// The command: bad input is refused with one line, exit status 2, and
// neither an output file nor a change to an input.

using quarn::test::OneLine;
using quarn::test::Outcome;

class Command : public quarn::test::CommandTest {
protected:
  Command() : CommandTest(QUARN_FV_COMMAND) {}
};

// One fault and the message it must bring. The test builds firmware of the given shape, hands it
// to damage together with an intact driver file, and runs the command on what comes back.
struct BadInput {
  const char* name;
  std::function<void(Bytes& firmware, Bytes& ffs)> damage;
  const char* message; // part of the one line on standard error
  // Rows that need another layout, not damaged bytes, set this. A 0x2000-byte volume with 0x1000
  // bytes of core data is used up to 0x1080, leaving 0xF80 bytes free.
  FixtureShape shape{};
};

// googletest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const BadInput& row, std::ostream* out) {
  *out << row.name;
}

const BadInput kBadInputs[] = {
    {"driver_image_instead_of_firmware",
     [](Bytes& fw, Bytes&) { fw = ReadBytes(QUARN_IMAGE_PATH); }, "not a firmware volume"},
    {"volume_header_checksum", [](Bytes& fw, Bytes&) { fw[volume::Revision] ^= 1; },
     "header checksum does not sum to zero"},
    {"volume_longer_than_the_image",
     [](Bytes& fw, Bytes&) {
       fw[volume::Length + 2] = 0x02; // 0x20000 in 0x10000 bytes
       FixOuterHeaderChecksum(fw);
     },
     "runs past"},
    {"block_map_not_covering_the_volume",
     [](Bytes& fw, Bytes&) {
       fw[volume::BlockMap] = 0x08;
       FixOuterHeaderChecksum(fw);
     },
     "block map covers 0x8000 bytes, the volume is 0x10000"},
    {"file_header_checksum", [](Bytes& fw, Bytes&) { fw[kOuterFile + 3] ^= 0x40; },
     "header checksum does not sum to zero"},
    {"file_size_beyond_the_volume",
     [](Bytes& fw, Bytes&) {
       fw[kOuterFile + file::Size + 2] = 0x01;
       FixFileHeaderChecksum(fw, kOuterFile);
     },
     "does not fit the volume"},
    {"file_checksum_not_the_fixed_value",
     [](Bytes& fw, Bytes&) { fw[kOuterFile + file::FileChecksum] = 0x00; },
     "file checksum 0x0 should be 0xaa"},
    {"section_size_beyond_its_file", [](Bytes& fw, Bytes&) { fw[kCompressedSection + 2] = 0x0F; },
     "does not fit its container"},
    {"lzma_properties", [](Bytes& fw, Bytes&) { fw[kLzmaStream] = 0xFF; },
     "LZMA header is not valid"},
    {"lzma_stated_size_too_large", [](Bytes& fw, Bytes&) { fw[kLzmaStream + 5] += 1; },
     "LZMA stream"},
    {"unknown_compression", [](Bytes& fw, Bytes&) { fw[kCompressedSection + 4] ^= 0xFF; },
     "unknown compression"},
    {"no_dxe_volume", [](Bytes&, Bytes&) {}, "no DXE volume", {FileType::Freeform}},
    {"not_enough_free_space",
     [](Bytes&, Bytes&) {},
     "not enough free space in volume",
     {FileType::DxeCore, 0x2000, 0x1000}},
    {"file_guid_already_present", [](Bytes& fw, Bytes& ffs) { fw = InsertFile(fw, ffs).image; },
     "is already present"},
    {"file_not_a_driver",
     [](Bytes&, Bytes& ffs) {
       ffs[file::Type] = 0x09;
       FixFileHeaderChecksum(ffs, 0);
     },
     "not a boot-service driver"},
    {"image_not_a_boot_service_driver",
     [](Bytes&, Bytes& ffs) {
       const size_t pe = file::HeaderSize + 8 + section::HeaderSize;
       const size_t header = pe + (ffs[pe + 0x3C] | (ffs[pe + 0x3D] << 8));
       ffs[header + 0x18 + 0x44] = 10; // EFI application
     },
     "not a boot-service driver"},
    {"file_cut_short", [](Bytes&, Bytes& ffs) { ffs.resize(ffs.size() - 64); },
     "the driver file: file"},
    {"image_instead_of_file", [](Bytes&, Bytes& ffs) { ffs = ReadBytes(QUARN_IMAGE_PATH); },
     "is a PE image, not a firmware file: wrap it first with `quarn-fv ffs"},
    {"file_with_trailing_bytes", [](Bytes&, Bytes& ffs) { ffs.resize(ffs.size() + 16, 0); },
     "further bytes"},
};

class InsertRefuses : public Command, public testing::WithParamInterface<BadInput> {};

TEST_P(InsertRefuses, WithOneLineExitTwoAndNothingWritten) {
  Bytes firmware = MakeFirmware(GetParam().shape);
  Bytes ffs = DriverFile();
  GetParam().damage(firmware, ffs);
  const fs::path fwPath = Write("in.fd", firmware), ffsPath = Write("in.ffs", ffs);
  const fs::path out = dir_ / "out.fd";
  const Outcome o =
      Run("insert " + fwPath.string() + " " + ffsPath.string() + " -o " + out.string());
  EXPECT_EQ(o.exit, 2) << o.err;
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  EXPECT_EQ(o.err.rfind("quarn-fv: ", 0), 0u) << o.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(ReadBytes(fwPath), firmware);
  EXPECT_EQ(ReadBytes(ffsPath), ffs);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left.size(), 4u) << "only the inputs and the captured output may remain";
}

// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(BadInput, InsertRefuses, testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Command, InsertWritesTheImageAndSaysWhereTheFileWent) {
  const fs::path fw = Write("in.fd", MakeFirmware()), out = dir_ / "out.fd";
  const Outcome o =
      Run("insert " + fw.string() + " " + std::string(QUARN_FFS_PATH) + " -o " + out.string());
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "inserted QuarnDxe.ffs (" + std::to_string(DriverFile().size()) +
                       " bytes) into volume " + kDxeName.ToString() + " at 0x180\n");
  EXPECT_EQ(ReadBytes(out), InsertFile(MakeFirmware(), DriverFile()).image);
}

TEST_F(Command, ListShowsVolumesFilesSectionsAndCompression) {
  const fs::path fw = Write("in.fd", InsertFile(MakeFirmware(), DriverFile()).image);
  const Outcome o = Run("list " + fw.string());
  ASSERT_EQ(o.exit, 0) << o.err;
  for (const std::string& line : {
           "volume " + kOuterName.ToString() + " at 0x0, 0x10000 bytes, file system " +
               std::string(kFfs2Guid) + ", erase polarity 1",
           "  file " + kContainer.ToString() + " at 0x60, FIRMWARE_VOLUME_IMAGE (0xb)",
           "    section GUID_DEFINED (0x2) at 0x0, LZMA " + std::string(kLzmaGuid),
           "        volume " + kDxeName.ToString() + " at 0x10, 0x4000 bytes",
           "          file " + std::string(kQuarnDxeFileText) +
               " \"QuarnDxe\" at 0x180, DRIVER (0x7)",
           std::string("            section DXE_DEPEX (0x13) at 0x0, 0x2 bytes\n"),
           std::string("            section PE32 (0x10) at 0x8"),
           std::string("            section USER_INTERFACE (0x15) at 0x"),
       }) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\nin:\n" << o.out;
  }
}

struct BadCommand {
  const char* name;
  // A function and not a string, because the paths lie in a directory that exists only once SetUp
  // has run. It may also put input files there.
  std::function<std::string(Command&)> arguments;
  const char* message;
};

void PrintTo(const BadCommand& row, std::ostream* out) {
  *out << row.name;
}

const BadCommand kBadCommands[] = {
    {"ffs_of_an_application",
     [](Command& c) {
       return "ffs " + std::string(QUARN_TEST_APP) + " -o " + c.Path("out").string();
     },
     "not a usable boot-service driver image"},
    {"ffs_of_a_text_file",
     [](Command& c) {
       return "ffs " + c.Write("text", Bytes(100, 'x')).string() + " -o " + c.Path("out").string();
     },
     "not a usable boot-service driver image"},
    {"ffs_of_a_missing_file",
     [](Command& c) {
       return "ffs " + c.Path("none").string() + " -o " + c.Path("out").string();
     },
     "none: cannot open the image: No such file or directory"},
    {"ffs_with_a_bad_guid",
     [](Command& c) {
       return "ffs " + std::string(QUARN_IMAGE_PATH) + " --guid 1234 -o " + c.Path("out").string();
     },
     "is not a GUID"},
    {"insert_over_its_input",
     [](Command& c) {
       const fs::path fw = c.Write("in.fd", MakeFirmware());
       return "insert " + fw.string() + " " + std::string(QUARN_FFS_PATH) + " -o " + fw.string();
     },
     "in.fd: cannot write the firmware image: it is the firmware image, an input"},
    {"insert_into_a_missing_directory",
     [](Command& c) {
       return "insert " + c.Write("in.fd", MakeFirmware()).string() + " " + QUARN_FFS_PATH +
              " -o " + (c.Path("none") / "out").string();
     },
     "out: cannot write the firmware image: no folder '"},
    {"insert_without_output",
     [](Command& c) {
       return "insert " + c.Write("in.fd", MakeFirmware()).string() + " " + QUARN_FFS_PATH;
     },
     "--output is required"},
    {"insert_into_an_unknown_volume",
     [](Command& c) {
       return "insert " + c.Write("in.fd", MakeFirmware()).string() + " " + QUARN_FFS_PATH +
              " --volume 00000000-0000-0000-0000-000000000001 -o " + c.Path("out").string();
     },
     "no volume named 00000000-0000-0000-0000-000000000001"},
    {"list_of_a_damaged_image",
     [](Command& c) {
       Bytes fw = MakeFirmware();
       fw[kLzmaStream + 40] ^= 0xFF;
       fw[kLzmaStream + 41] ^= 0xFF;
       return "list " + c.Write("in.fd", fw).string();
     },
     "quarn-fv: "},
    {"no_subcommand", [](Command&) { return std::string(); }, "subcommand"},
    {"unknown_command", [](Command&) { return std::string("bogus"); },
     "quarn-fv: unknown command 'bogus' (ffs, insert or list; try --help)"},
    {"list_of_a_device", [](Command&) { return std::string("list /dev/zero"); },
     "/dev/zero: is a character device, not a regular file"},
    {"insert_of_a_pipe",
     [](Command& c) {
       ::mkfifo(c.Path("pipe").c_str(), 0600);
       return "insert " + c.Write("in.fd", MakeFirmware()).string() + " " +
              c.Path("pipe").string() + " -o " + c.Path("out").string();
     },
     "pipe: is a pipe, not a regular file"},
    {"ffs_of_a_folder",
     [](Command& c) { return "ffs " + c.Path(".").string() + " -o " + c.Path("out").string(); },
     "is a folder, not a regular file"},
};

class CommandRefuses : public Command, public testing::WithParamInterface<BadCommand> {};

TEST_P(CommandRefuses, WithOneLineAndExitTwo) {
  const std::string arguments = GetParam().arguments(*this);
  std::vector<std::pair<fs::path, Bytes>> before;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.is_regular_file()) {
      before.emplace_back(entry.path(), ReadBytes(entry.path()));
    }
  }
  const Outcome o = Run(arguments);
  EXPECT_EQ(o.exit, 2) << o.err;
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  for (const auto& [path, bytes] : before) {
    EXPECT_EQ(ReadBytes(path), bytes) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(BadUse, CommandRefuses, testing::ValuesIn(kBadCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Command, FailedInsertLeavesAnExistingOutputAsItWas) {
  Bytes fw = MakeFirmware();
  fw[volume::Revision] ^= 1;
  const fs::path in = Write("in.fd", fw), out = Write("out.fd", Bytes{'o', 'l', 'd'});
  const Outcome o = Run("insert " + in.string() + " " + QUARN_FFS_PATH + " -o " + out.string());
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(ReadBytes(out), (Bytes{'o', 'l', 'd'}));
}

// Standard output that cannot take the listing is a failure, as for quarn-board.
TEST_F(Command, OutputThatCannotBeWrittenIsExitTwo) {
  const fs::path fw = Write("in.fd", MakeFirmware());
  const std::string line = "timeout 60 " + std::string(QUARN_FV_COMMAND) + " list " + fw.string() +
                           " >/dev/full 2>" + (dir_ / "stderr").string();
  const int status = std::system(line.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
  const Bytes err = ReadBytes(dir_ / "stderr");
  EXPECT_EQ(std::string(err.begin(), err.end()), "quarn-fv: cannot write to standard output\n");
}

// Both commands' -o on every kind of place: a regular file or a new name
// replaced whole (through a link, the file it names), a device or a pipe
// written directly, anything else refused with exit 2 and left as it was.
struct OutputCommand {
  const char* name;
  std::function<std::string(Command&, const fs::path& output)> arguments;
  std::function<Bytes()> expected;
};

void PrintTo(const OutputCommand& command, std::ostream* out) {
  *out << command.name;
}

const OutputCommand kOutputCommands[] = {
    {"ffs",
     [](Command&, const fs::path& output) {
       return "ffs " + std::string(QUARN_IMAGE_PATH) + " -o " + output.string();
     },
     [] { return ReadBytes(QUARN_FFS_PATH); }},
    {"insert",
     [](Command& c, const fs::path& output) {
       return "insert " + c.Write("in.fd", MakeFirmware()).string() + " " + QUARN_FFS_PATH + " -o " +
              output.string();
     },
     [] { return InsertFile(MakeFirmware(), DriverFile()).image; }},
};

class OutputPlaces : public Command, public testing::WithParamInterface<OutputCommand> {};

TEST_P(OutputPlaces, OnlyRegularFilesAreReplacedDevicesAndPipesWrittenTheRestRefused) {
  using quarn::test::OutputGets;
  using quarn::test::PlaceOf;
  const quarn::test::Place null = PlaceOf("/dev/null");
  const Bytes expected = GetParam().expected();
  const std::string wanted(expected.begin(), expected.end());
  for (const quarn::test::OutputTarget& target : quarn::test::kOutputTargets) {
    SCOPED_TRACE(target.name);
    const fs::path folder = dir_ / target.name;
    fs::create_directory(folder);
    const std::optional<fs::path> place = quarn::test::MakeTarget(target, folder, "out");
    if (!place) {
      continue; // not to be made here (a block device needs the privilege)
    }
    const quarn::test::Place before = PlaceOf(*place);
    std::set<std::string> names = quarn::test::NamesIn(folder);
    const fs::path captured = dir_ / "captured";
    fs::remove(captured);
    const std::string command = "timeout 60 " + std::string(QUARN_FV_COMMAND) + " " +
                                GetParam().arguments(*this, *place) + " >" +
                                (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
    const int exit = quarn::test::RunWithReader(command, *place, captured);
    const std::string err = PlaceOf(dir_ / "stderr").bytes;
    const quarn::test::Place after = PlaceOf(*place);
    EXPECT_EQ(PlaceOf("/dev/null"), null) << "the machine's /dev/null changed";
    const std::set<std::string> now = quarn::test::NamesIn(folder);
    switch (target.gets) {
    case OutputGets::Whole:
      EXPECT_EQ(exit, 0) << err;
      EXPECT_EQ(after.type, before.exists ? before.type : S_IFREG);
      EXPECT_EQ(after.link, before.link);
      EXPECT_EQ(after.bytes, wanted);
      names.insert("out");
      break;
    case OutputGets::Direct:
      EXPECT_EQ(exit, 0) << err;
      EXPECT_EQ(after, before);
      if (before.type == S_IFIFO) {
        EXPECT_EQ(PlaceOf(captured).bytes, wanted);
      }
      break;
    case OutputGets::Refused:
      EXPECT_EQ(exit, 2);
      EXPECT_TRUE(OneLine(err)) << err;
      EXPECT_NE(err.find(place->string() + ": cannot write the firmware "), std::string::npos)
          << err;
      EXPECT_NE(err.find(target.says), std::string::npos) << err;
      EXPECT_EQ(after, before);
      break;
    }
    EXPECT_EQ(now, names) << "nothing else is left in the folder";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, OutputPlaces, testing::ValuesIn(kOutputCommands),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quarn::fv
