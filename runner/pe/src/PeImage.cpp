// SPDX-License-Identifier: BSD-2-Clause
// PE32+ parsing and relocation (Microsoft PE/COFF specification). The file is
// untrusted: every field read goes through a bounds-checked reader, every
// size is checked before it is added, and arithmetic is done in 64 bits.
#include "runner/PeImage.h"

#include <algorithm>
#include <cstring>

#include "host/Files.h"
#include "host/Hex.h"

namespace runner {

namespace {

namespace pe {
// Turns the bytes of a PE32+ driver into a PeImage and produces copies of it relocated to other
// addresses. LoadPeFile reads the file and hands it to ParsePeImage, which checks the headers,
// then the sections, and only then builds the memory layout. ParseRelocations walks the relocation
// blocks inside that layout and collects the checked offsets in dir64. RelocatedTo later patches a
// copy at those offsets without checking them again, so it depends on the parser having run.
// Rejected input leaves as an ImageError carrying its fault.
constexpr uint16_t DosMagic = 0x5A4D; // "MZ"
constexpr uint32_t DosLfanew = 0x3C;
constexpr uint32_t Signature = 0x00004550; // "PE\0\0"
constexpr uint32_t FileHeaderSize = 20;
constexpr uint16_t Pe32PlusMagic = 0x20B;
// Optional header offsets (PE32+).
constexpr uint32_t OptEntry = 16, OptImageBase = 24, OptSectionAlign = 32, OptFileAlign = 36;
constexpr uint32_t OptSizeOfImage = 56, OptSizeOfHeaders = 60, OptSubsystem = 68;
constexpr uint32_t OptNumberOfRvaAndSizes = 108, OptDataDirectories = 112;
constexpr uint32_t BaseRelocationDirectory = 5;
constexpr uint32_t SectionHeaderSize = 40;
constexpr uint32_t MaxSections = 96;
// Base relocation types.
constexpr unsigned RelAbsolute = 0, RelDir64 = 10;
} // namespace pe

using host::Hex;

// Little-endian reads that fail with the given fault instead of reading past the end.
class Reader {
public:
  // The fault is fixed per reader, so the same bounds check reports NotPe for the file's headers
  // and BadRelocations for the directory. The bytes are only viewed and must outlive the reader.
  Reader(std::span<const uint8_t> bytes, ImageFault fault) : bytes_(bytes), fault_(fault) {}
  template <typename T>
  T Get(uint64_t offset, const char* what) const {
    // Subtracting after the first comparison keeps a huge offset from wrapping. Four bytes at 0x3E
    // of a 0x40-byte file fail, as only 2 remain.
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
      throw ImageError(fault_, std::string(what) + " at " + Hex(offset) + " lies beyond the end (" +
                                   Hex(bytes_.size()) + " bytes)");
    }
    T value;
    // Fields may lie at any alignment, so the value is copied instead of read through a cast
    // pointer.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

private:
  std::span<const uint8_t> bytes_;
  ImageFault fault_;
};

// A section name as messages show it: bytes outside printable ASCII as
// \xNN, so that a damaged name cannot break the one-line error.
std::string Shown(const std::string& name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a name that literally contains \x0a cannot be mistaken
    // for an escaped line feed.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown.push_back(c);
    } else {
      shown += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
    }
  }
  return shown;
}

// True if [first, first+size) lies within limit, without forming the sum, which could wrap. An
// empty range that starts exactly at limit counts as inside.
bool Contains(uint64_t first, uint64_t size, uint64_t limit) {
  return first <= limit && size <= limit - first;
}

