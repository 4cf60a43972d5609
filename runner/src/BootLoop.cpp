// SPDX-License-Identifier: BSD-2-Clause
// One engine, board and firmware model for many boots (see BootLoop.h).
#include "runner/BootLoop.h"

namespace runner {

// Keeps one board and one runner and readies them for each scenario, which Boot then runs.
// Prepared applies the scenario to the board before the runner receives it.
BootLoop::BootLoop(const PeImage& image, const Scenario& scenario, RunLimits limits)
    : scenario_(scenario), board_(scenario.board.preset),
      runner_(image, Prepared(scenario), scenario.firmware, limits) {}

board::Board& BootLoop::Prepared(const Scenario& scenario) {
  scenario.board.ApplyTo(board_);
  return board_;
}

void BootLoop::Reset(const Scenario& scenario) {
  scenario_ = scenario;
  board_.Reset(scenario.board.preset);
  // The tracing choices are kept in members and set again here, so they hold across resets.
  board_.RecordTrace(recordTrace_);
  board_.FoldTrace(foldTrace_);
  scenario.board.ApplyTo(board_);
  runner_.Reset(scenario.firmware);
}

void BootLoop::RecordTrace(bool on) {
  recordTrace_ = on;
  board_.RecordTrace(on);
}

void BootLoop::FoldTrace(bool on) {
  foldTrace_ = on;
  board_.FoldTrace(on);
}

BootOutcome BootLoop::Boot() {
  BootOutcome outcome{runner_.RunEntry(), std::nullopt};
  // End-of-DXE is signalled only after an entry that returned; otherwise endOfDxe stays empty.
  if (scenario_.signalEndOfDxe && outcome.entry.Returned()) {
    outcome.endOfDxe = runner_.SignalEndOfDxe();
  }
  return outcome;
}

} // namespace runner
