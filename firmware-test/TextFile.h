// SPDX-License-Identifier: BSD-2-Clause
// A whole file as text, for the firmware harness, its tools and their tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quarn::fwtest {

// The file's bytes; empty when it cannot be read (a log a failed program
// never wrote reads as nothing).
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same for a file that must be there: throws std::runtime_error naming it.
inline std::string readExistingText(const std::filesystem::path& path) {
  if (!std::ifstream(path, std::ios::binary)) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return readText(path);
}

} // namespace quarn::fwtest
