// SPDX-License-Identifier: BSD-2-Clause
// Debugger control of the emulated processor. One code hook sees every
// instruction (slow, and only installed for a debugger); a memory hook on
// guest reads and writes finds watchpoints. Breakpoints never change guest
// memory, so the image's code and its checks stay as they are. Stops happen
// inside the hooks: the controller talks to its client there and the
// processor goes on when it returns. The time it stands still at a stop is
// the person's: the run's wall-clock limit counts only the time it runs.
// Going back is running again: the hooks end the run (Rewind), the runner
// boots afresh and runs the same calls, and the hooks stop it at the
// instruction count asked for, having seen where the earlier stops were.
#include "DebugHooks.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "board/Board.h"
#include "debugger/X86_64.h"

namespace runner {

namespace {

// A register's place in this table is the number the debugger knows it by: Register(0) reads RAX,
// Register(16) RIP, Register(17) EFLAGS, and 18 to 23 are the segment registers. Reordering the
// entries would give the client wrong registers.
constexpr int kRegisterIds[debugger::x86_64::kTargetRegisters] = {
    UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX,    UC_X86_REG_RDX, UC_X86_REG_RSI,
    UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP,    UC_X86_REG_R8,  UC_X86_REG_R9,
    UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_R12,    UC_X86_REG_R13, UC_X86_REG_R14,
    UC_X86_REG_R15, UC_X86_REG_RIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS,  UC_X86_REG_SS,
    UC_X86_REG_DS,  UC_X86_REG_ES,  UC_X86_REG_FS,     UC_X86_REG_GS};

// Reading the PCI Express window would reach the board and enter its trace.
bool TouchesDevices(uint64_t address, uint64_t size) {
  const uint64_t first = ::PciExpress::WindowBase, last = first + ::PciExpress::WindowSize - 1;
  return size != 0 && address <= last && address + (size - 1) >= first &&
         address + (size - 1) >= address;
}

class DebugHooks final : public debugger::Target {
public:
  DebugHooks(Cpu& cpu, debugger::Controller& controller, uint64_t entry, bool canRewind,
             std::optional<uint64_t> stopAt)
      : cpu_(cpu), controller_(controller), entry_(entry), canRewind_(canRewind), stopAt_(stopAt) {
    Restart();
  }

  // A new run, as the first: nothing armed, the first stop to come.
  void Restart() {
    seek_.reset();
    if (stopAt_ && *stopAt_ != 0) {
      seek_ = Seek{*stopAt_, false, {}};
    }
    previous_.reset();
    started_ = stepping_ = rewritten_ = false;
    resumeAt_.reset();
    sinceAsked_ = 0;
    pendingWatch_.reset();
    software_.clear();
    hardware_.clear();
    watches_.clear();
  }

