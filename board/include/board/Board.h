// SPDX-License-Identifier: BSD-2-Clause
// The simulated server board: port and memory buses with one ordered trace,
// a simulated clock, CMOS/RTC, ACPI PM timer, time-stamp counter, Super I/O
// with two 16550 UARTs, recorder ports, the PCI Express configuration window
// and a record of what the processor did. Host builds of the driver and the
// image runner both drive it through host::HostMachine. Deterministic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <Hardware/Cmos.h>
#include <Hardware/HaltPorts.h>
#include <Hardware/PciExpress.h>
#include <Hardware/PlatformEnvironment.h>
#include <Hardware/PmTimer.h>

#include "board/Access.h"
#include "board/SuperIo.h"
#include "board/Uart16550.h"
#include "host/HostMachine.h"

namespace board {

// Thrown by Pause() when the processor only pauses: a dead loop.
class Halted : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What each kind of step costs on the simulated clock.
struct Timing {
  uint64_t portAccessNs = 1000; // an LPC I/O cycle
  uint64_t memoryAccessNs = 100;
  uint64_t timeStampReadNs = 20;
  uint64_t pauseNs = 50;
};

struct ProcessorEvent {
  uint64_t timeNs = 0;
  std::size_t tracePosition = 0; // Trace().size() when it happened
};
struct InterruptFlagEvent {
  bool enabled = false;
  uint64_t timeNs = 0;
  std::size_t tracePosition = 0;
};

enum class Preset : uint8_t {
  Blank,  // power-on: CMOS all zero, Super I/O devices inactive, platform environment 0x00
  Server, // the project's main board: CMOS as Cmos::ServerBoardLevel and ServerBoardLineSpeed say
};

class Board : public host::HostMachine {
public:
  explicit Board(Preset preset = Preset::Blank);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  // Back to what Board(preset) holds, every setting and record included;
  // the trace keeps its storage. A member added below must be reset there.
  void Reset(Preset preset = Preset::Blank);

  // host::HostMachine: the processor side.
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  uint64_t MemoryRead(uint64_t address, unsigned width) override;
  void MemoryWrite(uint64_t address, unsigned width, uint64_t value) override;
  void Breakpoint() override;
  void Pause() override; // throws Halted in a dead loop
  void SetInterruptsEnabled(bool enabled) override;
  bool InterruptsEnabled() override { return interruptsEnabled_; }
  uint64_t ReadTimeStampCounter() override;

  // What a port read would give now, and the first board time at which it
  // might give something else (~0: never), for a read with no side effect
  // on any device; nothing for a port whose reads act (the Super I/O's).
  struct SteadyRead {
    uint32_t value = 0;
    uint64_t untilNs = ~uint64_t(0);
  };
  std::optional<SteadyRead> PeekPortRead(uint16_t port, unsigned width);
  // `times` runs of a poll's pass, each port read recorded and timed as
  // PortRead would and each pause counted and timed as Pause would (but
  // never a dead loop): `pauses` orders them (true: a pause, false: the
  // next of `reads`). The same values each time, for a poll whose device
  // answers the same throughout (PeekPortRead).
  void RepeatPass(std::span<const Access> reads, const std::vector<bool>& pauses, uint64_t times);
  uint64_t DeadLoopPauseLimit() const { return deadLoopLimit_; }

  // Trace. Recorded unless switched off for a run that looks at none of
  // it (RecordTrace(false)): the accesses are then only counted, and every
  // trace position (breakpoints, halts, the interrupt flag) counts them.
  // Folded (FoldTrace(true)), an access like the one before it (as ==
  // compares them) adds to that entry's count in TraceRepeats() instead of
  // an entry of its own; the entry keeps the first one's time.
  const std::vector<Access>& Trace() const { return trace_; }
  const std::vector<uint64_t>& TraceRepeats() const { return repeats_; } // folded only
  void ClearTrace() {
    trace_.clear();
    repeats_.clear();
    accesses_ = 0;
  }
  void RecordTrace(bool on) { recordTrace_ = on; }
  void FoldTrace(bool on) { foldTrace_ = on; }
  bool TraceRecorded() const { return recordTrace_ && !foldTrace_; } // an entry per access
  std::size_t AccessCount() const { return accesses_; }              // Trace().size() when recorded
  std::vector<Access> PortTrace(uint16_t first, uint16_t last) const;
  std::vector<Access> MemoryTrace(uint64_t first, uint64_t last) const;
  std::vector<uint64_t> PortWrites(uint16_t port) const; // e.g. the halt code port
  std::size_t PortReadCount(uint16_t port) const;        // e.g. the POST delay port

