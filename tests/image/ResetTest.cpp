// SPDX-License-Identifier: BSD-2-Clause
// One engine for boot after boot: every boot on a reset runner must repeat
// what a new runner does for the same scenario, record for record, whatever
// ran before it: instructions, the whole board trace with its times, the
// calls and their answers, what the UARTs sent, the sink's records, coverage.
// The scenarios include entries that fail, fault, halt and spend their
// budget, and code that leaves state where a fuzzed boot could leave it.
#include <gtest/gtest.h>

#include <Hardware/Cmos.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Guids.h"
#include "ImageBoot.h"
#include "runner/BootLoop.h"

namespace {

using runner::Scenario;
using simfw::HobListBuilder;
using simfw::Service;
using support::EnableUartsAsEarlierFirmware;
using support::ShippedPeImage;

struct Row {
  const char* name;
  std::function<void(Scenario&)> scenario;
  std::function<void(board::Board&)> board = [](board::Board&) {};
  runner::RunLimits limits = {};
};

void SetCmosLevel(Scenario& s, uint32_t level) {
  for (unsigned i = 0; i < Cmos::DebugLevelBytes; ++i) {
    s.board.cmos.emplace_back(Cmos::DebugLevelIndex[i], uint8_t(level >> 8 * i));
  }
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"ServerBoard", [](Scenario&) {}},
      {"ErrorsOnlyWithEndOfDxe",
       [](Scenario& s) {
         SetCmosLevel(s, 0x80000000);
         s.signalEndOfDxe = true;
       }},
      {"LevelHobAndSink",
       [](Scenario& s) {
         s.firmware.hobList = HobListBuilder().AddHandoff().AddGenericLevel(0x80000046).AddEnd();
         s.firmware.messageSink = simfw::MessageSinkConfig{0x80000040};
         s.signalEndOfDxe = true;
       }},
      {"FailingEntry",
       [](Scenario& s) {
         s.firmware.faults = {{Service::CreateEventEx, EFI_OUT_OF_RESOURCES, 0}};
       }},
      {"FailingStartUpStepWithUartsUp",
       [](Scenario& s) {
         EnableUartsAsEarlierFirmware(s);
         s.firmware.faults = {{Service::InstallMultipleProtocolInterfaces, EFI_DEVICE_ERROR, 0}};
       }},
      {"HobListInUnmappedMemory",
       [](Scenario& s) {
         s.firmware.configurationTable = {{gEfiHobListGuid, 0x4000'0000, false}};
       }},
      {"StuckLineHaltsAtItsFirstPause", [](Scenario& s) { EnableUartsAsEarlierFirmware(s); },
       [](board::Board& b) {
         b.Com1().SetStuck(board::Stuck::Always);
         b.SetDeadLoopPauseLimit(0);
       }},
      {"InstructionBudgetSpentMidBoot", [](Scenario&) {}, [](board::Board&) {},
       runner::RunLimits{3'000, 60'000'000'000, std::chrono::seconds(10)}},
      {"BlankBoardSlowLineOddPciByte",
       [](Scenario& s) {
         s.board.preset = board::Preset::Blank;
         s.board.cmos.emplace_back(Cmos::LineSpeed, 0x06);
         s.board.platformEnvironment = 4;
         s.firmware.hobList = HobListBuilder().AddHandoff().AddTscFrequency(3'000'000'000).AddEnd();
       }},
      {"FirstLocateFailsAndSinkWantsAll",
       [](Scenario& s) {
         s.firmware.messageSink = simfw::MessageSinkConfig{0xFFFFFFFF};
         s.firmware.faults = {{Service::LocateProtocol, EFI_NOT_FOUND, 1}};
         s.signalEndOfDxe = true;
       }},
      {"FirstUartStuckAfterItsFirstByte",
       [](Scenario& s) {
         s.board.com1Active = true;
         s.board.com1 = board::UartSettings{};
       },
       [](board::Board& b) {
         b.Com1().SetStuck(board::Stuck::AfterFirstWrite);
         // Slow bus cycles: the driver's wait for the line runs out sooner.
         b.SetTiming({.portAccessNs = 100'000});
       }},
  };
  return rows;
}

std::string Text(const runner::RunResult& r) {
  std::ostringstream out;
  out << int(r.outcome) << " status " << r.status << " rip " << r.rip << " instructions "
      << r.instructions << " " << r.message;
  return out.str();
}

// Everything a boot leaves, one line per record, so that the first line that
// differs says what differs.
std::vector<std::string> Records(runner::ImageRunner& runner, board::Board& board,
                                 const Scenario& scenario, std::span<const uint8_t> coverage) {
  std::vector<std::string> lines;
  auto add = [&](const std::string& what, const auto&... values) {
    std::ostringstream out;
    out << what;
    ((out << ' ' << values), ...);
    lines.push_back(out.str());
  };
  const runner::RunResult entry = runner.RunEntry();
  add("entry", Text(entry));
  if (scenario.signalEndOfDxe && entry.Returned()) {
    add("end of dxe", Text(runner.SignalEndOfDxe()));
  }
  if (entry.Returned()) {
    for (const bool null : {false, true}) {
      if (const auto answer = runner.GetDebugMask(null)) {
        add("get mask", Text(answer->run), answer->mask);
      }
    }
    if (const auto set = runner.SetDebugMask(0x80000000)) {
      add("set mask", Text(*set));
    }
  }
  add("instructions", runner.Instructions());
  for (const board::Access& a : board.Trace()) {
    add("access", board::Describe(a), a.timeNs);
  }
  add("now", board.NowNs(), "pauses", board.PauseCount(), "halted", board.HasHalted(),
      board.HaltEvent().timeNs, board.HaltEvent().tracePosition);
  for (const auto& b : board.Breakpoints()) {
    add("breakpoint", b.timeNs, b.tracePosition);
  }
  for (uint64_t at : runner.BreakpointAddresses()) {
    add("breakpoint at", at);
  }
  for (const auto& e : board.InterruptFlagHistory()) {
    add("interrupt flag", e.enabled, e.timeNs, e.tracePosition);
  }
  board.Drain();
  for (const board::Uart* uart : {&board.Com1(), &board.Com2()}) {
    for (const board::SentByte& b : uart->Sent()) {
      add("sent", int(b.value), int(b.lcr), b.divisor, b.rate, b.timeNs);
    }
    add("uart", uart->LostBytes(), uart->FlushedBytes(), uart->Pending());
  }
  for (const simfw::ServiceCall& call : runner.Core().Calls()) {
    std::ostringstream args;
    for (uint64_t a : call.args) {
      args << a << ',';
    }
    for (const EFI_GUID& g : call.guids) {
      args << simfw::GuidText(g) << ',';
    }
    add("call", simfw::ServiceName(call.service), args.str(), call.status);
  }
  for (std::size_t position : runner.CallTracePositions()) {
    add("call position", position);
  }
  for (const simfw::EventRecord& e : runner.Core().Events()) {
    add("event", e.handle, e.type, e.tpl, e.notifyFunction, e.notifyContext, e.closed,
        e.notifications);
  }
  for (const simfw::HandleRecord& h : runner.Core().Handles()) {
    for (const simfw::ProtocolRecord& p : h.protocols) {
      add("protocol", h.handle, simfw::GuidText(p.guid), p.interface);
    }
  }
  if (simfw::MessageSink* sink = runner.Sink()) {
    for (const auto& w : sink->Writes()) {
      add("sink write", w.text, w.length);
    }
    for (const auto& r : sink->Reports()) {
      add("sink report", int(r.code), r.value);
    }
    for (uint8_t selector : sink->MaskSelectors()) {
      add("sink mask query", int(selector));
    }
  }
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    if (coverage[i] != 0) {
      add("coverage", i, int(coverage[i]));
    }
  }
  return lines;
}

testing::AssertionResult SameRecords(const std::vector<std::string>& reused,
                                     const std::vector<std::string>& fresh) {
  for (std::size_t i = 0; i < std::min(reused.size(), fresh.size()); ++i) {
    if (reused[i] != fresh[i]) {
      return testing::AssertionFailure()
             << "record " << i << ": reused \"" << reused[i] << "\", new \"" << fresh[i] << "\"";
    }
  }
  if (reused.size() != fresh.size()) {
    return testing::AssertionFailure()
           << reused.size() << " records on the reused engine, " << fresh.size() << " on a new one";
  }
  return testing::AssertionSuccess();
}

Scenario ScenarioOf(const Row& row) {
  Scenario s;
  row.scenario(s);
  return s;
}

std::vector<std::string> FreshRecords(const Row& row) {
  const Scenario scenario = ScenarioOf(row);
  support::ImageBoot boot(scenario, row.limits);
  row.board(boot.board);
  std::vector<uint8_t> coverage(1 << 16);
  boot.runner.SetCoverage({coverage, runner::Coverage::Kind::Edges});
  return Records(boot.runner, boot.board, scenario, coverage);
}

TEST(ReusedEngine, EveryBootRepeatsANewRunnersRecordsWhateverRanBefore) {
  std::vector<std::vector<std::string>> fresh;
  for (const Row& row : Rows()) {
    fresh.push_back(FreshRecords(row));
  }
  // Each scenario after a different one: the table forwards, backwards, and
  // each row twice in a row.
  std::vector<std::size_t> order;
  const std::size_t n = Rows().size();
  for (std::size_t i = 0; i < n; ++i) {
    order.push_back(i);
  }
  for (std::size_t i = n; i-- > 0;) {
    order.push_back(i);
    order.push_back(i);
  }
  std::vector<uint8_t> coverage(1 << 16);
  runner::BootLoop loop(ShippedPeImage(), ScenarioOf(Rows()[order[0]]));
  loop.Runner().SetCoverage({coverage, runner::Coverage::Kind::Edges});
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Row& row = Rows()[order[k]];
    const Scenario scenario = ScenarioOf(row);
    if (k != 0) {
      loop.Reset(scenario);
    }
    loop.Runner().SetLimits(row.limits);
    row.board(loop.Board());
    std::fill(coverage.begin(), coverage.end(), 0);
    EXPECT_TRUE(
        SameRecords(Records(loop.Runner(), loop.Board(), scenario, coverage), fresh[order[k]]))
        << row.name << ", boot " << k;
  }
  // The rows are what they say: each reached its own end.
  const auto entryOf = [&](const char* name) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::string(Rows()[i].name) == name) {
        return fresh[i].at(0);
      }
    }
    return std::string();
  };
  EXPECT_NE(entryOf("HobListInUnmappedMemory").find("read of unmapped memory"), std::string::npos);
  EXPECT_NE(entryOf("StuckLineHaltsAtItsFirstPause").find("halted at RIP"), std::string::npos);
  EXPECT_NE(entryOf("InstructionBudgetSpentMidBoot").find("instruction budget of 3000"),
            std::string::npos);
  EXPECT_EQ(
      entryOf("FailingEntry").rfind("entry 0 status " + std::to_string(EFI_OUT_OF_RESOURCES), 0),
      0u);
}

