// SPDX-License-Identifier: BSD-2-Clause
// Bus decoding, clock and processor record of the simulated board. Every
// access is recorded before the clock moves on by its cost, so a device
// sees the time at which the access began.
#include "board/Board.h"

#include <algorithm>
#include <string>

namespace board {

// Each port access is split into bytes that go to whichever device decodes their port; Record then
// logs the access once as a whole, charges its cost and ends the current run of pauses. Memory
// accesses take the same path but reach only the configuration window. The timers and UARTs are
// not ticked: their state is worked out from nowNs_ when someone looks. For polling loops,
// PeekPortRead tells what a read would give and until when, and RepeatPass then applies many
// passes at once, so its clock and counters must stay in step with Record and Pause.
static constexpr uint16_t kPmTimerLast = PmTimer::Port + sizeof(uint32_t) - 1;

// The checks run on every access; the refusals are out of line.
[[noreturn]] [[gnu::noinline]] static void RefusePortWidth(unsigned width) {
  throw std::invalid_argument("port access width must be 1, 2 or 4 bytes, not " +
                              std::to_string(width));
}

[[noreturn]] [[gnu::noinline]] static void RefuseMemoryWidth(unsigned width) {
  throw std::invalid_argument("memory access width must be 1, 2, 4 or 8 bytes, not " +
                              std::to_string(width));
}

static void CheckPortWidth(unsigned width) {
  if (width != 1 && width != 2 && width != 4) [[unlikely]] {
    RefusePortWidth(width);
  }
}

static void CheckMemoryWidth(unsigned width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) [[unlikely]] {
    RefuseMemoryWidth(width);
  }
}

