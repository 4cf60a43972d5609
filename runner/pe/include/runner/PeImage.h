// SPDX-License-Identifier: BSD-2-Clause
// PE32+ loader for UEFI boot-service driver images: validates the file, lays
// it out as it lies in memory and applies its base relocations for any load
// address. Every read of the file is bounds-checked; a damaged file gives an
// ImageError that names the fault, never a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace runner {

enum class ImageFault : uint8_t {
  Unreadable,            // the file cannot be read
  NotPe,                 // no MZ header, no PE signature, or headers cut short
  WrongMachine,          // not x86-64
  NotPe32Plus,           // optional header is not the PE32+ kind
  NotBootServiceDriver,  // subsystem is not EFI boot-service driver (11)
  BadLayout,             // alignment, image size or header size out of range
  SectionOutsideFile,    // a section's raw data or memory range lies outside the file or image
  SectionsOverlap,       // two sections (or a section and the headers) share memory
  EntryOutsideImage,     // the entry point is not inside an executable section
  BadRelocations,        // malformed base-relocation directory or block
  UnsupportedRelocation, // a relocation type other than ABSOLUTE and DIR64
};

// "not a PE file", "wrong machine", ...: the fault's name for messages.
const char* Describe(ImageFault fault);

class ImageError : public std::runtime_error {
public:
  ImageError(ImageFault fault, const std::string& detail);
  ImageFault Fault() const { return fault_; }

private:
  ImageFault fault_;
};

struct Section {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtualSize = 0; // bytes in memory (raw data beyond it is ignored)
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
  bool Executable() const { return (characteristics & 0x20000000u) != 0; }
  bool Writable() const { return (characteristics & 0x80000000u) != 0; }
};

struct PeImage {
  static constexpr uint16_t MachineX64 = 0x8664;
  static constexpr uint16_t SubsystemBootServiceDriver = 11;

  uint64_t preferredBase = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t entryRva = 0;
  uint16_t subsystem = 0;
  std::vector<Section> sections;
  std::vector<uint32_t> dir64; // image offsets of the 64-bit fields to relocate
  std::vector<uint8_t> layout; // sizeOfImage bytes as at the preferred base

  // The image as it must lie at loadBase: relocations applied.
  std::vector<uint8_t> RelocatedTo(uint64_t loadBase) const;
};

// Largest image accepted; a boot-service driver is a few KiB.
inline constexpr uint32_t MaxImageSize = 64u << 20;

PeImage ParsePeImage(std::span<const uint8_t> file);
PeImage LoadPeFile(const std::filesystem::path& path);

} // namespace runner
