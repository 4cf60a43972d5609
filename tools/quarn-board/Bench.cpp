// SPDX-License-Identifier: BSD-2-Clause
// quarn-board's bench options: the stub's greeting with the gdb command for
// this load address, and the view files written from the records.
#include "Bench.h"

#include "runner/LinkMap.h"
#include "runner/SymbolFile.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace quarn_board {

namespace {

// The view is written beside its place and renamed into it once complete.
std::string Partial(const std::string& path) {
  return path + ".partial";
}

bool Open(std::ofstream& file, const std::string& path) {
  if (path.empty()) {
    return true;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    file.open(Partial(path), std::ios::out | std::ios::trunc);
  }
  return file.is_open() && file;
}

// A word for a POSIX shell: single-quoted, a quote inside written '\''.
std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

} // namespace

Bench::~Bench() {
  for (auto [file, path] : {std::pair{&vcd_, &vcdPath_}, std::pair{&timeline_, &timelinePath_}}) {
    if (file->is_open()) {
      file->close();
      std::remove(Partial(*path).c_str());
    }
  }
}

std::optional<Bench::Refusal> Bench::Prepare(const Settings& settings) {
  vcdPath_ = settings.vcd;
  timelinePath_ = settings.timeline;
  stopAt_ = settings.stopAtInstruction;
  if (settings.gdbPort) {
    try {
      stub_ = std::make_unique<debugger::Stub>(*settings.gdbPort);
    } catch (const debugger::StubError& error) {
      return Refusal{"usage", std::string("--gdb: ") + error.what()};
    }
  }
  if (!Open(vcd_, vcdPath_)) {
    return Refusal{"output", "--vcd: cannot write '" + vcdPath_ + "'"};
  }
  if (!Open(timeline_, timelinePath_)) {
    return Refusal{"output", "--timeline: cannot write '" + timelinePath_ + "'"};
  }
  return std::nullopt;
}

void Bench::Attach(runner::ImageRunner& runner, const std::string& imagePath,
                   const runner::PeImage& image, std::function<void()> freshBoard) {
  wires_ = views::CaptureWires(runner.Board());
  map_ = runner::LinkMap::ForImage(imagePath);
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
  std::cerr << "quarn-board: gdb stub on 127.0.0.1:" << port << ", stopped "
            << (stopAt_ ? std::to_string(*stopAt_) + " instructions after" : std::string("before"))
            << " the entry point at " << map_.Describe(image.entryRva)
            << "\nquarn-board: in a second terminal, from the source tree:\nquarn-board:   gdb -q"
            << " -x tools/gdb/quarn-frames.py -ex 'set confirm off' -ex " << ShellWord(symbols)
            << " -ex 'set confirm on' -ex " << ShellWord("target remote 127.0.0.1:" + port)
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
    // A function of the image by its name ("OnEndOfDxe+0x0"), anything else
    // as the runner places it.
    input.where = [this, &runner](uint64_t address) {
      const uint64_t base = runner.LoadBase();
      if (address >= base && address - base < runner.ImageSize() && map_.Find(address - base)) {
        return map_.Describe(address - base);
      }
      return runner.Where(address);
    };
    views::WriteTimeline(timeline_, input);
  }
  bool written = true;
  for (auto [file, path] : {std::pair{&vcd_, &vcdPath_}, std::pair{&timeline_, &timelinePath_}}) {
    if (!file->is_open()) {
      continue;
    }
    const bool complete = bool(file->flush());
    file->close();
    const std::string partial = Partial(*path);
    if (!complete || std::rename(partial.c_str(), path->c_str()) != 0) {
      std::remove(partial.c_str());
      std::cerr << "quarn-board: cannot write '" << *path << "'\n";
      written = false;
    }
  }
  return written;
}

void Bench::Finished(int status) {
  if (stub_) {
    stub_->Finished(status);
  }
}

} // namespace quarn_board