// Rounds down: 1000 ns at 2 GHz gives 2000 ticks. The product needs 128 bits, since at 2 GHz it
// would overflow 64 bits after about 9.2 seconds of board time.
static uint64_t Scale(uint64_t ns, uint64_t hz) {
  return uint64_t((unsigned __int128)ns * hz / 1'000'000'000u);
}

Board::Board(Preset preset) {
  ApplyPreset(preset);
}

// Writes only what differs from cleared state, so CMOS and pciConfig_ must already be empty, as
// they are after construction and in Reset.
void Board::ApplyPreset(Preset preset) {
  // Stored explicitly because an unset configuration byte reads 0xFF.
  pciConfig_[PlatformEnvironment::Address] = 0x00;
  if (preset == Preset::Server) {
    for (uint32_t byte = 0; byte < ::Cmos::DebugLevelBytes; ++byte) {
      SetCmos(::Cmos::DebugLevelIndex[byte],
              ::Cmos::DebugLevelByte(::Cmos::ServerBoardLevel, byte));
    }
    SetCmos(::Cmos::LineSpeed, ::Cmos::ServerBoardLineSpeed);
  }
}

void Board::Reset(Preset preset) {
  nowNs_ = 0;
  timing_ = Timing{};
  trace_.clear();
  repeats_.clear();
  accesses_ = 0;
  recordTrace_ = true;
  foldTrace_ = false;
  cmos_.fill(0);
  cmosIndex_ = 0;
  nmiMasked_ = false;
  pmTimerPresent_ = true;
  tscHz_ = 2'000'000'000;
  sio_.Reset();
  com1_.Reset();
  com2_.Reset();
  // Makes the next UartAt look the bases up again, which is why uartBase_ itself needs no
  // clearing.
  decodeVersion_ = ~uint64_t(0);
  pciBase_ = ::PciExpress::WindowBase;
  pciConfig_.clear();
  breakpoints_.clear();
  onBreakpoint_ = nullptr;
  pauses_ = 0;
  pausesSinceActivity_ = 0;
  deadLoopLimit_ = 100'000;
  halted_ = false;
  haltEvent_ = ProcessorEvent{};
  interruptsEnabled_ = true;
  interruptHistory_.clear();
  ApplyPreset(preset);
}

void Board::Record(Bus bus, Dir dir, uint64_t address, unsigned width, uint64_t value) {
  // Filled in place: the trace is written on every access.
  if (foldTrace_ && recordTrace_) {
    Fold({bus, dir, address, uint8_t(width), value, nowNs_}, 1);
  } else if (recordTrace_) {
    Access& access = trace_.emplace_back();
    access.bus = bus;
    access.dir = dir;
    access.address = address;
    access.width = uint8_t(width);
    access.value = value;
    access.timeNs = nowNs_;
  }
  ++accesses_;
  // The cost is per access, not per byte: a 4-byte port read takes as long as a 1-byte one.
  nowNs_ += bus == Bus::Port ? timing_.portAccessNs : timing_.memoryAccessNs;
  // Even an access that no device decodes counts as activity, so a loop that polls a port never
  // reaches the limit in Pause.
  pausesSinceActivity_ = 0;
}

// Sets reg only on a hit. With a base of 0x3F8, port 0x3FD gives register 5; an inactive device
// has no base and never matches.
Uart* Board::UartAt(uint16_t port, unsigned& reg) {
  if (decodeVersion_ != sio_.Version()) {
    uartBase_ = {sio_.DecodedBase(::SuperIo::Com1.LogicalDevice),
                 sio_.DecodedBase(::SuperIo::Com2.LogicalDevice)};
    decodeVersion_ = sio_.Version();
  }
  // COM1 wins should earlier firmware have put both at one base.
  Uart* const uarts[] = {&com1_, &com2_};
  for (std::size_t i = 0; i < std::size(uarts); ++i) {
    const auto& base = uartBase_[i];
    if (base && port >= *base && port - *base < Uart16550::RegisterCount) {
      reg = port - *base;
      return uarts[i];
    }
  }
  return nullptr;
}

// The fixed ports are tested first, so they win over a UART whose configured base overlaps them.
uint8_t Board::ReadPortByte(uint16_t port) {
  if (port == ::Cmos::DataPort) {
    return cmos_[cmosIndex_];
  }
  if (port == ::SuperIo::IndexPort || port == ::SuperIo::DataPort) {
    return sio_.Read(port);
  }
  if (port >= PmTimer::Port && port <= kPmTimerLast) {
    // The clock stands still until Record, so all bytes of one wide read come from the same
    // counter value.
    return pmTimerPresent_ ? uint8_t(PmTimerValue() >> 8 * (port - PmTimer::Port)) : 0xFF;
  }
  unsigned reg = 0;
  if (Uart* uart = UartAt(port, reg)) {
    return uart->Read(reg);
  }
  return 0xFF; // nothing decodes it (the CMOS index is write-only; the halt ports only record)
}

void Board::WritePortByte(uint16_t port, uint8_t value) {
  if (port == ::Cmos::IndexPort) {
    cmosIndex_ = value & ::Cmos::IndexMask;
    nmiMasked_ = (value & ::Cmos::NmiDisable) != 0;
    return;
  }
  if (port == ::Cmos::DataPort) {
    cmos_[cmosIndex_] = value;
    return;
  }
  if (port == ::SuperIo::IndexPort || port == ::SuperIo::DataPort) {
    sio_.Write(port, value);
    return;
  }
  unsigned reg = 0;
  if (Uart* uart = UartAt(port, reg)) {
    uart->Write(reg, value);
  }
}

// A wide access to byte-wide devices reaches each byte's port in turn, low first.
uint32_t Board::PortRead(uint16_t port, unsigned width) {
  // Checked before any device is touched, so a refused access leaves no side effect, trace entry
  // or cost.
  CheckPortWidth(width);
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= uint32_t(ReadPortByte(uint16_t(port + i))) << 8 * i;
  }
  Record(Bus::Port, Dir::Read, port, width, value);
  return value;
}

