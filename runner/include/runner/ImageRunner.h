// SPDX-License-Identifier: BSD-2-Clause
// Runs the shipped image itself on the simulated board: the PE32+ image and
// the simulated firmware's tables sit in guest memory of a unicorn x86-64
// processor, and every boot-service call, port access, PCI Express window
// access, breakpoint, pause and time-stamp read reaches the simulated firmware
// or the board. About a millisecond per boot on a new runner, most of it the
// engine's start-up and translation; Reset makes the next boot cost about a
// tenth of that (see BootLoop.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/Board.h"
#include "runner/PeImage.h"
#include "simfw/Firmware.h"
#include "simfw/FirmwareConfig.h"
#include "simfw/MessageSink.h"

namespace debugger {
class Controller;
}

namespace runner {

struct RunLimits {
  uint64_t instructions = 50'000'000;     // per top-level call
  uint64_t simulatedNs = 60'000'000'000;  // board time per top-level call
  std::chrono::milliseconds wall{10'000}; // per top-level call; zero: none
  // Polling loops whose device answers the same are accounted for many
  // passes at once, with the same result as running them (off under a
  // debugger and where an instruction hook lies in the loop).
  bool fastForward = true;
};

// A fuzz engine's map fed by the image's own code: each block the processor
// enters inside the image bumps one counter, saturating at 255. Blocks: the
// counter at the block's offset in the image (modulo the map's size; a map
// of ImageSize() counters gives every block its own). Edges: the counter of
// the pair (previous image block, this block), hashed as AFL-style maps do;
// the first block of each top-level call pairs with nothing. The counters
// belong to the caller (a libFuzzer extra-counters array, AFL++'s shared
// map) and must outlive their use; an empty span counts nothing and costs
// one comparison per block.
struct Coverage {
  enum class Kind : uint8_t { Blocks, Edges };
  std::span<uint8_t> counters;
  Kind kind = Kind::Edges;
};

// Where things sit in guest memory.
namespace guest {
inline constexpr uint64_t ThunkBase = 0x0000'F000;    // one RET per firmware function
inline constexpr uint64_t FirmwareBase = 0x0001'0000; // tables, HOB list, protocols
inline constexpr uint64_t FirmwareSize = 0x000F'0000;
inline constexpr uint64_t StackBase = 0x0020'0000;
inline constexpr uint64_t StackSize = 0x0010'0000;
inline constexpr uint64_t LoadBase = 0x0100'0000; // far from the image's preferred base
} // namespace guest

struct RunResult {
  enum class Outcome : uint8_t {
    Returned, // the function returned; status holds RAX
    Halted,   // a dead loop of pauses, or a HLT; rip is the PAUSE or the HLT
    Faulted,  // a guest fault or a spent budget; message says which
  };
  Outcome outcome = Outcome::Returned;
  uint64_t status = 0;
  uint64_t rip = 0;
  std::string message;
  std::string detail;        // Halted: why, without where ("hlt with interrupts off")
  uint64_t instructions = 0; // run by this call
  std::chrono::nanoseconds wall{0};

  bool Returned() const { return outcome == Outcome::Returned; }
};

struct DebugMaskAnswer {
  RunResult run;
  uint64_t mask = 0; // what GetDebugMask stored (the UINTN as it was otherwise)
};

// Each top-level call (entry point, notification, protocol member) runs to
// its return, a halt, a guest fault or a budget; none ever throws from inside
// the emulator.
class ImageRunner {
public:
  // Maps the image and builds the firmware's tables from `config` (the
  // message sink, when configured, is installed now). The board is used,
  // not owned; set it up before. Throws std::runtime_error on set-up faults.
  ImageRunner(const PeImage& image, board::Board& board,
              simfw::FirmwareConfig config = simfw::FirmwareConfig::DefaultServerBoard(),
              RunLimits limits = {});
  ~ImageRunner();
  ImageRunner(const ImageRunner&) = delete;
  ImageRunner& operator=(const ImageRunner&) = delete;

  // Hands the processor to a debugger before anything runs: it stops before
  // the entry point's first instruction (or `stopAt` instructions later),
  // then where the debugger says. Every instruction is then seen by a hook:
  // slower. The controller is used, not owned. With `freshBoard`, which sets
  // the board up as before the first call (reset, then the scenario), the
  // debugger can go back: the runner boots afresh and makes the calls since
  // the last Reset again, to the instruction count asked for; the call
  // running then returns as it would have (the calls are deterministic).
  void AttachDebugger(debugger::Controller& controller, std::function<void()> freshBoard = {},
                      std::optional<uint64_t> stopAt = std::nullopt);

