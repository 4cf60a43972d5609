// quarn-board: boots the shipped image (or any boot-service driver image)
// on the simulated board and prints what it did. Exit status 0 when the
// entry point returned EFI_SUCCESS, 1 for an error status, a halt or a
// fault, 2 for a bad image or bad usage.
#include <iostream>
#include <string>
#include <vector>

#include "Options.h"
#include "Report.h"
#include "runner/ImageRunner.h"
#include "runner/PeImage.h"

namespace {

constexpr int kSuccess = 0, kFailed = 1, kBadInput = 2;

int Run(const quarn_board::CommandLine& line) {
  runner::PeImage image;
  try {
    image = runner::LoadPeFile(line.image);
  } catch (const runner::ImageError& error) {
    std::cerr << "quarn-board: " << line.image << ": " << error.what() << "\n";
    return kBadInput;
  }
  board::Board board(line.scenario.board.preset);
  line.scenario.board.ApplyTo(board);
  runner::ImageRunner runner(image, board, line.scenario.firmware, line.limits);
  const runner::RunResult entry = runner.RunEntry();
  std::optional<runner::RunResult> endOfDxe;
  if (line.scenario.signalEndOfDxe && entry.Returned()) {
    endOfDxe = runner.SignalEndOfDxe();
  }
  const quarn_board::BootReport report =
      quarn_board::Gather(line.image, image, runner, board, entry, endOfDxe, line.trace);
  if (line.json) {
    quarn_board::PrintJson(std::cout, report, line.trace);
  } else {
    quarn_board::PrintText(std::cout, report, line.trace);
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
  try {
    return Run(line);
  } catch (const std::exception& error) {
    // A scenario the board or the firmware refuses (say, an option value
    // they cannot represent).
    std::cerr << "quarn-board: " << error.what() << "\n";
    return kBadInput;
  }
}
