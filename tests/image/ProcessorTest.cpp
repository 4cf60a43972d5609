// SPDX-License-Identifier: BSD-2-Clause
// The runner's processor on small pieces of machine code written over the
// shipped image's entry point: port and window accesses of every width,
// the board's time-stamp counter, breakpoints that resume, the interrupt
// flag, the MS calling convention, exact instruction counts, and the ends
// of runs that do not return (a pause loop, a runaway, a guest fault).
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include "ImageBoot.h"
#include "board/TraceMatch.h"

namespace {

using support::ImageBoot;
using support::ShippedPeImage;
using Code = std::vector<uint8_t>;

// The shipped image with `code` at its entry point (and `more` 64 bytes after it).
runner::PeImage Patched(const Code& code, const Code& more = {}) {
  runner::PeImage image = ShippedPeImage();
  const uint32_t at = image.entryRva;
  for (uint32_t slot : image.dir64) {
    if (slot + 8 > at && slot < at + 64 + more.size()) {
      throw std::logic_error("the patch would cover a relocated slot");
    }
  }
  std::copy(code.begin(), code.end(), image.layout.begin() + at);
  std::copy(more.begin(), more.end(), image.layout.begin() + at + 64);
  return image;
}

struct Machine {
  explicit Machine(const Code& code, const Code& more = {}, runner::RunLimits limits = {})
      : image(Patched(code, more)), boot({}, limits, image) {}
  uint64_t Entry() const { return boot.runner.LoadBase() + image.entryRva; }
  runner::RunResult Run(std::initializer_list<uint64_t> args = {}) {
    return boot.runner.Call(Entry(), args);
  }
  runner::RunResult RunMore() { return boot.runner.Call(Entry() + 64, {}); }
  // The address the guest's boot- or runtime-services table holds for a service.
  uint64_t BootService(simfw::Service service) const {
    EFI_SYSTEM_TABLE st;
    boot.runner.ReadGuest(boot.runner.SystemTable(), &st, sizeof st);
    const uint64_t table = simfw::IsBootService(service)
                               ? reinterpret_cast<uint64_t>(st.BootServices)
                               : reinterpret_cast<uint64_t>(st.RuntimeServices);
    uint64_t function = 0;
    boot.runner.ReadGuest(table + simfw::SlotOffset(service), &function, 8);
    return function;
  }

  runner::PeImage image;
  ImageBoot boot;
};

TEST(Processor, PortAccessesOfEveryWidthReachTheBoard) {
  Machine m({
      0x66, 0xBA, 0x80, 0x00,       // mov dx, 0x80
      0xEC,                         // in al, dx
      0x66, 0xED,                   // in ax, dx
      0xED,                         // in eax, dx
      0xB8, 0x78, 0x56, 0x34, 0x12, // mov eax, 0x12345678
      0xEE,                         // out dx, al
      0x66, 0xEF,                   // out dx, ax
      0xEF,                         // out dx, eax
      0xE6, 0x70,                   // out 0x70, al   (CMOS index 0x78)
      0xE4, 0x71,                   // in al, 0x71
      0xC3,
  });
  m.boot.board.SetCmos(0x78, 0xA5);
  const runner::RunResult result = m.Run();
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status & 0xFF, 0xA5u);
  EXPECT_TRUE(board::TraceEquals(m.boot.board.Trace(),
                                 {board::In8(0x80, 0xFF), board::In16(0x80, 0xFFFF),
                                  board::In32(0x80, 0xFFFFFFFF), board::Out8(0x80, 0x78),
                                  board::Out16(0x80, 0x5678), board::Out32(0x80, 0x12345678),
                                  board::Out8(0x70, 0x78), board::In8(0x71, 0xA5)}));
}

