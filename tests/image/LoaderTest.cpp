// SPDX-License-Identifier: BSD-2-Clause
// The PE32+ loader on the shipped image and on damaged copies of it: each
// fault is named, no truncation or bit flip crashes it, and relocation to a
// load address away from the preferred base touches exactly the DIR64 slots.
// The shipped image has no relocations; those cases take a driver image
// that has (tests/image/fixture).
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <functional>
#include <random>

#include "runner/PeImage.h"
#include "support/ImageFile.h"

namespace {

using runner::ImageError;
using runner::ImageFault;
using runner::ParsePeImage;
using support::Bytes;
using support::PeFields;

ImageFault FaultOf(const Bytes& file) {
  try {
    ParsePeImage(file);
  } catch (const ImageError& error) {
    return error.Fault();
  }
  ADD_FAILURE() << "the damaged image was accepted";
  return ImageFault::Unreadable;
}

TEST(Loader, AcceptsTheShippedImage) {
  const Bytes file = support::ShippedImage();
  const runner::PeImage image = ParsePeImage(file);
  EXPECT_EQ(image.subsystem, 11);
  EXPECT_EQ(image.preferredBase % 4096, 0u);
  ASSERT_GE(image.sections.size(), 2u);
  EXPECT_TRUE(image.sections[0].Executable());
  EXPECT_GE(image.entryRva, image.sections[0].rva);
  EXPECT_LT(image.entryRva, image.sections[0].rva + image.sections[0].virtualSize);
  EXPECT_EQ(image.layout.size(), image.sizeOfImage);
  // All its addresses are relative to the instruction pointer: nothing to
  // relocate, and no relocation directory.
  EXPECT_TRUE(image.dir64.empty());
}

TEST(Loader, AcceptsTheRelocatedFixture) {
  const runner::PeImage image = ParsePeImage(support::RelocatedFixture());
  EXPECT_EQ(image.subsystem, 11);
  ASSERT_EQ(image.sections.size(), 3u);
  // Its table holds two code pointers.
  EXPECT_EQ(image.dir64.size(), 2u);
}

TEST(Loader, RelocationMovesExactlyTheDir64SlotsByTheDelta) {
  const runner::PeImage image = ParsePeImage(support::RelocatedFixture());
  const uint64_t base = 0x01000000;
  ASSERT_NE(base, image.preferredBase);
  const std::vector<uint8_t> moved = image.RelocatedTo(base);
  ASSERT_EQ(moved.size(), image.layout.size());
  std::vector<bool> slot(moved.size(), false);
  for (uint32_t offset : image.dir64) {
    uint64_t before, after;
    std::memcpy(&before, image.layout.data() + offset, 8);
    std::memcpy(&after, moved.data() + offset, 8);
    EXPECT_EQ(after - before, base - image.preferredBase) << "slot at " << offset;
    // Every slot points into the image, before and after.
    EXPECT_GE(before, image.preferredBase);
    EXPECT_LT(before, image.preferredBase + image.sizeOfImage);
    for (unsigned i = 0; i < 8; ++i) {
      slot[offset + i] = true;
    }
  }
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (!slot[i]) {
      ASSERT_EQ(moved[i], image.layout[i]) << "byte " << i << " changed outside a DIR64 slot";
    }
  }
}

struct Damage {
  const char* name;
  std::function<void(Bytes&, const PeFields&)> apply;
  ImageFault fault;
  Bytes (*image)() = support::ShippedImage; // the image damaged
};
// Test names carry the row's name; so do failure messages.
void PrintTo(const Damage& row, std::ostream* out) {
  *out << row.name;
}

class DamagedImage : public testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, IsRefusedWithItsFaultNamed) {
  Bytes file = GetParam().image();
  const PeFields fields(file);
  GetParam().apply(file, fields);
  EXPECT_EQ(FaultOf(file), GetParam().fault);
  try {
    ParsePeImage(file);
  } catch (const ImageError& error) {
    EXPECT_NE(std::string(error.what()).find(runner::Describe(GetParam().fault)), std::string::npos)
        << error.what();
    EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << "one line";
  }
}

