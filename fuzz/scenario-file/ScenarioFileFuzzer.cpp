// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: quarn-board's scenario file reader, from the file's text to
// the scenario the board and the runner take. Any text is either refused
// with one line, "scenario.toml:LINE: reason" (or "scenario.toml: reason"
// for the file as a whole), or gives settings; settings give a scenario or
// one line saying what the board or the firmware cannot hold. What
// --save-scenario writes of accepted settings reads back as the same
// settings, field by field, and writes the same text again.
//
// The seeds deep-dotted-key and deep-table-header hold 60000 dotted parts,
// which overflow toml++'s stack when nothing bounds the text before it;
// -max_len in scenario-file.options keeps them whole.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "ScenarioFile.h"
#include "Settings.h"

namespace {

using namespace quarn_board;

const std::string kName = "scenario.toml";

void CheckRefusal(const UsageError& error) {
  const std::string_view what = error.what();
  QUARN_FUZZ_CHECK(what.starts_with(kName + ":"));
  QUARN_FUZZ_CHECK(what.find('\n') == std::string_view::npos);
  QUARN_FUZZ_CHECK(what.size() > kName.size() + 2);
}

bool SameFault(const simfw::Fault& a, const simfw::Fault& b) {
  return a.service == b.service && a.status == b.status && a.onCall == b.onCall;
}

// Every field a scenario file holds (the gdb port and the first stop are
// the person's, never the file's).
void CheckSame(const Settings& a, const Settings& b) {
  QUARN_FUZZ_CHECK(a.preset == b.preset);
  QUARN_FUZZ_CHECK(a.cmos == b.cmos);
  QUARN_FUZZ_CHECK(a.pciByte == b.pciByte);
  QUARN_FUZZ_CHECK(a.sioAbsent == b.sioAbsent);
  QUARN_FUZZ_CHECK(a.uarts == b.uarts);
  QUARN_FUZZ_CHECK(a.revision == b.revision);
  QUARN_FUZZ_CHECK(a.configTable.size() == b.configTable.size());
  for (std::size_t i = 0; i < a.configTable.size(); ++i) {
    QUARN_FUZZ_CHECK(a.configTable[i].hobList == b.configTable[i].hobList);
    // The HOB list's entry takes its GUID from the firmware, whatever it holds.
    QUARN_FUZZ_CHECK(a.configTable[i].hobList ||
                     std::memcmp(&a.configTable[i].guid, &b.configTable[i].guid,
                                 sizeof(EFI_GUID)) == 0);
  }
  QUARN_FUZZ_CHECK(a.hobs == b.hobs);
  QUARN_FUZZ_CHECK(a.sink.has_value() == b.sink.has_value());
  if (a.sink) {
    QUARN_FUZZ_CHECK(a.sink->mask == b.sink->mask);
    QUARN_FUZZ_CHECK(a.sink->reportStatus == b.sink->reportStatus);
  }
  QUARN_FUZZ_CHECK(a.faults.size() == b.faults.size());
  for (std::size_t i = 0; i < a.faults.size(); ++i) {
    QUARN_FUZZ_CHECK(SameFault(a.faults[i], b.faults[i]));
  }
  QUARN_FUZZ_CHECK(a.endOfDxe == b.endOfDxe);
  QUARN_FUZZ_CHECK(a.setDebugMask == b.setDebugMask);
  QUARN_FUZZ_CHECK(a.limits.instructions == b.limits.instructions);
  QUARN_FUZZ_CHECK(a.limits.simulatedNs == b.limits.simulatedNs);
  QUARN_FUZZ_CHECK(a.limits.wall == b.limits.wall);
  QUARN_FUZZ_CHECK(a.strict == b.strict);
  // The output format is no part of a scenario: never saved, so never read back.
  QUARN_FUZZ_CHECK(!b.json);
  QUARN_FUZZ_CHECK(a.trace == b.trace);
  QUARN_FUZZ_CHECK(a.traceOut == b.traceOut);
  QUARN_FUZZ_CHECK(a.coverage == b.coverage);
  QUARN_FUZZ_CHECK(a.vcd == b.vcd);
  QUARN_FUZZ_CHECK(a.timeline == b.timeline);
  QUARN_FUZZ_CHECK(!b.gdbPort && !b.stopAtInstruction);
}

// Settings to a scenario: true when the board and the firmware hold them.
bool Validated(const Settings& settings) {
  try {
    (void)ToScenario(settings);
    return true;
  } catch (const UsageError& error) {
    const std::string_view what = error.what();
    QUARN_FUZZ_CHECK(!what.empty() && what.find('\n') == std::string_view::npos);
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings settings;
  try {
    settings = ParseScenario(text, kName);
  } catch (const UsageError& error) {
    CheckRefusal(error);
    return 0;
  }
  const bool valid = Validated(settings);
  const std::string saved = ScenarioText(settings);
  Settings again;
  try {
    again = ParseScenario(saved, kName);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "the saved scenario is refused: %s\n%s", error.what(), saved.c_str());
    QUARN_FUZZ_CHECK(!"a saved scenario reads back");
  }
  CheckSame(settings, again);
  QUARN_FUZZ_CHECK(ScenarioText(again) == saved);
  QUARN_FUZZ_CHECK(Validated(again) == valid);
  return 0;
}
