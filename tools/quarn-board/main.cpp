// SPDX-License-Identifier: BSD-2-Clause
// quarn-board: boots the shipped image (or any boot-service driver image)
// on the simulated board and prints what it did. Exit status 0 when the
// entry point returned EFI_SUCCESS (and --strict found nothing), 1 for an
// error status, a halt, a fault or a --strict reason, 2 for a bad image, bad
// usage, a bad scenario file or output that could not be written.
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Bench.h"
#include "Coverage.h"
#include "Options.h"
#include "Progress.h"
#include "Report.h"
#include "ScenarioFile.h"
#include "host/Files.h"
#include "runner/ImageRunner.h"
#include "runner/LinkMap.h"
#include "runner/PeImage.h"
#include "runner/SymbolFile.h"

namespace {

constexpr int kSuccess = 0, kFailed = 1, kBadInput = 2;
constexpr const char* kVersion = "1.1.0";

// Reports a one-line reason on standard error and, for scripts that asked
// for JSON, an error object on standard output.
int Refuse(bool json, const std::string& kind, const std::string& message) {
  std::cerr << "quarn-board: " << message << "\n";
  if (json) {
    quarn_board::PrintJsonError(std::cout, kind, message);
    std::cout.flush();
  }
  return kBadInput;
}

// SetDebugMask of the Debug Mask protocol, called as another component would.
runner::RunResult SetDebugMask(runner::ImageRunner& runner, uint64_t mask) {
  const auto result = runner.SetDebugMask(mask);
  if (!result) {
    std::cerr << "quarn-board: --set-debug-mask: no Debug Mask protocol on the image handle\n";
    runner::RunResult none;
    none.outcome = runner::RunResult::Outcome::Faulted;
    none.message = "no Debug Mask protocol";
    return none;
  }
  if (!result->Returned()) {
    std::cerr << "quarn-board: SetDebugMask did not return: " << result->message << "\n";
  }
  return *result;
}

int Run(const quarn_board::CommandLine& line, quarn_board::Bench& bench) {
  const quarn_board::Settings& settings = line.settings;
  const bool json = settings.json;
  // Every output is checked before the run, against the others and against
  // what the run reads, and appears only once the run has reported.
  host::Outputs outputs;
  outputs.Input(line.image, "the image");
  outputs.Input(runner::MapOf(line.image), "the image's link map");
  outputs.Input(runner::SymbolFileOf(line.image), "the image's symbol file");
  if (!line.scenarioFile.empty()) {
    outputs.Input(line.scenarioFile, "the --scenario file");
  }
  std::ostream *traceFile = nullptr, *coverageFile = nullptr, *listingFile = nullptr,
               *sourceFile = nullptr;
  std::ostringstream discarded;
  const std::string listing = quarn_board::CoverageListingOf(settings.coverage);
  const std::string sources = quarn_board::CoverageSourceOf(settings.coverage);
  try {
    if (!line.saveScenario.empty()) {
      outputs.Add(line.saveScenario, "the --save-scenario file",
                  line.saveScenario + ": cannot write the scenario file")
          << quarn_board::ScenarioText(settings);
    }
    if (!settings.traceOut.empty()) {
      traceFile = &outputs.Add(settings.traceOut, "the --trace-out file",
                               settings.traceOut + ": cannot write the trace file");
    }
    if (!settings.coverage.empty()) {
      const std::string refusal = settings.coverage + ": cannot write the coverage file";
      // A tracefile sent to a device or a pipe has no folder to lie beside.
      const bool beside = !host::WrittenDirectly(settings.coverage);
      coverageFile = &outputs.Add(settings.coverage, "the --coverage file", refusal);
      listingFile = beside ? &outputs.Add(listing, "the --coverage listing",
                                          refusal + "'s listing '" + listing + "'")
                           : &discarded;
      // Source lines come from the symbol file; without one there are none.
      std::error_code ignored;
      sourceFile =
          beside && std::filesystem::is_regular_file(runner::SymbolFileOf(line.image), ignored)
              ? &outputs.Add(sources, "the --coverage source tracefile",
                             refusal + "'s source tracefile '" + sources + "'")
              : &discarded;
    }
    bench.AddViews(settings, outputs);
  } catch (const host::FileError& error) {
    return Refuse(json, "output", error.what());
  }
  runner::PeImage image;
  try {
    image = runner::LoadPeFile(line.image);
  } catch (const runner::ImageError& error) {
    return Refuse(json, "image", line.image + ": " + error.what());
  }
  runner::LinkMap map;
  try {
    map = runner::LinkMap::ForImage(line.image);
  } catch (const host::FileError& error) {
    return Refuse(json, "image", error.what());
  }
  runner::Scenario scenario;
  try {
    scenario = quarn_board::ToScenario(settings);
  } catch (const quarn_board::UsageError& error) {
    return Refuse(json, "usage", error.what());
  }
  if (const auto refused = bench.Prepare(settings)) {
    return Refuse(json, refused->kind, refused->message);
  }
  board::Board board(scenario.board.preset);
  scenario.board.ApplyTo(board);
  // Only the trace and the views read the accesses one by one.
  board.RecordTrace(settings.trace.devices != 0 || !settings.vcd.empty() ||
                    !settings.timeline.empty());
  runner::ImageRunner runner(image, board, scenario.firmware, settings.limits);
  if (!settings.coverage.empty()) {
    runner.RecordExecution();
  }
  bench.Attach(runner, line.image, image, map, [&] {
    board.Reset(scenario.board.preset);
    scenario.board.ApplyTo(board);
  });
  std::optional<runner::RunResult> entry, endOfDxe;
  {
    // Under gdb the terminal is the debugging person's: no progress line.
    const quarn_board::Progress progress("running the image", !bench.Debugging());
    entry = bench.Phase("entry point", runner, [&] { return runner.RunEntry(); });
    if (settings.setDebugMask && entry->Returned()) {
      bench.Phase("SetDebugMask", runner,
                  [&] { return SetDebugMask(runner, *settings.setDebugMask); });
    }
    if (scenario.signalEndOfDxe && entry->Returned()) {
      endOfDxe = bench.Phase(
          "End-of-DXE", runner, [&] { return runner.SignalEndOfDxe(); }, "notifications run");
    }
  }
  quarn_board::BootReport report =
      quarn_board::Gather(line.image, image, runner, board, *entry, endOfDxe, settings, map);
  if (coverageFile != nullptr) {
    report.coverage = quarn_board::WriteCoverage(
        *coverageFile, *listingFile, *sourceFile, settings.coverage, image, map,
        runner.ExecutionCounts(), runner.LoadBase(), line.image);
  }
  if (json) {
    quarn_board::PrintJson(std::cout, report, settings.trace, traceFile);
  } else {
    quarn_board::PrintText(std::cout, report, settings.trace, traceFile);
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "quarn-board: cannot write the result to standard output\n";
    return kBadInput;
  }
  bench.WriteViews(runner);
  try {
    outputs.Commit();
  } catch (const host::FileError& error) {
    std::cerr << "quarn-board: " << error.what() << "\n";
    return kBadInput;
  }
  if (settings.stopAtInstruction && report.instructions < *settings.stopAtInstruction) {
    std::cerr << "quarn-board: --stop-at-instruction " << *settings.stopAtInstruction
              << ": the run ended after " << report.instructions
              << " instructions, before it; nothing stopped there\n";
  }
  if (!entry->Returned()) {
    std::cerr << "quarn-board: the entry point " << quarn_board::RunText(*entry, report.entryPlace)
              << "\n";
    return kFailed;
  }
  if (endOfDxe && !endOfDxe->Returned()) {
    std::cerr << "quarn-board: the End-of-DXE notification "
              << quarn_board::RunText(*endOfDxe, report.endOfDxePlace) << "\n";
    return kFailed;
  }
  if (settings.strict && !report.strictReasons.empty()) {
    std::string reasons;
    for (const std::string& reason : report.strictReasons) {
      reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    std::cerr << "quarn-board: strict: " << reasons << "\n";
    return kFailed;
  }
  return entry->status == 0 ? kSuccess : kFailed;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  quarn_board::CommandLine line;
  try {
    line = quarn_board::ParseCommandLine(args, QUARN_DEFAULT_IMAGE);
  } catch (const quarn_board::UsageError& error) {
    return Refuse(error.Json() || quarn_board::WantsJson(args), "usage", error.what());
  }
  if (line.help || line.version) {
    std::cout << (line.help ? quarn_board::HelpText()
                            : std::string("quarn-board ") + kVersion + " (JSON schema " +
                                  std::to_string(quarn_board::kSchemaVersion) + ")\n");
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "quarn-board: cannot write to standard output\n";
      return kBadInput;
    }
    return kSuccess;
  }
  quarn_board::Bench bench;
  try {
    const int status = Run(line, bench);
    bench.Finished(status);
    return status;
  } catch (const std::exception& error) {
    // A scenario the board or the firmware refuses (say, an option value
    // they cannot represent).
    return Refuse(line.settings.json, "usage", error.what());
  }
}
