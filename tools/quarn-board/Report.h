// What one boot of the image did, gathered from the board, the simulated
// firmware and the runner, and printed for a person (text) or a script (JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/Board.h"
#include "runner/ImageRunner.h"
#include "runner/Scenario.h"

namespace quarn_board {

// A stretch of one UART's output sent at one rate and line format, folded
// as a terminal shows it: CR LF ends a line, a lone CR returns to column 0.
struct UartSegment {
  uint32_t rate = 0;
  uint8_t lcr = 0;
  std::vector<std::string> lines;
  bool open = false; // the last line has no line end yet
};

struct UartReport {
  std::string name; // "COM1"
  uint16_t base = 0;
  std::vector<UartSegment> segments;
  std::string raw;         // every byte as it left
  std::size_t pending = 0; // bytes that never left (a stuck transmitter)
  uint64_t lost = 0;       // written while the transmitter was full
};

struct BootReport {
  std::string image;
  uint64_t loadBase = 0, preferredBase = 0, imageSize = 0;
  runner::RunResult entry;
  std::optional<runner::RunResult> endOfDxe;
  std::vector<UartReport> uarts;
  uint64_t imageHandle = 0;
  std::vector<simfw::ProtocolRecord> protocols;
  std::vector<simfw::EventRecord> events;
  std::vector<simfw::ServiceCall> calls;
  std::optional<simfw::MessageSinkConfig> sinkConfig;
  std::vector<simfw::MessageSink::Call> sinkCalls;
  std::vector<std::string> assertions; // report lines seen on COM1
  std::vector<uint64_t> breakpoints;
  struct Device {
    uint8_t number = 0;
    bool active = false;
    uint16_t base = 0;
    uint8_t irq = 0;
  };
  std::vector<Device> superIo;
  bool interruptsEnabled = true;
  uint64_t instructions = 0;
  uint64_t simulatedNs = 0;
  std::vector<board::Access> trace; // filled with --trace
  // Where() of each breakpoint and of each event's notification function.
  std::vector<std::string> breakpointWhere;
  std::vector<std::string> eventFunctionWhere;
};

BootReport Gather(const std::string& imagePath, const runner::PeImage& image,
                  runner::ImageRunner& runner, board::Board& board, const runner::RunResult& entry,
                  const std::optional<runner::RunResult>& endOfDxe, bool withTrace);

std::vector<UartSegment> Fold(const std::vector<board::SentByte>& sent);
std::string LineFormat(uint8_t lcr); // "8N1"

void PrintText(std::ostream& out, const BootReport& report, bool withTrace);
void PrintJson(std::ostream& out, const BootReport& report, bool withTrace);

} // namespace quarn_board
