// SPDX-License-Identifier: BSD-2-Clause
// The image runner's execution: one processor with the image loaded
// (Loader), the firmware's tables in guest memory (GuestTables) and its
// functions as thunks (Thunks), and the board behind the processor's ports,
// PCI Express window, breakpoints, pauses, time-stamp reads and interrupt
// flag. Top-level calls run here, and the notifications they queue.
#include "runner/ImageRunner.h"

#include <array>
#include <optional>

#include "Cpu.h"
#include "DebugHooks.h"
#include "GuestTables.h"
#include "Guids.h"
#include "Hardware/PciExpress.h"
#include "Hardware/X86.h"
#include "Loader.h"
#include "PollLoops.h"
#include "PortSites.h"
#include "Protocol/DebugMask.h"
#include "Thunks.h"
#include "host/Hex.h"

namespace runner {

namespace {

// RFLAGS: bit 1 always reads as one; bit 9 is the interrupt flag.
constexpr uint64_t kRflagsReserved = X86::RflagsReserved, kRflagsIf = X86::RflagsIf;
constexpr uint32_t kBreakpointVector = 3;
constexpr std::size_t kBreakpointStackBytes = 1024;

const char* ExceptionName(uint32_t vector) {
  static constexpr const char* names[] = {"#DE divide error",
                                          "#DB debug",
                                          "NMI",
                                          "#BP breakpoint",
                                          "#OF overflow",
                                          "#BR bound range",
                                          "#UD invalid opcode",
                                          "#NM no FPU",
                                          "#DF double fault",
                                          "coprocessor overrun",
                                          "#TS invalid TSS",
                                          "#NP segment not present",
                                          "#SS stack fault",
                                          "#GP general protection",
                                          "#PF page fault"};
  // The table covers vectors 0 to 14 by position; 15 and above share the general name.
  return vector < std::size(names) ? names[vector] : "interrupt";
}

} // namespace

class ImageRunner::Impl : public simfw::Invoker {
public:
  Impl(const PeImage& image, board::Board& board, simfw::FirmwareConfig config, RunLimits limits)
      : board_(board), limits_(limits), config_(config),
        image_(LoadImage(cpu_, image, guest::LoadBase)), tables_(cpu_, core_, image_, config),
        thunks_(cpu_, board_, core_, tables_.sink.get()) {
    cpu_.Map(guest::StackBase, guest::StackSize);
    HookBoard();
    cpu_.Snapshot();
  }

  void Reset(const simfw::FirmwareConfig& config);
  // A top-level call, made again from a fresh boot, after the calls before
  // it, as often as a debugger goes back.
  template <typename Op>
  auto TopLevel(Op op) -> decltype(op());

  RunResult Call(uint64_t function, std::span<const uint64_t> args);
  void Notify(uint64_t function, uint64_t event, uint64_t context) override;
  RunResult SignalGroup(const EFI_GUID& group);
  std::string Where(uint64_t address) const;

  Cpu cpu_;
  board::Board& board_;
  RunLimits limits_;
  simfw::FirmwareConfig config_;
  std::function<void()> freshBoard_;           // set: a debugger may go back
  std::function<void()> restartDebugger_;      // set: a debugger is attached
  std::vector<std::function<void()>> journal_; // the top-level calls since the last Reset
  simfw::Firmware core_;
  LoadedImage image_;
  GuestTables tables_;
  Thunks thunks_;
  std::vector<uint64_t> breakpoints_;
  std::vector<std::string> breakpointStacks_;
  std::vector<uint64_t> accessSites_; // code address of each board trace entry
  std::vector<uint64_t> executed_;    // per image offset: runs of an instruction starting there
  std::vector<std::pair<uint64_t, uint64_t>> instructionHooks_; // [first, last] of OnInstruction
  bool debugger_ = false;
  uint64_t skippedPasses_ = 0;

private:
  void HookBoard();
  void OnSite(uint64_t address, const CodeSite& site);
  void CheckTime(uint64_t rip) const;
  void NoteAccessSite(uint64_t site);
  void Remember(uint64_t site, uint16_t port, unsigned width, uint32_t value, bool read);
  void OnLoopHead(uint64_t head);
  bool FastForward(const PollLoop& loop);

