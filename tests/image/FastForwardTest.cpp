// SPDX-License-Identifier: BSD-2-Clause
// Polling loops skipped ahead give what running every pass gives: the same
// accesses at the same times from the same instructions, the same bytes on
// the lines, instruction counts, coverage counters, registers and memory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "ImageBoot.h"
#include "debugger/Target.h"
#include "tests/tools/quarn-board/CommandRun.h"

namespace {

using support::ImageBoot;

// Boots one scenario with fast-forward off and again with it on, and compares what the two runs
// leave behind. A row of kCases changes a default scenario, Boot runs the entry point and then the
// End-of-DXE signal and copies the results into a Record, and the parameterized tests compare two
// Records field by field. The FastForwardBounds tests cover folded waits, budgets, instruction
// hooks and an attached debugger. The last part does the same comparison through the quarn-board
// command, for the scenario files and the README's blocks, on its reports and output files.
struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in kCases must capture nothing.
  void (*setUp)(runner::Scenario&);
  // Kept outside the scenario that setUp fills in; Boot passes it, inverted, straight to the
  // board.
  bool pmTimerAbsent = false;
  bool skips = false; // the case has a wait worth skipping
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Everything a run leaves that a person or a check could look at.
struct Record {
  runner::RunResult entry, endOfDxe;
  std::vector<board::Access> trace;
  // times and sites run parallel to an unfolded trace, one element per access; both stay empty
  // when no trace is recorded.
  std::vector<uint64_t> times, sites, executed;
  // Counted by the board even without a trace, so traced and untraced boots can be compared.
  std::size_t accesses = 0;
  std::vector<uint64_t> repeats;
  std::vector<std::size_t> callPositions;
  std::vector<board::SentByte> sent[2];
  // skipped is the one number that is expected to differ between a stepped and a fast-forwarded
  // run.
  uint64_t nowNs = 0, instructions = 0, skipped = 0;
  std::array<uint64_t, 18> registers{};
  std::vector<uint8_t> image, stack, counters;
};

// Up to twelve million instructions one by one: no wall-clock bound, which a
// sanitizer build on a busy machine may pass.
runner::RunLimits Unbounded() {
  runner::RunLimits limits;
  limits.wall = std::chrono::milliseconds(0);
  return limits;
}

// The scenario must be filled in before ImageBoot is built, because its constructor applies the
// scenario to the board. Board switches, coverage and execution recording are then set before
// RunEntry, so that they are in force from the image's first instruction.
Record Boot(const Case& c, bool fastForward, bool recordTrace = true, bool fold = false) {
  runner::Scenario scenario;
  c.setUp(scenario);
  runner::RunLimits limits = Unbounded();
  limits.fastForward = fastForward;
  ImageBoot boot(scenario, limits);
  boot.board.SetPmTimerPresent(!c.pmTimerAbsent);
  boot.board.RecordTrace(recordTrace);
  boot.board.FoldTrace(fold);
  Record r;
  // 1 << 12 gives 4096 counters, allocated and zeroed before SetCoverage is handed the vector;
  // r.counters is not resized after that.
  r.counters.assign(1 << 12, 0);
  boot.runner.SetCoverage({r.counters, runner::Coverage::Kind::Edges});
  boot.runner.RecordExecution();
  r.entry = boot.runner.RunEntry();
  // Read between the two calls: this is the state the entry point left, before End-of-DXE runs
  // more guest code.
  r.registers = boot.runner.Registers();
  r.endOfDxe = boot.runner.SignalEndOfDxe();
  r.trace = boot.board.Trace();
  // The times get a vector of their own. The folding test below matches a trace entry with a bare
  // In8(0x2FD, 0x00), which names no time, so equal traces alone would not show a shifted clock.
  for (const board::Access& a : r.trace) {
    r.times.push_back(a.timeNs);
  }
  r.sites = boot.runner.AccessSites();
  r.accesses = boot.board.AccessCount();
  r.repeats = boot.board.TraceRepeats();
  r.callPositions = boot.runner.CallTracePositions();
  r.executed = boot.runner.ExecutionCounts();
  r.nowNs = boot.board.NowNs();
  r.instructions = boot.runner.Instructions();
  r.skipped = boot.runner.SkippedPasses();
  // The image and the stack are read after both calls, so they include what End-of-DXE changed.
  // ReadGuest fills a buffer the caller has already sized.
  r.image.resize(boot.runner.ImageSize());
  boot.runner.ReadGuest(boot.runner.LoadBase(), r.image.data(), r.image.size());
  r.stack.resize(runner::guest::StackSize);
  boot.runner.ReadGuest(runner::guest::StackBase, r.stack.data(), r.stack.size());
  // Drain comes after the trace and the clock have been copied, so nothing it does to the board
  // shows up in them, and before Sent is read.
  boot.board.Drain();
  r.sent[0] = boot.board.Com1().Sent();
  r.sent[1] = boot.board.Com2().Sent();
  return r;
}

// With rip and message compared too, a run that faults must do so at the same instruction and for
// the same reported reason.
void ExpectSameRun(const runner::RunResult& a, const runner::RunResult& b) {
  EXPECT_EQ(a.outcome, b.outcome);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.rip, b.rip);
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.instructions, b.instructions);
}