// Code standing in for a boot that goes wrong: it sums what a new engine
// holds in registers it never set, deep in the stack, at the end of the
// firmware's region and in one of its own instructions; CMOS byte 0x50 set,
// it writes a function into the firmware's region and calls it, clear, it
// calls whatever is there (zeros, a fault). Then it leaves junk everywhere
// and rewrites that instruction.
constexpr uint8_t kLeavesStateBehind[] = {
    0x48, 0x8b, 0x04, 0x25, 0x00, 0x01, 0x20, 0x00, // mov rax, [0x200100]
    0x48, 0x03, 0x04, 0x25, 0xf8, 0xff, 0x0f, 0x00, // add rax, [0xffff8]
    0x48, 0x01, 0xd8, 0x48, 0x01, 0xf0, 0x48, 0x01, // add rax, rbx / rsi / rdi / rbp
    0xf8, 0x48, 0x01, 0xe8, 0x4c, 0x01, 0xd0, 0x4c, // add rax, r10 ... r15
    0x01, 0xd8, 0x4c, 0x01, 0xe0, 0x4c, 0x01, 0xe8, //
    0x4c, 0x01, 0xf0, 0x4c, 0x01, 0xf8, 0x66, 0x48, //
    0x0f, 0x7e, 0xc1, 0x48, 0x01, 0xc8, 0x49, 0x89, // movq rcx, xmm0; add rax, rcx; mov r8, rax
    0xc0, 0x48, 0x8d, 0x15, 0x6a, 0x00, 0x00, 0x00, // lea rdx, [rip + more]
    0xff, 0xd2, 0x49, 0x01, 0xc8, 0xb0, 0x50, 0xe6, // call rdx; add r8, rcx; mov al, 0x50
    0x70, 0xe4, 0x71, 0xbf, 0x00, 0xff, 0x0f, 0x00, // out 0x70, al; in al, 0x71; mov edi, 0xfff00
    0x84, 0xc0, 0x74, 0x0c,                         // test al, al; jz run
    0xc7, 0x07, 0xb8, 0x33, 0x00, 0x00,             // mov dword [rdi], 0x33b8
    0x66, 0xc7, 0x47, 0x04, 0x00, 0xc3,             // mov word [rdi + 4], 0xc300
    0xff, 0xd7, 0x4c, 0x01, 0xc0,                   // run: call rdi; add rax, r8
    0x48, 0xb9, 0x51, 0x51, 0x51, 0x51, 0x51, 0x51, // mov rcx, 0x5151515151515151
    0x51, 0x51, 0x48, 0x89, 0x0c, 0x25, 0x00, 0x01, // mov [0x200100], rcx
    0x20, 0x00, 0x48, 0x89, 0x0c, 0x25, 0xf8, 0xff, // mov [0xffff8], rcx
    0x0f, 0x00, 0x48, 0x89, 0xcb, 0x48, 0x89, 0xce, // mov rbx, rcx ... r15, rcx
    0x48, 0x89, 0xcf, 0x48, 0x89, 0xcd, 0x49, 0x89, //
    0xca, 0x49, 0x89, 0xcb, 0x49, 0x89, 0xcc, 0x49, //
    0x89, 0xcd, 0x49, 0x89, 0xce, 0x49, 0x89, 0xcf, //
    0x66, 0x48, 0x0f, 0x6e, 0xc1,                   // movq xmm0, rcx
    0xc6, 0x05, 0x02, 0x00, 0x00, 0x00, 0x22,       // mov byte [rip + more + 1], 0x22
    0xc3,                                           // ret
    0xb9, 0x11, 0x00, 0x00, 0x00, 0xc3,             // more: mov ecx, 0x11; ret
};

