// One engine, board and firmware model for many boots (see BootSession.h).
#include "runner/BootSession.h"

namespace runner {

// Reset puts a new scenario into the existing board and runner; Boot runs the stored one and calls
// no Reset itself.
BootSession::BootSession(const PeImage& image, const Scenario& scenario, RunLimits limits)
    : scenario_(scenario), board_(scenario.board.preset),
      runner_(image, Prepared(scenario), scenario.firmware, limits) {}

// Applies the setup before runner_ is constructed with the board.
board::Board& BootSession::Prepared(const Scenario& scenario) {
  scenario.board.ApplyTo(board_);
  return board_;
}

void BootSession::Reset(const Scenario& scenario) {
  scenario_ = scenario;
  board_.Reset(scenario.board.preset);
  // Must follow the board's reset, as the setup's CMOS values go on top of the preset.
  scenario.board.ApplyTo(board_);
  runner_.Reset(scenario.firmware);
}

BootOutcome BootSession::Boot() {
  BootOutcome outcome{runner_.RunEntry(), std::nullopt};
  if (scenario_.signalEndOfDxe && outcome.entry.Returned()) {
    outcome.endOfDxe = runner_.SignalEndOfDxe();
  }
  return outcome;
}

} // namespace runner
