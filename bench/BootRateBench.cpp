// SPDX-License-Identifier: BSD-2-Clause
// Image boots per second in one process: the shipped image booted over and
// over on one reused engine (runner::BootLoop), for the default scenario
// or for a mixed set standing in for a fuzz campaign's inputs, and on a new
// runner per boot as the yardstick. bench/run-boot-rate.sh pins it to cores.
//
//   quarn_boot_rate_bench IMAGE default|mixed|fresh [SECONDS]
#include <Hardware/Cmos.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "Guids.h"
#include "runner/BootLoop.h"
#include "runner/ImageRunner.h"
#include "runner/PeImage.h"
#include "runner/Scenario.h"

namespace {

using Clock = std::chrono::steady_clock;
// The comparison against this is strict, so a boot of exactly 1,000,000 instructions still counts
// among the others.
constexpr uint64_t kLongBoot = 1'000'000; // instructions
using simfw::Service;

// A fixed generator: the same mixed set on every run and machine.
struct Random {
  // Must start non-zero: zero shifted and xored with itself stays zero, so every draw would be 0.
  // From a non-zero seed the three steps never reach zero.
  uint64_t state;
  // Each call advances the shared sequence by one, so adding, removing or moving a draw changes
  // the scenarios generated after it.
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Gives 0 to n - 1 as a remainder, so n must not be zero.
  uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
};

// What a fuzz input decodes into, drawn at random: CMOS level and line
// speed, earlier firmware's UART state, the PCI byte, level HOBs (some
// malformed), a message sink, failing services, End-of-DXE.
std::vector<runner::Scenario> MixedScenarios(std::size_t count) {
  constexpr auto& kFaultable = simfw::kDriverServices;
  static constexpr uint64_t kStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                                           EFI_NOT_FOUND, EFI_DEVICE_ERROR};
  // The set depends on this seed alone; results taken with another seed measure a different mix.
  Random random{0x9E3779B97F4A7C15ull};
  std::vector<runner::Scenario> scenarios;
  for (std::size_t n = 0; n < count; ++n) {
    runner::Scenario s;
    if (random.OneIn(8)) {
      s.board.preset = board::Preset::Blank;
    }
    if (random.OneIn(2)) {
      const uint32_t level = uint32_t(random.Next());
      for (unsigned i = 0; i < Cmos::DebugLevelBytes; ++i) {
        // The product binds before the shift, so byte i of the level is stored, lowest first:
        // 0x80000046 gives 0x46 for i = 0 and 0x00 for i = 1. The shift is defined only while 8 *
        // i stays below 32.
        s.board.cmos.emplace_back(Cmos::DebugLevelIndex[i], uint8_t(level >> 8 * i));
      }
    }
    if (random.OneIn(3)) {
      s.board.cmos.emplace_back(Cmos::LineSpeed, uint8_t(random.Next()));
    }
    if (random.OneIn(4)) {
      s.board.platformEnvironment = uint8_t(random.Next());
    }
    s.board.com1Active = random.OneIn(3);
    s.board.com2Active = random.OneIn(3);
    if (random.OneIn(3)) {
      s.board.com1 = s.board.com2 = board::UartSettings{};
    }
    // Draws 3 and 4 take the default branch, so about two in five scenarios keep the HOB list a
    // new Scenario starts with.
    switch (random.Below(5)) {
    case 0:
      s.firmware.hobList =
          simfw::HobListBuilder().AddHandoff().AddGenericLevel(uint32_t(random.Next())).AddEnd();
      break;
    case 1:
      s.firmware.hobList =
          simfw::HobListBuilder().AddHandoff().AddPlatformLevel(random.Next()).AddEnd();
      break;
    case 2: {
      // The body is two bytes long whatever number from 0 to 23 is drawn for AddRaw's second
      // argument, so the two need not agree.
      const uint8_t body[] = {uint8_t(random.Next()), uint8_t(random.Next())};
      s.firmware.hobList = simfw::HobListBuilder()
                               .AddHandoff()
                               .AddRaw(uint16_t(random.Next()), uint16_t(random.Below(24)), body)
                               .AddEnd();
      break;
    }
    default:
      break;
    }
    if (random.OneIn(2)) {
      s.firmware.messageSink = simfw::MessageSinkConfig{uint32_t(random.Next())};
    }
    if (random.OneIn(4)) {
      // Braces evaluate their elements left to right, which fixes the order of these three draws.
      s.firmware.faults.push_back({kFaultable[random.Below(std::size(kFaultable))],
                                   kStatuses[random.Below(std::size(kStatuses))], random.Below(3)});
    }
    s.signalEndOfDxe = random.OneIn(2);
    scenarios.push_back(std::move(s));
  }
  return scenarios;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Needs at least one boot, since it divides by the count. The total includes the resets: 5000
// boots in 2 s print as 2500 per second and 400 us each. Resets are averaged over all boots,
// including the first, which had none.
void Report(const char* mode, uint64_t boots, Clock::duration total, Clock::duration reset,
            uint64_t instructions) {
  const double seconds = Seconds(total);
  std::printf("mode %s boots %llu seconds %.3f boots_per_second %.0f us_per_boot %.2f "
              "reset_us %.2f instructions_per_boot %.0f\n",
              mode, static_cast<unsigned long long>(boots), seconds, double(boots) / seconds,
              1e6 * seconds / double(boots), 1e6 * Seconds(reset) / double(boots),
              double(instructions) / double(boots));
}

int Run(const std::string& path, const std::string& mode, double seconds) {
  const runner::PeImage image = runner::LoadPeFile(path);
  const auto budget =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t boots = 0, instructions = 0, longBoots = 0, longInstructions = 0;
  Clock::duration reset{0}, longTime{0};
  // Loading the image is left out of the time, but building the scenarios and the BootLoop below
  // is counted.
  const auto started = Clock::now();
  if (mode == "fresh") {
    const runner::Scenario scenario;
    while (Clock::now() - started < budget) {
      // Board and runner are built and destroyed inside the timed loop, because that cost is what
      // this mode compares with reuse.
      board::Board board(scenario.board.preset);
      scenario.board.ApplyTo(board);
      board.RecordTrace(false); // nothing here reads it
      runner::ImageRunner runner(image, board, scenario.firmware);
      if (!runner.RunEntry().Returned()) {
        std::fprintf(stderr, "the default boot did not return\n");
        return 1;
      }
      instructions += runner.Instructions();
      ++boots;
    }
  } else if (mode == "default" || mode == "mixed") {
    const std::vector<runner::Scenario> scenarios =
        mode == "mixed" ? MixedScenarios(256) : std::vector<runner::Scenario>(1);
    // The loop is built on the first scenario, so the first boot goes without a Reset; every later
    // one, including the return to scenario 0, needs it.
    runner::BootLoop loop(image, scenarios[0]);
    loop.RecordTrace(false);
    bool first = true;
    // Time is checked only between passes, so mixed mode runs whole multiples of 256 boots and
    // keeps its proportions, at the price of overrunning the budget.
    while (Clock::now() - started < budget) {
      for (const runner::Scenario& scenario : scenarios) {
        if (!first) {
          const auto before = Clock::now();
          loop.Reset(scenario);
          reset += Clock::now() - before;
        }
        first = false;
        const auto booted = Clock::now();
        const runner::BootOutcome outcome = loop.Boot();
        // Only the default scenario has to return; a mixed one may end otherwise and is still
        // counted.
        if (mode == "default" && !outcome.entry.Returned()) {
          std::fprintf(stderr, "the default boot did not return: %s\n",
                       outcome.entry.message.c_str());
          return 1;
        }
        instructions += loop.Runner().Instructions();
        if (loop.Runner().Instructions() > kLongBoot) {
          longInstructions += loop.Runner().Instructions();
          // Measured from after the Reset, so a long boot's reset time stays in the remainder.
          longTime += Clock::now() - booted;
          ++longBoots;
        }
        ++boots;
      }
    }
  } else {
    std::fprintf(stderr, "mode must be default, mixed or fresh, not %s\n", mode.c_str());
    return 2;
  }
  const Clock::duration total = Clock::now() - started;
  Report(mode.c_str(), boots, total, reset, instructions);
  // For example, 2560 boots in 2 s, 60 of them long and taking 1.5 s, give 2500 / 0.5 = 5000 other
  // boots per second.
  if (mode == "mixed") {
    // Inputs whose driver waits on a line for its time-out dominate a mix;
    // the rate of the others, their resets included, beside it.
    std::printf("mode %s long_boots %llu of %llu share_of_instructions %.3f "
                "other_boots_per_second %.0f\n",
                mode.c_str(), static_cast<unsigned long long>(longBoots),
                static_cast<unsigned long long>(boots),
                double(longInstructions) / double(instructions),
                double(boots - longBoots) / Seconds(total - longTime));
  }
  return 0;
}

} // namespace

// Exits with 2 for a wrong command line or mode, and 1 for a default boot that does not return or
// an exception.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quarn_boot_rate_bench IMAGE default|mixed|fresh [SECONDS]\n");
    return 2;
  }
  try {
    return Run(argv[1], argv[2], argc > 3 ? std::atof(argv[3]) : 2.0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarn_boot_rate_bench: %s\n", error.what());
    return 1;
  }
}
