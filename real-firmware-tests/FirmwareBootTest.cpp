// SPDX-License-Identifier: BSD-2-Clause
// The shipped image in real UEFI firmware: one boot of OVMF under QEMU runs
// the test application, which loads and starts QuarnDxe.efi once per scenario
// and prints its verdicts; the cases below read both serial ports. The boot
// (seconds) is shared by every case. Without QEMU or OVMF every case is
// skipped with the reason and the program exits with 77, which ctest skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string_view>

#include "ConsoleLog.h"
#include "QemuBoot.h"
#include "SharedBoot.h"

namespace real_firmware_tests {
namespace {

struct ScenarioExpectation {
  std::string_view name;
  // Exactly what the driver itself writes on each serial port during the
  // load, byte for byte; nothing else may appear there.
  std::string_view driverText;
};

void PrintTo(const ScenarioExpectation& scenario, std::ostream* out) {
  *out << scenario.name;
}

constexpr ScenarioExpectation kScenarios[] = {
    // The server board's level, DEBUG_INFO and DEBUG_ERROR: the banner.
    {"cmos-info-error", "QuarnDxe - Start\r\n"},
    // CMOS level 0: no message class reaches the serial console.
    {"cmos-zero", ""},
};

// Every scenario must report each of these, and each must pass. Adding a
// check: print a CHECK line from the application and name it here; driver
// text the serial ports must carry goes into kScenarios.
constexpr std::string_view kApplicationChecks[] = {
    "load-image",      "start-image",          "end-of-dxe-registered", "uart-3F8",
    "uart-2F8",        "debug-mask-installed", "debug-mask-revision",   "debug-mask-level",
    "debug-mask-null", "debug-mask-set",       "debug-mask-set-high",   "end-of-dxe",
    "unload-refused",
};

constexpr std::chrono::seconds kBootTimeLimit{120};

struct SharedBoot : SharedRun {
  BootOutcome outcome;
  ConsoleLog com1;
  ConsoleLog com2;
};

std::filesystem::path gBootLogs; // where the boot's logs were kept, once it ran

void Report(const SharedBoot& boot) {
  std::cout << "[ firmware ] boot wall time " << boot.outcome.wallTime.count() << " ms, "
            << boot.outcome.Describe() << '\n';
  std::cout << "[ firmware ] COM1 before the application: " << Visible(boot.com1.firmwareText)
            << '\n';
  std::cout << "[ firmware ] COM2 before the application: " << Visible(boot.com2.firmwareText)
            << '\n';
  for (const std::string& record : boot.com1.records) {
    std::cout << "[ firmware ] " << record << '\n';
  }
  for (const ScenarioSection& section : boot.com1.scenarios) {
    for (const std::string& record : section.records) {
      std::cout << "[ firmware ] " << section.name << ": " << record << '\n';
    }
  }
}

SharedBoot RunBoot(const FirmwareTools& tools) {
  SharedBoot boot;
  BootRequest request;
  request.tools = tools;
  request.volume = {{"EFI/BOOT/BOOTX64.EFI", QUARN_FIRMWARE_TEST_APP},
                    {"EFI/BOOT/QuarnDxe.efi", QUARN_DRIVER_IMAGE}};
  request.timeLimit = kBootTimeLimit;
  request.keepLogsIn = QUARN_BOOT_LOG_DIR;
  boot.outcome = real_firmware_tests::Boot(request);
  gBootLogs = boot.outcome.logs;
  boot.com1 = ParseConsoleLog(boot.outcome.com1);
  boot.com2 = ParseConsoleLog(boot.outcome.com2);
  Report(boot);
  return boot;
}

using FirmwareBootTest = SharedBootTest<SharedBoot, RunBoot>;

class FirmwareBoot : public FirmwareBootTest {
protected:
  std::string Where() const { return run->outcome.Describe(); }
};

// The last bytes of a serial log, where a stopped boot shows why it stopped.
std::string Tail(const std::string& log) {
  constexpr size_t kTail = 600;
  return Visible(log.size() > kTail ? log.substr(log.size() - kTail) : log);
}

TEST_F(FirmwareBoot, MachinePowersItselfOffWithinTheTimeLimit) {
  EXPECT_TRUE(run->outcome.PoweredOff())
      << Where() << "\nCOM1 ends with: " << Tail(run->outcome.com1);
  EXPECT_TRUE(run->com1.finished) << "no final QUARN-FWTEST END on COM1; " << Where();
  EXPECT_TRUE(run->com2.finished) << "no final QUARN-FWTEST END on COM2; " << Where();
}

TEST_F(FirmwareBoot, EveryScenarioRunsToItsEndOnBothPorts) {
  std::vector<std::string> expected;
  for (const ScenarioExpectation& scenario : kScenarios) {
    expected.emplace_back(scenario.name);
  }
  for (const auto& [port, log] : {std::pair{"COM1", &run->com1}, {"COM2", &run->com2}}) {
    std::vector<std::string> seen;
    for (const ScenarioSection& section : log->scenarios) {
      seen.push_back(section.name + (section.complete ? "" : " (no END)"));
    }
    EXPECT_EQ(seen, expected) << port << "; " << Where();
  }
}

TEST_F(FirmwareBoot, NoCheckOutsideAScenario) {
  for (const AppCheck& check : run->com1.strayChecks) {
    ADD_FAILURE() << "CHECK " << check.name << " outside a scenario: " << check.detail;
  }
}

class FirmwareScenario : public FirmwareBoot,
                         public testing::WithParamInterface<ScenarioExpectation> {
protected:
  const ScenarioSection* Section(const ConsoleLog& log) const {
    return log.Scenario(GetParam().name);
  }
};

TEST_P(FirmwareScenario, EveryApplicationCheckPasses) {
  const ScenarioSection* scenario = Section(run->com1);
  ASSERT_NE(scenario, nullptr) << "scenario missing on COM1; " << Where();
  std::ostringstream problems;
  for (std::string_view name : kApplicationChecks) {
    size_t reports = 0;
    for (const AppCheck& check : scenario->checks) {
      reports += check.name == name ? 1 : 0;
    }
    if (reports != 1) {
      problems << "\n  " << name << ": reported " << reports << " times, expected once";
    }
  }
  for (const AppCheck& check : scenario->checks) {
    if (!check.passed) {
      problems << "\n  " << check.name << ": FAIL " << check.detail;
    }
  }
  EXPECT_TRUE(problems.str().empty()) << "on COM1:" << problems.str() << "\n" << Where();
}

TEST_P(FirmwareScenario, DriverTextOnBothSerialPorts) {
  for (const auto& [port, log] : {std::pair{"COM1", &run->com1}, {"COM2", &run->com2}}) {
    const ScenarioSection* scenario = Section(*log);
    ASSERT_NE(scenario, nullptr) << "scenario missing on " << port << "; " << Where();
    EXPECT_EQ(scenario->driverText, std::string(GetParam().driverText))
        << "the driver's own text on " << port << "; " << Where();
  }
}

INSTANTIATE_TEST_SUITE_P(Cmos, FirmwareScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<ScenarioExpectation>& info) {
                           return CaseName(info.param.name);
                         });

} // namespace
} // namespace real_firmware_tests

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  real_firmware_tests::KeepLogsOfAFailedBoot(result, real_firmware_tests::gBootLogs);
  return real_firmware_tests::FirmwareBootTest::ExitCode(result);
}
