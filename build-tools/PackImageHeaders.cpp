// SPDX-License-Identifier: BSD-2-Clause
// Packs the headers of the PE32+ image that lld-link wrote, which spends
// flash on things no firmware reads: a DOS program, sixteen data directories
// where only the first few are used, and padding after a section table with
// room for one more section. The packed file has the PE header right after
// the 64-byte DOS header, the directories up to the last one in use or up to
// the base-relocation directory, whichever is later (a signing tool writes
// the certificate table into the security directory, so the image can be
// signed for Secure Boot; see kKeptDirectories), the section table right
// after them and each section's bytes moved down to
// follow, still on the file alignment. Nothing moves in memory: section
// addresses, the entry point, relocations and the link map stay as linked.
//
//   pack-image-headers IN OUT
//
// A file that is not such an image, or holds anything the packing would
// have to reinterpret (a directory given as a file offset, bytes after the
// last section), is refused with one line on standard error, and OUT is not
// written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kLfanew = 0x3C;
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kDirectoriesAt = 112; // in the PE32+ optional header
constexpr uint32_t kMaxDirectories = 16;
constexpr uint32_t kSecurityDirectory = 4; // the one directory given as a file offset
// Up to the security directory, for signing, and one more: Debian's OVMF
// refuses (EFI_LOAD_ERROR) an image whose header lists exactly five
// directories, as if it read the base-relocation entry (the sixth) past the
// end of the list. Six cost 48 bytes of header over none.
constexpr uint32_t kKeptDirectories = 6;
constexpr uint32_t kSectionHeaderSize = 40;

struct Bytes {
  std::vector<uint8_t> data;
  template <typename T>
  T Get(uint64_t offset, const char* what) const {
    if (offset + sizeof(T) > data.size()) {
      throw std::runtime_error(std::string(what) + " beyond the end of the file");
    }
    T value;
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
  }
  template <typename T>
  void Put(uint64_t offset, T value) {
    std::memcpy(data.data() + offset, &value, sizeof(T));
  }
  void Append(const Bytes& from, uint64_t offset, uint64_t size) {
    data.insert(data.end(), from.data.begin() + offset, from.data.begin() + offset + size);
  }
};

struct Section {
  uint32_t header; // in the input
  uint32_t rawSize;
  uint32_t rawOffset; // in the input
};

