// SPDX-License-Identifier: BSD-2-Clause
// quarn-board's bench options: the stub's greeting with the gdb command for
// this load address, and the view files written from the records.
#include "Bench.h"

#include "host/Shell.h"
#include "runner/LinkMap.h"
#include "runner/SymbolFile.h"

#include <iostream>

namespace quarn_board {

void Bench::AddViews(const Settings& settings, host::Outputs& outputs) {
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
  stopAt_ = settings.stopAtInstruction;
  if (settings.gdbPort) {
    try {
      stub_ = std::make_unique<debugger::Stub>(*settings.gdbPort);
    } catch (const debugger::StubError& error) {
      return Refusal{"usage", std::string("--gdb: ") + error.what()};
    }
  }
  return std::nullopt;
}

void Bench::Attach(runner::ImageRunner& runner, const std::string& imagePath,
                   const runner::PeImage& image, const runner::LinkMap& map,
                   std::function<void()> freshBoard) {
  wires_ = views::CaptureWires(runner.Board());
  map_ = map;
  if (!stub_) {
    return;
  }
  runner.AttachDebugger(*stub_, std::move(freshBoard), stopAt_);
  // One command gives gdb the target, the symbol file where this run loaded
  // the image and the frame help. A sourced line would ask "(y or n)" before
  // loading the symbols; confirmations are off for that line only.
  const std::string port = std::to_string(stub_->Port());
  const std::string symbols =
      runner::SymbolFileLine(runner::SymbolFileOf(imagePath), image, runner.LoadBase());
  std::cerr << "quarn-board: gdb stub on 127.0.0.1:" << port
            << (stopAt_ ? ", stops " + std::to_string(*stopAt_) +
                              " instructions after the entry point at "
                        : std::string(", stopped before the entry point at "))
            << map_.Describe(image.entryRva)
            << "\nquarn-board: in a second terminal, from the source tree:\nquarn-board:   gdb -q"
            << " -x tools/gdb/quarn-frames.py -ex 'set confirm off' -ex "
            << host::ShellQuoted(symbols) << " -ex 'set confirm on' -ex "
            << host::ShellQuoted("target remote 127.0.0.1:" + port) << std::endl;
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
    // A function of the image by its name ("OnEndOfDxe+0x0"), anything else
    // as the runner places it.
    input.where = [this, &runner](uint64_t address) {
      const uint64_t base = runner.LoadBase();
      if (address >= base && address - base < runner.ImageSize() && map_.Find(address - base)) {
        return map_.Describe(address - base);
      }
      return runner.Where(address);
    };
    views::WriteTimeline(*timeline_, input);
  }
}

void Bench::Finished(int status) {
  if (stub_) {
    stub_->Finished(status);
  }
}

} // namespace quarn_board
