// quarn-board's bench options: the stub's greeting with the add-symbol-file
// line for this load address, and the view files written from the records.
#include "Bench.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "runner/SymbolFile.h"

namespace quarn_board {

namespace {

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

} // namespace

bool Bench::Prepare(const CommandLine& line) {
  vcdPath_ = line.vcdFile;
  timelinePath_ = line.timelineFile;
  if (line.gdbPort) {
    try {
      stub_ = std::make_unique<debugger::Stub>(*line.gdbPort);
    } catch (const debugger::StubError& error) {
      std::cerr << "quarn-board: --gdb: " << error.what() << "\n";
      return false;
    }
  }
  return Open(vcd_, vcdPath_, "--vcd") && Open(timeline_, timelinePath_, "--timeline");
}

runner::RunLimits Bench::Limits(runner::RunLimits limits) const {
  if (stub_) {
    limits.wall = std::chrono::hours(24);
  }
  return limits;
}

void Bench::Attach(runner::ImageRunner& runner, const std::string& imagePath,
                   const runner::PeImage& image) {
  wires_ = views::CaptureWires(runner.Board());
  if (!stub_) {
    return;
  }
  runner.AttachDebugger(*stub_);
  std::cerr << "quarn-board: gdb stub on 127.0.0.1:" << stub_->Port()
            << ", stopped before the entry point at "
            << runner.Where(runner.LoadBase() + image.entryRva)
            << "\nquarn-board: (gdb) target remote 127.0.0.1:" << stub_->Port()
            << "\nquarn-board: (gdb) "
            << runner::SymbolFileLine(runner::SymbolFileOf(imagePath), image, runner.LoadBase())
            << std::endl;
}

bool Bench::WriteViews(runner::ImageRunner& runner) {
  board::Board& board = runner.Board();
  if (vcd_.is_open()) {
    views::WriteVcd(vcd_, board, wires_, board.NowNs());
  }
  if (timeline_.is_open()) {
    views::TimelineInput input;
    input.board = &board;
    input.firmware = &runner.Core();
    input.callTimesNs = runner.CallTimesNs();
    input.sink = runner.Sink();
    input.sinkTimesNs = runner.SinkCallTimesNs();
    input.phases = phases_;
    input.where = [&runner](uint64_t address) { return runner.Where(address); };
    views::WriteTimeline(timeline_, input);
  }
  for (auto [file, path] : {std::pair{&vcd_, &vcdPath_}, std::pair{&timeline_, &timelinePath_}}) {
    if (file->is_open() && !file->flush()) {
      std::cerr << "quarn-board: cannot write '" << *path << "'\n";
      return false;
    }
  }
  return true;
}

void Bench::Finished(int status) {
  if (stub_) {
    stub_->Finished(status);
  }
}

} // namespace quarn_board
