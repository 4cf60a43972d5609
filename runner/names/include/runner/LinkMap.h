// SPDX-License-Identifier: BSD-2-Clause
// Function names for code addresses of the image, from the link map that
// lld-link writes beside it (/map): each symbol of an executable section,
// with its size up to the next symbol. A missing or damaged map gives no
// names, never an error: addresses then read as image+OFFSET. A map that is
// there but is no regular file of at most MaxMapSize is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace runner {

struct MapFunction {
  std::string name; // demangled scope: "WaitForLineStatus", "Cmos::Read"
  uint32_t rva = 0;
  uint32_t size = 0;
};

// Largest map read; the shipped image's is a few KiB.
inline constexpr uint64_t MaxMapSize = 16u << 20;

// The map beside an image: QuarnDxe.efi -> QuarnDxe.map.
std::filesystem::path MapOf(const std::filesystem::path& image);

class LinkMap {
public:
  // Parses a map's text; lines it does not understand are skipped.
  static LinkMap Parse(const std::string& text);
  // The map beside an image: QuarnDxe.efi -> QuarnDxe.map. Empty when
  // absent; host::FileError when it cannot be read or is not a regular file
  // of at most MaxMapSize.
  static LinkMap ForImage(const std::filesystem::path& image);

  // The function holding an image offset, if the map has one there.
  const MapFunction* Find(uint64_t rva) const;
  // "SerialPortWrite+0x1c", or "image+0x45c" without a function.
  std::string Describe(uint64_t rva) const;
  const std::vector<MapFunction>& Functions() const { return functions_; }
  bool Empty() const { return functions_.empty(); }

private:
  std::vector<MapFunction> functions_; // by rva
};

// "?WaitForLineStatus@@YAE_KE@Z" -> "WaitForLineStatus",
// "?Read@Cmos@@YAEE@Z" -> "Cmos::Read"; other names as they are.
std::string Demangle(const std::string& name);

} // namespace runner
