// SPDX-License-Identifier: BSD-2-Clause
// QuarnDxe.debug against QuarnDxe.efi: the shipped image carries no debug
// sections, the symbol file carries them, and the symbol file's code lies
// where the image's does relative to its .text (the gdb test checks the
// addresses gdb computes from it).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "runner/PeImage.h"

namespace {

const runner::Section& Named(const runner::PeImage& image, const std::string& name) {
  const auto found = std::find_if(image.sections.begin(), image.sections.end(),
                                  [&](const runner::Section& s) { return s.name == name; });
  if (found == image.sections.end()) {
    throw std::runtime_error("no section " + name);
  }
  return *found;
}

TEST(SymbolFile, OnlyTheSymbolFileCarriesDebugInformation) {
  const runner::PeImage shipped = runner::LoadPeFile(QUARN_IMAGE_PATH);
  const runner::PeImage symbols =
      runner::LoadPeFile(std::filesystem::path(QUARN_IMAGE_PATH).replace_extension(".debug"));
  for (const runner::Section& section : shipped.sections) {
    // Long names ("/4") are how PE files name .debug_info and the like.
    EXPECT_FALSE(section.name.starts_with(".debug") || section.name.starts_with("/"))
        << section.name;
  }
  EXPECT_GT(symbols.sections.size(), shipped.sections.size() + 3);
  // The same code: the entry point sits as far into .text in both files.
  EXPECT_EQ(symbols.entryRva - Named(symbols, ".text").rva,
            shipped.entryRva - Named(shipped, ".text").rva);
  EXPECT_GE(Named(symbols, ".text").virtualSize, Named(shipped, ".text").virtualSize);
  EXPECT_EQ(Named(symbols, ".data").virtualSize, Named(shipped, ".data").virtualSize);
  EXPECT_EQ(symbols.preferredBase, shipped.preferredBase);
}

} // namespace
