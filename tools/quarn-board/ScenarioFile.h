// SPDX-License-Identifier: BSD-2-Clause
// Scenario files: the whole board, firmware, run bounds and output choice of
// a quarn-board run in one TOML file (toml++). Every option has its key; a
// file written by SaveScenario and read back by LoadScenario gives the same
// settings. A bad file throws UsageError "FILE:LINE: reason".
#pragma once

#include <string>

#include "Settings.h"

namespace quarn_board {

Settings LoadScenario(const std::string& path);
// Every key, with its effective value. The file appears whole or not at all
// (written beside it, then renamed); throws UsageError when it cannot be.
void SaveScenario(const std::string& path, const Settings& settings);
std::string ScenarioText(const Settings& settings);

} // namespace quarn_board
