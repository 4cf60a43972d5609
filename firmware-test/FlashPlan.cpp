// SPDX-License-Identifier: BSD-2-Clause
#include "FlashPlan.h"

#include <sstream>
#include <stdexcept>

#include "Commands.h"
#include "FirmwareImage.h"
#include "LinkerMap.h"
#include "host/Files.h"
#include "runner/LinkMap.h"

namespace quarn::fwtest {
namespace {

std::string hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

} // namespace

std::vector<std::pair<std::string, std::string>> WatchPlan::Environment() const {
  return {
      {"QUARN_WATCH_VOLUME", volume},           {"QUARN_WATCH_FILE", file},
      {"QUARN_WATCH_PE_OFFSET", hex(peOffset)}, {"QUARN_WATCH_BOOT_MARK", hex(bootMark)},
      {"QUARN_WATCH_ENTRY_RVA", hex(entryRva)}, {"QUARN_WATCH_END_OF_DXE_RVA", hex(endOfDxeRva)}};
}

WatchPlan planFor(const std::vector<uint8_t>& patched, const std::string& linkerMap) {
  using namespace quarn::fv;
  const FirmwareImage image = ParseImage(patched);
  const auto where = FindFile(image, *Guid::Parse(kQuarnDxeFileGuid));
  if (!where) {
    throw std::runtime_error("QuarnDxe is not in the patched image");
  }
  WatchPlan plan;
  plan.volume = where->volumes.back()->Label();
  plan.file = std::string(kQuarnDxeFileGuid);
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
  plan.entryRva = linkedRva(linkerMap, "DriverImageEntry");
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