void ExpectSameBytes(const std::vector<board::SentByte>& a, const std::vector<board::SentByte>& b) {
  // The ASSERT leaves this function when the sizes differ, which keeps the loop from indexing past
  // the end of b.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].value, b[i].value) << i;
    EXPECT_EQ(a[i].lcr, b[i].lcr) << i;
    EXPECT_EQ(a[i].divisor, b[i].divisor) << i;
    EXPECT_EQ(a[i].timeNs, b[i].timeNs) << i;
  }
}

// Index 0 is the first UART and index 1 the second. It is a named function so that rows can use it
// directly or combine it with other settings.
void Com2Stuck(runner::Scenario& s) {
  s.board.stuck[1] = board::Stuck::Always;
}

// The columns are name, setUp, pmTimerAbsent and skips. Names become part of the test names, so
// they must be unique and hold only letters, digits and underscores.
const Case kCases[] = {
    {"default", [](runner::Scenario&) {}},
    {"com2_stuck", Com2Stuck, false, true},
    {"com1_stuck", [](runner::Scenario& s) { s.board.stuck[0] = board::Stuck::Always; }, false,
     true},
    {"both_stuck",
     [](runner::Scenario& s) {
       s.board.stuck = {board::Stuck::Always, board::Stuck::Always};
     },
     false, true},
    {"com2_stuck_after_first_write",
     [](runner::Scenario& s) { s.board.stuck[1] = board::Stuck::AfterFirstWrite; }, false, true},
    {"com1_stuck_after_first_write",
     [](runner::Scenario& s) { s.board.stuck[0] = board::Stuck::AfterFirstWrite; }, false, true},
    {"divisor_zero",
     [](runner::Scenario& s) {
       // This call has to come first: it gives com1 and com2 the settings whose divisor the next
       // line changes.
       support::EnableUartsAsEarlierFirmware(s);
       s.board.com1->divisor = s.board.com2->divisor = 0;
     }},
    {"slow_line",
     [](runner::Scenario& s) {
       s.board.cmos.push_back({0x6F, 0x06});
     },
     false, true},
    {"pm_timer_absent", [](runner::Scenario&) {}, true, true},
    {"pm_timer_absent_com2_stuck", Com2Stuck, true, true},
    {"environment_1_com2_stuck",
     [](runner::Scenario& s) {
       s.board.platformEnvironment = 1;
       Com2Stuck(s);
     },
     false, true},
    {"environment_2", [](runner::Scenario& s) { s.board.platformEnvironment = 2; }},
    {"environment_3_com1_half_stuck",
     [](runner::Scenario& s) {
       s.board.platformEnvironment = 3;
       s.board.stuck[0] = board::Stuck::AfterFirstWrite;
     },
     false, true},
    {"environment_4", [](runner::Scenario& s) { s.board.platformEnvironment = 4; }, false, true},
    {"environment_4_com2_stuck",
     [](runner::Scenario& s) {
       s.board.platformEnvironment = 4;
       Com2Stuck(s);
     },
     false, true},
    {"blank_board", [](runner::Scenario& s) { s.board.preset = board::Preset::Blank; }},
};

class FastForward : public testing::TestWithParam<Case> {};