Bytes Pack(const Bytes& in) {
  if (in.Get<uint16_t>(0, "DOS header") != 0x5A4D) {
    throw std::runtime_error("no MZ signature");
  }
  const uint32_t pe = in.Get<uint32_t>(kLfanew, "DOS header");
  if (pe < kDosHeaderSize || in.Get<uint32_t>(pe, "PE signature") != 0x00004550) {
    throw std::runtime_error("no PE signature after the DOS header");
  }
  const uint32_t fileHeader = pe + 4;
  const uint16_t sectionCount = in.Get<uint16_t>(fileHeader + 2, "file header");
  const uint16_t optionalSize = in.Get<uint16_t>(fileHeader + 16, "file header");
  const uint32_t optional = fileHeader + kFileHeaderSize;
  if (in.Get<uint16_t>(optional, "optional header") != 0x20B) {
    throw std::runtime_error("not PE32+");
  }
  const uint32_t fileAlignment = in.Get<uint32_t>(optional + 36, "optional header");
  const uint32_t directoryCount = in.Get<uint32_t>(optional + 108, "optional header");
  if (directoryCount > kMaxDirectories || optionalSize != kDirectoriesAt + 8 * directoryCount) {
    throw std::runtime_error("optional header of " + std::to_string(optionalSize) + " bytes for " +
                             std::to_string(directoryCount) + " directories");
  }
  if (fileAlignment == 0 || (fileAlignment & (fileAlignment - 1)) != 0) {
    throw std::runtime_error("file alignment " + std::to_string(fileAlignment));
  }
  // Kept even when empty: signing fills the security directory in later.
  uint32_t used = kKeptDirectories;
  if (directoryCount < used) {
    throw std::runtime_error("fewer than " + std::to_string(used) + " data directories");
  }
  for (uint32_t index = 0; index < directoryCount; index++) {
    if (in.Get<uint64_t>(optional + kDirectoriesAt + 8 * index, "data directory") != 0) {
      used = std::max(used, index + 1);
    }
  }
  if (in.Get<uint64_t>(optional + kDirectoriesAt + 8 * kSecurityDirectory, "directory") != 0) {
    throw std::runtime_error("a security directory (a file offset) would need moving");
  }
  const uint32_t table = optional + optionalSize;
  if (uint64_t(table) + uint64_t(sectionCount) * kSectionHeaderSize > in.data.size()) {
    throw std::runtime_error("section table beyond the end of the file");
  }
  std::vector<Section> sections;
  uint64_t end = 0;
  for (uint32_t index = 0; index < sectionCount; index++) {
    const uint32_t header = table + index * kSectionHeaderSize;
    Section section{header, in.Get<uint32_t>(header + 16, "section header"),
                    in.Get<uint32_t>(header + 20, "section header")};
    if (section.rawSize != 0) {
      if (uint64_t(section.rawOffset) + section.rawSize > in.data.size() ||
          section.rawOffset % fileAlignment != 0 || section.rawSize % fileAlignment != 0) {
        throw std::runtime_error("section " + std::to_string(index) + " raw data out of place");
      }
      end = std::max<uint64_t>(end, uint64_t(section.rawOffset) + section.rawSize);
    }
    sections.push_back(section);
  }
  if (end != in.data.size()) {
    throw std::runtime_error("bytes after the last section");
  }

  Bytes out;
  out.Append(in, 0, kDosHeaderSize);
  out.Put<uint32_t>(kLfanew, kDosHeaderSize);
  out.Append(in, pe, 4 + kFileHeaderSize + kDirectoriesAt + 8 * used);
  const uint32_t newOptional = kDosHeaderSize + 4 + kFileHeaderSize;
  out.Put<uint16_t>(newOptional - kFileHeaderSize + 16, uint16_t(kDirectoriesAt + 8 * used));
  out.Put<uint32_t>(newOptional + 108, used);
  const uint32_t newTable = uint32_t(out.data.size());
  out.Append(in, table, uint64_t(sectionCount) * kSectionHeaderSize);
  const uint32_t headers = (uint32_t(out.data.size()) + fileAlignment - 1) & ~(fileAlignment - 1);
  if (headers > in.Get<uint32_t>(optional + 60, "optional header")) {
    throw std::runtime_error("packed headers larger than the linked ones");
  }
  out.data.resize(headers, 0);
  out.Put<uint32_t>(newOptional + 60, headers);

  std::vector<uint32_t> order(sections.size());
  for (uint32_t index = 0; index < order.size(); index++) {
    order[index] = index;
  }
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return sections[a].rawOffset < sections[b].rawOffset; });
  for (uint32_t index : order) {
    const Section& section = sections[index];
    if (section.rawSize == 0) {
      continue;
    }
    out.Put<uint32_t>(newTable + index * kSectionHeaderSize + 20, uint32_t(out.data.size()));
    out.Append(in, section.rawOffset, section.rawSize);
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pack-image-headers IN OUT\n");
    return 2;
  }
  try {
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
      throw std::runtime_error("cannot be read");
    }
    Bytes in{std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {})};
    Bytes out = Pack(in);
    const std::string temporary = std::string(argv[2]) + ".part";
    std::ofstream packed(temporary, std::ios::binary | std::ios::trunc);
    packed.write(reinterpret_cast<const char*>(out.data.data()), std::streamsize(out.data.size()));
    packed.close();
    if (!packed || std::rename(temporary.c_str(), argv[2]) != 0) {
      std::remove(temporary.c_str());
      throw std::runtime_error(std::string("cannot write ") + argv[2]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pack-image-headers: %s: %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