  // Clock.
  uint64_t NowNs() const { return nowNs_; }
  void Advance(uint64_t ns) { nowNs_ += ns; }
  void SetTiming(const Timing& timing) { timing_ = timing; }
  const Timing& GetTiming() const { return timing_; }
  // Runs the clock until both transmitters are idle; false when one is stuck
  // (the clock then stops where the other one is idle).
  bool Drain();

  // CMOS/RTC: 128 bytes behind the index/data port pair.
  void SetCmos(uint8_t index, uint8_t value) { cmos_.at(index & ::Cmos::IndexMask) = value; }
  void SetCmos(std::span<const uint8_t> bytes, uint8_t firstIndex = 0);
  uint8_t Cmos(uint8_t index) const { return cmos_.at(index & ::Cmos::IndexMask); }
  uint8_t CmosIndex() const { return cmosIndex_; }
  bool NmiMasked() const { return nmiMasked_; }

  // Timers.
  void SetPmTimerPresent(bool present) { pmTimerPresent_ = present; }
  uint32_t PmTimerValue() const; // what a read of the timer port gives now
  void SetTimeStampFrequency(uint64_t hz);
  uint64_t TimeStampCounter() const; // without the cost of a read

  // Super I/O and UARTs (SuperIo::Com1 and Com2 of include/Hardware).
  SuperIo& Sio() { return sio_; }
  const SuperIo& Sio() const { return sio_; }
  Uart& Com1() { return com1_; }
  Uart& Com2() { return com2_; }
  const Uart& Com1() const { return com1_; }
  const Uart& Com2() const { return com2_; }

  // PCI Express configuration space, addressed as the PCI library packs it.
  // Unset bytes read 0xFF; writes through the window store.
  void SetPciConfig(uint64_t address, unsigned width, uint64_t value);
  uint64_t PciConfig(uint64_t address, unsigned width) const;
  void SetPciWindowBase(uint64_t base) { pciBase_ = base; }
  std::size_t PciBytesStored() const { return pciConfig_.size(); }

  // Processor record.
  const std::vector<ProcessorEvent>& Breakpoints() const { return breakpoints_; }
  void OnBreakpoint(std::function<void(Board&)> handler) { onBreakpoint_ = std::move(handler); }
  uint64_t PauseCount() const { return pauses_; }
  void SetDeadLoopPauseLimit(uint64_t pauses) { deadLoopLimit_ = pauses; }
  bool HasHalted() const { return halted_; }
  const ProcessorEvent& HaltEvent() const { return haltEvent_; }
  const std::vector<InterruptFlagEvent>& InterruptFlagHistory() const { return interruptHistory_; }

private:
  uint8_t ReadPortByte(uint16_t port);
  void WritePortByte(uint16_t port, uint8_t value);
  Uart* UartAt(uint16_t port, unsigned& reg);
  void ApplyPreset(Preset preset);
  void Record(Bus bus, Dir dir, uint64_t address, unsigned width, uint64_t value);
  void Fold(const Access& access, uint64_t times);

  uint64_t nowNs_ = 0;
  Timing timing_;
  std::vector<Access> trace_;
  std::vector<uint64_t> repeats_;
  std::size_t accesses_ = 0;
  bool recordTrace_ = true, foldTrace_ = false;

  std::array<uint8_t, ::Cmos::Size> cmos_{};
  uint8_t cmosIndex_ = 0;
  bool nmiMasked_ = false;

  bool pmTimerPresent_ = true;
  uint64_t tscHz_ = 2'000'000'000;

  SuperIo sio_;
  Uart com1_{nowNs_};
  Uart com2_{nowNs_};
  // Where COM1 and COM2 decode, as of the Super I/O configuration version
  // decodeVersion_: every UART access needs it, configuration writes are rare.
  uint64_t decodeVersion_ = ~uint64_t(0);
  std::array<std::optional<uint16_t>, 2> uartBase_{};

  uint64_t pciBase_ = ::PciExpress::WindowBase;
  std::unordered_map<uint64_t, uint8_t> pciConfig_;

  std::vector<ProcessorEvent> breakpoints_;
  std::function<void(Board&)> onBreakpoint_;
  uint64_t pauses_ = 0;
  uint64_t pausesSinceActivity_ = 0;
  uint64_t deadLoopLimit_ = 100'000;
  bool halted_ = false;
  ProcessorEvent haltEvent_;
  bool interruptsEnabled_ = true;
  std::vector<InterruptFlagEvent> interruptHistory_;
};

} // namespace board
