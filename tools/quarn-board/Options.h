// SPDX-License-Identifier: BSD-2-Clause
// Command line of quarn-board: the image, the settings the options (over a
// scenario file, when one is given) describe, and where to save them. Bad
// usage throws UsageError with a one-line reason.
#pragma once

#include <string>
#include <vector>

#include "Settings.h"

namespace quarn_board {

struct CommandLine {
  bool help = false;
  bool version = false;
  std::string image;
  std::string scenarioFile; // read first; options override it
  std::string saveScenario; // where to write the effective settings
  Settings settings;
};

// argv[1] must be "run" (or --help, --version); throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultImage);
std::string HelpText();
// Whether the arguments ask for JSON, for reporting errors before they are parsed.
bool WantsJson(const std::vector<std::string>& args);

} // namespace quarn_board
