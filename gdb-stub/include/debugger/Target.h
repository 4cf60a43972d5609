// SPDX-License-Identifier: BSD-2-Clause
// What a GDB remote-protocol stub controls: a stopped x86-64 processor whose
// registers and memory it reads and writes, and the breakpoints and
// watchpoints it arms. The processor calls its Controller at every stop and
// goes on as the answer says. Nothing here knows sockets or packets.
#pragma once

#include <cstdint>
#include <span>

namespace debugger {

enum class WatchKind : uint8_t { Write, Read, Access };

struct StopEvent {
  enum class Reason : uint8_t {
    Start,      // before the first instruction the debugger may see
    Step,       // one instruction ran
    Breakpoint, // an armed code address was reached
    Watchpoint, // an instruction touched watched memory; pc is the next instruction
    Interrupt,  // the controller asked for a stop while the processor ran
  };
  Reason reason = Reason::Start;
  uint64_t pc = 0;
  bool hardware = false; // Breakpoint: armed as a hardware breakpoint
  WatchKind watch = WatchKind::Write;
  uint64_t dataAddress = 0;  // Watchpoint: the watched address that was touched
  bool historyStart = false; // going back reached the start of the run
};

enum class Resume : uint8_t {
  Continue,        // run until the next armed stop
  Step,            // run one instruction
  Kill,            // end the run now
  ReverseStep,     // back to before the instruction that ran last
  ReverseContinue, // back to the previous armed stop, or the start of the run
};

// Register numbers are those of the x86-64 target description (X86_64.h);
// a Target serves the general, instruction-pointer, flags and segment
// registers, numbers below x86_64::kTargetRegisters.
class Target {
public:
  virtual ~Target() = default;
  virtual uint64_t Register(unsigned number) const = 0;
  virtual void SetRegister(unsigned number, uint64_t value) = 0;
  // False, with nothing done, when any byte lies outside the target's memory.
  virtual bool ReadMemory(uint64_t address, std::span<uint8_t> bytes) const = 0;
  virtual bool WriteMemory(uint64_t address, std::span<const uint8_t> bytes) = 0;
  // Breakpoints never change memory: the target stops before the address runs.
  virtual void SetBreakpoint(uint64_t address, bool hardware, bool armed) = 0;
  // False when the target cannot watch this range (nothing is armed then).
  virtual bool SetWatchpoint(uint64_t address, uint64_t length, WatchKind kind, bool armed) = 0;
  // Disarms every breakpoint and watchpoint (a debugger detaches or leaves).
  virtual void ClearAll() = 0;
  // Where the run is: the instructions run since the first of the run's
  // first call (a run started again reaches the same states at the same count).
  virtual uint64_t Position() const = 0;
};

class Controller {
public:
  virtual ~Controller() = default;
  virtual Resume Stopped(Target& target, const StopEvent& stop) = 0;
  // Asked every few thousand instructions while the processor runs: true
  // stops it at the next instruction (gdb's Ctrl-C).
  virtual bool InterruptRequested() { return false; }
};

} // namespace debugger
