// SPDX-License-Identifier: BSD-2-Clause
// One boot as a trace-event JSON file ({"traceEvents":[...]}, which Perfetto
// and the browser's trace viewer open) on the simulated time axis: the
// entry point and End-of-DXE with its notifications, each boot-service call
// with its status, each message and where it went (serial lines, message
// sink), each UART's transmit bursts and the processor's interrupt flag.
// Built from the records after the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/Board.h"
#include "simfw/Firmware.h"
#include "simfw/MessageSink.h"

namespace views {

// A top-level call the firmware made: the entry point, End-of-DXE.
struct Phase {
  std::string name;
  uint64_t startNs = 0, endNs = 0;
  std::string result;          // "EFI_SUCCESS", "halted: ...", ...
  std::size_t callsBefore = 0; // firmware->Calls().size() when it began
};

struct TimelineInput {
  const board::Board* board = nullptr;
  const simfw::Firmware* firmware = nullptr;
  std::span<const uint64_t> callTimesNs;    // one per firmware->Calls() entry
  const simfw::MessageSink* sink = nullptr; // may be null
  std::span<const uint64_t> sinkTimesNs;    // one per sink->Calls() entry
  std::vector<Phase> phases;
  std::function<std::string(uint64_t)> where; // names a guest address
};

// Events in time order; metadata (track names) first.
nlohmann::json Timeline(const TimelineInput& input);
void WriteTimeline(std::ostream& out, const TimelineInput& input);

} // namespace views