using support::Put16;
using support::Put32;

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedImage,
    testing::Values(
        Damage{"Empty", [](Bytes& f, const PeFields&) { f.clear(); }, ImageFault::NotPe},
        Damage{"NoMz", [](Bytes& f, const PeFields&) { f[0] = 'X'; }, ImageFault::NotPe},
        Damage{"PeOffsetBeyondFile", [](Bytes& f, const PeFields&) { Put32(f, 0x3C, 0x7FFFFFF0); },
               ImageFault::NotPe},
        Damage{"NoPeSignature", [](Bytes& f, const PeFields& p) { f[p.pe + 1] = 'X'; },
               ImageFault::NotPe},
        Damage{"I386Machine", [](Bytes& f, const PeFields& p) { Put16(f, p.pe + 4, 0x14C); },
               ImageFault::WrongMachine},
        Damage{"Pe32Magic", [](Bytes& f, const PeFields& p) { Put16(f, p.opt, 0x10B); },
               ImageFault::NotPe32Plus},
        Damage{"ShortOptionalHeader", [](Bytes& f, const PeFields& p) { Put16(f, p.pe + 20, 64); },
               ImageFault::NotPe32Plus},
        Damage{"ApplicationSubsystem",
               [](Bytes& f, const PeFields& p) { Put16(f, p.opt + 68, 10); },
               ImageFault::NotBootServiceDriver},
        Damage{"RuntimeDriverSubsystem",
               [](Bytes& f, const PeFields& p) { Put16(f, p.opt + 68, 12); },
               ImageFault::NotBootServiceDriver},
        Damage{"ZeroImageSize", [](Bytes& f, const PeFields& p) { Put32(f, p.opt + 56, 0); },
               ImageFault::BadLayout},
        Damage{"SectionRawDataBeyondFile",
               [](Bytes& f, const PeFields& p) { Put32(f, p.Section(0) + 20, 0x10000); },
               ImageFault::SectionOutsideFile},
        Damage{"SectionBeyondImageSize",
               [](Bytes& f, const PeFields& p) { Put32(f, p.Section(1) + 12, 0x100000); },
               ImageFault::SectionOutsideFile},
        Damage{"SectionsOverlap",
               [](Bytes& f, const PeFields& p) { Put32(f, p.Section(1) + 12, 0x400); },
               ImageFault::SectionsOverlap},
        // A name is shown escaped, so that the message stays one line.
        Damage{"SectionNameWithLineFeed",
               [](Bytes& f, const PeFields& p) {
                 f[p.Section(1) + 1] = '\n';
                 Put32(f, p.Section(1) + 12, 0x400);
               },
               ImageFault::SectionsOverlap},
        Damage{"SectionOverHeaders",
               [](Bytes& f, const PeFields& p) { Put32(f, p.Section(0) + 12, 0x100); },
               ImageFault::SectionsOverlap},
        Damage{"EntryBeyondImage",
               [](Bytes& f, const PeFields& p) { Put32(f, p.opt + 16, 0x00FFFFFF); },
               ImageFault::EntryOutsideImage},
        Damage{"EntryInData",
               [](Bytes& f, const PeFields& p) { Put32(f, p.opt + 16, p.SectionRva(f, 1)); },
               ImageFault::EntryOutsideImage},
        Damage{"RelocationBlockSizeZero",
               [](Bytes& f, const PeFields& p) { Put32(f, p.relocFile + 4, 0); },
               ImageFault::BadRelocations, support::RelocatedFixture},
        Damage{"RelocationBlockPastDirectory",
               [](Bytes& f, const PeFields& p) { Put32(f, p.relocFile + 4, 0x1000); },
               ImageFault::BadRelocations, support::RelocatedFixture},
        Damage{"RelocationPageOutsideImage",
               [](Bytes& f, const PeFields& p) { Put32(f, p.relocFile, 0x7FFFF000); },
               ImageFault::BadRelocations, support::RelocatedFixture},
        Damage{"RelocationDirectoryOutsideImage",
               [](Bytes& f, const PeFields& p) { Put32(f, p.opt + 112 + 40, 0x7FFFFF00); },
               ImageFault::BadRelocations, support::RelocatedFixture},
        Damage{"HighLowRelocation",
               [](Bytes& f, const PeFields& p) {
                 Put16(f, p.relocFile + 8, uint16_t(0x3000 | (f[p.relocFile + 8] & 0xFFF)));
               },
               ImageFault::UnsupportedRelocation, support::RelocatedFixture},
        Damage{"Dir64TargetPastImageEnd",
               [](Bytes& f, const PeFields& p) {
                 Put32(f, p.relocFile, p.SizeOfImage(f) & ~0xFFFu);
                 Put16(f, p.relocFile + 8, 0xAFFC);
               },
               ImageFault::BadRelocations, support::RelocatedFixture}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Whatever a truncation cuts, the loader says so; every prefix of the file
// is missing a part it needs (the last section's bytes end it).
TEST(Loader, EveryTruncationIsRefused) {
  const Bytes file = support::ShippedImage();
  for (std::size_t length = 0; length < file.size(); ++length) {
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_THROW(ParsePeImage(cut), ImageError) << "length " << length;
  }
}

// Random bit flips in the headers and the relocations: accepted or refused
// with an ImageError, never anything else. Run under the sanitizers this
// also shows that no read leaves the buffer.
TEST(Loader, BitFlipsNeverCrash) {
  const Bytes file = support::RelocatedFixture();
  const PeFields fields(file);
  std::mt19937 random(20240611);
  std::vector<std::pair<std::size_t, std::size_t>> regions = {{0, fields.Section(3)},
                                                              {fields.relocFile, file.size()}};
  unsigned refused = 0;
  for (unsigned round = 0; round < 4000; ++round) {
    Bytes damaged = file;
    const auto& [first, last] = regions[round % regions.size()];
    for (unsigned flips = 1 + round % 3; flips > 0; --flips) {
      const std::size_t at = first + random() % (last - first);
      damaged[at] ^= uint8_t(1u << (random() % 8));
    }
    try {
      const runner::PeImage image = ParsePeImage(damaged);
      (void)image.RelocatedTo(0x01000000);
    } catch (const ImageError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 100u);
}

} // namespace