TEST_P(FastForward, GivesWhatEveryPassGives) {
  const Record stepped = Boot(GetParam(), false), skipped = Boot(GetParam(), true);
  // Proves that the baseline really ran every pass; two runs that both skipped could agree with
  // each other and show nothing.
  EXPECT_EQ(stepped.skipped, 0u);
  // Without this check a fast-forward that does nothing would pass every comparison below. Rows
  // with skips left false demand nothing either way.
  if (GetParam().skips) {
    EXPECT_GT(skipped.skipped, 0u);
  }
  ExpectSameRun(stepped.entry, skipped.entry);
  ExpectSameRun(stepped.endOfDxe, skipped.endOfDxe);
  EXPECT_EQ(stepped.accesses, skipped.accesses);
  EXPECT_EQ(stepped.callPositions, skipped.callPositions);
  EXPECT_EQ(stepped.trace, skipped.trace);
  EXPECT_EQ(stepped.times, skipped.times);
  EXPECT_EQ(stepped.sites, skipped.sites);
  EXPECT_EQ(stepped.executed, skipped.executed);
  EXPECT_EQ(stepped.nowNs, skipped.nowNs);
  // Equal totals mean that the instructions of skipped passes are counted as if they had run.
  EXPECT_EQ(stepped.instructions, skipped.instructions);
  EXPECT_EQ(stepped.registers, skipped.registers);
  EXPECT_EQ(stepped.image, skipped.image);
  EXPECT_EQ(stepped.stack, skipped.stack);
  EXPECT_EQ(stepped.counters, skipped.counters);
  ExpectSameBytes(stepped.sent[0], skipped.sent[0]);
  ExpectSameBytes(stepped.sent[1], skipped.sent[1]);
}

// A boot that records no trace only counts the accesses: everything else
// is as with the trace.
TEST_P(FastForward, GivesTheSameWithoutTheTrace) {
  // Both boots use fast-forward; only the recording of the trace differs.
  const Record traced = Boot(GetParam(), true), counted = Boot(GetParam(), true, false);
  EXPECT_TRUE(counted.trace.empty());
  EXPECT_TRUE(counted.sites.empty());
  // Unfolded, each access has its own entry, so the trace's size checks the counter that the
  // untraced boot relies on.
  EXPECT_EQ(traced.accesses, traced.trace.size());
  EXPECT_EQ(traced.accesses, counted.accesses);
  // Call positions count accesses, so they must come out the same even where there is no trace to
  // index.
  EXPECT_EQ(traced.callPositions, counted.callPositions);
  EXPECT_EQ(traced.skipped, counted.skipped);
  ExpectSameRun(traced.entry, counted.entry);
  ExpectSameRun(traced.endOfDxe, counted.endOfDxe);
  EXPECT_EQ(traced.executed, counted.executed);
  EXPECT_EQ(traced.nowNs, counted.nowNs);
  EXPECT_EQ(traced.instructions, counted.instructions);
  EXPECT_EQ(traced.registers, counted.registers);
  EXPECT_EQ(traced.image, counted.image);
  EXPECT_EQ(traced.stack, counted.stack);
  EXPECT_EQ(traced.counters, counted.counters);
  ExpectSameBytes(traced.sent[0], counted.sent[0]);
  ExpectSameBytes(traced.sent[1], counted.sent[1]);
}

// Folded, the trace holds each run of identical accesses once with its
// count, the same whether the passes ran or not, and the counts add up.
TEST_P(FastForward, FoldsTheSameWay) {
  // The flags after the case are fast-forward, record the trace, and fold it.
  const Record stepped = Boot(GetParam(), false, true, true),
               skipped = Boot(GetParam(), true, true, true);
  EXPECT_EQ(stepped.trace, skipped.trace);
  EXPECT_EQ(stepped.times, skipped.times);
  EXPECT_EQ(stepped.repeats, skipped.repeats);
  EXPECT_EQ(stepped.accesses, skipped.accesses);
  EXPECT_EQ(stepped.nowNs, skipped.nowNs);
  EXPECT_EQ(stepped.instructions, skipped.instructions);
  // Three entries with counts 1, 1,000,000 and 1, for example, stand for 1,000,002 accesses, and
  // the board's access counter must say the same.
  uint64_t total = 0;
  for (const uint64_t count : skipped.repeats) {
    total += count;
  }
  EXPECT_EQ(total, skipped.accesses);
  EXPECT_EQ(skipped.repeats.size(), skipped.trace.size());
}

// A stuck second UART's wait is one entry: a million reads of its LSR.
TEST(FastForwardBounds, AStuckWaitFoldsIntoOneEntry) {
  runner::Scenario scenario;
  Com2Stuck(scenario);
  ImageBoot boot(scenario);
  boot.board.FoldTrace(true);
  boot.Start();
  const auto& trace = boot.board.Trace();
  const auto& repeats = boot.board.TraceRepeats();
  std::size_t waits = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // 0x2FD is the second UART's usual base 0x2F8 plus 5, the line status register; 0x00 means
    // that no status bit is set, so the wait goes on.
    if (trace[i] == board::In8(0x2FD, 0x00)) {
      EXPECT_EQ(repeats[i], 1'000'000u) << i;
      ++waits;
    }
  }
  // Two entries of a million rather than one of two million: some other access lies between the
  // waits and ends the first run.
  EXPECT_EQ(waits, 2u);
}

