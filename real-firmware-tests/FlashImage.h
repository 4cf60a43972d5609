// SPDX-License-Identifier: BSD-2-Clause
// What the flash-boot test programs share before they boot: gdb, which
// watches the firmware, and OVMF with QuarnDxe.ffs inserted by quarn-fv as a
// user inserts it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "QemuBoot.h"
#include "TextFile.h"

namespace real_firmware_tests {

// Why a flash boot cannot be watched, or nothing when gdb is on PATH.
inline std::string GdbMissing(const std::filesystem::path& gdb) {
  return gdb.empty() ? "gdb is not on PATH (Debian package gdb; scripts/install-deps.sh "
                       "installs it when it can)"
                     : "";
}

// Runs `quarn-fv insert` of ffs into the firmware's code image, writing
// dir/OVMF_CODE_4M.QuarnDxe.fd; gives what went wrong, or nothing.
inline std::string InsertDriver(const std::string& quarnFv, const FirmwareTools& firmware,
                                const std::string& ffs, const std::filesystem::path& dir,
                                std::filesystem::path& patched) {
  std::filesystem::create_directories(dir);
  patched = dir / "OVMF_CODE_4M.QuarnDxe.fd";
  const std::string insert = quarnFv + " insert " + firmware.ovmfCode.string() + " " + ffs +
                             " -o " + patched.string() + " >" + (dir / "insert.log").string() +
                             " 2>&1";
  if (std::system(insert.c_str()) != 0) {
    return "quarn-fv insert failed: " + ReadText(dir / "insert.log");
  }
  return "";
}

} // namespace real_firmware_tests
