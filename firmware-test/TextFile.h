// SPDX-License-Identifier: BSD-2-Clause
// A whole file as text, for the firmware harness, its tools and their tests,
// read within bounds like every input of the tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/Files.h"

namespace quarn::fwtest {

// Logs, reports and maps run to a few MiB.
inline constexpr uint64_t kMaxTextBytes = 64u << 20;

// The file's bytes; empty when it is not there (a log a failed program
// never wrote reads as nothing). Throws quarn::FileError for a file that is
// there but no regular file of at most kMaxTextBytes.
inline std::string readText(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    return {};
  }
  return quarn::ReadWithin(path, kMaxTextBytes, "the file");
}

} // namespace quarn::fwtest
