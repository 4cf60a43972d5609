// SPDX-License-Identifier: BSD-2-Clause
#include "FlashPlan.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "Commands.h"
#include "FirmwareImage.h"
#include "Hardware/Cmos.h"
#include "LinkerMap.h"
#include "host/Files.h"
#include "runner/LinkMap.h"

namespace quarn::fwtest {
namespace {

// Turns a patched flash image and its linker map into the settings the gdb watcher runs with. A
// plan starts from the driver's file found by GUID in the parsed image, takes two positions from
// the image layout and two RVAs from the map, then leaves as environment pairs with its numbers in
// 0x-prefixed hex. A missing driver, PE32 section or compressed section throws, so no partial plan
// is returned.
std::string hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

} // namespace

std::string levelText(uint32_t level) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", level);
  return text;
}

std::string monitorCmosWrites(uint32_t level) {
  std::string out;
  for (uint32_t byte = 0; byte < Cmos::DebugLevelBytes; ++byte) {
    out += "o /b " + hex(Cmos::IndexPort) + " " + hex(Cmos::DebugLevelIndex[byte]) + "\n";
    out += "o /b " + hex(Cmos::DataPort) + " " + hex(Cmos::DebugLevelByte(level, byte)) + "\n";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> WatchPlan::Environment() const {
  return {{"QUARN_WATCH_VOLUME", volume},
          {"QUARN_WATCH_FILE", file},
          {"QUARN_WATCH_PE_OFFSET", hex(peOffset)},
          {"QUARN_WATCH_BOOT_MARK", hex(bootMark)},
          {"QUARN_WATCH_ENTRY", QUARN_DRIVER_ENTRY},
          {"QUARN_WATCH_ENTRY_RVA", hex(entryRva)},
          {"QUARN_WATCH_END_OF_DXE_RVA", hex(endOfDxeRva)}};
}

WatchPlan planFor(const std::vector<uint8_t>& patched, const std::string& linkerMap) {
  using namespace quarn::fv;
  const FirmwareImage image = ParseImage(patched);
  const auto where = FindFile(image, kQuarnDxeFileName);
  if (!where) {
    throw std::runtime_error("QuarnDxe is not in the patched image");
  }
  WatchPlan plan;
  plan.volume = where->volumes.back()->Label();
  plan.file = kQuarnDxeFileName.ToString();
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
        plan.bootMark = (1ull << 32) - patched.size() + end - 1;
      }
    }
  }
  plan.entryRva = linkedRva(linkerMap, QUARN_DRIVER_ENTRY);
  plan.endOfDxeRva = linkedRva(linkerMap, "OnEndOfDxe");
  if (plan.peOffset == 0 || plan.bootMark == 0) {
    throw std::runtime_error("no PE32 section or no compressed volume around QuarnDxe");
  }
  return plan;
}

WatchPlan planFor(const std::filesystem::path& patched, const std::filesystem::path& linkerMap) {
  const std::string bytes =
      quarn::ReadWithin(patched, quarn::fv::kMaxInputBytes, "the firmware image");
  return planFor(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                 quarn::ReadWithin(linkerMap, runner::MaxMapSize, "the link map"));
}

} // namespace quarn::fwtest