  bool tscPending_ = false;
  uint64_t tscValue_ = 0;
  uint64_t callStartNs_ = 0;
  uint64_t haltRip_ = 0;
  PortSites portSites_;
  PollLoops loops_;
  // The state at the last entry of a loop's first block.
  struct Visit {
    uint64_t head = ~uint64_t(0);
    uint64_t serial = 0, instructions = 0, timeNs = 0, pauses = 0;
    std::size_t trace = 0, breakpoints = 0, flagEvents = 0;
  } visit_;
  // The last accesses, recorded or not: where each came from and what it was.
  struct Recent {
    uint64_t site = 0;
    uint32_t value = 0;
    uint16_t port = 0;
    uint8_t width = 0;
    bool portRead = false;
  };
  static constexpr std::size_t kRecent = 16;
  std::array<Recent, kRecent> recent_{};
  // Scratch of FastForward, which runs at every pass of a loop.
  std::vector<board::Access> reads_;
  std::vector<uint64_t> cycle_, values_;
  std::vector<uint8_t> bytes_;
  unsigned depth_ = 0;
  // Above zero while Notify is inside Call, which keeps that Call from starting a dispatch of its
  // own.
  unsigned notifying_ = 0;
  // The first notification that failed; later failures do not replace it.
  std::optional<RunResult> notifyFailure_;
};

void ImageRunner::Impl::Reset(const simfw::FirmwareConfig& config) {
  if (cpu_.Running()) {
    throw std::logic_error("a reset from inside the emulator");
  }
  cpu_.Restore();
  core_.Reset();
  if (&config != &config_) {
    config_ = config;
  }
  journal_.clear();
  tables_.Build(cpu_, core_, image_, config);
  thunks_.Reset(tables_.sink.get());
  breakpoints_.clear();
  breakpointStacks_.clear();
  accessSites_.clear();
  tscPending_ = false;
  tscValue_ = 0;
  callStartNs_ = 0;
  haltRip_ = 0;
  visit_ = Visit{};
  depth_ = 0;
  notifying_ = 0;
  notifyFailure_.reset();
}

template <typename Op>
auto ImageRunner::Impl::TopLevel(Op op) -> decltype(op()) {
  if (!freshBoard_) {
    return op();
  }
  bool again = false;
  for (;;) {
    try {
      if (again) {
        for (const auto& earlier : journal_) {
          earlier();
        }
      }
      auto result = op();
      journal_.emplace_back([op]() mutable { op(); });
      return result;
    } catch (const Rewind&) {
      // A fresh boot, then the same calls: the debugger's hooks stop the
      // run where it asked, in this call or an earlier one.
      std::vector<std::function<void()>> journal = std::move(journal_);
      freshBoard_();
      Reset(config_);
      journal_ = std::move(journal);
      std::fill(executed_.begin(), executed_.end(), 0);
      again = true;
    }
  }
}

// Called where the image deals with the board, so a loop that polls a device ends by simulated
// time, however fast the host is. A loop that never gets here is left to the instruction and wall
// limits given to Run.
void ImageRunner::Impl::CheckTime(uint64_t rip) const {
  // Spending exactly the budget still passes. The message divides down to whole milliseconds, so a
  // budget of 1,500,000 ns is printed as 1 ms.
  if (board_.NowNs() - callStartNs_ > limits_.simulatedNs) {
    throw RunError("simulated-time budget of " + std::to_string(limits_.simulatedNs / 1'000'000) +
                       " ms spent: the image runs away",
                   rip);
  }
}

// Whatever the board recorded since the last access came from this code
// address: the IN or OUT about to run (the engine's RIP inside a port hook
// is not always that instruction's), or RIP for a window access.
void ImageRunner::Impl::NoteAccessSite(uint64_t site) {
  if (board_.TraceRecorded()) {
    accessSites_.resize(board_.Trace().size(), site);
  }
}

void ImageRunner::Impl::Remember(uint64_t site, uint16_t port, unsigned width, uint32_t value,
                                 bool read) {
  recent_[(board_.AccessCount() - 1) % kRecent] = {site, value, port, uint8_t(width), read};
}

void ImageRunner::Impl::HookBoard() {
  cpu_.OnPorts(
      [this](uint16_t port, unsigned width) {
        CheckTime(cpu_.BlockStart());
        const uint64_t site = portSites_.Next(cpu_);
        const uint32_t value = board_.PortRead(port, width);
        NoteAccessSite(site);
        Remember(site, port, width, value, true);
        return value;
      },
      [this](uint16_t port, unsigned width, uint32_t value) {
        CheckTime(cpu_.BlockStart());
        const uint64_t site = portSites_.Next(cpu_);
        board_.PortWrite(port, width, value);
        NoteAccessSite(site);
        Remember(site, port, width, value, false);
      });
  cpu_.MapMmio(
      PciExpress::WindowBase, PciExpress::WindowSize,
      [this](uint64_t offset, unsigned width) {
        CheckTime(cpu_.BlockStart());
        const uint64_t value = board_.MemoryRead(PciExpress::WindowBase + offset, width);
        NoteAccessSite(cpu_.Reg(UC_X86_REG_RIP));
        Remember(0, 0, width, 0, false);
        return value;
      },
      [this](uint64_t offset, unsigned width, uint64_t value) {
        CheckTime(cpu_.BlockStart());
        board_.MemoryWrite(PciExpress::WindowBase + offset, width, value);
        NoteAccessSite(cpu_.Reg(UC_X86_REG_RIP));
        Remember(0, 0, width, 0, false);
      });
  cpu_.OnInterrupt([this](uint32_t vector) {
    // RIP is already past the INT3 (or the faulting instruction for others).
    const uint64_t rip = cpu_.Reg(UC_X86_REG_RIP);
    if (vector != kBreakpointVector) {
      throw RunError("processor exception " + std::to_string(vector) + " (" +
                         ExceptionName(vector) + ") at RIP " + Where(rip),
                     rip);
    }
    breakpoints_.push_back(rip - 1);
    // The top of the stack, where a report formatted but never sent (a
    // stuck UART) still lies; as much of it as is mapped.
    const uint64_t rsp = cpu_.Reg(UC_X86_REG_RSP);
    std::string stack;
    for (std::size_t size = kBreakpointStackBytes; size >= 64 && stack.empty(); size /= 2) {
      try {
        std::string bytes(size, '\0');
        cpu_.Read(rsp, {reinterpret_cast<uint8_t*>(bytes.data()), size});
        stack = std::move(bytes);
      } catch (const std::exception&) {
      }
    }
    breakpointStacks_.push_back(std::move(stack));
    board_.Breakpoint();
  });
  cpu_.WatchBlocks([this](uint64_t address) { return loops_.At(cpu_, address) != nullptr; },
                   [this](uint64_t address) { OnLoopHead(address); });
  for (const auto& entry : image_.sites) {
    const CodeSite site = entry.second;
    cpu_.OnCode(entry.first, entry.first, [this, site](uint64_t at) { OnSite(at, site); });
  }
}

// At the top of a polling loop, after one whole pass that ran: as many
// further passes as surely end the same way are accounted for without
// running them, and the engine runs on from the top of the next one.
void ImageRunner::Impl::OnLoopHead(uint64_t head) {
  const PollLoop* loop = loops_.At(cpu_, head);
  if (loop != nullptr && visit_.head == head && limits_.fastForward && !debugger_) {
    FastForward(*loop);
  }
  visit_ = {head,
            cpu_.BlockSerial(),
            cpu_.Instructions(),
            board_.NowNs(),
            board_.PauseCount(),
            board_.AccessCount(),
            board_.Breakpoints().size(),
            board_.InterruptFlagHistory().size()};
}

bool ImageRunner::Impl::FastForward(const PollLoop& loop) {
  // The pass since the last visit was the loop's own: its blocks only, its
  // instructions, its port reads from its IN instructions and nothing else.
  const uint64_t blocks = cpu_.BlockSerial() - visit_.serial;
  const std::size_t m = loop.ins.size();
  const std::size_t accesses = board_.AccessCount();
  const uint64_t portNs = board_.GetTiming().portAccessNs;
  const uint64_t pauseNs = board_.GetTiming().pauseNs;
  const std::size_t k = loop.PauseCount();
  const uint64_t passNs = m * portNs + k * pauseNs;
  if (blocks == 0 || blocks > Cpu::kRecentBlocks || k > board_.DeadLoopPauseLimit() ||
      cpu_.Instructions() - visit_.instructions != loop.instructions.size() ||
      accesses - visit_.trace != m || m > kRecent ||
      (board_.TraceRecorded() && accessSites_.size() != accesses) ||
      board_.NowNs() - visit_.timeNs != passNs || portNs == 0 ||
      board_.PauseCount() - visit_.pauses != k ||
      board_.Breakpoints().size() != visit_.breakpoints ||
      board_.InterruptFlagHistory().size() != visit_.flagEvents) {
    return false;
  }
  // The devices answer as in that pass until some time; the passes whose
  // reads all come before it read the same.
  const uint64_t now = board_.NowNs();
  uint64_t passes = ~uint64_t(0);
  reads_.clear();
  uint64_t at = now; // the next read in the first skipped pass
  std::size_t step = 0;
  for (std::size_t i = 0; i < m; ++i) {
    for (; loop.pauses[step]; ++step) {
      at += pauseNs;
    }
    ++step;
    const Recent& read = recent_[(visit_.trace + i) % kRecent];
    if (!read.portRead || read.width != loop.ins[i].width || read.site != loop.ins[i].site) {
      return false;
    }
    const auto steady = board_.PeekPortRead(read.port, read.width);
    if (!steady || steady->value != read.value || steady->untilNs <= at) {
      return false;
    }
    reads_.push_back({board::Bus::Port, board::Dir::Read, read.port, read.width, read.value, 0});
    passes = std::min(passes, (steady->untilNs - at - 1) / passNs + 1);
    at += portNs;
  }
  cycle_.clear();
  for (uint64_t serial = visit_.serial + 1; serial <= cpu_.BlockSerial(); ++serial) {
    const uint64_t block = cpu_.RecentBlock(serial);
    if (block < loop.head || block >= loop.end) {
      return false;
    }
    cycle_.push_back(block);
  }
  // A hook over the loop must see every instruction (first > last: everywhere).
  for (const auto& [first, last] : instructionHooks_) {
    if (first > last || (first < loop.end && last >= loop.head)) {
      return false;
    }
  }
  bytes_.resize(loop.bytes.size());
  cpu_.Read(loop.head, bytes_);
  if (bytes_ != loop.bytes) {
    return false;
  }
  values_.clear();
  for (const PollLoop::Counter& c : loop.counters) {
    values_.push_back(cpu_.Reg(c.reg) >> c.shift);
  }
  passes = std::min(passes, loop.PassesBeforeExit(values_));
  // The skipped passes stay within the call's board-time budget, and their
  // blocks within its instruction budget.
  if (limits_.simulatedNs < ~uint64_t(0) - callStartNs_) {
    const uint64_t timeEnd = callStartNs_ + limits_.simulatedNs;
    passes = std::min(passes, timeEnd <= now ? 0 : (timeEnd - now) / passNs);
  }
  passes = std::min(passes, cpu_.BudgetLeft() / loop.instructions.size());
  if (passes == 0) {
    return false;
  }

  for (const PollLoop::Counter& c : loop.counters) {
    const uint64_t reg = cpu_.Reg(c.reg);
    const uint64_t mask = c.bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << c.bits) - 1;
    const uint64_t value = ((reg >> c.shift) + passes * c.step) & mask;
    cpu_.SetReg(c.reg, c.bits == 32 ? value : (reg & ~(mask << c.shift)) | value << c.shift);
  }
  cpu_.SkipCycle(cycle_, loop.instructions.size(), passes);
  skippedPasses_ += passes;
  board_.RepeatPass(reads_, loop.pauses, passes);
  if (board_.TraceRecorded()) {
    for (uint64_t n = 0; n < passes; ++n) {
      for (const PollLoop::In& in : loop.ins) {
        accessSites_.push_back(in.site);
      }
    }
  }
  if (!executed_.empty()) {
    for (const uint64_t address : loop.instructions) {
      if (image_.Contains(address)) {
        executed_[address - image_.base] += passes;
      }
    }
  }
  return true;
}

