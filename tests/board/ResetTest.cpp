// SPDX-License-Identifier: BSD-2-Clause
// Board::Reset against a new board: after any setting or record a run can
// leave (UART state, stuck lines, forced reads, an absent Super I/O, timers,
// the PCI window, the dead-loop limit, a breakpoint handler, the clock), a
// reset board must answer the same probe with the same trace, times and
// records as a board made new with the same preset.
#include <gtest/gtest.h>

#include <Hardware/Cmos.h>
#include <Hardware/PmTimer.h>
#include <Hardware/SuperIo.h>
#include <Hardware/Uart16550.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board/Board.h"

namespace board {
namespace {

// Compares a reset board with a new one by running the same probe on both and comparing the text
// lines it returns. Each row supplies a change that leaves a board in some used state; the test
// applies it, resets the board and probes it. Because the probe prints times, trace entries and
// records as well as register values, a leftover that shifts the clock or adds a record shows up
// as a differing line. A new kind of board state needs both a row that changes it and a probe line
// that reveals it.
struct Row {
  const char* name;
  std::function<void(Board&)> change;
};

// Every way in: CMOS, the Super I/O, both UARTs (programmed, a byte sent),
// the PM timer, the PCI window, the time-stamp counter, pauses, breakpoints,
// the interrupt flag. Returns everything observable afterwards.
std::vector<std::string> Probe(Board& board) {
  // Each call to add makes one line of its values, each followed by a space, so a failed
  // comparison shows which reading differs.
  std::vector<std::string> lines;
  auto add = [&](const auto&... values) {
    std::ostringstream out;
    ((out << values << ' '), ...);
    lines.push_back(out.str());
  };
  board.PortWrite(Cmos::IndexPort, 1, Cmos::DebugLevel);
  add("cmos", board.PortRead(Cmos::DataPort, 1));
  for (const ::SuperIo::UART_DEVICE& uart : {::SuperIo::Com1, ::SuperIo::Com2}) {
    board.PortWrite(::SuperIo::IndexPort, 1, ::SuperIo::LogicalDeviceSelect);
    board.PortWrite(::SuperIo::DataPort, 1, uart.LogicalDevice);
    // These registers are read before the setup below writes them; the other way round, the setup
    // would hide values left from earlier use.
    for (uint8_t reg : {::SuperIo::Activate, ::SuperIo::IoBaseHigh, ::SuperIo::IoBaseLow}) {
      board.PortWrite(::SuperIo::IndexPort, 1, reg);
      add("sio", board.PortRead(::SuperIo::DataPort, 1));
    }
    // Then decoded where the driver puts it, to reach the UART itself.
    const std::pair<uint8_t, uint8_t> setup[] = {{::SuperIo::IoBaseHigh, uart.IoBase >> 8},
                                                 {::SuperIo::IoBaseLow, uart.IoBase & 0xFF},
                                                 {::SuperIo::Activate, ::SuperIo::Active}};
    for (auto [reg, value] : setup) {
      board.PortWrite(::SuperIo::IndexPort, 1, reg);
      board.PortWrite(::SuperIo::DataPort, 1, value);
    }
    for (unsigned reg = 0; reg < Uart16550::RegisterCount; ++reg) {
      add("uart", reg, board.PortRead(uint16_t(uart.IoBase + reg), 1));
    }
    // The status read after each byte shows whether the transmitter took it, which exposes a stuck
    // setting that outlived the reset.
    for (const char c : {'Q', 'D'}) {
      board.PortWrite(uart.IoBase + Uart16550::Thr, 1, uint8_t(c));
      add("lsr", board.PortRead(uart.IoBase + Uart16550::Lsr, 1));
    }
  }
  add("pm timer", board.PortRead(PmTimer::Port, 4));
  add("pci", board.MemoryRead(::PciExpress::WindowBase + ::PlatformEnvironment::Address, 1),
      board.MemoryRead(::PciExpress::WindowBase + 0x1000, 4));
  add("tsc", board.ReadTimeStampCounter());
  board.Breakpoint();
  board.SetInterruptsEnabled(false);
  // Halted is caught for each pause so that the probe still reaches its end on a halted board. A
  // leftover limit of 0 would add three "halted" lines, since a halted board throws again on later
  // pauses.
  for (int i = 0; i < 3; ++i) {
    try {
      board.Pause();
    } catch (const Halted&) {
      add("halted");
    }
  }
  // Lets waiting bytes finish so that they appear in Sent. The result is ignored because a stuck
  // UART makes Drain return false, and the probe also runs on such boards.
  board.Drain();
  for (const Uart* uart : {&board.Com1(), &board.Com2()}) {
    for (const SentByte& b : uart->Sent()) {
      add("sent", int(b.value), int(b.lcr), b.divisor, b.rate, b.timeNs);
    }
    add("uart record", uart->LostBytes(), uart->FlushedBytes(), uart->Pending(),
        int(uart->LastFcr()));
  }
  for (const Access& a : board.Trace()) {
    add(Describe(a), a.timeNs);
  }
  for (const auto& b : board.Breakpoints()) {
    add("breakpoint", b.timeNs, b.tracePosition);
  }
  for (const auto& e : board.InterruptFlagHistory()) {
    add("interrupt flag", e.enabled, e.timeNs, e.tracePosition);
  }
  // HaltEvent is read whether or not the board has halted, so a halt time left from an earlier run
  // would show here.
  add("now", board.NowNs(), "pauses", board.PauseCount(), board.HasHalted(),
      board.HaltEvent().timeNs, "nmi", board.NmiMasked(), "pci bytes", board.PciBytesStored());
  return lines;
}

const Row kRows[] = {
    {"Nothing", [](Board&) {}},
    {"ProbedOnce", [](Board& b) { Probe(b); }},
    {"UartsActiveAndProgrammed",
     [](Board& b) {
       b.Sio().SetDeviceActive(::SuperIo::Com1.LogicalDevice, ::SuperIo::Com1.IoBase, 4);
       b.Sio().SetDeviceActive(::SuperIo::Com2.LogicalDevice, ::SuperIo::Com2.IoBase, 3);
       b.Com1().SetProgrammed({});
       // The positional values are divisor, LCR, FCR, IER and MCR: divisor 12 with the FIFOs off,
       // unlike COM1's defaults.
       b.Com2().SetProgrammed({12, Uart16550::Lcr8N1, 0x00, 0x02, 0x03});
       Probe(b);
     }},
    {"StuckAndForced",
     [](Board& b) {
       b.Sio().SetDeviceActive(::SuperIo::Com1.LogicalDevice, ::SuperIo::Com1.IoBase, 4);
       // Together with the probe's writes this leaves COM1 with bytes that never went out, so the
       // reset has to drop them as well as the setting.
       b.Com1().SetStuck(Stuck::AfterFirstWrite);
       b.Com2().SetStuck(Stuck::Always);
       b.Com1().ForceIirFifoBits(2);
       b.Sio().ForceActivateRead(::SuperIo::Com2.LogicalDevice, 0x01);
       Probe(b);
     }},
    {"AbsentSuperIo", [](Board& b) { b.Sio().SetAbsent(true); }},
    {"Timers",
     [](Board& b) {
       b.SetPmTimerPresent(false);
       b.SetTimeStampFrequency(3'000'000'000);
       // Changed access times would shift the time of each later access in the probe.
       b.SetTiming({.portAccessNs = 7, .memoryAccessNs = 3});
       b.Advance(123'456);
     }},
    {"PciWindow",
     [](Board& b) {
       b.SetPciConfig(0x1000, 4, 0x12345678);
       b.SetPciConfig(::PlatformEnvironment::Address, 1, 0x04);
       b.SetPciWindowBase(0xE000'0000);
     }},
    {"CmosAndNmi",
     [](Board& b) {
       b.SetCmos(Cmos::DebugLevel, 0x11);
       b.PortWrite(Cmos::IndexPort, 1, Cmos::NmiDisable | 0x10);
     }},
    {"HaltedWithAHandler",
     [](Board& b) {
       // If this handler outlived the reset, the probe's breakpoint would move the clock on by 1
       // ms and the final "now" would differ.
       b.OnBreakpoint([](Board& board) { board.Advance(1'000'000); });
       // With a limit of 0 the very first pause halts, so the probe leaves the board halted.
       b.SetDeadLoopPauseLimit(0);
       Probe(b);
     }},
};

class ResetBoard : public testing::TestWithParam<Row> {};

TEST_P(ResetBoard, AnswersAsANewBoardWithThePreset) {
  for (const Preset preset : {Preset::Blank, Preset::Server}) {
    Board fresh(preset);
    const std::vector<std::string> expected = Probe(fresh);
    // The board starts with the opposite preset, so Reset must replace the preset's own settings
    // too and not just undo the row's change.
    Board reused(preset == Preset::Blank ? Preset::Server : Preset::Blank);
    GetParam().change(reused);
    reused.Reset(preset);
    EXPECT_EQ(Probe(reused), expected) << (preset == Preset::Blank ? "blank" : "server");
  }
}

INSTANTIATE_TEST_SUITE_P(AfterAnyChange, ResetBoard, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           // The row name becomes part of the test name, so it must be unique and
                           // use only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace board