TEST(Processor, PciExpressWindowAccessesReachTheBoardWithTheirWidths) {
  Machine m({
      0x48, 0xB8, 0xFC, 0x00, 0x00, 0x80, 0, 0, 0, 0, // movabs rax, 0x800000FC
      0x8A, 0x08,                                     // mov cl, [rax]
      0xC6, 0x00, 0x5A,                               // mov byte [rax], 0x5A
      0x66, 0x8B, 0x48, 0x04,                         // mov cx, [rax+4]
      0x8B, 0x48, 0x04,                               // mov ecx, [rax+4]
      0x48, 0x8B, 0x48, 0x04,                         // mov rcx, [rax+4]
      0x8A, 0x00,                                     // mov al, [rax]
      0xC3,
  });
  m.boot.board.SetPciConfig(0x100, 4, 0x11223344);
  const runner::RunResult result = m.Run();
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status & 0xFF, 0x5Au);
  EXPECT_TRUE(board::TraceEquals(
      m.boot.board.Trace(),
      {board::MmioRead(0x800000FC, 1, 0x00), board::MmioWrite(0x800000FC, 1, 0x5A),
       board::MmioRead(0x80000100, 2, 0x3344), board::MmioRead(0x80000100, 4, 0x11223344),
       // The engine splits a 64-bit access to the window into two 32-bit
       // ones, low half first; the driver makes none.
       board::MmioRead(0x80000100, 4, 0x11223344), board::MmioRead(0x80000104, 4, 0xFFFFFFFF),
       board::MmioRead(0x800000FC, 1, 0x5A)}));
}

TEST(Processor, TimeStampReadsGiveTheBoardsCounterInBothHalves) {
  Machine m({
      0x0F,
      0x31, // rdtsc
      0x48,
      0xC1,
      0xE2,
      0x20, // shl rdx, 32
      0x48,
      0x09,
      0xD0, // or rax, rdx
      0xC3,
  });
  m.boot.board.SetTimeStampFrequency(5'000'000'000);
  m.boot.board.Advance(1'000'000'000); // one simulated second: above 2^32 ticks
  const uint64_t expected = m.boot.board.TimeStampCounter();
  const runner::RunResult result = m.Run();
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status, expected);
  EXPECT_EQ(expected, 5'000'000'000u);
}

// The engine translates code once; bytes written over it from outside the
// guest (a debugger, a test, the reset of a reused engine) must be what runs next.
TEST(Processor, CodeWrittenFromOutsideRunsAndAResetBringsTheImagesBack) {
  Machine m({0xB8, 0x05, 0, 0, 0, 0xC3}); // mov eax, 5; ret
  ASSERT_EQ(m.Run().status, 5u);
  const uint8_t seven[] = {0xB8, 0x07, 0, 0, 0, 0xC3}; // mov eax, 7; ret
  m.boot.runner.WriteGuest(m.Entry(), seven, sizeof seven);
  const runner::RunResult written = m.Run();
  ASSERT_TRUE(written.Returned()) << written.message;
  EXPECT_EQ(written.status, 7u);
  EXPECT_EQ(written.instructions, 2u);
  m.boot.runner.Reset();
  const runner::RunResult reset = m.Run();
  ASSERT_TRUE(reset.Returned()) << reset.message;
  EXPECT_EQ(reset.status, 5u);
}

TEST(Processor, BreakpointIsRecordedAndExecutionResumesAfterIt) {
  Machine m({0x90, 0xCC, 0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3}); // nop; int3; mov eax, 7; ret
  const runner::RunResult result = m.Run();
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status, 7u);
  ASSERT_EQ(m.boot.board.Breakpoints().size(), 1u);
  EXPECT_EQ(m.boot.runner.BreakpointAddresses(), std::vector<uint64_t>{m.Entry() + 1});
}

TEST(Processor, InterruptFlagFollowsCliAndStiAndCarriesIntoTheNextCall) {
  // cli; sti; cli; ret      and, 64 bytes on: pushfq; pop rax; ret
  Machine m({0xFA, 0xFB, 0xFA, 0xC3}, {0x9C, 0x58, 0xC3});
  std::vector<bool> seen;
  const runner::RunResult before = m.RunMore();
  EXPECT_NE(before.status & 0x200, 0u) << "firmware runs with interrupts on";
  ASSERT_TRUE(m.Run().Returned());
  for (const auto& event : m.boot.board.InterruptFlagHistory()) {
    seen.push_back(event.enabled);
  }
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(m.boot.board.InterruptsEnabled());
  const runner::RunResult after = m.RunMore();
  EXPECT_EQ(after.status & 0x200, 0u);
}

TEST(Processor, ArgumentsFollowTheMicrosoftCallingConvention) {
  Machine m({
      0x48, 0x89, 0xC8,             // mov rax, rcx
      0x48, 0x01, 0xD0,             // add rax, rdx
      0x4C, 0x01, 0xC0,             // add rax, r8
      0x4C, 0x01, 0xC8,             // add rax, r9
      0x48, 0x03, 0x44, 0x24, 0x28, // add rax, [rsp+0x28]  (5th)
      0x48, 0x03, 0x44, 0x24, 0x40, // add rax, [rsp+0x40]  (8th)
      0x48, 0x89, 0xE1,             // mov rcx, rsp
      0x48, 0x83, 0xE1, 0x0F,       // and rcx, 15
      0x48, 0xC1, 0xE1, 0x20,       // shl rcx, 32: alignment of RSP at entry, in the high half
      0x48, 0x09, 0xC8,             // or rax, rcx
      0xC3,
  });
  const runner::RunResult result = m.Run({1, 20, 300, 4000, 50000, 0, 0, 7000000});
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status & 0xFFFFFFFF, 1u + 20 + 300 + 4000 + 50000 + 7000000);
  EXPECT_EQ(result.status >> 32, 8u) << "RSP + 8 is 16-byte aligned at the entry";
}

