// SPDX-License-Identifier: BSD-2-Clause
// The shipped image's bytes and the file offsets of the PE fields that the
// damage tests change, found by walking the headers the plain way.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes ShippedImage() {
  return ReadFile(QUARN_IMAGE_PATH);
}

#ifdef QUARN_RELOCATED_FIXTURE_PATH
// A driver image built as the shipped one, whose data holds code addresses:
// the shipped image has no relocations to apply or damage, this one has.
inline Bytes RelocatedFixture() {
  return ReadFile(QUARN_RELOCATED_FIXTURE_PATH);
}
#endif

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline uint32_t Get32(const Bytes& f, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, f.data() + at, 4);
  return v;
}
inline uint16_t Get16(const Bytes& f, std::size_t at) {
  uint16_t v;
  std::memcpy(&v, f.data() + at, 2);
  return v;
}
inline void Put32(Bytes& f, std::size_t at, uint32_t v) {
  std::memcpy(f.data() + at, &v, 4);
}
inline void Put16(Bytes& f, std::size_t at, uint16_t v) {
  std::memcpy(f.data() + at, &v, 2);
}

struct PeFields {
  std::size_t pe = 0;        // "PE\0\0"
  std::size_t opt = 0;       // optional header
  std::size_t sections = 0;  // section table
  std::size_t relocFile = 0; // first relocation block, as a file offset; 0: none

  explicit PeFields(const Bytes& f) {
    pe = Get32(f, 0x3C);
    opt = pe + 24;
    sections = opt + Get16(f, pe + 20);
    // The base relocation directory is the sixth; the header may list fewer.
    const uint32_t relocRva = Get32(f, opt + 108) > 5 ? Get32(f, opt + 112 + 40) : 0;
    for (unsigned i = 0; relocRva != 0 && i < Get16(f, pe + 6); ++i) {
      const uint32_t rva = Get32(f, Section(i) + 12), size = Get32(f, Section(i) + 16);
      if (relocRva >= rva && relocRva < rva + size) {
        relocFile = Get32(f, Section(i) + 20) + (relocRva - rva);
      }
    }
  }
  std::size_t Section(unsigned index) const { return sections + 40 * index; }
  uint32_t SectionRva(const Bytes& f, unsigned index) const {
    return Get32(f, Section(index) + 12);
  }
  uint32_t SizeOfImage(const Bytes& f) const { return Get32(f, opt + 56); }
};

} // namespace support