runner::PeImage LeavingStateBehind() {
  runner::PeImage image = ShippedPeImage();
  const uint32_t at = image.entryRva;
  for (uint32_t slot : image.dir64) {
    if (slot + 8 > at && slot < at + sizeof kLeavesStateBehind) {
      throw std::logic_error("the code would cover a relocated slot");
    }
  }
  std::copy(std::begin(kLeavesStateBehind), std::end(kLeavesStateBehind),
            image.layout.begin() + at);
  return image;
}

TEST(ReusedEngine, NothingABootLeftInRegistersMemoryOrCodeReachesTheNext) {
  const runner::PeImage image = LeavingStateBehind();
  auto scenario = [](bool writesCode) {
    Scenario s;
    s.board.cmos.emplace_back(0x50, writesCode ? 1 : 0);
    return s;
  };
  auto fresh = [&](bool writesCode) {
    board::Board board;
    scenario(writesCode).board.ApplyTo(board);
    runner::ImageRunner runner(image, board);
    return Text(runner.RunEntry());
  };
  const std::string writing = fresh(true), calling = fresh(false);
  // A new engine: zero everywhere, the function written returns 0x33.
  EXPECT_EQ(writing.rfind("0 status " + std::to_string(0x11 + 0x33) + " ", 0), 0u) << writing;
  EXPECT_NE(calling.find("unmapped"), std::string::npos) << calling;

  runner::BootLoop loop(image, scenario(true));
  for (const bool writesCode : {true, true, false, true, false, false}) {
    loop.Reset(scenario(writesCode));
    EXPECT_EQ(Text(loop.Boot().entry), writesCode ? writing : calling);
  }
}