std::optional<Board::SteadyRead> Board::PeekPortRead(uint16_t port, unsigned width) {
  CheckPortWidth(width);
  SteadyRead read;
  for (unsigned i = 0; i < width; ++i) {
    const uint16_t at = uint16_t(port + i);
    if (at == ::SuperIo::IndexPort || at == ::SuperIo::DataPort) {
      return std::nullopt;
    }
    if (at >= PmTimer::Port && at <= kPmTimerLast && pmTimerPresent_) {
      // The counter moves at its next tick.
      const uint64_t tick = Scale(nowNs_, PmTimer::FrequencyHz) + 1;
      // Rounded up to the first whole nanosecond at which Scale reaches the tick. At the ACPI rate
      // of 3,579,545 Hz, tick 1 falls at 279.4 ns, so the answer is 280; at 279 the counter would
      // still read 0.
      const uint64_t next =
          uint64_t(((unsigned __int128)tick * 1'000'000'000u + PmTimer::FrequencyHz - 1) /
                   PmTimer::FrequencyHz);
      read.untilNs = std::min(read.untilNs, next);
    }
    unsigned reg = 0;
    if (const Uart* uart = UartAt(at, reg)) {
      if (const auto change = uart->NextChangeNs()) {
        read.untilNs = std::min(read.untilNs, *change);
      }
    }
    // Calling the real read is harmless here: the Super I/O ports have been turned away, a UART
    // read only catches up with the clock, and without Record neither time nor trace moves.
    read.value |= uint32_t(ReadPortByte(at)) << 8 * i;
  }
  return read;
}

void Board::Fold(const Access& access, uint64_t times) {
  if (!trace_.empty() && trace_.back() == access) {
    repeats_.back() += times;
    return;
  }
  trace_.push_back(access);
  repeats_.push_back(times);
}

// The false entries in pauses must match reads in number: the loop below takes one read for each,
// and the shortcut computes its totals from reads.size().
void Board::RepeatPass(std::span<const Access> reads, const std::vector<bool>& pauses,
                       uint64_t times) {
  uint64_t paused = 0, pausedAfterLast = 0, readNs = nowNs_;
  for (const bool pause : pauses) {
    paused += pause ? 1 : 0;
    // Counts the pauses after the last read of a pass: pause, read, pause, pause gives 2 here and
    // 3 in paused.
    pausedAfterLast = pause ? pausedAfterLast + 1 : 0;
  }
  const bool folds = foldTrace_ && reads.size() == 1;
  if (!recordTrace_ || folds) {
    // Only counts move, or one read again and again: one entry, whatever the count.
    if (folds && recordTrace_) {
      // Pauses ahead of the read delay it, and a folded entry carries the time of its first
      // access.
      for (std::size_t i = 0; i < pauses.size() && pauses[i]; ++i) {
        readNs += timing_.pauseNs;
      }
      Access read = reads.front();
      read.timeNs = readNs;
      Fold(read, times);
    }
    accesses_ += reads.size() * times;
    pauses_ += paused * times;
    // For example, 1000 passes of one read and one pause at the default costs add 1000 * (1000 +
    // 50) = 1,050,000 ns.
    nowNs_ += times * (reads.size() * timing_.portAccessNs + paused * timing_.pauseNs);
    // Without reads the run of pauses grows over all passes; otherwise each read restarts it and
    // only the last pass's trailing pauses remain.
    pausesSinceActivity_ = reads.empty() ? pausesSinceActivity_ + paused * times : pausedAfterLast;
    return;
  }
  for (uint64_t n = 0; n < times; ++n) {
    std::size_t next = 0;
    for (const bool pause : pauses) {
      if (pause) {
        ++pauses_;
        ++pausesSinceActivity_;
        nowNs_ += timing_.pauseNs;
      } else {
        const Access& read = reads[next++];
        Record(Bus::Port, Dir::Read, read.address, read.width, read.value);
      }
    }
  }
}

void Board::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  CheckPortWidth(width);
  // The trace then holds only what was written: 0x1234 at width 1 is recorded as 0x34. Width 4 is
  // left out because shifting a 32-bit value by 32 is undefined.
  if (width < 4) {
    value &= (1u << 8 * width) - 1;
  }
  for (unsigned i = 0; i < width; ++i) {
    WritePortByte(uint16_t(port + i), uint8_t(value >> 8 * i));
  }
  Record(Bus::Port, Dir::Write, port, width, value);
}

uint64_t Board::MemoryRead(uint64_t address, unsigned width) {
  CheckMemoryWidth(width);
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint64_t byte = 0xFF;
    uint64_t at = address + i;
    // Decided per byte, so an access across the window's edge is served in part and its other
    // bytes read 0xFF. The first test keeps the subtraction from wrapping.
    if (at >= pciBase_ && at - pciBase_ < PciExpress::WindowSize) {
      auto it = pciConfig_.find(at - pciBase_);
      if (it != pciConfig_.end()) {
        byte = it->second;
      }
    }
    value |= byte << 8 * i;
  }
  Record(Bus::Memory, Dir::Read, address, width, value);
  return value;
}

void Board::MemoryWrite(uint64_t address, unsigned width, uint64_t value) {
  CheckMemoryWidth(width);
  if (width < 8) {
    value &= (uint64_t(1) << 8 * width) - 1;
  }
  for (unsigned i = 0; i < width; ++i) {
    uint64_t at = address + i;
    if (at >= pciBase_ && at - pciBase_ < PciExpress::WindowSize) {
      pciConfig_[at - pciBase_] = uint8_t(value >> 8 * i);
    }
  }
  Record(Bus::Memory, Dir::Write, address, width, value);
}

void Board::Breakpoint() {
  // Recorded before the handler runs, so the handler already finds this breakpoint in the list.
  breakpoints_.push_back({nowNs_, accesses_});
  if (onBreakpoint_) {
    onBreakpoint_(*this);
  }
}

