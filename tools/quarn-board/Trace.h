// SPDX-License-Identifier: BSD-2-Clause
// The board's trace for people: each access named by device and register
// (from include/Hardware), its bits decoded, the character a transmit
// register took, the function that made it, repeated identical accesses
// folded into one line, and boot-service calls on the same timeline.
// --trace=raw keeps one unnamed line per access for tools.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Report.h"

namespace quarn_board {

struct TraceEntry {
  uint64_t timeNs = 0;
  std::size_t count = 1;  // identical accesses folded into this one
  Place place;            // the code that made it
  unsigned device = 0;    // one TraceDevice bit
  std::string deviceName; // "COM2", "CMOS", "services"
  std::string text;       // "LSR read -> 0x60 THRE|TEMT", "CreateEventEx -> EFI_SUCCESS"
  bool service = false;   // a boot-service call, not an access
  board::Access access;   // the access itself (unset for a call)
};

// The readable trace of a boot, filtered to the devices asked for.
std::vector<TraceEntry> ReadableTrace(const BootReport& report, unsigned devices);

void PrintTraceText(std::ostream& out, const BootReport& report, const TraceSetup& trace);
nlohmann::ordered_json TraceJson(const BootReport& report, const TraceSetup& trace);

} // namespace quarn_board