// Appends the offset of each DIR64 field to image.dir64. It reads the blocks from image.layout, so
// the sections must already be copied there. A size of 0 means that there is nothing to relocate.
void ParseRelocations(PeImage& image, uint32_t rva, uint32_t size) {
  if (size == 0) {
    return;
  }
  if (!Contains(rva, size, image.sizeOfImage)) {
    throw ImageError(ImageFault::BadRelocations,
                     "directory " + Hex(rva) + "+" + Hex(size) + " lies outside the image");
  }
  Reader in(image.layout, ImageFault::BadRelocations);
  uint64_t offset = rva;
  const uint64_t end = uint64_t(rva) + size;
  while (offset < end) {
    if (end - offset < 8) {
      throw ImageError(ImageFault::BadRelocations,
                       "block header at " + Hex(offset) + " is cut short");
    }
    const auto page = in.Get<uint32_t>(offset, "block page");
    const auto blockSize = in.Get<uint32_t>(offset + 4, "block size");
    // A block holds its 8-byte header and 2-byte entries. The minimum also guarantees progress: a
    // size of 0 would leave offset where it is and the loop would never end.
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > end - offset) {
      throw ImageError(ImageFault::BadRelocations, "block at " + Hex(offset) + " has size " +
                                                       Hex(blockSize) + ", directory ends at " +
                                                       Hex(end));
    }
    if (page >= image.sizeOfImage) {
      throw ImageError(ImageFault::BadRelocations, "block at " + Hex(offset) + " names page " +
                                                       Hex(page) + " outside the image");
    }
    for (uint64_t entry = offset + 8; entry < offset + blockSize; entry += 2) {
      const auto word = in.Get<uint16_t>(entry, "relocation entry");
      // The top 4 bits are the type, the low 12 the offset in the page. For page 0x1000 the word
      // 0xA123 is type 10, DIR64, at 0x1123.
      const unsigned type = word >> 12;
      const uint64_t target = uint64_t(page) + (word & 0xFFF);
      // ABSOLUTE entries only pad a block and change nothing.
      if (type == pe::RelAbsolute) {
        continue;
      }
      if (type != pe::RelDir64) {
        throw ImageError(ImageFault::UnsupportedRelocation,
                         "type " + std::to_string(type) + " at " + Hex(target));
      }
      // The page check above covers only the page's first byte. All 8 bytes of the field must fit,
      // because RelocatedTo reads and writes them unchecked.
      if (!Contains(target, 8, image.sizeOfImage)) {
        throw ImageError(ImageFault::BadRelocations,
                         "DIR64 target " + Hex(target) + " lies outside the image");
      }
      image.dir64.push_back(static_cast<uint32_t>(target));
    }
    offset += blockSize;
  }
}

} // namespace

const char* Describe(ImageFault fault) {
  switch (fault) {
  case ImageFault::Unreadable:
    return "unreadable file";
  case ImageFault::NotPe:
    return "not a PE file";
  case ImageFault::WrongMachine:
    return "wrong machine";
  case ImageFault::NotPe32Plus:
    return "not PE32+";
  case ImageFault::NotBootServiceDriver:
    return "not a boot-service driver";
  case ImageFault::BadLayout:
    return "bad image layout";
  case ImageFault::SectionOutsideFile:
    return "section outside the file";
  case ImageFault::SectionsOverlap:
    return "overlapping sections";
  case ImageFault::EntryOutsideImage:
    return "entry point outside the image";
  case ImageFault::BadRelocations:
    return "malformed base relocations";
  case ImageFault::UnsupportedRelocation:
    return "unsupported relocation type";
  }
  // Reached only by a value that is none of the enumerators.
  return "bad image";
}

ImageError::ImageError(ImageFault fault, const std::string& detail)
    : std::runtime_error(std::string(Describe(fault)) + ": " + detail), fault_(fault) {}