struct CountCase {
  const char* name;
  Code code;
  uint64_t instructions;
};
// Test names carry the row's name; so do failure messages.
void PrintTo(const CountCase& row, std::ostream* out) {
  *out << row.name;
}

class InstructionCount : public testing::TestWithParam<CountCase> {};

TEST_P(InstructionCount, IsExact) {
  Machine m(GetParam().code);
  const runner::RunResult result = m.Run();
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.instructions, GetParam().instructions);
}

INSTANTIATE_TEST_SUITE_P(
    Code, InstructionCount,
    testing::Values(CountCase{"StraightLine", {0x90, 0x90, 0x90, 0xC3}, 4},
                    // mov ecx, 10; dec ecx; jnz -4; ret
                    CountCase{"Loop", {0xB9, 0x0A, 0, 0, 0, 0xFF, 0xC9, 0x75, 0xFC, 0xC3}, 22},
                    // after a breakpoint the engine resumes with a one-instruction block
                    CountCase{"AcrossBreakpoints", {0x90, 0xCC, 0x90, 0xCC, 0x90, 0x90, 0xC3}, 7},
                    // port accesses inside a block
                    CountCase{"AcrossPortAccesses", {0xE4, 0x80, 0x90, 0xE6, 0x80, 0x90, 0xC3}, 5},
                    // a time-stamp read and a pause, both hooked
                    CountCase{"AcrossHookedInstructions", {0x0F, 0x31, 0xF3, 0x90, 0x90, 0xC3}, 4}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(Processor, BootServiceThunksCallTheFirmwareAndUnsupportedOnesAnswerUnsupported) {
  Machine m({0xC3});
  const runner::RunResult result = m.boot.runner.Call(m.BootService(simfw::Service::Stall), {10});
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status, EFI_UNSUPPORTED);
  EXPECT_EQ(m.boot.runner.Core().UnsupportedCalls(),
            std::vector<simfw::Service>{simfw::Service::Stall});
  EXPECT_EQ(m.boot.runner.Core().Calls().at(0).args.at(0), 10u);
}

// An unimplemented slot records as many words as its service takes, from
// registers and then the stack, each cut to its argument's width.
TEST(Processor, UnsupportedSlotsRecordTheirArgumentsFromRegistersAndStack) {
  struct Row {
    simfw::Service service;
    std::vector<uint64_t> recorded; // of the six words below
  };
  const uint64_t a0 = 0x1122334455667701, a1 = 0xFFFFFFFF00000002, a2 = 0x3333333333333333,
                 a3 = 0x4444444444444444, a4 = 0x5555555555555555, a5 = 0x6666666666666666;
  const Row rows[] = {
      {simfw::Service::RestoreTPL, {a0}},
      {simfw::Service::SetTimer, {a0, 2, a2}}, // the timer type is 32 bits
      // BOOLEAN BootPolicy is one byte; the fifth and sixth words come from the stack
      {simfw::Service::LoadImage, {0x01, a1, a2, a3, a4, a5}},
      {simfw::Service::QueryVariableInfo, {0x55667701, a1, a2, a3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(simfw::ServiceName(row.service));
    Machine m({0xC3});
    const runner::RunResult result =
        m.boot.runner.Call(m.BootService(row.service), {a0, a1, a2, a3, a4, a5});
    ASSERT_TRUE(result.Returned()) << result.message;
    ASSERT_EQ(m.boot.runner.Core().Calls().size(), 1u);
    EXPECT_EQ(m.boot.runner.Core().Calls()[0].service, row.service);
    EXPECT_EQ(m.boot.runner.Core().Calls()[0].args, row.recorded);
  }
}

// Every slot of the guest's tables is its own service's thunk.
TEST(Processor, EveryUnimplementedGuestSlotRecordsItsOwnService) {
  Machine m({0xC3});
  std::vector<simfw::Service> called;
  for (std::size_t i = 0; i < simfw::kServiceCount; ++i) {
    const auto service = simfw::Service(i);
    if (simfw::IsImplemented(service)) {
      continue;
    }
    SCOPED_TRACE(simfw::ServiceName(service));
    const runner::RunResult result = m.boot.runner.Call(m.BootService(service), {0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(result.Returned()) << result.message;
    called.push_back(service);
    EXPECT_EQ(m.boot.runner.Core().Calls().back().args.size(), simfw::Info(service).arity);
    if (service == simfw::Service::RaiseTPL) {
      EXPECT_EQ(result.status, TPL_APPLICATION);
    } else {
      EXPECT_EQ(result.status, EFI_UNSUPPORTED);
    }
  }
  EXPECT_EQ(m.boot.runner.Core().UnsupportedCalls(), called);
}

// The processor cannot run a notification from inside a boot service; one
// that SignalEvent queues runs, in the emulator, once the caller returned.
TEST(Processor, NotificationQueuedBySignalEventRunsAfterTheCall) {
  Machine m({0xC3}, {0xB8, 0x01, 0, 0, 0, 0xC3}); // the notification at +64
  simfw::Firmware& core = m.boot.runner.Core();
  uint64_t event = 0;
  ASSERT_EQ(core.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, m.Entry() + 64, 0x1234, &event),
            EFI_SUCCESS);
  const uint64_t signal = m.BootService(simfw::Service::SignalEvent);
  const uint64_t before = m.boot.runner.Instructions();
  const runner::RunResult result = m.boot.runner.Call(signal, {event});
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(core.FindEvent(event)->notifications, 1u);
  // The thunk's RET, then the notification's two instructions.
  EXPECT_EQ(m.boot.runner.Instructions() - before, 3u);
}

TEST(Processor, PauseLoopHaltsAndSaysWhere) {
  Machine m({0x90, 0xF3, 0x90, 0xEB, 0xFC}); // nop; pause; jmp back to the pause
  const runner::RunResult result = m.Run();
  EXPECT_EQ(result.outcome, runner::RunResult::Outcome::Halted);
  EXPECT_EQ(result.rip, m.Entry() + 1);
  EXPECT_NE(result.message.find("halted at RIP"), std::string::npos) << result.message;
  EXPECT_NE(result.message.find("image+"), std::string::npos) << result.message;
  EXPECT_TRUE(m.boot.board.HasHalted());
}

struct RunawayCase {
  const char* name;
  Code code;
  runner::RunLimits limits;
  const char* says;
};
// Test names carry the row's name; so do failure messages.
void PrintTo(const RunawayCase& row, std::ostream* out) {
  *out << row.name;
}

class Runaway : public testing::TestWithParam<RunawayCase> {};

TEST_P(Runaway, EndsWithAClearError) {
  Machine m(GetParam().code, {0xB8, 0x05, 0, 0, 0, 0xC3}, GetParam().limits); // mov eax, 5; ret
  const runner::RunResult result = m.Run();
  EXPECT_EQ(result.outcome, runner::RunResult::Outcome::Faulted);
  EXPECT_NE(result.message.find(GetParam().says), std::string::npos) << result.message;
  // The runner goes on working after the fault.
  const runner::RunResult next = m.RunMore();
  ASSERT_TRUE(next.Returned()) << next.message;
  EXPECT_EQ(next.status, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, Runaway,
    testing::Values(RunawayCase{"InstructionBudget",
                                {0xEB, 0xFE},
                                {100'000, 60'000'000'000, std::chrono::seconds(10)},
                                "instruction budget of 100000 spent"},
                    RunawayCase{"SimulatedTime",
                                {0xE4, 0x80, 0xEB, 0xFC}, // in al, 0x80; jmp back
                                {1'000'000'000, 1'000'000, std::chrono::seconds(10)},
                                "simulated-time budget"},
                    RunawayCase{"WallClock",
                                {0xEB, 0xFE},
                                {~0ull, ~0ull, std::chrono::milliseconds(20)},
                                "wall-clock limit"}),
    [](const testing::TestParamInfo<RunawayCase>& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  Code code;
  const char* says;
};
// Test names carry the row's name; so do failure messages.
void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.name;
}

class GuestFault : public testing::TestWithParam<FaultCase> {};

TEST_P(GuestFault, EndsTheRunWithItsCause) {
  Machine m(GetParam().code);
  const runner::RunResult result = m.Run();
  EXPECT_EQ(result.outcome, runner::RunResult::Outcome::Faulted);
  EXPECT_NE(result.message.find(GetParam().says), std::string::npos) << result.message;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GuestFault,
    testing::Values(
        FaultCase{"UnmappedRead",
                  {0x48, 0xB8, 0, 0, 0, 0x40, 0, 0, 0, 0, 0x48, 0x8B, 0x00, 0xC3},
                  "read of unmapped memory at 0x40000000"},
        FaultCase{"UnmappedWrite",
                  {0x48, 0xB8, 0, 0, 0, 0x40, 0, 0, 0, 0, 0x48, 0x89, 0x00, 0xC3},
                  "write to unmapped memory at 0x40000000"},
        FaultCase{"NullCall", {0x31, 0xC0, 0xFF, 0xD0, 0xC3}, "fetch from unmapped memory at 0x0"},
        FaultCase{"InvalidInstruction", {0x0F, 0x0B}, "at RIP"},
        FaultCase{"DivideByZero", {0x31, 0xC9, 0xF7, 0xF1, 0xC3}, "exception 0"},
        // A hook that refuses (a jump into the middle of the firmware's
        // thunks) stops the run from inside the emulator without harm.
        FaultCase{"JumpIntoTheFirmware",
                  {0x48, 0xB8, 0x03, 0xF0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE0},
                  "jump into the firmware at 0xf003"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Each access is tied to the IN or OUT (its operand-size prefix included)
// that made it, whatever the engine's RIP says inside its port hook.
TEST(Processor, EachPortAccessNamesTheInstructionThatMadeIt) {
  Machine m({
      0x66,
      0xBA,
      0x80,
      0x00, // mov dx, 0x80
      0xEC, // +4  in al, dx
      0x66,
      0xED, // +5  in ax, dx
      0xEE, // +7  out dx, al
      0xE6,
      0x70, // +8  out 0x70, al
      0xE4,
      0x71, // +10 in al, 0x71
      0xC3,
  });
  ASSERT_TRUE(m.Run().Returned());
  const std::vector<uint64_t> expected = {m.Entry() + 4, m.Entry() + 5, m.Entry() + 7,
                                          m.Entry() + 8, m.Entry() + 10};
  EXPECT_EQ(m.boot.runner.AccessSites(), expected);
}

struct HltCase {
  const char* name;
  Code code;
  uint64_t at; // offset of the HLT from the entry point
  const char* detail;
};
void PrintTo(const HltCase& row, std::ostream* out) {
  *out << row.name;
}

class HltRun : public testing::TestWithParam<HltCase> {};

// Nothing on this board interrupts: a HLT ends the run at once as a halt
// at the HLT, instead of spinning until the wall clock runs out.
TEST_P(HltRun, EndsAsAHaltAtTheHlt) {
  Machine m(GetParam().code, {},
            runner::RunLimits{50'000'000, 60'000'000'000, std::chrono::hours(1)});
  const runner::RunResult result = m.Run();
  EXPECT_EQ(result.outcome, runner::RunResult::Outcome::Halted) << result.message;
  EXPECT_EQ(result.rip, m.Entry() + GetParam().at);
  EXPECT_EQ(result.detail, GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(
    Halts, HltRun,
    testing::Values(HltCase{"InterruptsOff", {0xFA, 0xF4, 0xC3}, 1, "hlt with interrupts off"},
                    HltCase{"InterruptsOn",
                            {0xFB, 0x90, 0xF4, 0xC3},
                            2,
                            "hlt with interrupts on, and nothing on this board interrupts"}),
    [](const testing::TestParamInfo<HltCase>& info) { return std::string(info.param.name); });

} // namespace
