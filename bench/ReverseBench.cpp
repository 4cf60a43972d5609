// SPDX-License-Identifier: BSD-2-Clause
// How long gdb waits when it goes back through a boot: the time from the
// stub's answer to a reverse request to the stop it asked for, with the
// runner's hooks as under quarn-board --gdb (no socket). From the last
// instruction of a run: reverse-stepi, and reverse-continue with a write
// watchpoint on the debug level, which the run writes once, early. For the
// default scenario and for a second UART whose transmitter never empties
// (the boot that waits out its line-status timeouts). Medians of REPEATS.
//
//   quarn_reverse_bench IMAGE [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "debugger/Target.h"
#include "runner/ImageRunner.h"
#include "runner/LinkMap.h"
#include "runner/LinkerMap.h"
#include "runner/PeImage.h"
#include "runner/Scenario.h"

namespace {

using Clock = std::chrono::steady_clock;
using debugger::Resume;

// A data symbol's address where the runner loads the image, from its link map.
uint64_t Symbol(const std::string& imagePath, const std::string& name) {
  const std::string mapPath = runner::MapOf(imagePath).string();
  std::ifstream file(mapPath);
  std::ostringstream map;
  map << file.rdbuf();
  try {
    return runner::LinkedRva(map.str(), name) + runner::guest::LoadBase;
  } catch (const std::runtime_error&) {
    std::fprintf(stderr, "%s is not in %s\n", name.c_str(), mapPath.c_str());
    std::exit(2);
  }
}

// One boot stopped first at `stopAt`; then `ask` once, timed to the stop it gives.
struct Timed : debugger::Controller {
  Resume ask;
  uint64_t watch = 0; // armed at the first stop; 0: none
  int stops = 0;
  Clock::time_point asked;
  double ms = 0;
  Resume Stopped(debugger::Target& target, const debugger::StopEvent&) override {
    if (++stops == 1) {
      if (watch != 0) {
        target.SetWatchpoint(watch, 4, debugger::WatchKind::Write, true);
      }
      asked = Clock::now();
      return ask;
    }
    if (stops == 2) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      target.ClearAll();
    }
    return Resume::Continue;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Measure(const runner::PeImage& image, const runner::Scenario& s, Resume ask, uint64_t watch,
               int repeats, uint64_t& instructions) {
  runner::RunLimits limits;
  limits.wall = std::chrono::minutes(10);
  {
    board::Board board(s.board.preset);
    s.board.ApplyTo(board);
    runner::ImageRunner plain(image, board, s.firmware, limits);
    plain.RunEntry();
    instructions = plain.Instructions();
  }
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    board::Board board(s.board.preset);
    s.board.ApplyTo(board);
    runner::ImageRunner run(image, board, s.firmware, limits);
    Timed timed;
    timed.ask = ask;
    timed.watch = watch;
    run.AttachDebugger(
        timed,
        [&] {
          board.Reset(s.board.preset);
          s.board.ApplyTo(board);
        },
        instructions - 1);
    run.RunEntry();
    if (timed.stops < 2) {
      std::fprintf(stderr, "no stop going back\n");
      std::exit(1);
    }
    times.push_back(timed.ms);
  }
  return Median(times);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE [REPEATS]\n", argv[0]);
    return 2;
  }
  const runner::PeImage image = runner::LoadPeFile(argv[1]);
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  const uint64_t level = Symbol(argv[1], "mCurrentDebugLevel");
  runner::Scenario stuck;
  stuck.board.stuck[1] = board::Stuck::Always;
  const struct {
    const char* name;
    runner::Scenario scenario;
  } scenarios[] = {{"default", {}}, {"stuck second UART", stuck}};
  for (const auto& row : scenarios) {
    uint64_t instructions = 0;
    const double step = Measure(image, row.scenario, Resume::ReverseStep, 0, repeats, instructions);
    const double back =
        Measure(image, row.scenario, Resume::ReverseContinue, level, repeats, instructions);
    std::printf("%-18s %9llu instructions: reverse-stepi at the end %8.2f ms, reverse-continue "
                "to the level's write %8.2f ms (goals 5 and 20 ms)\n",
                row.name, static_cast<unsigned long long>(instructions), step, back);
  }
  return 0;
}