// Checks run from the outside in, so the first fault met is the one reported: a file for another
// machine with damaged sections is named a wrong machine. Nothing is copied into the layout until
// every section has passed.
PeImage ParsePeImage(std::span<const uint8_t> file) {
  Reader in(file, ImageFault::NotPe);
  if (file.size() < 0x40 || in.Get<uint16_t>(0, "DOS header") != pe::DosMagic) {
    throw ImageError(ImageFault::NotPe, "no MZ header");
  }
  // Widened to 64 bits so that the header offsets added to it below cannot wrap.
  const uint64_t peOffset = in.Get<uint32_t>(pe::DosLfanew, "PE header offset");
  if (in.Get<uint32_t>(peOffset, "PE signature") != pe::Signature) {
    throw ImageError(ImageFault::NotPe, "no PE signature at " + Hex(peOffset));
  }
  const uint64_t fileHeader = peOffset + 4;
  const auto machine = in.Get<uint16_t>(fileHeader, "machine");
  if (machine != PeImage::MachineX64) {
    throw ImageError(ImageFault::WrongMachine, "machine " + Hex(machine) + ", expected 0x8664");
  }
  const auto sectionCount = in.Get<uint16_t>(fileHeader + 2, "section count");
  const auto optionalSize = in.Get<uint16_t>(fileHeader + 16, "optional header size");
  const uint64_t opt = fileHeader + pe::FileHeaderSize;
  const auto magic = in.Get<uint16_t>(opt, "optional header magic");
  if (magic != pe::Pe32PlusMagic) {
    throw ImageError(ImageFault::NotPe32Plus, "optional header magic " + Hex(magic));
  }
  // The fixed fields read below end at offset 112, where the data directories start; a shorter
  // header would have them read from the section table.
  if (optionalSize < pe::OptDataDirectories) {
    throw ImageError(ImageFault::NotPe32Plus,
                     "optional header of " + std::to_string(optionalSize) + " bytes");
  }
  PeImage image;
  image.subsystem = in.Get<uint16_t>(opt + pe::OptSubsystem, "subsystem");
  if (image.subsystem != PeImage::SubsystemBootServiceDriver) {
    throw ImageError(ImageFault::NotBootServiceDriver,
                     "subsystem " + std::to_string(image.subsystem) + ", expected 11");
  }
  image.entryRva = in.Get<uint32_t>(opt + pe::OptEntry, "entry point");
  image.preferredBase = in.Get<uint64_t>(opt + pe::OptImageBase, "image base");
  const auto sectionAlign = in.Get<uint32_t>(opt + pe::OptSectionAlign, "section alignment");
  const auto fileAlign = in.Get<uint32_t>(opt + pe::OptFileAlign, "file alignment");
  image.sizeOfImage = in.Get<uint32_t>(opt + pe::OptSizeOfImage, "image size");
  image.sizeOfHeaders = in.Get<uint32_t>(opt + pe::OptSizeOfHeaders, "header size");
  if (image.sizeOfImage == 0 || image.sizeOfImage > MaxImageSize) {
    throw ImageError(ImageFault::BadLayout, "image size " + Hex(image.sizeOfImage));
  }
  // A power of two has a single bit set: 0x1000 & 0xFFF is 0, while 0x1800 & 0x17FF leaves 0x1000.
  const auto isPowerOfTwo = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (!isPowerOfTwo(sectionAlign) || !isPowerOfTwo(fileAlign) || image.preferredBase % 4096 != 0) {
    throw ImageError(ImageFault::BadLayout, "alignment " + Hex(sectionAlign) + "/" +
                                                Hex(fileAlign) + ", base " +
                                                Hex(image.preferredBase));
  }
  // The headers are later copied from the file into the layout, so their size must fit both.
  if (image.sizeOfHeaders > image.sizeOfImage || image.sizeOfHeaders > file.size()) {
    throw ImageError(ImageFault::BadLayout, "header size " + Hex(image.sizeOfHeaders));
  }
  const auto directoryCount = in.Get<uint32_t>(opt + pe::OptNumberOfRvaAndSizes, "directories");
  uint32_t relocRva = 0, relocSize = 0;
  // The directory must be both counted and within the optional header, which takes 112 + 8 * 6 =
  // 160 bytes. Otherwise the size stays 0 and dir64 ends up empty.
  if (directoryCount > pe::BaseRelocationDirectory &&
      optionalSize >= pe::OptDataDirectories + 8 * (pe::BaseRelocationDirectory + 1)) {
    const uint64_t dir = opt + pe::OptDataDirectories + 8 * pe::BaseRelocationDirectory;
    relocRva = in.Get<uint32_t>(dir, "relocation directory");
    relocSize = in.Get<uint32_t>(dir + 4, "relocation directory size");
  }

  if (sectionCount == 0 || sectionCount > pe::MaxSections) {
    throw ImageError(ImageFault::NotPe, std::to_string(sectionCount) + " sections");
  }
  // The table starts after the optional header's stated size, not after the fields known here.
  const uint64_t table = opt + optionalSize;
  for (unsigned i = 0; i < sectionCount; ++i) {
    const uint64_t header = table + uint64_t(i) * pe::SectionHeaderSize;
    // Reading the header's last byte proves that all 40 are in the file, which the unchecked
    // memcpy of the name needs.
    in.Get<uint8_t>(header + pe::SectionHeaderSize - 1, "section header");
    Section section;
    // A name of eight characters has no terminator in the file; the ninth byte supplies it.
    char name[9] = {};
    std::memcpy(name, file.data() + header, 8);
    section.name = name;
    section.virtualSize = in.Get<uint32_t>(header + 8, "section size");
    section.rva = in.Get<uint32_t>(header + 12, "section address");
    section.rawSize = in.Get<uint32_t>(header + 16, "section raw size");
    section.rawOffset = in.Get<uint32_t>(header + 20, "section raw offset");
    section.characteristics = in.Get<uint32_t>(header + 36, "section flags");
    // With no memory size given, the raw size is used, so that the later checks and the copy cover
    // the data.
    if (section.virtualSize == 0) {
      section.virtualSize = section.rawSize;
    }
    if (!Contains(section.rawOffset, section.rawSize, file.size())) {
      throw ImageError(ImageFault::SectionOutsideFile,
                       "section " + Shown(section.name) + " raw data " + Hex(section.rawOffset) +
                           "+" + Hex(section.rawSize) + " beyond the file's " + Hex(file.size()) +
                           " bytes");
    }
    if (!Contains(section.rva, section.virtualSize, image.sizeOfImage)) {
      throw ImageError(ImageFault::SectionOutsideFile,
                       "section " + Shown(section.name) + " at " + Hex(section.rva) + "+" +
                           Hex(section.virtualSize) + " beyond the image size " +
                           Hex(image.sizeOfImage));
    }
    if (section.rva < image.sizeOfHeaders) {
      throw ImageError(ImageFault::SectionsOverlap, "section " + Shown(section.name) + " at " +
                                                        Hex(section.rva) + " overlaps the headers");
    }
    image.sections.push_back(section);
  }
  // A copy is sorted, so image.sections keeps the order of the file's table.
  std::vector<Section> sorted = image.sections;
  std::sort(sorted.begin(), sorted.end(),
            [](const Section& a, const Section& b) { return a.rva < b.rva; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // In address order, comparing neighbours is enough to find any overlap. Sections may touch:
    // 0x1000+0x1000 followed by 0x2000 passes.
    if (uint64_t(sorted[i - 1].rva) + sorted[i - 1].virtualSize > sorted[i].rva) {
      throw ImageError(ImageFault::SectionsOverlap,
                       "sections " + Shown(sorted[i - 1].name) + " and " + Shown(sorted[i].name));
    }
  }
  const bool entryInCode =
      std::any_of(image.sections.begin(), image.sections.end(), [&](const Section& section) {
        // The first comparison keeps the subtraction from wrapping when the entry lies below the
        // section.
        return section.Executable() && image.entryRva >= section.rva &&
               image.entryRva - section.rva < section.virtualSize;
      });
  if (!entryInCode) {
    throw ImageError(ImageFault::EntryOutsideImage,
                     "entry " + Hex(image.entryRva) + " is in no executable section");
  }

  // Zero filling supplies the gaps between sections and the part of a section that has no raw
  // data.
  image.layout.assign(image.sizeOfImage, 0);
  std::memcpy(image.layout.data(), file.data(), image.sizeOfHeaders);
  for (const Section& section : image.sections) {
    // Raw data can be longer than the section in memory; copying all of it could overwrite the
    // next section or run past the layout.
    const uint32_t bytes = std::min(section.rawSize, section.virtualSize);
    std::memcpy(image.layout.data() + section.rva, file.data() + section.rawOffset, bytes);
  }
  // Must follow the copies above, since the relocation blocks are read from the layout.
  ParseRelocations(image, relocRva, relocSize);
  return image;
}

// Works on a copy, so one parsed image can be placed at many addresses.
std::vector<uint8_t> PeImage::RelocatedTo(uint64_t loadBase) const {
  std::vector<uint8_t> bytes = layout;
  // Unsigned wrap-around makes lower addresses work too: moving from 0x180000000 to 0x10000 turns
  // a field of 0x180000840 into 0x10840.
  const uint64_t delta = loadBase - preferredBase;
  for (uint32_t offset : dir64) {
    uint64_t value;
    std::memcpy(&value, bytes.data() + offset, 8);
    value += delta;
    std::memcpy(bytes.data() + offset, &value, 8);
  }
  return bytes;
}

// Turns a read failure into an ImageError, so that callers handle it like a parse fault. The
// result holds copies of the bytes, so the local buffer may go when this returns.
PeImage LoadPeFile(const std::filesystem::path& path) {
  std::string file;
  try {
    file = host::ReadWithin(path, MaxImageSize, "the image");
  } catch (const host::FileError& error) {
    throw ImageError(ImageFault::Unreadable, error.Cause());
  }
  return ParsePeImage(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
}

} // namespace runner
