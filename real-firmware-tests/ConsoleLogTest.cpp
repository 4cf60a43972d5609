// SPDX-License-Identifier: BSD-2-Clause
// The harness's reading of a serial log: a misread log would let a broken
// boot pass, so the parts it relies on are pinned here on fixed logs.
#include <gtest/gtest.h>

#include "ConsoleLog.h"

namespace real_firmware_tests {
namespace {

// Shaped like a real COM1 capture: terminal set-up, the boot manager's own
// lines, then the application with the driver's banner between its lines.
constexpr std::string_view kBoot = "\x1b[2J\x1b[01;01HBdsDxe: starting Boot0002\r\n"
                                   "QUARN-FWTEST START scenarios=2\r\n"
                                   "QUARN-FWTEST RECORD pci-fc 00\r\n"
                                   "QUARN-FWTEST BEGIN cmos-info-error\r\n"
                                   "QUARN-FWTEST CHECK load-image PASS status=0\r\n"
                                   "QuarnDxe - Start\r\n"
                                   "QUARN-FWTEST RECORD pmbase 00000601\r\n"
                                   "QUARN-FWTEST CHECK start-image FAIL status=8000000000000003\r\n"
                                   "QUARN-FWTEST END cmos-info-error\r\n"
                                   "QUARN-FWTEST BEGIN cmos-zero\r\n"
                                   "QUARN-FWTEST END cmos-zero\r\n"
                                   "QUARN-FWTEST END\r\n";

TEST(ConsoleLog, SeparatesFirmwareApplicationAndDriverText) {
  ConsoleLog log = ParseConsoleLog(kBoot);
  EXPECT_EQ(log.firmwareText, "\x1b[2J\x1b[01;01HBdsDxe: starting Boot0002\r\n");
  EXPECT_EQ(log.records, std::vector<std::string>{"pci-fc 00"});
  EXPECT_TRUE(log.finished);
  ASSERT_EQ(log.scenarios.size(), 2u);

  const ScenarioSection& first = log.scenarios[0];
  EXPECT_EQ(first.name, "cmos-info-error");
  EXPECT_TRUE(first.complete);
  EXPECT_EQ(first.driverText, "QuarnDxe - Start\r\n");
  EXPECT_EQ(first.records, std::vector<std::string>{"pmbase 00000601"});
  ASSERT_EQ(first.checks.size(), 2u);
  EXPECT_EQ(first.checks[0].name, "load-image");
  EXPECT_TRUE(first.checks[0].passed);
  EXPECT_EQ(first.checks[1].name, "start-image");
  EXPECT_FALSE(first.checks[1].passed);
  EXPECT_EQ(first.checks[1].detail, "status=8000000000000003");

  ASSERT_NE(log.Scenario("cmos-zero"), nullptr);
  EXPECT_EQ(log.Scenario("cmos-zero")->driverText, "");
  EXPECT_EQ(log.Scenario("absent"), nullptr);
}

// A driver that stops the machine mid-scenario (an assertion's breakpoint,
// a hang) leaves a section without END; what it printed still counts, and a
// banner without its line end stays without it.
TEST(ConsoleLog, CutOffBootLeavesAnIncompleteSection) {
  ConsoleLog log = ParseConsoleLog("QUARN-FWTEST BEGIN cmos-info-error\r\n"
                                   "QUARN-FWTEST CHECK load-image PASS status=0\r\n"
                                   "QuarnDxe - Start\n"
                                   "ASSERT [QuarnDxeTvo] AutoGen(12): x");
  ASSERT_EQ(log.scenarios.size(), 1u);
  EXPECT_FALSE(log.scenarios[0].complete);
  EXPECT_FALSE(log.finished);
  EXPECT_EQ(log.scenarios[0].driverText, "QuarnDxe - Start\nASSERT [QuarnDxeTvo] AutoGen(12): x");
}

TEST(ConsoleLog, EndOfAnotherScenarioDoesNotCompleteTheOpenOne) {
  ConsoleLog log = ParseConsoleLog("QUARN-FWTEST BEGIN a\r\nQUARN-FWTEST END b\r\n"
                                   "QUARN-FWTEST CHECK late PASS x\r\n");
  ASSERT_EQ(log.scenarios.size(), 1u);
  EXPECT_FALSE(log.scenarios[0].complete);
  ASSERT_EQ(log.strayChecks.size(), 1u);
  EXPECT_EQ(log.strayChecks[0].name, "late");
}

// How the application ends: its last line, or the line it prints when the
// firmware did not reset. A scenario named like an ending is not one.
TEST(ConsoleLog, ApplicationEndings) {
  struct Case {
    std::string_view log;
    bool finished, reset, endFailed;
  };
  for (const Case& c :
       {Case{"QUARN-FWTEST END\r\n", true, false, false},
        Case{"QUARN-FWTEST RESET\r\n", false, true, false},
        Case{"QUARN-FWTEST RESET-FAILED\r\n", false, false, true},
        Case{"QUARN-FWTEST SHUTDOWN-FAILED\r\n", false, false, true},
        Case{"QUARN-FWTEST BEGIN RESET\r\nQUARN-FWTEST END RESET\r\n", false, false, false},
        Case{"QUARN-FWTEST RECORD RESET-FAILED\r\n", false, false, false},
        Case{"QuarnDxe - Start\r\n", false, false, false}}) {
    const ConsoleLog log = ParseConsoleLog(c.log);
    EXPECT_EQ(log.finished, c.finished) << Visible(c.log);
    EXPECT_EQ(log.reset, c.reset) << Visible(c.log);
    EXPECT_EQ(log.endFailed, c.endFailed) << Visible(c.log);
  }
}

TEST(ConsoleLog, VisibleShowsEveryControlByte) {
  EXPECT_EQ(Visible("A\r\n\x1b\\\x7f"), "A\\r\\n\\x1b\\\\\\x7f");
}

} // namespace
} // namespace real_firmware_tests