// Runs before the instruction at a marked address. One address can carry several marks, so the
// tests are independent. The afterRdtsc part has to come first: with two RDTSCs in a row, the
// second one's hook must deliver the first value before it reads a new one.
void ImageRunner::Impl::OnSite(uint64_t address, const CodeSite& site) {
  // The pending flag matters when a jump lands here without the RDTSC having run; the registers
  // are then left alone.
  if (site.afterRdtsc && tscPending_) {
    // RDTSC has run and left the host's counter; replace it with the board's.
    cpu_.SetReg(UC_X86_REG_RAX, tscValue_ & 0xFFFFFFFF);
    // RDTSC splits its counter over two registers and clears their upper halves: 0x123456789
    // leaves 0x23456789 in RAX and 1 in RDX.
    cpu_.SetReg(UC_X86_REG_RDX, tscValue_ >> 32);
    tscPending_ = false;
  }
  if (site.rdtsc) {
    CheckTime(address);
    // The value cannot go into the registers yet, because the RDTSC about to run would overwrite
    // them.
    tscValue_ = board_.ReadTimeStampCounter();
    tscPending_ = true;
  }
  if (site.pause) {
    CheckTime(address);
    // Stored before the board is called, so that Call has the address if Pause() ends the run with
    // Halted.
    haltRip_ = address;
    board_.Pause();
  }
  // The board keeps its own copy of the interrupt flag, from which the next Call sets RFLAGS.
  if (site.cli) {
    board_.SetInterruptsEnabled(false);
  }
  if (site.sti) {
    board_.SetInterruptsEnabled(true);
  }
  if (site.hlt) {
    // No device of this board raises an interrupt: a HLT never wakes up.
    haltRip_ = address;
    throw board::Halted(board_.InterruptsEnabled()
                            ? "hlt with interrupts on, and nothing on this board interrupts"
                            : "hlt with interrupts off");
  }
}

