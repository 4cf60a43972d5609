// SPDX-License-Identifier: BSD-2-Clause
#include "FlashPlan.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "Commands.h"
#include "FirmwareImage.h"
#include "Hardware/Cmos.h"
#include "host/Files.h"
#include "runner/LinkMap.h"
#include "runner/LinkerMap.h"

namespace quarn_flash_plan {
namespace {

// Writes no leading zeros, so 0x7a gives "0x7a" and 0 gives "0x0"; LevelText is the fixed-width
// form.
std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

} // namespace

// Pads to eight digits, so 0x40 becomes "0x00000040"; with the terminator that takes 11 of the 16
// bytes.
std::string LevelText(uint32_t level) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", level);
  return text;
}

std::string MonitorCmosWrites(uint32_t level) {
  std::string out;
  for (uint32_t byte = 0; byte < Cmos::DebugLevelBytes; ++byte) {
    // The index write selects the CMOS byte that the following data write fills, so each pair must
    // stay together and in this order.
    out += "o /b " + Hex(Cmos::IndexPort) + " " + Hex(Cmos::DebugLevelIndex[byte]) + "\n";
    out += "o /b " + Hex(Cmos::DataPort) + " " + Hex(Cmos::DebugLevelByte(level, byte)) + "\n";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> WatchPlan::Environment() const {
  return {{"QUARN_WATCH_VOLUME", volume},
          {"QUARN_WATCH_FILE", file},
          {"QUARN_WATCH_PE_OFFSET", Hex(peOffset)},
          {"QUARN_WATCH_BOOT_MARK", Hex(bootMark)},
          {"QUARN_WATCH_ENTRY", QUARN_DRIVER_ENTRY},
          {"QUARN_WATCH_ENTRY_RVA", Hex(entryRva)},
          {"QUARN_WATCH_END_OF_DXE_RVA", Hex(endOfDxeRva)}};
}

WatchPlan PlanFor(const std::vector<uint8_t>& patched, const std::string& linkerMap) {
  using namespace quarn_fv;
  const FirmwareImage image = ParseImage(patched);
  const auto where = FindFile(image, kQuarnDxeFileName);
  if (!where) {
    throw std::runtime_error("QuarnDxe is not in the patched image");
  }
  WatchPlan plan;
  plan.volume = where->volumes.back()->Label();
  plan.file = kQuarnDxeFileName.ToString();
  // There is no early exit: if the file holds several PE32 sections, the last one sets the offset.
  // Adding the section's header size skips to the image itself.
  for (const Section& s : where->file->sections) {
    if (static_cast<SectionType>(s.type) == SectionType::Pe32) {
      plan.peOffset = where->file->offset + where->file->HeaderSize() + s.offset +
                      (s.large ? section::LargeHeaderSize : section::HeaderSize);
    }
  }
  const Volume& outer = *where->volumes.front();
  for (const File& f : outer.files) {
    for (const Section& s : f.sections) {
      if (s.lzma) {
        const uint64_t end = outer.offset + f.offset + f.HeaderSize() + s.offset +
                             section::HeaderSize + s.extraHeader.size() + s.data.size();
        // The image is mapped so that its last byte lies just below 4 GiB. For a 0x400000-byte
        // image whose section ends at 0x300000, the base is 0xFFC00000 and the mark is 0xFFEFFFFF.
        plan.bootMark = (1ull << 32) - patched.size() + end - 1;
      }
    }
  }
  plan.entryRva = runner::LinkedRva(linkerMap, QUARN_DRIVER_ENTRY);
  plan.endOfDxeRva = runner::LinkedRva(linkerMap, "OnEndOfDxe");
  // Zero means not found here: both fields start at zero, and a PE32 offset that was found
  // includes at least a section header.
  if (plan.peOffset == 0 || plan.bootMark == 0) {
    throw std::runtime_error("no PE32 section or no compressed volume around QuarnDxe");
  }
  return plan;
}

// Both inputs are read with a size limit, then passed to the overload above that works on bytes.
WatchPlan PlanFor(const std::filesystem::path& patched, const std::filesystem::path& linkerMap) {
  const std::string bytes =
      host::ReadWithin(patched, quarn_fv::kMaxInputBytes, "the firmware image");
  return PlanFor(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                 host::ReadWithin(linkerMap, runner::MaxMapSize, "the link map"));
}

} // namespace quarn_flash_plan
