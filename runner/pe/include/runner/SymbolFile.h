// SPDX-License-Identifier: BSD-2-Clause
// The add-symbol-file line that gives gdb QuarnDxe.debug for an image loaded
// at some address. The symbol file's extra headers and debug directory move
// its .text and .data each by its own amount, so one offset for the whole
// file would put either the code or the variables off: gdb is given each
// section at the address its counterpart in the shipped image was loaded at.
// quarn-board prints this line for its own load address, the firmware test
// for the address the firmware chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "runner/PeImage.h"

namespace runner {

// The symbol file beside the shipped image: QuarnDxe.efi -> QuarnDxe.debug.
inline std::filesystem::path SymbolFileOf(const std::filesystem::path& imagePath) {
  return std::filesystem::path(imagePath).replace_extension(".debug");
}

inline std::string SymbolFileLine(const std::filesystem::path& symbolFile, const PeImage& image,
                                  uint64_t loadBase) {
  std::ostringstream line;
  line << "add-symbol-file " << symbolFile.string();
  for (const Section& section : image.sections) {
    if (section.name == ".text" || section.name == ".data") {
      line << " -s " << section.name << " 0x" << std::hex << loadBase + section.rva << std::dec;
    }
  }
  return line.str();
}

} // namespace runner
