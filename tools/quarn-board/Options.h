// Command line of quarn-board: the image, the scenario the options build,
// and what to print. Bad usage throws UsageError with a one-line reason.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/ImageRunner.h"
#include "runner/Scenario.h"

namespace quarn_board {

class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  bool help = false;
  std::string image;
  runner::Scenario scenario;
  runner::RunLimits limits;
  bool trace = false;
  bool json = false;
  std::optional<uint64_t> setDebugMask; // through the Debug Mask protocol, after the entry point
  std::optional<uint16_t> gdbPort;
  std::string vcdFile, timelineFile;
};

// argv[1] must be "run" (or --help); throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultImage);
const char* HelpText();

} // namespace quarn_board