RunResult ImageRunner::Impl::Call(uint64_t function, std::span<const uint64_t> args) {
  if (cpu_.Running()) {
    throw std::logic_error("a guest call from inside the emulator");
  }
  if (args.size() > 8) {
    throw std::invalid_argument("at most eight arguments");
  }
  // Argument slots (the shadow space included) on a 16-byte boundary, the
  // return address below them: RSP + 8 is aligned at the callee's entry.
  const uint64_t frame = guest::StackBase + guest::StackSize - 0x100;
  for (std::size_t i = 0; i < args.size(); ++i) {
    cpu_.Store(frame + 8 * i, args[i]);
  }
  cpu_.Store(frame - 8, thunk::ReturnAddress);
  static constexpr int kRegisters[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                       UC_X86_REG_R9};
  for (std::size_t i = 0; i < std::size(kRegisters); ++i) {
    cpu_.SetReg(kRegisters[i], i < args.size() ? args[i] : 0);
  }
  cpu_.SetReg(UC_X86_REG_RSP, frame - 8);
  cpu_.SetReg(UC_X86_REG_RFLAGS, kRflagsReserved | (board_.InterruptsEnabled() ? kRflagsIf : 0));
  tscPending_ = false;
  callStartNs_ = board_.NowNs();
  visit_ = Visit{};

  RunResult result;
  const uint64_t before = cpu_.Instructions();
  const auto started = std::chrono::steady_clock::now();
  ++depth_;
  try {
    cpu_.Run(function, thunk::ReturnAddress, CpuLimits{limits_.instructions, limits_.wall});
    result.status = cpu_.Reg(UC_X86_REG_RAX);
    result.rip = thunk::ReturnAddress;
  } catch (const board::Halted& halted) {
    result.outcome = RunResult::Outcome::Halted;
    result.rip = haltRip_;
    result.message = "halted at RIP " + Where(haltRip_) + ": " + halted.what();
    result.detail = halted.what();
  } catch (const RunError& error) {
    result.outcome = RunResult::Outcome::Faulted;
    result.rip = error.Rip();
    result.message = error.what();
  } catch (const std::exception& error) {
    // A board or firmware refusal (a bad width, say) inside a hook.
    result.outcome = RunResult::Outcome::Faulted;
    result.rip = cpu_.BlockStart();
    result.message = std::string(error.what()) + " at RIP " + Where(result.rip);
  }
  --depth_;
  result.wall = std::chrono::steady_clock::now() - started;
  result.instructions = cpu_.Instructions() - before;
  // Catch up with any change of the interrupt flag that no CLI/STI hook saw.
  const bool enabled = (cpu_.Reg(UC_X86_REG_RFLAGS) & kRflagsIf) != 0;
  if (result.Returned() && enabled != board_.InterruptsEnabled()) {
    board_.SetInterruptsEnabled(enabled);
  }
  // Notifications the image queued (SignalEvent) run now, at the top level;
  // inside a group signal the firmware's own dispatch runs them.
  if (depth_ == 0 && notifying_ == 0 && result.Returned() && core_.HasPendingNotifications()) {
    core_.DispatchPending(*this);
  }
  return result;
}