  void OnInstruction(uint64_t address) {
    if (resumeAt_) {
      const bool again = *resumeAt_ == address;
      resumeAt_.reset();
      if (again) {
        return;
      }
    }
    debugger::StopEvent stop;
    if (!started_) {
      if (address != entry_) {
        return;
      }
      started_ = true;
      stop.reason = debugger::StopEvent::Reason::Start;
      if (seek_ && !Reached(address, stop)) {
        return;
      }
    } else if (seek_) {
      if (!Reached(address, stop)) {
        return;
      }
    } else if (pendingWatch_) {
      stop = *pendingWatch_;
      pendingWatch_.reset();
    } else if (stepping_) {
      stop.reason = debugger::StopEvent::Reason::Step;
    } else if (software_.contains(address) || hardware_.contains(address)) {
      stop.reason = debugger::StopEvent::Reason::Breakpoint;
      stop.hardware = !software_.contains(address);
    } else if (++sinceAsked_ >= kAskEvery) {
      sinceAsked_ = 0;
      if (!controller_.InterruptRequested()) {
        return;
      }
      stop.reason = debugger::StopEvent::Reason::Interrupt;
    } else {
      return;
    }
    stop.pc = address;
    debugger::Resume resume;
    for (;;) {
      stepping_ = false;
      rewritten_ = false;
      const auto stopped = std::chrono::steady_clock::now();
      resume = controller_.Stopped(*this, stop);
      cpu_.StoodStill(std::chrono::steady_clock::now() - stopped);
      if (resume != debugger::Resume::ReverseStep && resume != debugger::Resume::ReverseContinue) {
        break;
      }
      const uint64_t position = cpu_.InstructionsBefore();
      if (position != 0 && canRewind_) {
        debugger::StopEvent back;
        back.reason = debugger::StopEvent::Reason::Step;
        RewindTo(resume == debugger::Resume::ReverseStep ? position - 1 : position,
                 resume == debugger::Resume::ReverseContinue, back);
      }
      // Nothing ran before this (or nothing can run again): the run's start.
      stop = {};
      stop.reason = debugger::StopEvent::Reason::Step;
      stop.pc = address;
      stop.historyStart = true;
    }
    switch (resume) {
    case debugger::Resume::Kill:
      // The report and the views then describe the run up to this instruction.
      cpu_.EndCountHere();
      throw RunError("the debugger ended the run", address);
    case debugger::Resume::Step:
      stepping_ = true;
      break;
    default:
      break;
    }
    if (rewritten_) {
      // The block running holds the code and RIP as they were before the stop.
      const uint64_t rip = cpu_.Reg(UC_X86_REG_RIP);
      cpu_.Reenter();
      if (rip != address) {
        resumeAt_ = rip; // this hook sees the instruction resumed there first
      }
    }
  }

  void OnMemory(uint64_t address, unsigned size, bool write) {
    if (watches_.empty() || (pendingWatch_ && !seek_)) {
      return;
    }
    for (const Watch& watch : watches_) {
      const bool kindMatches = watch.kind == debugger::WatchKind::Access ||
                               (watch.kind == debugger::WatchKind::Write) == write;
      if (kindMatches && address < watch.address + watch.length && watch.address < address + size) {
        debugger::StopEvent stop;
        stop.reason = debugger::StopEvent::Reason::Watchpoint;
        stop.watch = watch.kind;
        stop.dataAddress = std::max(address, watch.address);
        if (!seek_) {
          pendingWatch_ = stop;
        } else if (seek_->findPrevious && cpu_.InstructionsBefore() < seek_->to) {
          // Going back, a watchpoint stops before the access.
          previous_ = {cpu_.InstructionsBefore(), stop};
        }
        return;
      }
    }
  }

