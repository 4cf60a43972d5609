// SPDX-License-Identifier: BSD-2-Clause
// quarn-board's bench options: the stub's greeting with the add-symbol-file
// line for this load address, and the view files written from the records.
#include "Bench.h"

#include "runner/SymbolFile.h"

#include <chrono>
#include <iostream>

namespace quarn_board {

void Bench::AddViews(const Settings& settings, quarn::Outputs& outputs) {
  if (!settings.vcd.empty()) {
    vcd_ =
        &outputs.Add(settings.vcd, "the --vcd file", "--vcd: cannot write '" + settings.vcd + "'");
  }
  if (!settings.timeline.empty()) {
    timeline_ = &outputs.Add(settings.timeline, "the --timeline file",
                             "--timeline: cannot write '" + settings.timeline + "'");
  }
}

std::optional<Bench::Refusal> Bench::Prepare(const Settings& settings) {
  if (settings.gdbPort) {
    try {
      stub_ = std::make_unique<debugger::Stub>(*settings.gdbPort);
    } catch (const debugger::StubError& error) {
      return Refusal{"usage", std::string("--gdb: ") + error.what()};
    }
  }
  return std::nullopt;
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

void Bench::WriteViews(runner::ImageRunner& runner) {
  board::Board& board = runner.Board();
  if (vcd_ != nullptr) {
    views::WriteVcd(*vcd_, board, wires_, board.NowNs());
  }
  if (timeline_ != nullptr) {
    views::TimelineInput input;
    input.board = &board;
    input.firmware = &runner.Core();
    input.callTimesNs = runner.CallTimesNs();
    input.sink = runner.Sink();
    input.sinkTimesNs = runner.SinkCallTimesNs();
    input.phases = phases_;
    input.where = [&runner](uint64_t address) { return runner.Where(address); };
    views::WriteTimeline(*timeline_, input);
  }
}

void Bench::Finished(int status) {
  if (stub_) {
    stub_->Finished(status);
  }
}

} // namespace quarn_board
