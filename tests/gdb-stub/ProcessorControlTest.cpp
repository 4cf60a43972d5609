// SPDX-License-Identifier: BSD-2-Clause
// The shipped image under a debugger, without a socket: a scripted
// controller answers each stop. The processor stops first before the entry
// point, then at armed code addresses, after each step and after an
// instruction that touched watched memory; the run itself is the run
// without a debugger, record for record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debugger/Commands.h"
#include "debugger/Stub.h"
#include "debugger/Target.h"
#include "debugger/X86_64.h"
#include "runner/LinkerMap.h"
#include "tests/image/ImageBoot.h"

namespace {

using debugger::Resume;
using debugger::StopEvent;
using debugger::WatchKind;
using Reason = StopEvent::Reason;

// A symbol's address in the image loaded by the runner, from the link map.
uint64_t Symbol(const std::string& name) {
  std::ifstream file(QUARN_IMAGE_MAP);
  std::ostringstream map;
  map << file.rdbuf();
  return runner::LinkedRva(map.str(), name) + runner::guest::LoadBase;
}

struct Stop {
  Reason reason;
  uint64_t pc;
  uint64_t data;
};

class Script : public debugger::Controller {
public:
  using Step = std::function<Resume(debugger::Target&, const StopEvent&)>;
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Resume Stopped(debugger::Target& target, const StopEvent& stop) override {
    stops.push_back({stop.reason, stop.pc, stop.dataAddress});
    if (next_ < steps_.size()) {
      return steps_[next_++](target, stop);
    }
    return Resume::Continue;
  }
  std::vector<Stop> stops;

private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

Resume Go(debugger::Target&, const StopEvent&) {
  return Resume::Continue;
}

std::string ReadText(debugger::Target& target, uint64_t address) {
  std::string text;
  char c;
  while (target.ReadMemory(address + text.size(), {reinterpret_cast<uint8_t*>(&c), 1}) &&
         c != '\0' && text.size() < 256) {
    text += c;
  }
  return text;
}

uint64_t Word(debugger::Target& target, uint64_t address) {
  uint64_t value = 0;
  EXPECT_TRUE(target.ReadMemory(address, {reinterpret_cast<uint8_t*>(&value), 8}));
  return value;
}

constexpr unsigned kRax = 0, kRbx = 1, kRdx = 3, kRsp = 7, kRip = 16;

TEST(ProcessorControl, StopsBeforeTheEntryPointAndTheRunMatchesOneWithoutADebugger) {
  support::ImageBoot plain;
  const runner::RunResult expected = plain.Start();

  support::ImageBoot boot;
  Script script({Go});
  boot.runner.AttachDebugger(script);
  const runner::RunResult result = boot.Start();

  ASSERT_EQ(script.stops.size(), 1u);
  EXPECT_EQ(script.stops[0].reason, Reason::Start);
  EXPECT_EQ(script.stops[0].pc, runner::guest::LoadBase + support::ShippedPeImage().entryRva);
  EXPECT_EQ(result.outcome, expected.outcome);
  EXPECT_EQ(result.status, expected.status);
  EXPECT_EQ(boot.Services(), plain.Services());
  EXPECT_EQ(boot.board.Trace(), plain.board.Trace());
  EXPECT_EQ(boot.board.NowNs(), plain.board.NowNs());
  EXPECT_EQ(boot.Com1Text(), plain.Com1Text());
}

TEST(ProcessorControl, ABreakpointOnDebugPrintStopsWithTheBannerAsItsFormat) {
  const uint64_t debugPrint = Symbol("DebugPrint");
  support::ImageBoot boot;
  std::string format;
  uint64_t returnAddress = 0;
  Script script({[&](debugger::Target& t, const StopEvent&) {
                   t.SetBreakpoint(debugPrint, false, true);
                   return Resume::Continue;
                 },
                 [&](debugger::Target& t, const StopEvent&) {
                   format = ReadText(t, t.Register(kRdx));
                   returnAddress = Word(t, t.Register(kRsp));
                   return Resume::Continue;
                 }});
  boot.runner.AttachDebugger(script);
  ASSERT_TRUE(boot.Start().Returned());

  ASSERT_EQ(script.stops.size(), 2u); // one message: the banner
  EXPECT_EQ(script.stops[1].reason, Reason::Breakpoint);
  EXPECT_EQ(script.stops[1].pc, debugPrint);
  EXPECT_EQ(format, "QuarnDxe - Start\n");
  // The caller is the module's entry point, inside the image.
  EXPECT_GT(returnAddress, runner::guest::LoadBase);
  EXPECT_LT(returnAddress, runner::guest::LoadBase + boot.runner.ImageSize());
}

TEST(ProcessorControl, StepsGoOneInstructionAtATimeThroughABootServiceThunk) {
  support::ImageBoot boot;
  const uint64_t thunk =
      runner::guest::ThunkBase + 8 * uint64_t(simfw::Service::InstallMultipleProtocolInterfaces);
  uint64_t returnAddress = 0;
  Script script({[&](debugger::Target& t, const StopEvent&) {
                   t.SetBreakpoint(thunk, true, true);
                   return Resume::Continue;
                 },
                 [&](debugger::Target& t, const StopEvent&) {
                   returnAddress = Word(t, t.Register(kRsp));
                   return Resume::Step;
                 },
                 [&](debugger::Target&, const StopEvent&) { return Resume::Step; }, Go});
  boot.runner.AttachDebugger(script);
  ASSERT_TRUE(boot.Start().Returned());

  ASSERT_EQ(script.stops.size(), 4u);
  EXPECT_EQ(script.stops[1].reason, Reason::Breakpoint);
  EXPECT_EQ(script.stops[1].pc, thunk);
  // The thunk's RET takes the processor back to the caller, one step later.
  EXPECT_EQ(script.stops[2].reason, Reason::Step);
  EXPECT_EQ(script.stops[2].pc, returnAddress);
  EXPECT_EQ(script.stops[3].reason, Reason::Step);
  EXPECT_NE(script.stops[3].pc, returnAddress);
  EXPECT_EQ(boot.Services().front(), simfw::Service::InstallMultipleProtocolInterfaces);
}

// Arms one watchpoint at the first stop; at every later stop notes the
// watched word as it is then.
class Watcher : public debugger::Controller {
public:
  Watcher(uint64_t address, WatchKind kind) : address_(address), kind_(kind) {}
  Resume Stopped(debugger::Target& target, const StopEvent& stop) override {
    if (stop.reason == Reason::Start) {
      EXPECT_TRUE(target.SetWatchpoint(address_, 4, kind_, true));
      return Resume::Continue;
    }
    uint32_t value = 0;
    EXPECT_TRUE(target.ReadMemory(address_, {reinterpret_cast<uint8_t*>(&value), 4}));
    stops.push_back({stop.reason, stop.pc, stop.dataAddress});
    values.push_back(value);
    return Resume::Continue;
  }
  std::vector<Stop> stops;
  std::vector<uint32_t> values;

private:
  uint64_t address_;
  WatchKind kind_;
};

TEST(ProcessorControl, WatchpointsOnTheDebugLevelFireForTheDebugMaskProtocol) {
  const uint64_t level = Symbol("mCurrentDebugLevel");
  const uint64_t setDebugMask = Symbol("SetDebugMask"), getDebugMask = Symbol("GetDebugMask");
  struct Case {
    WatchKind kind;
    bool setFires, getFires;
  };
  const Case cases[] = {{WatchKind::Write, true, false},
                        {WatchKind::Read, false, true},
                        {WatchKind::Access, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    support::ImageBoot boot;
    Watcher watcher(level, c.kind);
    boot.runner.AttachDebugger(watcher);
    ASSERT_TRUE(boot.Start().Returned());
    const std::size_t afterEntry = watcher.stops.size();
    ASSERT_TRUE(boot.runner.SetDebugMask(0x80000046)->Returned());
    const std::size_t afterSet = watcher.stops.size();
    const auto answer = boot.runner.GetDebugMask();
    ASSERT_TRUE(answer->run.Returned());
    EXPECT_EQ(answer->mask, 0x80000046u);

    // Before the protocol: the constructor writes the level, the banner's
    // level check reads it.
    EXPECT_GE(afterEntry, 1u);
    ASSERT_EQ(afterSet - afterEntry, c.setFires ? 1u : 0u);
    ASSERT_EQ(watcher.stops.size() - afterSet, c.getFires ? 1u : 0u);
    for (const Stop& stop : watcher.stops) {
      EXPECT_EQ(stop.reason, Reason::Watchpoint);
      EXPECT_EQ(stop.data, level);
    }
    if (c.setFires) {
      // The stop comes after the store: the new level is in memory, and the
      // processor is still inside SetDebugMask.
      EXPECT_EQ(watcher.values[afterEntry], 0x80000046u);
      EXPECT_GT(watcher.stops[afterEntry].pc, setDebugMask);
      EXPECT_LT(watcher.stops[afterEntry].pc, setDebugMask + 0x20);
    }
    if (c.getFires) {
      EXPECT_GT(watcher.stops.back().pc, getDebugMask);
      EXPECT_LT(watcher.stops.back().pc, getDebugMask + 0x20);
    }
  }
}

TEST(ProcessorControl, TheEndOfDxeCallbackStopsAndStepsLikeTheEntryPoint) {
  const uint64_t callback = Symbol("OnEndOfDxe");
  support::ImageBoot boot;
  Script script({[&](debugger::Target& t, const StopEvent&) {
                   t.SetBreakpoint(callback, false, true);
                   return Resume::Continue;
                 },
                 [](debugger::Target&, const StopEvent&) { return Resume::Step; },
                 [](debugger::Target&, const StopEvent&) { return Resume::Step; }, Go});
  boot.runner.AttachDebugger(script);
  ASSERT_TRUE(boot.Start().Returned());
  ASSERT_EQ(script.stops.size(), 1u); // the callback runs only at End-of-DXE
  const runner::RunResult signalled = boot.runner.SignalEndOfDxe();
  ASSERT_TRUE(signalled.Returned()) << signalled.message;
  EXPECT_EQ(signalled.status, 1u);
  ASSERT_EQ(script.stops.size(), 4u);
  EXPECT_EQ(script.stops[1].reason, Reason::Breakpoint);
  EXPECT_EQ(script.stops[1].pc, callback);
  EXPECT_EQ(script.stops[2].reason, Reason::Step);
  EXPECT_GT(script.stops[2].pc, callback);
  // The callback closes its event through a thunk: the second step lands there.
  EXPECT_EQ(script.stops[3].pc,
            runner::guest::ThunkBase + 8 * uint64_t(simfw::Service::CloseEvent));
  EXPECT_EQ(boot.Services().back(), simfw::Service::CloseEvent);
}

TEST(ProcessorControl, AnInterruptStopsTheRunningProcessorOnce) {
  class Interrupting : public Script {
  public:
    Interrupting() : Script({}) {}
    bool InterruptRequested() override { return asked++ == 0; }
    unsigned asked = 0;
  };
  support::ImageBoot boot;
  Interrupting script;
  boot.runner.AttachDebugger(script);
  ASSERT_TRUE(boot.Start().Returned());
  ASSERT_EQ(script.stops.size(), 2u);
  EXPECT_EQ(script.stops[1].reason, Reason::Interrupt);
  EXPECT_GE(script.stops[1].pc, runner::guest::LoadBase);
  EXPECT_LT(script.stops[1].pc, runner::guest::LoadBase + boot.runner.ImageSize());
  // Asked while running, every few thousand instructions, and never more
  // than the boot's instructions allow.
  EXPECT_GT(script.asked, 1u);
  EXPECT_LT(script.asked, boot.runner.Instructions() / 1000);
}

// mov eax, 0x1234; mov ebx, 0x5678, written over the entry point at the
// first stop, while the engine holds the old code translated.
constexpr uint8_t kTwoMoves[] = {0xB8, 0x34, 0x12, 0, 0, 0xBB, 0x78, 0x56, 0, 0};

TEST(ProcessorControl, CodeWrittenAtAStopIsTheCodeThatRuns) {
  struct Seen {
    Reason reason;
    uint64_t offset; // pc from the entry point
    bool raxWritten, rbxWritten;
  };
  struct Case {
    const char* name;
    std::function<Resume(debugger::Target&, uint64_t entry)> then; // after the write
    std::vector<Seen> seen;                                        // the later stops
  };
  const auto step = [](debugger::Target&, uint64_t) { return Resume::Step; };
  const Case cases[] = {
      {"StepsRunTheNewInstructions",
       step,
       {{Reason::Step, 5, true, false}, {Reason::Step, 10, true, true}}},
      {"ABreakpointInTheNewCodeStopsThere",
       [](debugger::Target& t, uint64_t entry) {
         t.SetBreakpoint(entry + 5, false, true);
         return Resume::Continue;
       },
       {{Reason::Breakpoint, 5, true, false}}},
      {"ANewRipStepsTheInstructionThere",
       [](debugger::Target& t, uint64_t entry) {
         t.SetRegister(kRip, entry + 5);
         return Resume::Step;
       },
       {{Reason::Step, 10, false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ImageBoot boot;
    struct Stop {
      Reason reason;
      uint64_t pc, rax, rbx;
    };
    std::vector<Stop> stops;
    class Writer : public debugger::Controller {
    public:
      Writer(const Case& c, std::vector<Stop>& stops) : case_(c), stops_(stops) {}
      Resume Stopped(debugger::Target& t, const StopEvent& stop) override {
        if (stop.reason == Reason::Start) {
          EXPECT_TRUE(t.WriteMemory(stop.pc, kTwoMoves));
          std::array<uint8_t, sizeof kTwoMoves> back{};
          EXPECT_TRUE(t.ReadMemory(stop.pc, back));
          EXPECT_TRUE(std::equal(back.begin(), back.end(), std::begin(kTwoMoves)));
          return case_.then(t, stop.pc);
        }
        stops_.push_back({stop.reason, stop.pc, t.Register(kRax), t.Register(kRbx)});
        // Past the moves lies the old code, cut in the middle.
        return stops_.size() < case_.seen.size() ? Resume::Step : Resume::Kill;
      }

    private:
      const Case& case_;
      std::vector<Stop>& stops_;
    } writer(c, stops);
    boot.runner.AttachDebugger(writer);
    const runner::RunResult result = boot.Start();
    EXPECT_NE(result.message.find("the debugger ended the run"), std::string::npos)
        << result.message;
    const uint64_t entry = runner::guest::LoadBase + support::ShippedPeImage().entryRva;
    ASSERT_EQ(stops.size(), c.seen.size());
    for (std::size_t i = 0; i < stops.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(stops[i].reason, c.seen[i].reason);
      EXPECT_EQ(stops[i].pc, entry + c.seen[i].offset);
      EXPECT_EQ(uint32_t(stops[i].rax) == 0x1234, c.seen[i].raxWritten);
      EXPECT_EQ(uint32_t(stops[i].rbx) == 0x5678, c.seen[i].rbxWritten);
    }
  }
}

// The engine translates the code again after a write at a stop; the
// instruction there still runs once, and so does the firmware call a thunk makes.
TEST(ProcessorControl, CodeRewrittenUnchangedAtAStopLeavesTheRunAsItWas) {
  support::ImageBoot plain;
  ASSERT_TRUE(plain.Start().Returned());
  const uint64_t plainNs = plain.board.NowNs(); // before Com1Text drains the line
  const uint64_t thunk =
      runner::guest::ThunkBase + 8 * uint64_t(simfw::Service::InstallMultipleProtocolInterfaces);
  for (const uint64_t at : {Symbol("DebugPrint"), thunk}) {
    SCOPED_TRACE(at);
    support::ImageBoot boot;
    Script script({[&](debugger::Target& t, const StopEvent&) {
                     t.SetBreakpoint(at, false, true);
                     return Resume::Continue;
                   },
                   [&](debugger::Target& t, const StopEvent& stop) {
                     std::array<uint8_t, 8> code{};
                     EXPECT_TRUE(t.ReadMemory(stop.pc, code));
                     EXPECT_TRUE(t.WriteMemory(stop.pc, code));
                     t.SetRegister(kRip, stop.pc);
                     return Resume::Continue;
                   }});
    boot.runner.AttachDebugger(script);
    ASSERT_TRUE(boot.Start().Returned());
    ASSERT_EQ(script.stops.size(), 2u);
    EXPECT_EQ(script.stops[1].pc, at);
    EXPECT_EQ(boot.Services(), plain.Services());
    EXPECT_EQ(boot.board.Trace(), plain.board.Trace());
    EXPECT_EQ(boot.board.NowNs(), plainNs);
    EXPECT_EQ(boot.runner.Instructions(), plain.runner.Instructions());
    EXPECT_EQ(boot.Com1Text(), plain.Com1Text());
  }
}

// A person at a stop holds the processor as long as they like; the limit
// counts only the time it runs, and ends a loop written at the stop.
TEST(ProcessorControl, TheWallClockLimitCountsTheRunNotTheStops) {
  runner::RunLimits limits;
  limits.wall = std::chrono::milliseconds(100);
  const uint8_t loop[] = {0xEB, 0xFE}; // jmp .
  for (const bool loops : {false, true}) {
    SCOPED_TRACE(loops ? "loop" : "held");
    support::ImageBoot boot({}, limits);
    Script script({[&](debugger::Target& t, const StopEvent& stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (loops) {
        EXPECT_TRUE(t.WriteMemory(stop.pc, loop));
      }
      return Resume::Continue;
    }});
    boot.runner.AttachDebugger(script);
    const runner::RunResult result = boot.Start();
    if (loops) {
      EXPECT_EQ(result.outcome, runner::RunResult::Outcome::Faulted);
      EXPECT_NE(result.message.find("wall-clock limit of 100 ms"), std::string::npos)
          << result.message;
      EXPECT_EQ(result.rip, runner::guest::LoadBase + support::ShippedPeImage().entryRva);
    } else {
      EXPECT_TRUE(result.Returned()) << result.message;
    }
  }
}

// What the guest and the board hold at a stop: the position, the
// registers, the memory the image may write (its own, the firmware's region,
// the top of the stack) and what the board has seen.
struct Snapshot {
  uint64_t position = 0, pc = 0;
  std::vector<uint64_t> registers;
  std::vector<uint8_t> memory;
  std::vector<board::Access> trace;
  uint64_t nowNs = 0;
  std::string com1;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(debugger::Target& t, board::Board& board, uint64_t imageSize) {
  Snapshot snap;
  snap.position = t.Position();
  snap.pc = t.Register(kRip);
  for (unsigned i = 0; i < debugger::x86_64::kTargetRegisters; ++i) {
    snap.registers.push_back(t.Register(i));
  }
  using namespace runner::guest;
  const std::pair<uint64_t, uint64_t> ranges[] = {{LoadBase, imageSize},
                                                  {FirmwareBase, FirmwareSize},
                                                  {StackBase + StackSize - 0x4000, 0x4000}};
  for (const auto& [address, size] : ranges) {
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(t.ReadMemory(address, bytes));
    snap.memory.insert(snap.memory.end(), bytes.begin(), bytes.end());
  }
  snap.trace = board.Trace();
  for (std::size_t i = 0; i < snap.trace.size(); ++i) {
    // Access equality leaves the time out; a run again must keep it too.
    snap.nowNs ^= snap.trace[i].timeNs * (i + 1);
  }
  snap.nowNs ^= board.NowNs() << 1;
  snap.com1 = board.Com1().Transmitted();
  return snap;
}

// A boot whose debugger can go back: each run again starts on the board the
// scenario sets up.
struct ReplayBoot : support::ImageBoot {
  explicit ReplayBoot(const runner::Scenario& s = {}) : ImageBoot(s), scenario(s) {}
  void Attach(debugger::Controller& controller, std::optional<uint64_t> stopAt = std::nullopt) {
    runner.AttachDebugger(
        controller,
        [this] {
          board.Reset(scenario.board.preset);
          scenario.board.ApplyTo(board);
        },
        stopAt);
  }
  // The calls of these tests: the entry point, SetDebugMask, GetDebugMask.
  void Run() {
    ASSERT_TRUE(Start().Returned());
    ASSERT_TRUE(runner.SetDebugMask(0x80000046)->Returned());
    const auto answer = runner.GetDebugMask();
    ASSERT_TRUE(answer->run.Returned());
    EXPECT_EQ(answer->mask, 0x80000046u);
  }
  runner::Scenario scenario;
};

// The state at `position`, from a run that only goes forwards.
Snapshot Forward(uint64_t position) {
  ReplayBoot boot;
  Snapshot snap;
  Script script({[&](debugger::Target& t, const StopEvent&) {
    snap = Take(t, boot.board, boot.runner.ImageSize());
    return Resume::Continue;
  }});
  boot.Attach(script, position);
  boot.Run();
  EXPECT_EQ(script.stops.size(), 1u);
  return snap;
}

// Whatever went back and forth, the run ends as a plain one does.
void ExpectPlainEnd(ReplayBoot& boot) {
  ReplayBoot plain;
  plain.Run();
  EXPECT_EQ(boot.Services(), plain.Services());
  EXPECT_EQ(boot.board.Trace(), plain.board.Trace());
  EXPECT_EQ(boot.board.NowNs(), plain.board.NowNs());
  EXPECT_EQ(boot.runner.Instructions(), plain.runner.Instructions());
  EXPECT_EQ(boot.Com1Text(), plain.Com1Text());
}

TEST(ProcessorControl, ReverseStepStandsWhereAForwardRunStoppedOneInstructionEarlierStands) {
  const uint64_t at = Symbol("DebugPrint");
  ReplayBoot boot;
  Snapshot atBreak, back;
  Script script({[&](debugger::Target& t, const StopEvent&) {
                   t.SetBreakpoint(at, false, true);
                   return Resume::Continue;
                 },
                 [&](debugger::Target& t, const StopEvent&) {
                   atBreak = Take(t, boot.board, boot.runner.ImageSize());
                   t.SetBreakpoint(at, false, false);
                   return Resume::ReverseStep;
                 },
                 [&](debugger::Target& t, const StopEvent&) {
                   back = Take(t, boot.board, boot.runner.ImageSize());
                   return Resume::ReverseStep;
                 },
                 Go});
  boot.Attach(script);
  boot.Run();
  ASSERT_EQ(script.stops.size(), 4u);
  EXPECT_EQ(script.stops[1].reason, Reason::Breakpoint);
  EXPECT_EQ(script.stops[2].reason, Reason::Step);
  EXPECT_EQ(atBreak.pc, at);
  ASSERT_GT(atBreak.position, 100u);
  EXPECT_EQ(back.position, atBreak.position - 1);
  EXPECT_EQ(back, Forward(atBreak.position - 1));
  // Two back is where a run forwards stands two short of the breakpoint.
  EXPECT_EQ(script.stops[3].pc, Forward(atBreak.position - 2).pc);
  ExpectPlainEnd(boot);
}

TEST(ProcessorControl, ReverseContinueStopsBeforeTheWriteThatGaveTheWatchedValue) {
  const uint64_t level = Symbol("mCurrentDebugLevel"), setDebugMask = Symbol("SetDebugMask");
  ReplayBoot boot;
  const auto levelNow = [&](debugger::Target& t) {
    uint32_t value = 0;
    EXPECT_TRUE(t.ReadMemory(level, {reinterpret_cast<uint8_t*>(&value), 4}));
    return value;
  };
  uint32_t atEnd = 0, before = 0, after = 0;
  Snapshot back;
  Script script({[&](debugger::Target& t, const StopEvent&) {
                   t.SetBreakpoint(Symbol("GetDebugMask"), false, true);
                   return Resume::Continue;
                 },
                 [&](debugger::Target& t, const StopEvent&) {
                   t.SetBreakpoint(Symbol("GetDebugMask"), false, false);
                   EXPECT_TRUE(t.SetWatchpoint(level, 4, WatchKind::Write, true));
                   atEnd = levelNow(t);
                   return Resume::ReverseContinue;
                 },
                 [&](debugger::Target& t, const StopEvent&) {
                   back = Take(t, boot.board, boot.runner.ImageSize());
                   before = levelNow(t);
                   return Resume::Step;
                 },
                 [&](debugger::Target& t, const StopEvent&) {
                   after = levelNow(t);
                   t.ClearAll();
                   return Resume::Continue;
                 }});
  boot.Attach(script);
  boot.Run();
  ASSERT_EQ(script.stops.size(), 4u);
  EXPECT_EQ(atEnd, 0x80000046u);
  // Back at the store in SetDebugMask, before it ran: the old level.
  EXPECT_EQ(script.stops[2].reason, Reason::Watchpoint);
  EXPECT_EQ(script.stops[2].data, level);
  EXPECT_GE(back.pc, setDebugMask);
  EXPECT_LT(back.pc, setDebugMask + 0x20);
  EXPECT_NE(before, 0x80000046u);
  EXPECT_EQ(back, Forward(back.position));
  // One step on, the store has run: the watchpoint fires as it does forwards.
  EXPECT_EQ(script.stops[3].reason, Reason::Watchpoint);
  EXPECT_GT(script.stops[3].pc, back.pc);
  EXPECT_EQ(after, 0x80000046u);
  ExpectPlainEnd(boot);
}

TEST(ProcessorControl, GoingBackFromTheStartStaysThereAndSaysSo) {
  ReplayBoot boot;
  std::vector<StopEvent> stops;
  std::vector<uint64_t> positions;
  class Back : public debugger::Controller {
  public:
    Back(std::vector<StopEvent>& stops, std::vector<uint64_t>& positions)
        : stops_(stops), positions_(positions) {}
    Resume Stopped(debugger::Target& t, const StopEvent& stop) override {
      stops_.push_back(stop);
      positions_.push_back(t.Position());
      static constexpr Resume script[] = {Resume::ReverseStep, Resume::ReverseContinue,
                                          Resume::Step, Resume::Step, Resume::ReverseContinue};
      return stops_.size() <= std::size(script) ? script[stops_.size() - 1] : Resume::Continue;
    }

  private:
    std::vector<StopEvent>& stops_;
    std::vector<uint64_t>& positions_;
  } back(stops, positions);
  boot.Attach(back);
  boot.Run();
  ASSERT_EQ(stops.size(), 6u);
  const uint64_t entry = runner::guest::LoadBase + support::ShippedPeImage().entryRva;
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 0, 0, 1, 2, 0}));
  for (std::size_t i : {1u, 2u, 5u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stops[i].pc, entry);
    EXPECT_TRUE(stops[i].historyStart);
    EXPECT_EQ(StopReply(stops[i]), "T05thread:01;replaylog:begin;");
  }
  EXPECT_FALSE(stops[0].historyStart);
  EXPECT_FALSE(stops[3].historyStart);
  ExpectPlainEnd(boot);
}

TEST(ProcessorControl, KillEndsTheRunWithAFaultThatSaysSo) {
  support::ImageBoot boot;
  Script script({[](debugger::Target&, const StopEvent&) { return Resume::Kill; }});
  boot.runner.AttachDebugger(script);
  const runner::RunResult result = boot.Start();
  EXPECT_EQ(result.outcome, runner::RunResult::Outcome::Faulted);
  EXPECT_NE(result.message.find("the debugger ended the run"), std::string::npos);
  EXPECT_TRUE(boot.Services().empty());
}

// A runner reset for the next boot meets its debugger as a new runner
// would: stopped before the entry point again, nothing the last run armed.
TEST(ProcessorControl, AResetRunnerStopsBeforeTheEntryPointAgainWithNothingArmed) {
  const uint64_t debugPrint = Symbol("DebugPrint");
  support::ImageBoot boot;
  Script script({[&](debugger::Target& t, const StopEvent&) {
    t.SetBreakpoint(debugPrint, false, true);
    return Resume::Continue;
  }});
  boot.runner.AttachDebugger(script);
  ASSERT_TRUE(boot.Start().Returned());
  ASSERT_EQ(script.stops.size(), 2u); // the start, the banner's DebugPrint
  boot.board.Reset(board::Preset::Server);
  boot.runner.Reset();
  ASSERT_TRUE(boot.Start().Returned());
  ASSERT_EQ(script.stops.size(), 3u);
  EXPECT_EQ(script.stops[2].reason, Reason::Start);
  EXPECT_EQ(script.stops[2].pc, runner::guest::LoadBase + support::ShippedPeImage().entryRva);
}

// A client that sends its interrupt and closes its side straight after (a
// script piped into the connection) still has what it sent served.
TEST(ProcessorControl, WhatAClientSentBeforeClosingItsSideIsServed) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const std::string sent = "$c#63\x03";
  ASSERT_EQ(::write(ends[1], sent.data(), sent.size()), ssize_t(sent.size()));
  ::shutdown(ends[1], SHUT_WR);
  {
    debugger::Stub stub(debugger::Stub::Connection{ends[0]});
    support::ImageBoot boot;
    boot.runner.AttachDebugger(stub);
    ASSERT_TRUE(boot.Start().Returned());
  }
  std::string wire;
  char buffer[256];
  for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;) {
    wire.append(buffer, std::size_t(n));
  }
  ::close(ends[1]);
  EXPECT_EQ(wire, "+$T02thread:01;#04");
}

// A peer's session (kept in the gdb-stub fuzz corpus) that sends the
// processor into the firmware's tables, where a block runs off their end
// into unmapped memory; boot after boot on one runner, as a fuzz target
// does. Each boot ends with the fault that says so, and the engine keeps no
// translation of those bytes that crashes a later boot (it did on the 54th).
TEST(ProcessorControl, CodeRunOffTheFirmwareTablesFaultsBootAfterBoot) {
  std::ifstream file(std::string(QUARN_SOURCE_DIR) +
                         "/fuzz/gdb-stub/corpus/code-run-off-the-firmware-tables",
                     std::ios::binary);
  ASSERT_TRUE(file);
  std::string session((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  session.erase(0, 1); // the fuzz target's mode byte: the stream as it is
  runner::RunLimits limits;
  limits.instructions = 400'000;
  limits.simulatedNs = 200'000'000;
  support::ImageBoot boot({}, limits);
  struct Relay : debugger::Controller {
    debugger::Stub* stub = nullptr;
    Resume Stopped(debugger::Target& t, const StopEvent& stop) override {
      return stub->Stopped(t, stop);
    }
    bool InterruptRequested() override { return stub->InterruptRequested(); }
  } relay;
  boot.runner.AttachDebugger(relay, [&] { boot.board.Reset(board::Preset::Server); });
  for (int run = 0; run < 60; ++run) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(::write(ends[1], session.data(), session.size()), ssize_t(session.size()));
    ::shutdown(ends[1], SHUT_WR);
    std::thread reader([peer = ends[1]] {
      char buffer[4096];
      while (::read(peer, buffer, sizeof buffer) > 0) {
      }
    });
    runner::RunResult result;
    {
      debugger::Stub stub(debugger::Stub::Connection{ends[0]});
      relay.stub = &stub;
      result = boot.Start();
      relay.stub = nullptr;
    }
    reader.join();
    ::close(ends[1]);
    ASSERT_EQ(result.message, "fetch from unmapped memory at 0x100000 (1 bytes) in the block at "
                              "RIP 0xffe4b")
        << "boot " << run;
    boot.board.Reset(board::Preset::Server);
    boot.runner.Reset();
  }
}

// gdb's "m ADDR,0" reaches the target as an empty read: it succeeds and
// touches nothing (its buffer may be null; the sanitize build checks).
TEST(ProcessorControl, EmptyReadsAndWritesSucceedAndTouchNothing) {
  support::ImageBoot boot;
  bool read = false, written = false;
  std::string reply;
  Script script({[&](debugger::Target& t, const StopEvent&) {
    read = t.ReadMemory(t.Register(kRsp), {});
    written = t.WriteMemory(t.Register(kRsp), {});
    debugger::Commands commands(t);
    reply = *commands.Handle("m200000,0").reply;
    return Resume::Continue;
  }});
  boot.runner.AttachDebugger(script);
  ASSERT_TRUE(boot.Start().Returned());
  EXPECT_TRUE(read);
  EXPECT_TRUE(written);
  EXPECT_EQ(reply, "");
}

TEST(ProcessorControl, MemoryOutsideGuestRamAndTheDeviceWindowIsRefused) {
  support::ImageBoot boot;
  bool unmapped = true, window = true, stack = false;
  Script script({[&](debugger::Target& t, const StopEvent&) {
    uint8_t byte = 0;
    unmapped = t.ReadMemory(0x7000'0000, {&byte, 1});
    window = t.ReadMemory(::PciExpress::WindowBase + 0xFC, {&byte, 1}) ||
             t.WriteMemory(::PciExpress::WindowBase, {&byte, 1});
    stack = t.ReadMemory(t.Register(kRsp), {&byte, 1});
    return Resume::Continue;
  }});
  boot.runner.AttachDebugger(script);
  ASSERT_TRUE(boot.Start().Returned());
  EXPECT_FALSE(unmapped);
  EXPECT_FALSE(window);
  EXPECT_TRUE(stack);
  // Nothing the debugger did reached the board.
  support::ImageBoot plain;
  plain.Start();
  EXPECT_EQ(boot.board.Trace(), plain.board.Trace());
}

} // namespace
