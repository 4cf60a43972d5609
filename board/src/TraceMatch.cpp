// SPDX-License-Identifier: BSD-2-Clause
// First-divergence report for trace comparisons: the index where the traces
// part, a few accesses of context before it and a couple after.
#include "board/TraceMatch.h"

#include <algorithm>
#include <sstream>

namespace board {

// Compares two traces and, where they part, builds a readable failure message from Describe. The
// comparison stops at the first difference, so later ones are shown but not analysed.
static constexpr std::size_t kContext = 3;

static std::string At(std::span<const Access> trace, std::size_t i) {
  return i < trace.size() ? Describe(trace[i]) : std::string("(end of trace)");
}

testing::AssertionResult TraceEquals(std::span<const Access> actual,
                                     std::span<const Access> expected) {
  std::size_t common = std::min(actual.size(), expected.size());
  // Only the common length is compared, as mismatch must not run past the shorter trace. If one is
  // a prefix of the other, i is the shorter length.
  std::size_t i = std::mismatch(actual.begin(), actual.begin() + common, expected.begin()).first -
                  actual.begin();
  if (i == actual.size() && i == expected.size()) {
    return testing::AssertionSuccess();
  }
  std::ostringstream out;
  out << "traces differ at index " << i << " (actual has " << actual.size()
      << " accesses, expected " << expected.size() << ")\n";
  // The test avoids unsigned wrap-around: i = 5 shows 2 to 4, i = 2 shows 0 and 1.
  for (std::size_t j = i > kContext ? i - kContext : 0; j < i; ++j) {
    out << "  both     [" << j << "] " << Describe(actual[j]) << "\n";
  }
  out << "  actual   [" << i << "] " << At(actual, i) << "\n";
  out << "  expected [" << i << "] " << At(expected, i) << "\n";
  // Goes on while either trace has an access; At fills in for the one that ended.
  for (std::size_t j = i + 1; j <= i + 2 && (j < actual.size() || j < expected.size()); ++j) {
    out << "  then     [" << j << "] actual " << At(actual, j) << ", expected " << At(expected, j)
        << "\n";
  }
  return testing::AssertionFailure() << out.str();
}

} // namespace board
