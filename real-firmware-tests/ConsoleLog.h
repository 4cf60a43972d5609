// SPDX-License-Identifier: BSD-2-Clause
// Reads a captured serial port of a firmware test boot. The test
// application's lines start with "QUARN-FWTEST " and end with CR LF; the
// firmware's console carries them to both ports. Text between a scenario's
// BEGIN and END lines that is not one of those lines is the driver's own
// output, since the driver writes to the UARTs directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace real_firmware_tests {

struct AppCheck {
  std::string name;
  bool passed = false;
  std::string detail;
};

struct ScenarioSection {
  std::string name;
  bool complete = false; // its END line was seen
  std::vector<AppCheck> checks;
  std::vector<std::string> records; // "RECORD" lines, without the prefix
  std::string driverText;           // raw bytes, line ends included
};

struct ConsoleLog {
  std::string firmwareText;          // everything before the application's first line
  std::vector<std::string> records;  // "RECORD" lines outside any scenario
  std::vector<AppCheck> strayChecks; // "CHECK" lines outside any scenario
  std::vector<ScenarioSection> scenarios;
  bool finished = false;  // the application's final "QUARN-FWTEST END" line was seen
  bool reset = false;     // or its "QUARN-FWTEST RESET" line, when it ends by a warm reset
  bool endFailed = false; // a "QUARN-FWTEST ...-FAILED" line: the machine did not end

  const ScenarioSection* Scenario(std::string_view name) const;
};

ConsoleLog ParseConsoleLog(std::string_view raw);

// How many times what occurs in text, overlapping occurrences included.
size_t Occurrences(std::string_view text, std::string_view what);

// The text with control characters shown as escapes (\r, \n, \x1b), for
// messages that must show exactly which bytes arrived.
std::string Visible(std::string_view text);

} // namespace real_firmware_tests
