// quarn-board: boots the shipped image (or any boot-service driver image)
// on the simulated board and prints what it did. Exit status 0 when the
// entry point returned EFI_SUCCESS, 1 for an error status, a halt or a
// fault, 2 for a bad image or bad usage.
#include <iostream>
#include <string>
#include <vector>

#include "Bench.h"
#include "Options.h"
#include "Report.h"
#include "runner/ImageRunner.h"
#include "runner/PeImage.h"

namespace {

constexpr int kSuccess = 0, kFailed = 1, kBadInput = 2;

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
  runner::PeImage image;
  try {
    image = runner::LoadPeFile(line.image);
  } catch (const runner::ImageError& error) {
    std::cerr << "quarn-board: " << line.image << ": " << error.what() << "\n";
    return kBadInput;
  }
  if (!bench.Prepare(line)) {
    return kBadInput;
  }
  board::Board board(line.scenario.board.preset);
  line.scenario.board.ApplyTo(board);
  runner::ImageRunner runner(image, board, line.scenario.firmware, bench.Limits(line.limits));
  bench.Attach(runner, line.image, image);
  const runner::RunResult entry =
      bench.Phase("entry point", runner, [&] { return runner.RunEntry(); });
  if (line.setDebugMask && entry.Returned()) {
    bench.Phase("SetDebugMask", runner, [&] { return SetDebugMask(runner, *line.setDebugMask); });
  }
  std::optional<runner::RunResult> endOfDxe;
  if (line.scenario.signalEndOfDxe && entry.Returned()) {
    endOfDxe = bench.Phase(
        "End-of-DXE", runner, [&] { return runner.SignalEndOfDxe(); }, "notifications run");
  }
  const quarn_board::BootReport report =
      quarn_board::Gather(line.image, image, runner, board, entry, endOfDxe, line.trace);
  if (line.json) {
    quarn_board::PrintJson(std::cout, report, line.trace);
  } else {
    quarn_board::PrintText(std::cout, report, line.trace);
  }
  if (!bench.WriteViews(runner)) {
    return kBadInput;
  }
  if (!entry.Returned()) {
    std::cerr << "quarn-board: the entry point "
              << (entry.outcome == runner::RunResult::Outcome::Faulted ? "faulted: " : "")
              << entry.message << "\n";
    return kFailed;
  }
  if (endOfDxe && !endOfDxe->Returned()) {
    std::cerr << "quarn-board: the End-of-DXE notification did not return: " << endOfDxe->message
              << "\n";
    return kFailed;
  }
  return entry.status == 0 ? kSuccess : kFailed;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  quarn_board::CommandLine line;
  try {
    line = quarn_board::ParseCommandLine(args, QUARN_DEFAULT_IMAGE);
  } catch (const quarn_board::UsageError& error) {
    std::cerr << "quarn-board: " << error.what() << "\n";
    return kBadInput;
  }
  if (line.help) {
    std::cout << quarn_board::HelpText();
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
    std::cerr << "quarn-board: " << error.what() << "\n";
    return kBadInput;
  }
}
