// SPDX-License-Identifier: BSD-2-Clause
// The firmware's functions as the guest sees them: one RET per boot or
// runtime service slot and per message-sink entry, on one page. A code hook
// on the page decodes the call (registers, stack, guest memory) with the
// simulated firmware's shared decoder before the RET runs, and puts the
// answer in RAX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cpu.h"
#include "board/Board.h"
#include "runner/ImageRunner.h"
#include "simfw/CallDecoder.h"

namespace runner {

namespace thunk {
inline constexpr uint64_t Stride = 8;
inline constexpr std::size_t Count = simfw::kServiceCount + simfw::kSinkEntryCount;
// Where every top-level call returns to; on the page, outside the hooked range.
inline constexpr uint64_t ReturnAddress = guest::ThunkBase + 0xF00;
static_assert(Count * Stride < ReturnAddress - guest::ThunkBase);

constexpr uint64_t ForService(simfw::Service service) {
  return guest::ThunkBase + Stride * std::size_t(service);
}
constexpr uint64_t ForSinkEntry(unsigned entry) {
  return guest::ThunkBase + Stride * (simfw::kServiceCount + entry);
}
} // namespace thunk

class Thunks {
public:
  // Maps and fills the page and hooks it. The sink may be null (no sink).
  Thunks(Cpu& cpu, board::Board& board, simfw::Firmware& core, simfw::MessageSink* sink);

  // Forgets the calls it recorded; calls go to `sink` (may be null) from now on.
  void Reset(simfw::MessageSink* sink);

  // "CreateEventEx" or "message sink entry 5" for an address on the page.
  std::optional<std::string> Name(uint64_t address) const;
  // For each call the core logged: the board's trace length when it was made.
  const std::vector<std::size_t>& CallTracePositions() const { return callPositions_; }
  // For each such call: the address it returns to in its caller.
  const std::vector<uint64_t>& CallReturnAddresses() const { return callReturns_; }
  // The same two for each call the message sink logged.
  const std::vector<std::size_t>& SinkTracePositions() const { return sinkPositions_; }
  const std::vector<uint64_t>& SinkReturnAddresses() const { return sinkReturns_; }
  // The board's time when each logged call, and each sink entry call, was made.
  const std::vector<uint64_t>& CallTimesNs() const { return callTimesNs_; }
  const std::vector<uint64_t>& SinkCallTimesNs() const { return sinkTimesNs_; }

private:
  void Enter(uint64_t address);

  Cpu& cpu_;
  board::Board& board_;
  simfw::Firmware& core_;
  simfw::MessageSink* sink_;
  std::vector<std::size_t> callPositions_, sinkPositions_;
  std::vector<uint64_t> callReturns_, sinkReturns_;
  std::vector<uint64_t> callTimesNs_, sinkTimesNs_;
};

} // namespace runner
