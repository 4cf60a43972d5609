// SPDX-License-Identifier: BSD-2-Clause
// What quarn-board adds around one boot for a person at the bench: the gdb
// stub (--gdb), the board's wires (--vcd) and the boot's timeline
// (--timeline). Bad use (a port that cannot be listened on, a file that
// cannot be written) is found before anything runs; the view files are
// outputs of the run, appearing with the others (host::Outputs).
#pragma once

#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Settings.h"
#include "debugger/Stub.h"
#include "host/Files.h"
#include "runner/ImageRunner.h"
#include "runner/LinkMap.h"
#include "runner/Names.h"
#include "views/Timeline.h"
#include "views/Vcd.h"

namespace quarn_board {

class Bench {
public:
  // Names the view files among the run's outputs; throws host::FileError.
  void AddViews(const Settings& settings, host::Outputs& outputs);
  // Opens the stub's port. For bad use: what kind of error (JSON error kind
  // "usage") and the one-line reason.
  struct Refusal {
    std::string kind, message;
  };
  std::optional<Refusal> Prepare(const Settings& settings);
  Bench() = default;
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  bool Debugging() const { return stub_ != nullptr; }
  // Before the first call: gives the processor to the stub, says how to
  // reach it, and notes what the wires show. `map` is the image's link map,
  // for the names of code addresses. `freshBoard` sets the board up as
  // before the first call, for gdb going back.
  void Attach(runner::ImageRunner& runner, const std::string& imagePath,
              const runner::PeImage& image, const runner::LinkMap& map,
              std::function<void()> freshBoard);
  // One top-level call of the firmware, timed for the timeline. Its result
  // is a status, or a count of `counted` (End-of-DXE: notifications run).
  template <typename Call>
  runner::RunResult Phase(const char* name, runner::ImageRunner& runner, Call&& call,
                          const char* counted = nullptr) {
    const uint64_t start = runner.Board().NowNs();
    const std::size_t calls = runner.Core().Calls().size();
    runner::RunResult result = call();
    std::string said = result.message;
    if (result.Returned()) {
      said = counted ? std::to_string(result.status) + " " + counted
                     : runner::StatusName(result.status);
    }
    phases_.push_back({name, start, runner.Board().NowNs(), said, calls});
    return result;
  }
  // After the report (the board drained): writes the views into their
  // outputs.
  void WriteViews(runner::ImageRunner& runner);
  // The run is over: a client still attached learns its exit status.
  void Finished(int status);

private:
  std::ostream* vcd_ = nullptr;
  std::ostream* timeline_ = nullptr;
  std::unique_ptr<debugger::Stub> stub_;
  std::optional<uint64_t> stopAt_;
  views::WireStart wires_;
  std::vector<views::Phase> phases_;
  runner::LinkMap map_; // the image's, for the views' names of code addresses
};

} // namespace quarn_board
