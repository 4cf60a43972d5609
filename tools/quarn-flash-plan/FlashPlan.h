// SPDX-License-Identifier: BSD-2-Clause
// Where a watcher on QEMU's gdb stub must look to follow OVMF to QuarnDxe:
// taken from the firmware image that quarn-fv patched and from the image's
// linker map. Shared by the flash-boot test and quarn-flash-plan (what
// scripts/run.sh --firmware --gdb hands to gdb).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quarn_flash_plan {

struct WatchPlan {
  std::string volume;
  std::string file;
  uint64_t peOffset = 0; // the PE32 image within the DXE volume
  uint64_t bootMark = 0; // last byte of the compressed volume, as mapped below 4 GiB
  uint64_t entryRva = 0;
  uint64_t endOfDxeRva = 0;

  // The watcher's settings: QUARN_WATCH_VOLUME and the rest.
  std::vector<std::pair<std::string, std::string>> Environment() const;
};

// "0x80000040": a level as run.sh and the boot logs write it.
std::string LevelText(uint32_t level);
// QEMU monitor commands ("o /b 0x70 0x7a", one a line) that write `level`
// into the CMOS debug-level bytes, lowest byte first.
std::string MonitorCmosWrites(uint32_t level);

// Throws std::runtime_error naming what is missing.
WatchPlan PlanFor(const std::vector<uint8_t>& patched, const std::string& linkerMap);
WatchPlan PlanFor(const std::filesystem::path& patched, const std::filesystem::path& linkerMap);

} // namespace quarn_flash_plan