  uint64_t Register(unsigned number) const override {
    return number < std::size(kRegisterIds) ? cpu_.Reg(kRegisterIds[number]) : 0;
  }
  void SetRegister(unsigned number, uint64_t value) override {
    if (number < std::size(kRegisterIds)) {
      cpu_.SetReg(kRegisterIds[number], value);
      // The engine leaves its block on a RIP written from a hook, even the same.
      rewritten_ |= number == debugger::x86_64::kRip;
    }
  }
  bool ReadMemory(uint64_t address, std::span<uint8_t> bytes) const override {
    if (TouchesDevices(address, bytes.size())) {
      return false;
    }
    try {
      cpu_.Read(address, bytes);
      return true;
    } catch (const RunError&) {
      return false;
    }
  }
  bool WriteMemory(uint64_t address, std::span<const uint8_t> bytes) override {
    if (TouchesDevices(address, bytes.size())) {
      return false;
    }
    try {
      cpu_.Write(address, bytes);
      rewritten_ = true; // perhaps code that the running block holds
      return true;
    } catch (const RunError&) {
      return false;
    }
  }
  void SetBreakpoint(uint64_t address, bool hardware, bool armed) override {
    std::set<uint64_t>& set = hardware ? hardware_ : software_;
    if (armed) {
      set.insert(address);
    } else {
      set.erase(address);
    }
  }
  bool SetWatchpoint(uint64_t address, uint64_t length, debugger::WatchKind kind,
                     bool armed) override {
    if (length == 0 || address + length < address) {
      return false;
    }
    const Watch watch{address, length, kind};
    const auto found = std::find(watches_.begin(), watches_.end(), watch);
    if (armed && found == watches_.end()) {
      watches_.push_back(watch);
    } else if (!armed && found != watches_.end()) {
      watches_.erase(found);
    }
    return true;
  }
  uint64_t Position() const override { return cpu_.InstructionsBefore(); }
  void ClearAll() override {
    software_.clear();
    hardware_.clear();
    watches_.clear();
    pendingWatch_.reset();
    stepping_ = false;
  }

private:
  // A run started again: true at the position sought, with the stop to give.
  bool Reached(uint64_t address, debugger::StopEvent& stop) {
    const uint64_t position = cpu_.InstructionsBefore();
    if (position < seek_->to) {
      if (seek_->findPrevious && (software_.contains(address) || hardware_.contains(address))) {
        debugger::StopEvent hit;
        hit.reason = debugger::StopEvent::Reason::Breakpoint;
        hit.hardware = !software_.contains(address);
        previous_ = {position, hit};
      }
      return false;
    }
    if (seek_->findPrevious) {
      debugger::StopEvent start;
      start.reason = debugger::StopEvent::Reason::Step;
      start.historyStart = true;
      const auto [to, then] = previous_ ? *previous_ : std::pair{uint64_t(0), start};
      RewindTo(to, false, then);
    }
    stop = seek_->stop;
    seek_.reset();
    return true;
  }

  // Ends this run: the runner boots afresh and runs again, and these hooks
  // stop it before instruction `to` runs (findPrevious: at the last stop
  // before it, found on the way).
  [[noreturn]] void RewindTo(uint64_t to, bool findPrevious, const debugger::StopEvent& stop) {
    seek_ = Seek{to, findPrevious, stop};
    previous_.reset();
    started_ = stepping_ = false;
    pendingWatch_.reset();
    resumeAt_.reset();
    sinceAsked_ = 0;
    throw Rewind{};
  }

  struct Watch {
    uint64_t address;
    uint64_t length;
    debugger::WatchKind kind;
    bool operator==(const Watch&) const = default;
  };

  Cpu& cpu_;
  debugger::Controller& controller_;
  uint64_t entry_;
  bool canRewind_;
  std::optional<uint64_t> stopAt_;
  // Positions are instruction counts from the entry point's first.
  struct Seek {
    uint64_t to;
    bool findPrevious;
    debugger::StopEvent stop;
  };
  std::optional<Seek> seek_;
  std::optional<std::pair<uint64_t, debugger::StopEvent>> previous_;
  static constexpr unsigned kAskEvery = 4096; // instructions between looks for an interrupt
  bool started_ = false;
  bool stepping_ = false;
  bool rewritten_ = false; // this stop wrote memory or RIP
  std::optional<uint64_t> resumeAt_;
  unsigned sinceAsked_ = 0;
  std::optional<debugger::StopEvent> pendingWatch_;
  std::set<uint64_t> software_, hardware_;
  std::vector<Watch> watches_;
};

} // namespace

std::function<void()> AttachDebugHooks(Cpu& cpu, debugger::Controller& controller, uint64_t entry,
                                       bool canRewind, std::optional<uint64_t> stopAt) {
  auto hooks = std::make_shared<DebugHooks>(cpu, controller, entry, canRewind, stopAt);
  cpu.OnCode(1, 0, [hooks](uint64_t address) { hooks->OnInstruction(address); });
  cpu.OnMemory([hooks](uint64_t address, unsigned size, bool write) {
    hooks->OnMemory(address, size, write);
  });
  return [hooks] { hooks->Restart(); };
}

} // namespace runner