// The core calls this for a notification that is due. A failed run is stored instead of thrown, so
// the core's dispatch can go on to the next one.
void ImageRunner::Impl::Notify(uint64_t function, uint64_t event, uint64_t context) {
  const uint64_t args[] = {event, context};
  ++notifying_;
  RunResult result = Call(function, args);
  --notifying_;
  if (!result.Returned() && !notifyFailure_) {
    notifyFailure_ = std::move(result);
  }
}

// On success the status is the number that the core returned for the group, not an EFI_STATUS. If
// a notification failed, the first failure is returned as it was, with the instructions and time
// of that one call.
RunResult ImageRunner::Impl::SignalGroup(const EFI_GUID& group) {
  notifyFailure_.reset();
  const uint64_t before = cpu_.Instructions();
  const auto started = std::chrono::steady_clock::now();
  const unsigned ran = core_.SignalEventGroup(group, *this);
  if (notifyFailure_) {
    return *notifyFailure_;
  }
  RunResult result;
  result.status = ran;
  result.instructions = cpu_.Instructions() - before;
  result.wall = std::chrono::steady_clock::now() - started;
  return result;
}

std::string ImageRunner::Impl::Where(uint64_t address) const {
  std::string where = host::Hex(address);
  if (image_.Contains(address)) {
    where += " (image+" + host::Hex(address - image_.base) + ")";
  } else if (const auto name = thunks_.Name(address)) {
    where += " (" + *name + ")";
  }
  return where;
}

