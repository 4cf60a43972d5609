// SPDX-License-Identifier: BSD-2-Clause
// Boot after boot of one image on one processor: the board, the firmware
// model and the engine are made once, and Reset brings them back to what a
// new ImageRunner for the next scenario would meet (the guest memory the
// last boot changed, registers, board, firmware records), keeping the code
// the engine translated. For fuzzing and boot-rate figures: about a tenth
// of a new runner's cost per boot, and the same results record for record.
#pragma once

#include <cstdint>
#include <optional>

#include "board/Board.h"
#include "runner/ImageRunner.h"
#include "runner/PeImage.h"
#include "runner/Scenario.h"

namespace runner {

struct BootOutcome {
  RunResult entry;
  std::optional<RunResult> endOfDxe; // when the scenario signals it and the entry returned
};

class BootLoop {
public:
  // Ready to boot `scenario`. Throws std::runtime_error on set-up faults.
  explicit BootLoop(const PeImage& image, const Scenario& scenario = {}, RunLimits limits = {});
  BootLoop(const BootLoop&) = delete;
  BootLoop& operator=(const BootLoop&) = delete;

  // Ready to boot `scenario` as a new one would be. The board may be set
  // up further (Board()) before the boot, as a new board could be.
  void Reset(const Scenario& scenario);
  // The entry point, then End-of-DXE when the scenario asks for it.
  BootOutcome Boot();

  // Whether each boot records the board's trace (by default it does);
  // without it, boots keep only counts (Board::RecordTrace).
  void RecordTrace(bool on);
  // Whether repeated identical accesses fold into one entry (Board::FoldTrace).
  void FoldTrace(bool on);

  ImageRunner& Runner() { return runner_; }
  board::Board& Board() { return board_; }
  const Scenario& Current() const { return scenario_; }

private:
  board::Board& Prepared(const Scenario& scenario);

  Scenario scenario_;
  bool recordTrace_ = true, foldTrace_ = false;
  board::Board board_;
  ImageRunner runner_;
};

} // namespace runner
