// SPDX-License-Identifier: BSD-2-Clause
// quarn-board: boots the shipped image (or any boot-service driver image)
// on the simulated board and prints what it did. Exit status 0 when the
// entry point returned EFI_SUCCESS (and --strict found nothing), 1 for an
// error status, a halt, a fault or a --strict reason, 2 for a bad image, bad
// usage, a bad scenario file or output that could not be written.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Bench.h"
#include "Options.h"
#include "Progress.h"
#include "Report.h"
#include "ScenarioFile.h"
#include "runner/ImageRunner.h"
#include "runner/LinkMap.h"
#include "runner/PeImage.h"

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
  if (!line.saveScenario.empty()) {
    try {
      quarn_board::SaveScenario(line.saveScenario, settings);
    } catch (const quarn_board::UsageError& error) {
      return Refuse(json, "output", error.what());
    }
  }
  runner::PeImage image;
  try {
    image = runner::LoadPeFile(line.image);
  } catch (const runner::ImageError& error) {
    return Refuse(json, "image", line.image + ": " + error.what());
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
  const runner::LinkMap map = runner::LinkMap::ForImage(line.image);
  board::Board board(scenario.board.preset);
  scenario.board.ApplyTo(board);
  // Only the trace and the views read the accesses one by one.
  board.RecordTrace(settings.trace.devices != 0 || !settings.vcd.empty() ||
                    !settings.timeline.empty());
  runner::ImageRunner runner(image, board, scenario.firmware, bench.Limits(settings.limits));
  if (!settings.coverage.empty()) {
    runner.RecordExecution();
  }
  bench.Attach(runner, line.image, image);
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
  if (!settings.coverage.empty()) {
    try {
      report.coverage = quarn_board::WriteCoverage(
          settings.coverage, image, map, runner.ExecutionCounts(), runner.LoadBase(), line.image);
    } catch (const quarn_board::UsageError& error) {
      return Refuse(json, "output", error.what());
    }
  }

  // The trace file appears whole or not at all.
  std::unique_ptr<std::ofstream> traceFile;
  const std::string partial = settings.traceOut + ".partial";
  if (!settings.traceOut.empty()) {
    traceFile = std::make_unique<std::ofstream>(partial, std::ios::binary | std::ios::trunc);
    if (!*traceFile) {
      return Refuse(json, "output", settings.traceOut + ": cannot write the trace file");
    }
  }
  if (json) {
    quarn_board::PrintJson(std::cout, report, settings.trace, traceFile.get());
  } else {
    quarn_board::PrintText(std::cout, report, settings.trace, traceFile.get());
  }
  if (traceFile) {
    traceFile->flush();
    const bool written = bool(*traceFile);
    traceFile.reset();
    if (!written || std::rename(partial.c_str(), settings.traceOut.c_str()) != 0) {
      std::remove(partial.c_str());
      std::cerr << "quarn-board: " << settings.traceOut << ": cannot write the trace file\n";
      return kBadInput;
    }
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "quarn-board: cannot write the result to standard output\n";
    return kBadInput;
  }
  if (!bench.WriteViews(runner)) {
    return kBadInput;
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