// ---- ImageRunner -----------------------------------------------------------

ImageRunner::ImageRunner(const PeImage& image, board::Board& board, simfw::FirmwareConfig config,
                         RunLimits limits)
    : impl_(std::make_unique<Impl>(image, board, std::move(config), limits)), board_(board) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
ImageRunner::~ImageRunner() = default;

void ImageRunner::AttachDebugger(debugger::Controller& controller, std::function<void()> freshBoard,
                                 std::optional<uint64_t> stopAt) {
  impl_->debugger_ = true;
  impl_->freshBoard_ = std::move(freshBoard);
  impl_->restartDebugger_ = AttachDebugHooks(impl_->cpu_, controller, impl_->image_.entry,
                                             bool(impl_->freshBoard_), stopAt);
}

void ImageRunner::Reset(const simfw::FirmwareConfig& config) {
  impl_->Reset(config);
  if (impl_->restartDebugger_) {
    impl_->restartDebugger_();
  }
}

// The instruction and wall limits count from the next Call, which hands them to Run; the
// simulated-time limit is read at each check.
void ImageRunner::SetLimits(const RunLimits& limits) {
  impl_->limits_ = limits;
}

const RunLimits& ImageRunner::Limits() const {
  return impl_->limits_;
}

void ImageRunner::SetCoverage(const Coverage& coverage) {
  impl_->cpu_.SetCoverage(impl_->image_.base, impl_->image_.size, coverage.counters,
                          coverage.kind == Coverage::Kind::Edges);
}