  // Back to what a new runner for `config` holds, on the same engine: the
  // guest memory the calls so far changed, every register, the firmware's
  // records and tables, breakpoints, counts. The engine's translated code is
  // kept. The board is the caller's: reset it and set it up before (as before
  // the constructor). Limits and coverage stay as set; counters are the caller's.
  // An attached debugger stays attached and meets the next run as the first:
  // stopped before the entry point, nothing armed.
  void Reset(const simfw::FirmwareConfig& config = simfw::FirmwareConfig::DefaultServerBoard());
  void SetLimits(const RunLimits& limits);
  const RunLimits& Limits() const;
  void SetCoverage(const Coverage& coverage);

  // DriverImageEntry(image handle, system table).
  RunResult RunEntry();
  // The firmware signals End-of-DXE; notifications run in the emulator.
  // The result is the first notification that did not return, or a
  // Returned result whose status is the number of notifications run.
  RunResult SignalEndOfDxe();
  RunResult SignalEventGroup(const EFI_GUID& group);

  // The Debug Mask protocol on the image handle, called in the emulator as
  // another component would. Nothing when the protocol is not installed.
  std::optional<uint64_t> DebugMaskInterface() const;
  std::optional<DebugMaskAnswer> GetDebugMask(bool nullPointer = false);
  std::optional<RunResult> SetDebugMask(uint64_t mask);

  simfw::Firmware& Core();
  const simfw::Firmware& Core() const;
  simfw::MessageSink* Sink();
  board::Board& Board() { return board_; }
  uint64_t ImageHandle() const;
  uint64_t SystemTable() const;
  uint64_t HobList() const;
  // Where GetDebugMask's answer goes: a buffer among the firmware's tables.
  uint64_t AnswerBuffer() const;
  uint64_t LoadBase() const { return guest::LoadBase; }
  uint64_t ImageSize() const;
  uint64_t Instructions() const; // over all calls so far
  // RIPs of the breakpoints hit, in order.
  const std::vector<uint64_t>& BreakpointAddresses() const;
  // Per breakpoint, the bytes from RSP up at the moment it hit (up to 1 KiB).
  const std::vector<std::string>& BreakpointStacks() const;
  // From now on, count how often each instruction of the image runs (slow).
  void RecordExecution();
  // RAX to R15, then RIP and RFLAGS, as the last call left them.
  std::array<uint64_t, 18> Registers() const;
  // Passes of polling loops accounted for without running them, since the
  // runner was made (RunLimits::fastForward).
  uint64_t SkippedPasses() const;
  // Per image offset: how often an instruction starting there ran; empty
  // unless RecordExecution was called.
  const std::vector<uint64_t>& ExecutionCounts() const;
  // For each entry of Board().Trace(): the RIP of the instruction that made it
  // (shorter than the trace when the board was accessed from outside the image).
  const std::vector<uint64_t>& AccessSites() const;
  // For each entry of Core().Calls(): Board().Trace().size() when it was made.
  const std::vector<std::size_t>& CallTracePositions() const;
  // For each entry of Core().Calls(): the address the call returns to.
  const std::vector<uint64_t>& CallReturnAddresses() const;
  // For each entry of Sink()->Calls(): the trace length when it was made,
  // and the address it returns to.
  const std::vector<std::size_t>& SinkTracePositions() const;
  const std::vector<uint64_t>& SinkReturnAddresses() const;
  // Board().NowNs() when each entry of Core().Calls(), and of Sink()->Calls(), was made.
  const std::vector<uint64_t>& CallTimesNs() const;
  const std::vector<uint64_t>& SinkCallTimesNs() const;

  // "0x1000c5a (image+0xc5a)", or the thunk's service name.
  std::string Where(uint64_t address) const;

  // Any exported function of the guest by address, with up to eight
  // MS-ABI arguments; for notification and protocol calls.
  RunResult Call(uint64_t function, std::initializer_list<uint64_t> args);

  // Guest memory, for tests that look at what the image left there and
  // benchmarks that put a call's texts there.
  void ReadGuest(uint64_t address, void* bytes, std::size_t size) const;
  void WriteGuest(uint64_t address, const void* bytes, std::size_t size);

  // Calls `handler` before each instruction that starts in [first, last]
  // (everywhere when first > last), in every later call: benchmarks
  // attribute instructions to the image's functions with it. Slow.
  void OnInstruction(uint64_t first, uint64_t last, std::function<void(uint64_t address)> handler);
  // Calls `handler` for each guest write that starts in [first, last], in
  // every later call, with the start of the block that wrote: fuzzers watch
  // memory the image must not write with it. Writes elsewhere cost nothing.
  // A handler that throws ends the call as a fault with its message.
  void OnWrite(uint64_t first, uint64_t last,
               std::function<void(uint64_t address, unsigned size, uint64_t block)> handler);

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  board::Board& board_;
};

} // namespace runner
