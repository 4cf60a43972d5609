// SPDX-License-Identifier: BSD-2-Clause
// Bounds of the shipped image's serial output. The cut of a long message:
// after a boot, the image's own DebugPrint prints "L" x N then a line feed,
// and the sink's count and the bytes on each UART are exactly 255 wherever
// the cut falls in the line end. The wait on a stuck line: given up after
// exactly 1,000,000 reads of its line status.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ImageBoot.h"
#include "runner/LinkMap.h"

namespace {

using support::DataWrites;
using support::ImageBoot;

struct CutCase {
  const char* name;
  std::size_t letters; // "L" this many times, then "\n"
  const char* tail;    // what follows the letters in the cut text
};
void PrintTo(const CutCase& row, std::ostream* out) {
  *out << row.name;
}

// The image's offset of a function, from the link map beside it.
uint64_t FunctionRva(const char* name) {
  static const runner::LinkMap map = runner::LinkMap::ForImage(QUARN_IMAGE_PATH);
  for (const runner::MapFunction& function : map.Functions()) {
    if (function.name == name) {
      return function.rva;
    }
  }
  throw std::runtime_error(std::string(name) + " is not in the image's link map");
}

class ImageLineEndCut : public testing::TestWithParam<CutCase> {};

TEST_P(ImageLineEndCut, SinkCountAndEachUartGet255Characters) {
  const CutCase& c = GetParam();
  runner::Scenario scenario;
  scenario.firmware.messageSink = simfw::MessageSinkConfig{0x40, EFI_SUCCESS};
  ImageBoot boot(scenario);
  ASSERT_TRUE(boot.Start().Returned());
  const std::size_t before = boot.board.Trace().size();
  const std::size_t sinkWrites = boot.runner.Sink()->Writes().size();

  // The format sits at the far end of the stack, which no call reaches.
  const std::string format = std::string(c.letters, 'L') + "\n";
  boot.runner.WriteGuest(runner::guest::StackBase, format.c_str(), format.size() + 1);
  const runner::RunResult result = boot.runner.Call(
      boot.runner.LoadBase() + FunctionRva("DebugPrint"), {0x40, runner::guest::StackBase});
  ASSERT_TRUE(result.Returned()) << result.message;

  const std::string expected = std::string(c.letters, 'L') + c.tail;
  const auto writes = boot.runner.Sink()->Writes();
  ASSERT_EQ(writes.size(), sinkWrites + 1);
  EXPECT_EQ(writes.back().length, 255u);
  EXPECT_EQ(writes.back().text, expected);
  const auto& trace = boot.board.Trace();
  const std::string com1 = DataWrites(trace, 0x3F8, before, trace.size());
  EXPECT_EQ(com1.size(), 255u);
  EXPECT_EQ(com1, expected);
  EXPECT_EQ(DataWrites(trace, 0x2F8, before, trace.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ImageLineEndCut,
                         testing::Values(CutCase{"PairFitsWhole", 253, "\r\n"},
                                         CutCase{"CutBetweenCrAndLf", 254, "\r"},
                                         CutCase{"CutBeforeThePair", 255, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first UART never drains: the wait before programming it and the
// banner's wait each read its LSR exactly 1,000,000 times in a row, and the
// boot completes.
TEST(ImageStuckLine, EachWaitGivesUpAfterExactlyAMillionLsrReads) {
  runner::Scenario scenario;
  scenario.board.stuck[0] = board::Stuck::Always;
  // Two million polls: more than the default wall-clock bound in a
  // sanitizer build.
  runner::RunLimits limits;
  limits.wall = std::chrono::milliseconds(120'000);
  ImageBoot boot(scenario, limits);
  const runner::RunResult result = boot.Start();
  ASSERT_TRUE(result.Returned()) << result.message;
  EXPECT_EQ(result.status, EFI_SUCCESS);

  std::vector<std::size_t> runs;
  bool inRun = false;
  for (const board::Access& a : boot.board.Trace()) {
    const bool lsrRead =
        a.bus == board::Bus::Port && a.dir == board::Dir::Read && a.address == 0x3FD;
    if (lsrRead) {
      if (!inRun) {
        runs.push_back(0);
      }
      runs.back()++;
    }
    inRun = lsrRead;
  }
  EXPECT_EQ(runs, (std::vector<std::size_t>{1000000, 1000000}));
}

} // namespace