RunResult ImageRunner::RunEntry() {
  return impl_->TopLevel([impl = impl_.get()] {
    const uint64_t args[] = {impl->core_.ImageHandle(), impl->tables_.systemTable};
    return impl->Call(impl->image_.entry, args);
  });
}

RunResult ImageRunner::SignalEndOfDxe() {
  return SignalEventGroup(gEfiEndOfDxeEventGroupGuid);
}

RunResult ImageRunner::SignalEventGroup(const EFI_GUID& group) {
  return impl_->TopLevel([impl = impl_.get(), group] { return impl->SignalGroup(group); });
}

std::optional<uint64_t> ImageRunner::DebugMaskInterface() const {
  // Looks only on the image's own handle, so the answer is empty until the protocol is installed
  // there.
  return impl_->core_.FindProtocol(impl_->core_.ImageHandle(), gEfiDebugMaskProtocolGuid);
}

std::optional<DebugMaskAnswer> ImageRunner::GetDebugMask(bool nullPointer) {
  const auto protocol = DebugMaskInterface();
  if (!protocol) {
    return std::nullopt;
  }
  return impl_->TopLevel([impl = impl_.get(), protocol = *protocol, nullPointer] {
    const auto function =
        impl->cpu_.Load<uint64_t>(protocol + offsetof(EFI_DEBUG_MASK_PROTOCOL, GetDebugMask));
    const uint64_t marker = 0x5A5A5A5A5A5A5A5Aull; // shows whether anything was stored
    impl->cpu_.Store(impl->tables_.scratch, marker);
    const uint64_t args[] = {protocol, nullPointer ? 0 : impl->tables_.scratch};
    DebugMaskAnswer answer{impl->Call(function, args), 0};
    answer.mask = impl->cpu_.Load<uint64_t>(impl->tables_.scratch);
    return answer;
  });
}

std::optional<RunResult> ImageRunner::SetDebugMask(uint64_t mask) {
  const auto protocol = DebugMaskInterface();
  if (!protocol) {
    return std::nullopt;
  }
  return impl_->TopLevel([impl = impl_.get(), protocol = *protocol, mask] {
    const auto function =
        impl->cpu_.Load<uint64_t>(protocol + offsetof(EFI_DEBUG_MASK_PROTOCOL, SetDebugMask));
    const uint64_t args[] = {protocol, mask};
    return impl->Call(function, args);
  });
}

RunResult ImageRunner::Call(uint64_t function, std::initializer_list<uint64_t> args) {
  return impl_->TopLevel([impl = impl_.get(), function, copied = std::vector<uint64_t>(args)] {
    return impl->Call(function, copied);
  });
}

simfw::Firmware& ImageRunner::Core() {
  return impl_->core_;
}
const simfw::Firmware& ImageRunner::Core() const {
  return impl_->core_;
}
simfw::MessageSink* ImageRunner::Sink() {
  return impl_->tables_.sink.get();
}
uint64_t ImageRunner::ImageHandle() const {
  return impl_->core_.ImageHandle();
}
uint64_t ImageRunner::SystemTable() const {
  return impl_->tables_.systemTable;
}
uint64_t ImageRunner::HobList() const {
  return impl_->tables_.hobList;
}
uint64_t ImageRunner::ImageSize() const {
  return impl_->image_.size;
}
uint64_t ImageRunner::Instructions() const {
  return impl_->cpu_.Instructions();
}
const std::vector<uint64_t>& ImageRunner::BreakpointAddresses() const {
  return impl_->breakpoints_;
}