TEST(Coverage, CountsTheImagesBlocksAtTheirOffsetsAndStopsWhenDetached) {
  runner::BootLoop loop(ShippedPeImage());
  std::vector<uint8_t> blocks(loop.Runner().ImageSize());
  loop.Runner().SetCoverage({blocks, runner::Coverage::Kind::Blocks});
  ASSERT_TRUE(loop.Boot().entry.Returned());
  // The entry point is a block of its own, entered once.
  EXPECT_EQ(blocks.at(ShippedPeImage().entryRva), 1u);
  std::size_t reached = 0;
  for (std::size_t offset = 0; offset < blocks.size(); ++offset) {
    reached += blocks[offset] != 0;
  }
  EXPECT_GT(reached, 50u);

  // A boot without a banner takes other blocks.
  std::vector<uint8_t> quiet(blocks.size());
  loop.Runner().SetCoverage({quiet, runner::Coverage::Kind::Blocks});
  Scenario errorsOnly;
  SetCmosLevel(errorsOnly, 0x80000000);
  loop.Reset(errorsOnly);
  ASSERT_TRUE(loop.Boot().entry.Returned());
  EXPECT_NE(quiet, blocks);

  // Detached, a boot counts nothing.
  const std::vector<uint8_t> before = quiet;
  loop.Runner().SetCoverage({});
  loop.Reset(errorsOnly);
  ASSERT_TRUE(loop.Boot().entry.Returned());
  EXPECT_EQ(quiet, before);
}

TEST(Coverage, EdgesTellTheOrderOfBlocksAndCountRepeats) {
  // One map of any size, counters saturating: two boots give twice the
  // counts (up to 255), never a counter that wrapped to zero.
  runner::BootLoop loop(ShippedPeImage());
  std::vector<uint8_t> once(4096), twice(4096);
  loop.Runner().SetCoverage({once, runner::Coverage::Kind::Edges});
  ASSERT_TRUE(loop.Boot().entry.Returned());
  loop.Runner().SetCoverage({twice, runner::Coverage::Kind::Edges});
  for (int boot = 0; boot < 2; ++boot) {
    loop.Reset({});
    ASSERT_TRUE(loop.Boot().entry.Returned());
  }
  std::size_t edges = 0;
  for (std::size_t i = 0; i < once.size(); ++i) {
    edges += once[i] != 0;
    EXPECT_EQ(twice[i], std::min(2 * once[i], 255)) << "counter " << i;
  }
  EXPECT_GT(edges, 50u);
}

} // namespace