// One instantiation serves all three TEST_P bodies above, each run once per row of kCases.
INSTANTIATE_TEST_SUITE_P(Scenarios, FastForward, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A budget that ends inside a skipped wait ends where running every pass ends.
TEST(FastForwardBounds, BudgetsEndWhereEveryPassEnds) {
  // The first round limits instructions, the second simulated time. Within a round, results[0] is
  // the stepped run and results[1] the fast-forwarded one.
  for (const bool instructions : {true, false}) {
    std::vector<runner::RunResult> results;
    std::vector<uint64_t> now;
    for (const bool fastForward : {false, true}) {
      runner::Scenario scenario;
      Com2Stuck(scenario);
      runner::RunLimits limits;
      limits.fastForward = fastForward;
      if (instructions) {
        // Two waits of 6,000,000 instructions leave 1,793 of the 12,001,793 counted in the
        // debugger test below, so this budget runs out inside the first wait, near its 500,000th
        // pass.
        limits.instructions = 3'000'017;
      } else {
        limits.simulatedNs = 500'000'123;
      }
      ImageBoot boot(scenario, limits);
      results.push_back(boot.runner.RunEntry());
      now.push_back(boot.board.NowNs());
      // A run cut short must still have a site for each recorded access.
      EXPECT_EQ(boot.board.Trace().size(), boot.runner.AccessSites().size());
    }
    // Running out of budget is reported as Faulted. If the budget were never reached, both runs
    // would return and agree without testing anything.
    EXPECT_EQ(results[0].outcome, runner::RunResult::Outcome::Faulted);
    ExpectSameRun(results[0], results[1]);
    EXPECT_EQ(now[0], now[1]);
  }
}

// An instruction hook over the loop sees every pass: nothing is skipped,
// for a hook over the image and for one everywhere (first > last).
TEST(FastForwardBounds, NothingSkippedUnderAnInstructionHook) {
  for (const bool everywhere : {false, true}) {
    runner::Scenario scenario;
    Com2Stuck(scenario);
    ImageBoot boot(scenario, Unbounded());
    uint64_t seen = 0;
    const uint64_t first = everywhere ? 1 : boot.runner.LoadBase();
    // The range ends at the image's last byte, hence the - 1.
    const uint64_t last = everywhere ? 0 : boot.runner.LoadBase() + boot.runner.ImageSize() - 1;
    boot.runner.OnInstruction(first, last, [&seen](uint64_t) { ++seen; });
    const runner::RunResult result = boot.Start();
    EXPECT_EQ(boot.runner.SkippedPasses(), 0u) << "everywhere " << everywhere;
    EXPECT_GT(seen, 12'000'000u); // two waits of a million passes of six instructions
    // Only the hook without a range must see the full count; one over the image does not see
    // instructions executed outside it, so for it the lower bound above has to do.
    if (everywhere) {
      EXPECT_EQ(seen, result.instructions);
    }
  }
}

// A debugger may stop anywhere in a loop: under one, every pass runs.
TEST(FastForwardBounds, NothingSkippedUnderADebugger) {
  struct Continue : debugger::Controller {
    debugger::Resume Stopped(debugger::Target&, const debugger::StopEvent&) override {
      ++stops;
      return debugger::Resume::Continue;
    }
    unsigned stops = 0;
  } controller;
  runner::Scenario scenario;
  Com2Stuck(scenario);
  ImageBoot boot(scenario, Unbounded());
  boot.runner.AttachDebugger(controller);
  const runner::RunResult result = boot.Start();
  EXPECT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(controller.stops, 1u); // before the entry point
  EXPECT_EQ(boot.runner.SkippedPasses(), 0u);
  // 2 waits * 1,000,000 passes * 6 instructions make 12,000,000, and the other 1,793 are the rest
  // of the entry point's run. The exact figure has to be updated when the image's code on this
  // path changes.
  EXPECT_EQ(boot.runner.Instructions(), 12'001'793u);
}

// ---- The command: every scenario file and every scenario of the README ----

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string Text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's TOML blocks, each a scenario file.
std::vector<std::string> ReadmeScenarios() {
  std::istringstream readme(Text(fs::path(QUARN_SOURCE_DIR) / "README.md"));
  std::vector<std::string> blocks;
  std::string line;
  bool inside = false;
  while (std::getline(readme, line)) {
    // The opening fence is exactly ```toml, or ```toml followed by a space and more text, so a
    // fence such as ```tomlx is passed over. Any line that starts with ``` closes an open block.
    if (!inside && (line == "```toml" || line.rfind("```toml ", 0) == 0)) {
      inside = true;
      blocks.emplace_back();
    } else if (inside && line.rfind("```", 0) == 0) {
      inside = false;
    } else if (inside) {
      // getline drops the line end, so it is put back.
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

// Edits the report in place, at any depth. The key is erased before the loop over the members
// starts, so no iterator is invalidated; a value that is neither object nor array ends the
// recursion.
void DropWallTimes(nlohmann::json& j) {
  if (j.is_object()) {
    j.erase("wallNs");
    for (auto& [key, value] : j.items()) {
      DropWallTimes(value);
    }
  } else if (j.is_array()) {
    for (auto& value : j) {
      DropWallTimes(value);
    }
  }
}

class FastForwardCommand : public support::Command {
protected:
  // Everything one scenario gives, with or without fast-forward.
  std::vector<std::string> Outputs(const fs::path& scenario, bool fastForward) {
    // The same file names both times: the coverage file names its listing.
    const fs::path dir = dir_ / "out";
    // Otherwise a file the second run failed to write would be read from the first run's leftovers
    // and would match.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Wall time is the one thing allowed to differ: no wall-clock bound may
    // end the slower run (a sanitizer build runs every pass for seconds).
    const std::string off =
        std::string(" --max-wall-ms 3600000") + (fastForward ? "" : " --no-fast-forward");
    const std::string files =
        " --trace-out " + (dir / "trace").string() + " --vcd " + (dir / "vcd").string() +
        " --timeline " + (dir / "timeline").string() + " --coverage " + (dir / "coverage").string();
    const support::Outcome json =
        Run("run --scenario " + scenario.string() + " --json --trace=all" + files + off);
    // With exceptions turned off, output that is not JSON becomes a discarded value instead of a
    // throw; DropWallTimes leaves it alone and the comparison still goes on to the exit status and
    // the error text.
    nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
    DropWallTimes(report);
    const support::Outcome text = Run("run --scenario " + scenario.string() + " --trace=all" + off);
    // A run without trace or views records no trace: the same report.
    const support::Outcome plain = Run("run --scenario " + scenario.string() + " --json" + off);
    nlohmann::json plainReport = nlohmann::json::parse(plain.out, nullptr, false);
    DropWallTimes(plainReport);
    // Text output gets the same treatment as the JSON: "wall time 12.5 ms" becomes "wall time".
    static const std::regex wall("wall time [0-9.]+ ms");
    // ExpectSame reports a mismatch by its index in this list: 0 is the JSON run's exit status, 3
    // the trace, 7 the coverage listing and 12 the text run's error output.
    return {std::to_string(json.exit),
            report.dump(1),
            json.err,
            Text(dir / "trace"),
            Text(dir / "vcd"),
            Text(dir / "timeline"),
            Text(dir / "coverage"),
            Text(dir / "coverage.s"),
            std::to_string(plain.exit),
            plainReport.dump(1),
            std::to_string(text.exit),
            std::regex_replace(text.out, wall, "wall time"),
            text.err};
  }
  void ExpectSame(const fs::path& scenario) {
    const auto stepped = Outputs(scenario, false), skipped = Outputs(scenario, true);
    ASSERT_EQ(stepped.size(), skipped.size());
    for (std::size_t i = 0; i < stepped.size(); ++i) {
      EXPECT_EQ(stepped[i], skipped[i]) << scenario << ", output " << i;
    }
  }
};

TEST_F(FastForwardCommand, EveryScenarioFileGivesTheSameWithoutIt) {
  std::vector<fs::path> files;
  // The iterator does not enter subfolders, and its unspecified order does not matter, as each
  // file is compared only with itself.
  for (const auto& entry : fs::directory_iterator(fs::path(QUARN_SOURCE_DIR) / "scenarios")) {
    if (entry.path().extension() == ".toml") {
      files.push_back(entry.path());
    }
  }
  // An empty list would pass without comparing anything.
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    ExpectSame(file);
  }
}

TEST_F(FastForwardCommand, EveryReadmeScenarioGivesTheSameWithoutIt) {
  const auto blocks = ReadmeScenarios();
  // Fails when the README's fences change so that ReadmeScenarios no longer recognizes them.
  ASSERT_GE(blocks.size(), 2u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The file is named outside the "out" folder, which Outputs deletes before each of its two
    // rounds.
    ExpectSame(WriteText("readme-" + std::to_string(i) + ".toml", blocks[i]));
  }
}

} // namespace
