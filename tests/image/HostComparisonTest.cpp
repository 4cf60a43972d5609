// SPDX-License-Identifier: BSD-2-Clause
// One scenario, two ways: the shipped image under the image runner and the
// host build of the same sources, each on its own simulated board and
// firmware. Every record must match; a difference means the runner does not
// run the image as firmware would, or the image build differs from the host
// build.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>

#include "ImageBoot.h"
#include "board/TraceMatch.h"
#include "support/HostBoot.h"

namespace {

using runner::Scenario;
using simfw::HobListBuilder;
using simfw::Service;
using support::EnableUartsAsEarlierFirmware;
using support::HostBoot;
using support::ImageBoot;

// What one run leaves: the whole bus trace, the board's clock, breakpoints
// and interrupt-flag changes with their trace positions, the boot-service
// calls and their answers, what the message sink received, the entry status,
// End-of-DXE and the Debug Mask answer.
struct Records {
  EFI_STATUS status = 0;
  std::vector<board::Access> trace;
  uint64_t nowNs = 0;
  std::vector<std::size_t> breakpoints;
  // Each pair is the flag's new state and the trace position where it changed.
  std::vector<std::pair<bool, std::size_t>> interruptFlag;
  std::vector<std::pair<Service, EFI_STATUS>> calls;
  std::vector<std::string> sinkWrites;
  std::vector<uint8_t> sinkSelectors;
  std::string com1, com2;
  unsigned endOfDxeRan = 0;
  std::vector<std::pair<bool, unsigned>> events; // closed, notifications
  // Stays empty when there is no Debug Mask interface, so a protocol present on only one side
  // shows as a difference.
  std::optional<uint64_t> debugMask;
};

// Shared by both runs, so that the two boards are read in the same way and the same order.
void TakeBoard(Records& r, board::Board& board) {
  r.trace = board.Trace();
  r.nowNs = board.NowNs();
  for (const auto& b : board.Breakpoints()) {
    r.breakpoints.push_back(b.tracePosition);
  }
  for (const auto& e : board.InterruptFlagHistory()) {
    r.interruptFlag.emplace_back(e.enabled, e.tracePosition);
  }
  // The trace and the clock are already copied, so draining cannot change them; the transmitted
  // text is read only afterwards.
  board.Drain();
  r.com1 = board.Com1().Transmitted();
  r.com2 = board.Com2().Transmitted();
}

// sink is null when the firmware has no message sink; both sink vectors then stay empty.
void TakeFirmware(Records& r, const simfw::Firmware& core, simfw::MessageSink* sink) {
  for (const auto& call : core.Calls()) {
    r.calls.emplace_back(call.service, call.status);
  }
  for (const auto& e : core.Events()) {
    r.events.emplace_back(e.closed, e.notifications);
  }
  if (sink != nullptr) {
    for (const auto& w : sink->Writes()) {
      // Text and reported length are joined so that both get compared: "abc" with length 3 is kept
      // as "abc/3".
      r.sinkWrites.push_back(w.text + "/" + std::to_string(w.length));
    }
    r.sinkSelectors = sink->MaskSelectors();
  }
}

Records OnImage(const Scenario& scenario) {
  Records r;
  ImageBoot boot(scenario);
  const runner::RunResult entry = boot.Start();
  // A run that did not return fails here with the runner's message, which says more than the
  // mismatched records that follow.
  EXPECT_TRUE(entry.Returned()) << entry.message;
  r.status = entry.status;
  if (scenario.signalEndOfDxe) {
    const runner::RunResult signal = boot.runner.SignalEndOfDxe();
    EXPECT_TRUE(signal.Returned()) << signal.message;
    // The runner carries this number in the result's status, while the host firmware returns it
    // directly; the cast brings both to one type.
    r.endOfDxeRan = unsigned(signal.status);
  }
  if (const auto answer = boot.runner.GetDebugMask()) {
    r.debugMask = answer->mask;
  }
  // Taken after End-of-DXE and the Debug Mask query, so the calls and accesses those make are in
  // the records. OnHost has to keep the same order, or the traces would no longer line up.
  TakeFirmware(r, boot.runner.Core(), boot.runner.Sink());
  TakeBoard(r, boot.board);
  return r;
}

// Takes the same steps as OnImage. HostBoot receives only the firmware settings and the preset, so
// the remaining board settings must be applied before Start.
Records OnHost(const Scenario& scenario) {
  Records r;
  HostBoot boot(scenario.firmware, scenario.board.preset);
  scenario.board.ApplyTo(boot.board);
  r.status = boot.Start();
  if (scenario.signalEndOfDxe) {
    r.endOfDxeRan = boot.firmware.SignalEndOfDxe();
  }
  // A null pointer means that no protocol was installed, and debugMask stays empty as it does on
  // the image side.
  if (EFI_DEBUG_MASK_PROTOCOL* mask = boot.firmware.DebugMask()) {
    UINTN value = 0;
    EXPECT_EQ(mask->GetDebugMask(mask, &value), EFI_SUCCESS);
    r.debugMask = value;
  }
  TakeFirmware(r, boot.firmware.Core(), boot.firmware.Sink());
  TakeBoard(r, boot.board);
  return r;
}

// A row changes a default scenario; whatever it leaves alone keeps its default on both sides.
struct Case {
  const char* name;
  std::function<void(Scenario&)> setUp;
};
// Test names carry the row's name; so do failure messages.
void PrintTo(const Case& row, std::ostream* out) {
  *out << row.name;
}

class SameOnHostAndImage : public testing::TestWithParam<Case> {};

TEST_P(SameOnHostAndImage, EveryRecordMatches) {
  Scenario scenario;
  // Set before the row's setUp runs, so that a row could still turn the signal off.
  scenario.signalEndOfDxe = true;
  GetParam().setUp(scenario);
  // Both runs read the same const scenario but build their own board and firmware, so neither can
  // influence the other.
  const Records image = OnImage(scenario);
  const Records host = OnHost(scenario);

  EXPECT_EQ(image.status, host.status);
  EXPECT_TRUE(board::TraceEquals(image.trace, host.trace));
  EXPECT_EQ(image.nowNs, host.nowNs);
  EXPECT_EQ(image.breakpoints, host.breakpoints);
  EXPECT_EQ(image.interruptFlag, host.interruptFlag);
  EXPECT_EQ(image.calls, host.calls);
  EXPECT_EQ(image.sinkWrites, host.sinkWrites);
  EXPECT_EQ(image.sinkSelectors, host.sinkSelectors);
  EXPECT_EQ(image.com1, host.com1);
  EXPECT_EQ(image.com2, host.com2);
  EXPECT_EQ(image.endOfDxeRan, host.endOfDxeRan);
  EXPECT_EQ(image.events, host.events);
  EXPECT_EQ(image.debugMask, host.debugMask);
  // The scenario did something worth comparing.
  EXPECT_FALSE(image.trace.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SameOnHostAndImage,
    testing::Values(
        Case{"ServerBoard", [](Scenario&) {}},
        Case{"BlankBoard", [](Scenario& s) { s.board.preset = board::Preset::Blank; }},
        Case{"SinkTakesInfoAndErrors",
             [](Scenario& s) { s.firmware.messageSink = simfw::MessageSinkConfig{0x80000040}; }},
        Case{"GenericLevelHobWithoutInfo",
             [](Scenario& s) {
               // Replaces the whole HOB list, so the handoff entry and the end marker have to be
               // added again around the one under test.
               s.firmware.hobList =
                   HobListBuilder().AddHandoff().AddGenericLevel(0x80000000).AddEnd();
             }},
        Case{"TscFrequencyHob",
             [](Scenario& s) {
               s.firmware.hobList =
                   HobListBuilder().AddHandoff().AddTscFrequency(3'000'000'000).AddEnd();
             }},
        Case{"EmptyConfigurationTable", [](Scenario& s) { s.firmware.configurationTable.clear(); }},
        Case{"SlowLineSpeed",
             [](Scenario& s) { s.board.cmos.emplace_back(Cmos::LineSpeed, 0x06); }},
        Case{"PlatformEnvironmentFour", [](Scenario& s) { s.board.platformEnvironment = 4; }},
        Case{"FirstUartAlreadyActive", [](Scenario& s) { s.board.com1Active = true; }},
        Case{"UartsProgrammedAtAnotherRate",
             [](Scenario& s) {
               // Must come before the divisors are set, since it assigns fresh settings to both
               // UARTs. With a 16550's usual 1.8432 MHz clock, divisor 12 means 115200 / 12 = 9600
               // baud.
               EnableUartsAsEarlierFirmware(s);
               s.board.com1->divisor = 12;
               s.board.com2->divisor = 12;
             }},
        Case{"FailingCreateEventEx",
             [](Scenario& s) {
               // The fault is part of the firmware settings that both runs receive, so the same
               // service fails on both sides and the error paths are compared.
               s.firmware.faults = {{Service::CreateEventEx, EFI_OUT_OF_RESOURCES, 0}};
             }},
        Case{"FailingProtocolInstallation",
             [](Scenario& s) {
               // With the UARTs already enabled, text printed before the image's own serial
               // start-up reaches the line and is compared as well.
               EnableUartsAsEarlierFirmware(s);
               s.firmware.faults = {
                   {Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES, 0}};
             }}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
