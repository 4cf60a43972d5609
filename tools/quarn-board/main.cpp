// quarn-board: boots the shipped image (or any boot-service driver image)
// on the simulated board and prints what it did. Exit status 0 when the
// entry point returned EFI_SUCCESS, 1 for an error status, a halt or a
// fault, 2 for a bad image or bad usage.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Options.h"
#include "Report.h"
#include "debugger/Stub.h"
#include "runner/ImageRunner.h"
#include "runner/Names.h"
#include "runner/PeImage.h"
#include "views/Timeline.h"
#include "views/Vcd.h"

namespace {

constexpr int kSuccess = 0, kFailed = 1, kBadInput = 2;

std::string Result(const runner::RunResult& run) {
  return run.Returned() ? runner::StatusName(run.status) : run.message;
}

// Where gdb finds the image's code and data: each section of the symbol file
// at the address its counterpart in the shipped image was loaded at.
std::string SymbolFileLine(const std::string& imagePath, const runner::PeImage& image,
                           uint64_t loadBase) {
  std::ostringstream line;
  line << "add-symbol-file "
       << std::filesystem::path(imagePath).replace_extension(".debug").string();
  for (const runner::Section& section : image.sections) {
    if (section.name == ".text" || section.name == ".data") {
      line << " -s " << section.name << " 0x" << std::hex << loadBase + section.rva << std::dec;
    }
  }
  return line.str();
}

// Output files are opened before anything runs, so that one that cannot be
// written is bad usage and not a run thrown away.
bool Open(std::ofstream& file, const std::string& path, const char* option) {
  if (path.empty()) {
    return true;
  }
  file.open(path, std::ios::out | std::ios::trunc);
  if (!file) {
    std::cerr << "quarn-board: " << option << ": cannot write '" << path << "'\n";
    return false;
  }
  return true;
}

int Run(const quarn_board::CommandLine& line) {
  runner::PeImage image;
  try {
    image = runner::LoadPeFile(line.image);
  } catch (const runner::ImageError& error) {
    std::cerr << "quarn-board: " << line.image << ": " << error.what() << "\n";
    return kBadInput;
  }
  std::ofstream vcd, timeline;
  if (!Open(vcd, line.vcdFile, "--vcd") || !Open(timeline, line.timelineFile, "--timeline")) {
    return kBadInput;
  }
  board::Board board(line.scenario.board.preset);
  line.scenario.board.ApplyTo(board);
  runner::RunLimits limits = line.limits;
  if (line.gdbPort) {
    // A person at a breakpoint holds the processor inside a call: the wall
    // clock is theirs. Instructions and simulated time keep their budgets.
    limits.wall = std::chrono::hours(24);
  }
  runner::ImageRunner runner(image, board, line.scenario.firmware, limits);
  std::unique_ptr<debugger::Stub> stub;
  if (line.gdbPort) {
    try {
      stub = std::make_unique<debugger::Stub>(*line.gdbPort);
    } catch (const debugger::StubError& error) {
      std::cerr << "quarn-board: --gdb: " << error.what() << "\n";
      return kBadInput;
    }
    runner.AttachDebugger(*stub);
    std::cerr << "quarn-board: gdb stub on 127.0.0.1:" << stub->Port()
              << ", stopped before the entry point at "
              << runner.Where(runner.LoadBase() + image.entryRva)
              << "\nquarn-board: (gdb) target remote 127.0.0.1:" << stub->Port()
              << "\nquarn-board: (gdb) " << SymbolFileLine(line.image, image, runner.LoadBase())
              << std::endl;
  }
  const views::WireStart wires = views::CaptureWires(board);
  std::vector<views::Phase> phases;
  uint64_t started = board.NowNs();
  const runner::RunResult entry = runner.RunEntry();
  phases.push_back({"entry point", started, board.NowNs(), Result(entry), 0});
  if (line.setDebugMask && entry.Returned()) {
    started = board.NowNs();
    const std::size_t calls = runner.Core().Calls().size();
    const auto set = runner.SetDebugMask(*line.setDebugMask);
    phases.push_back({"SetDebugMask", started, board.NowNs(),
                      set ? Result(*set) : "no Debug Mask protocol on the image handle", calls});
    if (!set) {
      std::cerr << "quarn-board: --set-debug-mask: no Debug Mask protocol on the image handle\n";
    } else if (!set->Returned()) {
      std::cerr << "quarn-board: SetDebugMask did not return: " << set->message << "\n";
    }
  }
  std::optional<runner::RunResult> endOfDxe;
  if (line.scenario.signalEndOfDxe && entry.Returned()) {
    started = board.NowNs();
    const std::size_t calls = runner.Core().Calls().size();
    endOfDxe = runner.SignalEndOfDxe();
    phases.push_back({"End-of-DXE", started, board.NowNs(),
                      endOfDxe->Returned() ? std::to_string(endOfDxe->status) + " notifications"
                                           : endOfDxe->message,
                      calls});
  }
  const quarn_board::BootReport report =
      quarn_board::Gather(line.image, image, runner, board, entry, endOfDxe, line.trace);
  if (line.json) {
    quarn_board::PrintJson(std::cout, report, line.trace);
  } else {
    quarn_board::PrintText(std::cout, report, line.trace);
  }
  int status = entry.Returned() && entry.status == 0 ? kSuccess : kFailed;
  if (!entry.Returned()) {
    std::cerr << "quarn-board: the entry point "
              << (entry.outcome == runner::RunResult::Outcome::Faulted ? "faulted: " : "")
              << entry.message << "\n";
  } else if (endOfDxe && !endOfDxe->Returned()) {
    std::cerr << "quarn-board: the End-of-DXE notification did not return: " << endOfDxe->message
              << "\n";
    status = kFailed;
  }
  if (stub) {
    stub->Finished(status);
  }
  if (vcd.is_open()) {
    views::WriteVcd(vcd, board, wires, board.NowNs());
  }
  if (timeline.is_open()) {
    views::TimelineInput input;
    input.board = &board;
    input.firmware = &runner.Core();
    input.callTimesNs = runner.CallTimesNs();
    input.sink = runner.Sink();
    input.sinkTimesNs = runner.SinkCallTimesNs();
    input.phases = std::move(phases);
    input.where = [&runner](uint64_t address) { return runner.Where(address); };
    views::WriteTimeline(timeline, input);
  }
  for (auto [file, path] :
       {std::pair{&vcd, &line.vcdFile}, std::pair{&timeline, &line.timelineFile}}) {
    if (file->is_open() && !file->flush()) {
      std::cerr << "quarn-board: cannot write '" << *path << "'\n";
      return kBadInput;
    }
  }
  return status;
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
