// SPDX-License-Identifier: BSD-2-Clause
// What one boot of the image did, gathered from the board, the simulated
// firmware and the runner, and printed for a person (text) or a script (JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Coverage.h"
#include "Settings.h"
#include "board/Board.h"
#include "runner/ImageRunner.h"
#include "runner/LinkMap.h"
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

// A code address as a person reads it: FUNCTION+OFFSET from the link map,
// image+OFFSET without one, or the firmware function a thunk stands for.
struct Place {
  uint64_t address = 0;
  std::string function; // "SerialPortWrite", "CreateEventEx"; empty if unknown
  uint64_t offset = 0;  // from the function's start (or the image's)
  bool inImage = false;
  std::string Text() const; // "SerialPortWrite+0x1c"
};

// A fault of the scenario and how often its service was called.
struct FaultUse {
  simfw::Fault fault;
  uint64_t calls = 0;
  bool Applied() const { return fault.onCall == 0 ? calls > 0 : calls >= fault.onCall; }
};

struct BootReport {
  std::string image;
  uint64_t loadBase = 0, preferredBase = 0;
  uint64_t fileSize = 0;  // bytes of the file
  uint64_t imageSize = 0; // bytes in memory (SizeOfImage)
  bool symbols = false;   // a link map was found beside the image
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
  bool superIoAbsent = false;
  bool interruptsEnabled = true;
  uint64_t instructions = 0;
  uint64_t simulatedNs = 0;
  std::vector<board::Access> trace;               // filled with --trace
  std::vector<uint64_t> accessSites;              // for each trace entry, its code's address
  std::unordered_map<uint64_t, Place> sitePlaces; // each of those addresses, located
  std::vector<std::size_t> callPositions; // for each call: the trace length when it was made
  std::vector<Place> callPlaces;          // for each call: where it returns to
  std::vector<std::size_t> sinkPositions; // the same for each message-sink call
  std::vector<Place> sinkPlaces;
  std::vector<Place> breakpointPlaces;
  // For each breakpoint, the assertion report lying on the stack when it hit
  // (formatted whether or not a UART took it), or "".
  std::vector<std::string> breakpointReports;
  std::vector<Place> eventFunctionPlaces;
  Place entryPlace, endOfDxePlace; // where a run that did not return stopped
  std::vector<FaultUse> faults;
  // --strict: whether it was asked for, and what made the run fail under it.
  bool strict = false;
  std::vector<std::string> strictReasons;
  std::optional<CoverageSummary> coverage; // with --coverage
};

BootReport Gather(const std::string& imagePath, const runner::PeImage& image,
                  runner::ImageRunner& runner, board::Board& board, const runner::RunResult& entry,
                  const std::optional<runner::RunResult>& endOfDxe, const Settings& settings,
                  const runner::LinkMap& map);
// "halted at SerialPortWrite+0x1c: hlt with interrupts off", "faulted: ...".
std::string RunText(const runner::RunResult& run, const Place& place);

std::vector<UartSegment> Fold(const std::vector<board::SentByte>& sent);

// The trace goes to `trace` (the same stream as out, or --trace-out's file).
void PrintText(std::ostream& out, const BootReport& report, const TraceSetup& trace,
               std::ostream* traceOut);
void PrintJson(std::ostream& out, const BootReport& report, const TraceSetup& trace,
               std::ostream* traceOut);
// {"schema_version":1,"error":{"kind":"usage","message":"..."}}
void PrintJsonError(std::ostream& out, const std::string& kind, const std::string& message);
inline constexpr int kSchemaVersion = 1;

} // namespace quarn_board
