// SPDX-License-Identifier: BSD-2-Clause
// One boot of the shipped image through the image runner: the scenario's
// board, the simulated firmware in guest memory, and functions that read the
// records tests compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "board/Board.h"
#include "runner/ImageRunner.h"
#include "runner/PeImage.h"
#include "runner/Scenario.h"
#include "support/BoardBoot.h"
#include "support/ImageFile.h"

namespace support {

inline const runner::PeImage& ShippedPeImage() {
  static const runner::PeImage image = runner::ParsePeImage(ShippedImage());
  return image;
}

struct ImageBoot : BoardBoot {
  explicit ImageBoot(const runner::Scenario& scenario = {}, runner::RunLimits limits = {},
                     const runner::PeImage& image = ShippedPeImage())
      : BoardBoot(scenario.board.preset),
        runner(image, Prepared(scenario), scenario.firmware, limits) {}

  runner::RunResult Start() { return runner.RunEntry(); }

  bool HasDebugMask() const { return runner.DebugMaskInterface().has_value(); }
  std::vector<simfw::Service> Services() const {
    std::vector<simfw::Service> out;
    for (const simfw::ServiceCall& call : runner.Core().Calls()) {
      out.push_back(call.service);
    }
    return out;
  }
  // Trace position of the first call of a service; the trace's size if none.
  std::size_t PositionOf(simfw::Service service) const {
    const auto& calls = runner.Core().Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].service == service) {
        return runner.CallTracePositions().at(i);
      }
    }
    return board.Trace().size();
  }

  runner::ImageRunner runner;

private:
  board::Board& Prepared(const runner::Scenario& scenario) {
    scenario.board.ApplyTo(board);
    return board;
  }
};

// The scenario's UARTs enabled and programmed by earlier firmware, as
// EnableUartsAsEarlierFirmware leaves a board: even what the image prints
// before its own serial start-up reaches the line.
inline void EnableUartsAsEarlierFirmware(runner::Scenario& s) {
  s.board.com1Active = s.board.com2Active = true;
  s.board.com1 = board::UartSettings{};
  s.board.com2 = board::UartSettings{};
}

// The bytes written to a UART's data port in trace[first, last), in order.
inline std::string DataWrites(const std::vector<board::Access>& trace, uint16_t port,
                              std::size_t first, std::size_t last) {
  std::string text;
  for (std::size_t i = first; i < std::min(last, trace.size()); ++i) {
    const board::Access& a = trace[i];
    if (a.bus == board::Bus::Port && a.dir == board::Dir::Write && a.address == port) {
      text += char(a.value);
    }
  }
  return text;
}

// Trace position just after the last access to a UART's line control
// register: from there on, writes to its data port are text, not divisor.
inline std::size_t AfterLastLcrWrite(const std::vector<board::Access>& trace, uint16_t base) {
  std::size_t after = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const board::Access& a = trace[i];
    if (a.bus == board::Bus::Port && a.dir == board::Dir::Write &&
        a.address == base + Uart16550::Lcr) {
      after = i + 1;
    }
  }
  return after;
}

inline std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

} // namespace support