void Board::Pause() {
  ++pauses_;
  ++pausesSinceActivity_;
  nowNs_ += timing_.pauseNs;
  // With the default limit, pause 100,001 in a row throws. Further pauses throw again until there
  // is activity, but haltEvent_ keeps the first time.
  if (pausesSinceActivity_ > deadLoopLimit_) {
    if (!halted_) {
      halted_ = true;
      haltEvent_ = {nowNs_, accesses_};
    }
    throw Halted("board halted: " + std::to_string(pausesSinceActivity_) +
                 " pauses without a bus access (a dead loop), at " + std::to_string(nowNs_) +
                 " ns after " + std::to_string(accesses_) + " recorded accesses");
  }
}

void Board::SetInterruptsEnabled(bool enabled) {
  interruptsEnabled_ = enabled;
  interruptHistory_.push_back({enabled, nowNs_, accesses_});
}

uint64_t Board::TimeStampCounter() const {
  return Scale(nowNs_, tscHz_);
}

uint64_t Board::ReadTimeStampCounter() {
  // Taken before the cost is added, so the value belongs to the start of the read.
  uint64_t value = TimeStampCounter();
  nowNs_ += timing_.timeStampReadNs;
  // A loop that watches the counter is waiting for time, not dead.
  pausesSinceActivity_ = 0;
  return value;
}

void Board::SetTimeStampFrequency(uint64_t hz) {
  if (hz == 0) {
    throw std::invalid_argument("time-stamp counter frequency must not be 0");
  }
  // The counter is computed from time zero, so a change also rescales the past: at 1 ms, going
  // from 2 GHz to 1 GHz turns 2,000,000 into 1,000,000.
  tscHz_ = hz;
}

uint32_t Board::PmTimerValue() const {
  return uint32_t(Scale(nowNs_, PmTimer::FrequencyHz)) & PmTimer::CounterMask;
}

void Board::SetCmos(std::span<const uint8_t> bytes, uint8_t firstIndex) {
  // The whole block is refused before anything is copied, whereas the single-byte SetCmos wraps
  // its index with the mask.
  if (firstIndex + bytes.size() > cmos_.size()) {
    throw std::out_of_range("CMOS bytes beyond index 0x7F");
  }
  std::copy(bytes.begin(), bytes.end(), cmos_.begin() + firstIndex);
}

bool Board::Drain() {
  auto idle1 = com1_.IdleAtNs();
  auto idle2 = com2_.IdleAtNs();
  uint64_t target = nowNs_;
  for (const auto& idle : {idle1, idle2}) {
    // A stuck transmitter has no idle time and so does not hold back the clock; the result still
    // reports it as false.
    if (idle) {
      target = std::max(target, *idle);
    }
  }
  nowNs_ = target;
  return idle1 && idle2;
}

static void CheckPciRange(uint64_t address, unsigned width) {
  CheckMemoryWidth(width);
  // Subtracting from the window size avoids the overflow that address + width could have near the
  // top of 64 bits.
  if (address >= PciExpress::WindowSize || PciExpress::WindowSize - address < width) {
    throw std::out_of_range("PCI configuration address outside the 512 MiB window");
  }
}

// The address is an offset into the window, not a bus address. Nothing is traced and no time
// passes, unlike MemoryWrite.
void Board::SetPciConfig(uint64_t address, unsigned width, uint64_t value) {
  CheckPciRange(address, width);
  for (unsigned i = 0; i < width; ++i) {
    pciConfig_[address + i] = uint8_t(value >> 8 * i);
  }
}

uint64_t Board::PciConfig(uint64_t address, unsigned width) const {
  CheckPciRange(address, width);
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    auto it = pciConfig_.find(address + i);
    value |= uint64_t(it == pciConfig_.end() ? 0xFF : it->second) << 8 * i;
  }
  return value;
}

std::vector<Access> Board::PortTrace(uint16_t first, uint16_t last) const {
  return Select(trace_, Bus::Port, first, last);
}

std::vector<Access> Board::MemoryTrace(uint64_t first, uint64_t last) const {
  return Select(trace_, Bus::Memory, first, last);
}

std::vector<uint64_t> Board::PortWrites(uint16_t port) const {
  // Qualified because the member of the same name hides the free function.
  return board::PortWrites(trace_, port);
}

std::size_t Board::PortReadCount(uint16_t port) const {
  // Counts from trace_ alone, without repeats_ or accesses_, so reads made while recording is off
  // are not included.
  return Count(trace_, Bus::Port, Dir::Read, port, port);
}

} // namespace board
