// SPDX-License-Identifier: BSD-2-Clause
// Scenario files: the whole board, firmware, run bounds and output choice of
// a quarn-board run in one TOML file (toml++). Every option has its key; a
// file written from ScenarioText and read back by LoadScenario gives the same
// settings. A bad file throws UsageError "FILE:LINE: reason", also one past
// the bounds below (which keep the TOML parser within its stack).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Settings.h"

namespace quarn_board {

// What a scenario file may be: its size, how deep tables and values nest,
// and how many dotted parts a key or table header has. A scenario needs a
// few KiB, four levels and two parts.
inline constexpr uint64_t kMaxScenarioBytes = 4u << 20;
inline constexpr unsigned kMaxScenarioDepth = 32;
inline constexpr unsigned kMaxScenarioKeyParts = 16;

// A regular file of at most kMaxScenarioBytes.
Settings LoadScenario(const std::string& path);
// The text of a scenario file; `name` stands for the file in messages.
Settings ParseScenario(std::string_view text, const std::string& name);
// Every key, with its effective value.
std::string ScenarioText(const Settings& settings);

} // namespace quarn_board