const std::vector<std::string>& ImageRunner::BreakpointStacks() const {
  return impl_->breakpointStacks_;
}
void ImageRunner::RecordExecution() {
  if (!impl_->executed_.empty()) {
    return;
  }
  // One hook call per instruction: costly, hence only on request.
  impl_->executed_.assign(impl_->image_.size, 0);
  const uint64_t base = impl_->image_.base;
  impl_->cpu_.OnCode(base, base + impl_->image_.size - 1,
                     [this, base](uint64_t at) { ++impl_->executed_[at - base]; });
}
uint64_t ImageRunner::SkippedPasses() const {
  return impl_->skippedPasses_;
}
std::array<uint64_t, 18> ImageRunner::Registers() const {
  static constexpr int kIds[] = {UC_X86_REG_RAX, UC_X86_REG_RCX,   UC_X86_REG_RDX, UC_X86_REG_RBX,
                                 UC_X86_REG_RSP, UC_X86_REG_RBP,   UC_X86_REG_RSI, UC_X86_REG_RDI,
                                 UC_X86_REG_R8,  UC_X86_REG_R9,    UC_X86_REG_R10, UC_X86_REG_R11,
                                 UC_X86_REG_R12, UC_X86_REG_R13,   UC_X86_REG_R14, UC_X86_REG_R15,
                                 UC_X86_REG_RIP, UC_X86_REG_RFLAGS};
  std::array<uint64_t, 18> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = impl_->cpu_.Reg(kIds[i]);
  }
  return values;
}
const std::vector<uint64_t>& ImageRunner::ExecutionCounts() const {
  return impl_->executed_;
}
const std::vector<uint64_t>& ImageRunner::AccessSites() const {
  return impl_->accessSites_;
}
const std::vector<uint64_t>& ImageRunner::CallReturnAddresses() const {
  return impl_->thunks_.CallReturnAddresses();
}
const std::vector<std::size_t>& ImageRunner::SinkTracePositions() const {
  return impl_->thunks_.SinkTracePositions();
}
const std::vector<uint64_t>& ImageRunner::SinkReturnAddresses() const {
  return impl_->thunks_.SinkReturnAddresses();
}
const std::vector<std::size_t>& ImageRunner::CallTracePositions() const {
  return impl_->thunks_.CallTracePositions();
}
const std::vector<uint64_t>& ImageRunner::CallTimesNs() const {
  return impl_->thunks_.CallTimesNs();
}
const std::vector<uint64_t>& ImageRunner::SinkCallTimesNs() const {
  return impl_->thunks_.SinkCallTimesNs();
}
std::string ImageRunner::Where(uint64_t address) const {
  return impl_->Where(address);
}

void ImageRunner::ReadGuest(uint64_t address, void* bytes, std::size_t size) const {
  // A failed access reaches the caller as a RunError.
  impl_->cpu_.Read(address, {static_cast<uint8_t*>(bytes), size});
}

void ImageRunner::WriteGuest(uint64_t address, const void* bytes, std::size_t size) {
  impl_->cpu_.Write(address, {static_cast<const uint8_t*>(bytes), size});
}

void ImageRunner::OnInstruction(uint64_t first, uint64_t last,
                                std::function<void(uint64_t address)> handler) {
  impl_->instructionHooks_.emplace_back(first, last);
  impl_->cpu_.OnCode(first, last, std::move(handler));
}

uint64_t ImageRunner::AnswerBuffer() const {
  // GetDebugMask writes its marker and answer to this same buffer, so read a result out before
  // calling it.
  return impl_->tables_.scratch;
}

void ImageRunner::OnWrite(
    uint64_t first, uint64_t last,
    std::function<void(uint64_t address, unsigned size, uint64_t block)> handler) {
  Cpu& cpu = impl_->cpu_;
  cpu.OnWrite(first, last,
              [&cpu, handler = std::move(handler)](uint64_t address, unsigned size, bool) {
                // The handler's third argument is where the current block starts, not the address
                // of the writing instruction.
                handler(address, size, cpu.BlockStart());
              });
}

} // namespace runner
