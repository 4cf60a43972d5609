// SPDX-License-Identifier: BSD-2-Clause
// The shipped image booted through the image runner: the banner, the debug
// level from each of its sources (seen through the banner and through the
// Debug Mask protocol called in the emulator), the message sink's mask, a
// failing module entry and its tear-down, End-of-DXE, and a failing
// start-up step that reports, breaks and goes on.
#include <gtest/gtest.h>

#include <Hardware/Cmos.h>
#include <Hardware/PmTimer.h>
#include <Hardware/SuperIo.h>
#include <Hardware/Uart16550.h>

#include <ostream>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Guids.h"
#include "ImageBoot.h"
#include "simfw/HobListBuilder.h"
#include "support/LevelCases.h"

namespace {

using runner::Scenario;
using simfw::HobListBuilder;
using simfw::Service;
using support::AfterLastLcrWrite;
using support::DataWrites;
using support::EnableUartsAsEarlierFirmware;
using support::ImageBoot;
using support::LevelCase;
using support::Occurrences;

constexpr const char* kBanner = "QuarnDxe - Start\r\n";
constexpr const char* kStatusCheck = "!(((INTN)(RETURN_STATUS)(Status)) < 0)";

// Stores the level lowest byte first, one byte for each index. The shift is by 8 * i, so
// 0x80000040 becomes 40, 00, 00, 80.
void CmosLevel(Scenario& s, uint32_t level) {
  for (uint8_t i = 0; i < 4; ++i) {
    s.board.cmos.emplace_back(Cmos::DebugLevelIndex[i], uint8_t(level >> 8 * i));
  }
}

// Looks for the level's index being selected, not for its data being read. The mask removes the
// bits of the index port that do not belong to the index, so the match does not depend on them.
bool ReadsCmosLevel(const board::Board& board) {
  for (const board::Access& a : board.Trace()) {
    if (a.bus == board::Bus::Port && a.dir == board::Dir::Write && a.address == Cmos::IndexPort &&
        (a.value & Cmos::IndexMask) == Cmos::DebugLevel) {
      return true;
    }
  }
  return false;
}

TEST(ImageBoot, BannerOnceOnEachUartBeforeTheEndOfDxeEventIsCreated) {
  ImageBoot boot;
  const runner::RunResult result = boot.Start();
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(boot.Com1Text(), kBanner);
  EXPECT_EQ(boot.Com2Text(), kBanner);

  // All the text is on the wire before CreateEventEx is called, and no
  // byte follows it.
  const auto& trace = boot.board.Trace();
  // The position in the board's trace at which the service was called, which lets port writes be
  // ordered against service calls.
  const std::size_t created = boot.PositionOf(Service::CreateEventEx);
  ASSERT_LE(created, trace.size());
  for (uint16_t base : {SuperIo::Com1.IoBase, SuperIo::Com2.IoBase}) {
    // On a 16550 the data port reaches the divisor latch while the line control register's top bit
    // is set. Starting after the last write to that register keeps divisor bytes out of the text.
    const std::size_t text = AfterLastLcrWrite(trace, base);
    EXPECT_EQ(DataWrites(trace, base, text, created), kBanner) << "UART " << std::hex << base;
    EXPECT_EQ(DataWrites(trace, base, created, trace.size()), "");
  }

  const auto events = boot.runner.Core().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(events[0].tpl, TPL_CALLBACK);
  EXPECT_EQ(events[0].notifyContext, 0u);
  ASSERT_TRUE(events[0].group.has_value());
  EXPECT_TRUE(*events[0].group == gEfiEndOfDxeEventGroupGuid);
  // The firmware will call this address later, so it must lie inside the loaded image.
  EXPECT_GE(events[0].notifyFunction, boot.runner.LoadBase());
  EXPECT_LT(events[0].notifyFunction, boot.runner.LoadBase() + boot.runner.ImageSize());
  EXPECT_FALSE(events[0].closed);

  EXPECT_TRUE(boot.HasDebugMask());
  EXPECT_TRUE(boot.board.Breakpoints().empty());
  // The full list in order, so an additional service call fails the test as surely as a missing
  // one.
  EXPECT_EQ(boot.Services(),
            (std::vector<Service>{Service::InstallMultipleProtocolInterfaces,
                                  Service::LocateProtocol, Service::CreateEventEx}));
}

TEST(ImageBoot, LoadedImageUnloadLeftAsTheFirmwareSetIt) {
  ImageBoot boot;
  ASSERT_TRUE(boot.Start().Returned());
  const auto loaded =
      boot.runner.Core().FindProtocol(boot.runner.ImageHandle(), gEfiLoadedImageProtocolGuid);
  ASSERT_TRUE(loaded.has_value());
  EFI_LOADED_IMAGE_PROTOCOL record;
  // The record lives in the emulated machine's memory, so it is copied out before its fields are
  // looked at.
  boot.runner.ReadGuest(*loaded, &record, sizeof record);
  EXPECT_EQ(record.Unload, nullptr);
}

// Start-up step 9 measures the counter with interrupts off and then puts
// back the state it found, which the image reads from the processor's flags
// itself; with the frequency HOB it touches neither them nor the PM timer.
struct TimerCase {
  // One boot: the interrupt state and firmware data it starts with, and what the timer measurement
  // should leave in the trace.
  const char* name;
  bool interruptsAtEntry;
  bool frequencyHob;
  std::vector<bool> flagChanges; // the interrupt flag's changes during the boot
  bool measured;
};
void PrintTo(const TimerCase& row, std::ostream* out) {
  *out << row.name;
}

class TimerSetUp : public testing::TestWithParam<TimerCase> {};

TEST_P(TimerSetUp, PutsBackTheInterruptStateItFoundAndMeasuresOnlyWithoutTheHob) {
  const TimerCase& row = GetParam();
  Scenario scenario;
  if (row.frequencyHob) {
    // With the counter's frequency of 2 GHz supplied by the firmware, there is nothing to measure.
    scenario.firmware.hobList =
        HobListBuilder().AddHandoff().AddTscFrequency(2'000'000'000).AddEnd();
  }
  ImageBoot boot(scenario);
  boot.board.SetInterruptsEnabled(row.interruptsAtEntry);
  // Taken after the starting state is set, so that the setting itself is not counted among the
  // boot's changes.
  const std::size_t before = boot.board.InterruptFlagHistory().size();
  const runner::RunResult result = boot.Start();
  ASSERT_TRUE(result.Returned()) << result.message;

  std::vector<bool> changes;
  const auto& history = boot.board.InterruptFlagHistory();
  for (std::size_t i = before; i < history.size(); ++i) {
    changes.push_back(history[i].enabled);
  }
  // Restoring counts as a change even when the state stays the same: a boot entered with
  // interrupts off records {false, false}, one entered with them on {false, true}.
  EXPECT_EQ(changes, row.flagChanges);
  EXPECT_EQ(boot.board.InterruptsEnabled(), row.interruptsAtEntry);
  const auto pmReads = board::Count(boot.board.Trace(), board::Bus::Port, board::Dir::Read,
                                    PmTimer::Port, PmTimer::Port);
  if (row.measured) {
    // A measurement polls the timer until enough ticks have passed, so many reads are expected.
    // The bound is loose because the exact number depends on the pace of the emulated clock.
    EXPECT_GT(pmReads, 50u);
  } else {
    EXPECT_EQ(pmReads, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entry, TimerSetUp,
    testing::Values(TimerCase{"MeasuredWithInterruptsOn", true, false, {false, true}, true},
                    TimerCase{"MeasuredWithInterruptsOff", false, false, {false, false}, true},
                    TimerCase{"FrequencyHobTouchesNeither", true, true, {}, false}),
    [](const testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.name); });

// The shipped settings' rows of the level table, each in a full boot.
std::vector<LevelCase> ShippedSettingsLevelCases() {
  std::vector<LevelCase> rows;
  // Keeps the rows that the shipped image can show. The others assume different build settings and
  // cannot be tried by booting it.
  for (LevelCase& row : support::LevelCases()) {
    if (row.ShippedSettings()) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

class DebugLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(DebugLevel, DecidesTheBannerAndWhatGetDebugMaskAnswers) {
  const LevelCase& row = GetParam();
  Scenario scenario;
  scenario.firmware = row.Firmware();
  // A row without a CMOS value leaves those bytes as the board has them, which is different from
  // storing a level of zero.
  if (row.cmos) {
    CmosLevel(scenario, *row.cmos);
  }
  ImageBoot boot(scenario);
  const runner::RunResult result = boot.Start();
  ASSERT_TRUE(result.Returned()) << result.message;
  ASSERT_EQ(result.status, EFI_SUCCESS);

  // Calls the image's own protocol member after start-up, so the answer is the level the driver
  // really holds and not one worked out by the test.
  const auto answer = boot.runner.GetDebugMask();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->run.Returned()) << answer->run.message;
  EXPECT_EQ(answer->run.status, EFI_SUCCESS);
  EXPECT_EQ(answer->mask, row.expected);

  // Without a HOB list the HOB library's own status check reports too.
  const std::size_t banners = (row.expected & 0x40) != 0 ? 1 : 0;
  // Bit 0x40 is the information level, which the banner is printed at. Counting occurrences,
  // instead of comparing the whole text, leaves room for other reports on the console.
  EXPECT_EQ(Occurrences(boot.Com1Text(), kBanner), banners) << boot.Com1Text();
  EXPECT_EQ(Occurrences(boot.Com2Text(), kBanner), banners) << boot.Com2Text();
  EXPECT_EQ(ReadsCmosLevel(boot.board), row.cmosRead);
  // The event is created whether or not the banner was printed.
  EXPECT_EQ(boot.runner.Core().Events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sources, DebugLevel, testing::ValuesIn(ShippedSettingsLevelCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ImageBoot, DebugMaskMembersCalledInTheEmulator) {
  ImageBoot boot;
  ASSERT_TRUE(boot.Start().Returned());
  // A null result pointer has to be refused with a status, without the call faulting in the
  // emulator.
  const auto refused = boot.runner.GetDebugMask(/*nullPointer=*/true);
  ASSERT_TRUE(refused && refused->run.Returned());
  EXPECT_EQ(refused->run.status, EFI_INVALID_PARAMETER);

  // Sets one bit above the low 32 along with 0x40, so that the read below can show whether the
  // upper half is kept.
  const auto set = boot.runner.SetDebugMask((1ull << 32) | 0x40);
  ASSERT_TRUE(set && set->Returned());
  EXPECT_EQ(set->status, EFI_SUCCESS);
  const auto answer = boot.runner.GetDebugMask();
  ASSERT_TRUE(answer && answer->run.Returned());
  EXPECT_EQ(answer->mask, 0x40u); // bits 32-63 dropped, the UINTN written whole
}

// The sink's mask and the debug level are set separately, and the two flags say where the banner
// should arrive.
struct SinkCase {
  const char* name;
  uint32_t sinkMask;
  uint32_t level;
  bool toSink;
  bool toSerial;
};
// Test names carry the row's name; so do failure messages.
void PrintTo(const SinkCase& row, std::ostream* out) {
  *out << row.name;
}

class SinkMask : public testing::TestWithParam<SinkCase> {};

TEST_P(SinkMask, TakesTheBannerByItsOwnMaskAndTheSerialConsoleByTheLevel) {
  const SinkCase& c = GetParam();
  Scenario scenario;
  // The level goes in through CMOS and governs the serial console, while the mask on the next line
  // belongs to the sink alone.
  CmosLevel(scenario, c.level);
  scenario.firmware.messageSink = simfw::MessageSinkConfig{c.sinkMask, EFI_SUCCESS};
  ImageBoot boot(scenario);
  ASSERT_TRUE(boot.Start().Returned());
  simfw::MessageSink& sink = *boot.runner.Sink();

  const auto writes = sink.Writes();
  if (c.toSink) {
    // Stops the test unless there is exactly one write, since the first element is read next.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].text, kBanner);
    // The banner's 16 visible characters plus the carriage return and line feed. The terminating
    // zero is not counted.
    EXPECT_EQ(writes[0].length, 18u);
  } else {
    EXPECT_TRUE(writes.empty());
  }
  // Asked once, for the banner, with selector 0.
  EXPECT_EQ(sink.MaskSelectors(), std::vector<uint8_t>{0});
  EXPECT_TRUE(sink.Reports().empty());
  EXPECT_TRUE(sink.UnexpectedEntries().empty());
  // The sink does not replace the serial ports: with both masks holding 0x40 the text goes to
  // both, and a sink that takes everything does not make a level of 0 print.
  EXPECT_EQ(boot.Com1Text(), c.toSerial ? kBanner : "");
  EXPECT_EQ(boot.Com2Text(), c.toSerial ? kBanner : "");
}

// The banner carries 0x40, so a mask of 0x80000000 gives 0x80000000 & 0x40 = 0 and drops it. The
// rows cover both destinations together and each one alone.
INSTANTIATE_TEST_SUITE_P(
    Masks, SinkMask,
    testing::Values(SinkCase{"InfoToBoth", 0x40, 0x80000040, true, true},
                    SinkCase{"SinkWantsErrorsOnly", 0x80000000, 0x80000040, false, true},
                    SinkCase{"SinkWantsNothing", 0, 0x80000040, false, true},
                    SinkCase{"SinkOnlyWhenTheLevelLacksInfo", 0x40, 0x80000000, true, false},
                    SinkCase{"SinkTakesAllSerialNothing", 0xFFFFFFFF, 0, true, false}),
    [](const testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

class FailingModuleEntry : public testing::TestWithParam<EFI_STATUS> {};

TEST_P(FailingModuleEntry, WithdrawsTheDebugMaskAndReturnsExactlyTheStatus) {
  Scenario scenario;
  // Makes CreateEventEx fail with the status under test. By then the Debug Mask protocol is
  // installed, so the entry has something to undo.
  scenario.firmware.faults = {{Service::CreateEventEx, GetParam(), 0}};
  ImageBoot boot(scenario);
  const runner::RunResult result = boot.Start();
  ASSERT_TRUE(result.Returned()) << result.message;
  // The status must pass through unchanged, whichever error it is, and must not be replaced by the
  // result of the tear-down.
  EXPECT_EQ(result.status, GetParam());
  EXPECT_FALSE(boot.HasDebugMask());
  EXPECT_FALSE(boot.runner.GetDebugMask().has_value());
  // The uninstall comes last, after the failure, and the check below reads its status from the end
  // of the call record.
  EXPECT_EQ(boot.Services(), (std::vector<Service>{Service::InstallMultipleProtocolInterfaces,
                                                   Service::LocateProtocol, Service::CreateEventEx,
                                                   Service::UninstallMultipleProtocolInterfaces}));
  EXPECT_EQ(boot.runner.Core().Calls().back().status, EFI_SUCCESS);
  EXPECT_TRUE(boot.runner.Core().Events().empty());
  // The module entry's status check reports and breaks.
  const std::string text = boot.Com1Text();
  EXPECT_EQ(Occurrences(text, "ASSERT_EFI_ERROR (Status = "), 1u) << text;
  EXPECT_EQ(Occurrences(text, kStatusCheck), 1u) << text;
  // One failed check means one report and one breakpoint. Execution goes on past the breakpoint,
  // or the tear-down would not have run.
  EXPECT_EQ(boot.board.Breakpoints().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailingModuleEntry,
                         testing::Values(EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                                         EFI_DEVICE_ERROR, ENCODE_ERROR(0x63)));

TEST(ImageBoot, FailingTearDownIsReportedAndTheModuleEntryStatusStands) {
  Scenario scenario;
  // Both the event creation and the clean-up after it fail, with different statuses, so the
  // returned one shows which failure won.
  scenario.firmware.faults = {{Service::CreateEventEx, EFI_OUT_OF_RESOURCES, 0},
                              {Service::UninstallMultipleProtocolInterfaces, EFI_NOT_FOUND, 0}};
  ImageBoot boot(scenario);
  const runner::RunResult result = boot.Start();
  ASSERT_TRUE(result.Returned());
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  const std::string text = boot.Com1Text();
  // One report for the module entry and one for the tear-down, each followed by its own
  // breakpoint.
  EXPECT_EQ(Occurrences(text, "ASSERT_EFI_ERROR (Status = "), 2u) << text;
  EXPECT_EQ(boot.board.Breakpoints().size(), 2u);
}

TEST(ImageBoot, EndOfDxeRunsTheNotificationOnceAndClosesItsEvent) {
  ImageBoot boot;
  ASSERT_TRUE(boot.Start().Returned());
  // The handle is kept because the checks below look the record up again after the event has been
  // closed.
  const uint64_t event = boot.runner.Core().Events().at(0).handle;

  const runner::RunResult first = boot.runner.SignalEndOfDxe();
  ASSERT_TRUE(first.Returned()) << first.message;
  // The status here is not an EFI error code: it is 1 when the signal ran the notification and 0,
  // further down, when it found nothing left to run.
  EXPECT_EQ(first.status, 1u);
  const simfw::EventRecord* record = boot.runner.Core().FindEvent(event);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->closed);
  EXPECT_EQ(record->notifications, 1u);
  const auto closes = boot.runner.Core().CallsTo(Service::CloseEvent);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].args.at(0), event);
  EXPECT_EQ(closes[0].status, EFI_SUCCESS);

  // Signals a second time to show that the closed event stays quiet: no further notification and
  // no second CloseEvent.
  const runner::RunResult second = boot.runner.SignalEndOfDxe();
  ASSERT_TRUE(second.Returned());
  EXPECT_EQ(second.status, 0u);
  EXPECT_EQ(boot.runner.Core().CallsTo(Service::CloseEvent).size(), 1u);
  EXPECT_EQ(boot.runner.Core().FindEvent(event)->notifications, 1u);
  // The notification prints nothing.
  EXPECT_EQ(boot.Com1Text(), kBanner);
}

// The service list's record of what the driver calls, which the fuzz input
// and the benchmarks number faults by: every service a boot, a failing entry
// (its tear-down) and End-of-DXE call is on it, and each of it is called.
TEST(ImageBoot, TheDriverCallsExactlyTheServicesItsListNames) {
  std::vector<std::string> listed;
  for (const Service service : simfw::kDriverServices) {
    listed.emplace_back(simfw::ServiceName(service));
  }
  // Compared as a sequence and not as a set, because a fault is chosen by its place in this list.
  // Reordering the entries would change the meaning of existing numbers.
  EXPECT_EQ(listed, (std::vector<std::string>{"CreateEventEx", "InstallMultipleProtocolInterfaces",
                                              "UninstallMultipleProtocolInterfaces",
                                              "LocateProtocol", "CloseEvent"}));
  std::set<std::string> called;
  Scenario failing;
  failing.firmware.faults = {{Service::CreateEventEx, EFI_OUT_OF_RESOURCES, 0}};
  // Neither boot covers the list alone: the plain one reaches CloseEvent through End-of-DXE, and
  // the failing one reaches the uninstall through its tear-down.
  for (const Scenario& scenario : {Scenario{}, failing}) {
    ImageBoot boot(scenario);
    ASSERT_TRUE(boot.Start().Returned());
    // The boot with a fault is left out because its event was not created, so End-of-DXE would
    // have nothing to notify.
    if (scenario.firmware.faults.empty()) {
      ASSERT_TRUE(boot.runner.SignalEndOfDxe().Returned());
    }
    for (const Service service : boot.Services()) {
      called.emplace(simfw::ServiceName(service));
    }
  }
  // Equality of the sets checks both directions: a called service that is not listed fails, and so
  // does a listed one that is not called.
  EXPECT_EQ(called, std::set<std::string>(listed.begin(), listed.end()));
}

TEST(ImageBoot, FailingStartUpStepReportsThenBreaksAndStartUpGoesOn) {
  Scenario scenario;
  EnableUartsAsEarlierFirmware(scenario);
  scenario.firmware.faults = {
      {Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES, 0}};
  ImageBoot boot(scenario);
  const runner::RunResult result = boot.Start();
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status, EFI_SUCCESS);

  const std::string report = "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n"
                             "ASSERT [QuarnDxeTvo] AutoGen";
  for (const std::string& text : {boot.Com1Text(), boot.Com2Text()}) {
    // rfind with position 0 can match only at the start, so this says that the text begins with
    // the report.
    EXPECT_EQ(text.rfind(report, 0), 0u) << text;
    const std::size_t check = text.find(std::string("): ") + kStatusCheck + "\r\n");
    ASSERT_NE(check, std::string::npos) << text;
    // Skips the three characters "): ", the expression and its line ending. What remains must be
    // the banner and nothing else, which shows that start-up went on and made no second report.
    EXPECT_EQ(text.substr(check + 3 + std::string(kStatusCheck).size() + 2), kBanner);
  }

  // One breakpoint, after the report's last byte left for the second UART
  // and before the next step looks for the message sink.
  ASSERT_EQ(boot.board.Breakpoints().size(), 1u);
  const std::size_t breakpoint = boot.board.Breakpoints()[0].tracePosition;
  const auto& trace = boot.board.Trace();
  // Walks the trace up to the breakpoint and keeps the last data byte sent to the second UART. If
  // the break came before the report was finished, this byte would not be the final line feed.
  std::size_t lastReportByte = 0;
  for (std::size_t i = 0; i < breakpoint; ++i) {
    if (trace[i].bus == board::Bus::Port && trace[i].dir == board::Dir::Write &&
        trace[i].address == SuperIo::Com2.IoBase + Uart16550::Thr) {
      lastReportByte = i;
    }
  }
  EXPECT_EQ(trace[lastReportByte].value, '\n');
  EXPECT_LT(lastReportByte, breakpoint);
  // Equality is allowed because a service call need not add an entry to the trace, so both may
  // carry the same position.
  EXPECT_LE(breakpoint, boot.PositionOf(Service::LocateProtocol));
  const uint64_t at = boot.runner.BreakpointAddresses().at(0);
  EXPECT_GE(at, boot.runner.LoadBase());
  EXPECT_LT(at, boot.runner.LoadBase() + boot.runner.ImageSize());

  EXPECT_EQ(boot.Services(),
            (std::vector<Service>{Service::InstallMultipleProtocolInterfaces,
                                  Service::LocateProtocol, Service::CreateEventEx}));
  // The failed installation is not retried later in start-up, so the driver runs without
  // publishing the protocol.
  EXPECT_FALSE(boot.HasDebugMask());
}

} // namespace
