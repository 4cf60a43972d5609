// SPDX-License-Identifier: BSD-2-Clause
// Start-up step 9: the time-stamp-counter frequency taken from its HOB or
// measured against the ACPI PM timer, and the interrupt state around it.
#include <gtest/gtest.h>

#include <Hardware/PmTimer.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "board/Board.h"
#include "simfw/HobListBuilder.h"
#include "support/DriverUnderTest.h"

#include <Library/HobLib.h>
#include <Library/TimerLib.h>

namespace {

using support::DriverUnderTest;

struct Measured {
  EFI_STATUS status;
  uint64_t frequency;
};

Measured RunTimerStep(board::Board& board, void* hobList = nullptr) {
  DriverUnderTest driver(board);
  // The list as step 8 would have captured it.
  driver.ModuleGlobal<VOID*>("mHobList") = hobList;
  EFI_STATUS status = DRIVER_FUNCTION(driver, AcpiTimerLibConstructor)(nullptr, nullptr);
  return {status, driver.ModuleGlobal<UINT64>("mPerformanceCounterFrequency")};
}

TEST(AcpiTimer, FrequencyFromHobTouchesNoPort) {
  board::Board board;
  // One timer-frequency HOB and the end of the list.
  std::vector<uint8_t> hobs =
      simfw::HobListBuilder().AddTscFrequency(3'000'000'000).AddEnd().Build();
  Measured measured = RunTimerStep(board, hobs.data());
  EXPECT_EQ(measured.status, EFI_SUCCESS);
  EXPECT_EQ(measured.frequency, 3'000'000'000u);
  EXPECT_TRUE(board.Trace().empty());
  EXPECT_TRUE(board.InterruptFlagHistory().empty());
}

// A HOB of odd length before it leaves the frequency HOB at an odd address;
// the search and the read still find it (and stay defined under the sanitizers).
TEST(AcpiTimer, FrequencyFromHobAtAnOddAddress) {
  board::Board board;
  const uint8_t body[9] = {};
  std::vector<uint8_t> hobs = simfw::HobListBuilder()
                                  .AddRaw(EFI_HOB_TYPE_UNUSED, 17, body)
                                  .AddTscFrequency(3'000'000'000)
                                  .AddEnd()
                                  .Build();
  Measured measured = RunTimerStep(board, hobs.data());
  EXPECT_EQ(measured.frequency, 3'000'000'000u);
  EXPECT_TRUE(board.Trace().empty());
}

// The measurement spans 363 PM-timer ticks, so its resolution is one tick
// plus one poll of the timer (a port read on the bus) over that span.
double MeasurementResolution(const board::Timing& timing) {
  double spanNs = 363.0 * 1e9 / ::PmTimer::FrequencyHz;
  double pollNs = double(timing.portAccessNs + timing.pauseNs);
  return (1e9 / ::PmTimer::FrequencyHz + pollNs) / spanNs;
}

struct FrequencyCase {
  uint64_t tscHz;
  uint64_t portAccessNs;
  uint64_t startNs; // phase of the PM timer when the measurement begins
};

class AcpiTimerMeasurement : public testing::TestWithParam<FrequencyCase> {};

TEST_P(AcpiTimerMeasurement, MatchesBoardFrequencyWithinResolution) {
  const FrequencyCase& c = GetParam();
  board::Board board;
  board::Timing timing;
  timing.portAccessNs = c.portAccessNs;
  board.SetTiming(timing);
  board.SetTimeStampFrequency(c.tscHz);
  board.Advance(c.startNs);

  Measured measured = RunTimerStep(board);

  EXPECT_EQ(measured.status, EFI_SUCCESS);
  double error = (double(measured.frequency) - double(c.tscHz)) / double(c.tscHz);
  EXPECT_LE(std::abs(error), MeasurementResolution(timing))
      << "measured " << measured.frequency << " Hz";
  // Only the PM timer is polled, as 32-bit reads of its port.
  for (const board::Access& access : board.Trace()) {
    EXPECT_EQ(access, board::In32(PmTimer::Port, static_cast<uint32_t>(access.value))) << access;
  }
}

std::string CaseName(const testing::TestParamInfo<FrequencyCase>& info) {
  return std::to_string(info.param.tscHz / 1'000'000) + "MHz_" +
         std::to_string(info.param.portAccessNs) + "nsPort_" + std::to_string(info.param.startNs) +
         "nsStart";
}

INSTANTIATE_TEST_SUITE_P(Boards, AcpiTimerMeasurement,
                         testing::Values(FrequencyCase{2'000'000'000, 1000, 0},
                                         FrequencyCase{2'000'000'000, 1000, 137},
                                         FrequencyCase{3'400'000'000, 1000, 5'000'011},
                                         FrequencyCase{1'000'000'000, 1000, 0xFFFFFF * 279ull},
                                         // 100 ticks before the 24-bit wrap: the
                                         // target lies past it.
                                         FrequencyCase{2'000'000'000, 1000, 4'686'940'938},
                                         FrequencyCase{2'400'000'000, 100, 777},
                                         FrequencyCase{2'400'000'000, 10, 0}),
                         CaseName);

// The wait ends once the timer has passed the target, after 364 ticks, while
// the scale is that of 363: started on a tick over a fast bus, the result is
// exactly one tick (0.28 %) high, and nothing else is off.
TEST(AcpiTimer, FineGrainedBusStartingOnATickIsOneTickHigh) {
  board::Board board;
  board::Timing timing;
  timing.portAccessNs = 10;
  timing.pauseNs = 10;
  board.SetTiming(timing);
  board.SetTimeStampFrequency(2'500'000'000);
  Measured measured = RunTimerStep(board);
  double expected = 2.5e9 * 364.0 / 363.0 * (363.0 * 9861.0 / double(::PmTimer::FrequencyHz));
  EXPECT_NEAR(double(measured.frequency), expected, expected * 0.001);
}

TEST(AcpiTimer, InterruptStateRestoredWhateverItWas) {
  for (bool enabledBefore : {true, false}) {
    board::Board board;
    board.SetInterruptsEnabled(enabledBefore);
    std::size_t historyBefore = board.InterruptFlagHistory().size();
    RunTimerStep(board);
    const auto& history = board.InterruptFlagHistory();
    ASSERT_GE(history.size(), historyBefore + 1) << "interrupts were never disabled";
    // Disabled before the first timer read, restored after the last.
    const board::InterruptFlagEvent& disabled = history[historyBefore];
    EXPECT_FALSE(disabled.enabled);
    EXPECT_EQ(disabled.tracePosition, 0u);
    EXPECT_EQ(board.InterruptsEnabled(), enabledBefore);
    EXPECT_EQ(history.back().tracePosition, board.Trace().size());
  }
}

TEST(AcpiTimer, TimerThatNeverMovesEndsWithinBoundAndStillSucceeds) {
  board::Board board;
  board.SetPmTimerPresent(false); // reads 0xFFFFFFFF, as where the PM block is elsewhere
  Measured measured = RunTimerStep(board);
  EXPECT_EQ(measured.status, EFI_SUCCESS);
  EXPECT_EQ(measured.frequency, 0u);
  EXPECT_TRUE(board.InterruptsEnabled());
  std::size_t reads = board.Trace().size();
  // Far beyond the hundred or so reads a healthy timer needs, and bounded.
  EXPECT_GT(reads, 10'000u);
  EXPECT_LE(reads, 0x10001u);
  EXPECT_FALSE(board.HasHalted());
}

} // namespace
