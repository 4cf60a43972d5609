// SPDX-License-Identifier: BSD-2-Clause
// GoogleTest comparison of a recorded trace with an expected table. On a
// mismatch it names the first divergent index, both sides there, a little
// context before it, and both lengths. Library quarn_board_testing.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <vector>

#include "board/Access.h"

namespace board {

testing::AssertionResult TraceEquals(std::span<const Access> actual,
                                     std::span<const Access> expected);

inline testing::AssertionResult TraceEquals(const std::vector<Access>& actual,
                                            std::initializer_list<Access> expected) {
  return TraceEquals(std::span<const Access>(actual),
                     std::span<const Access>(expected.begin(), expected.size()));
}

} // namespace board
