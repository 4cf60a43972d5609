// SPDX-License-Identifier: BSD-2-Clause
// ShellQuoted: whatever the text, the shell reads the quoted form back as
// that text, one word, with nothing expanded or run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/Shell.h"
#include "support/CommandRun.h"

namespace {

TEST(ShellQuoted, WrapsInSingleQuotesAndSplicesEachQuoteEscaped) {
  EXPECT_EQ(host::ShellQuoted("QuarnDxe.efi"), "'QuarnDxe.efi'");
  EXPECT_EQ(host::ShellQuoted("it's"), "'it'\\''s'");
  EXPECT_EQ(host::ShellQuoted(""), "''");
}

class ShellReadsBack : public support::CommandTest {
protected:
  ShellReadsBack() : CommandTest("printf '[%s]'") {}
};

TEST_F(ShellReadsBack, EveryTextAsOneWord) {
  for (const std::string text :
       {"plain", "two words", "'", "''", "it's", "$HOME `id` $(id)", "a;b|c&d>e<f",
        "back\\slash \"double\"", "line\nend", "*?[a]", "~", "-n", ""}) {
    const support::Outcome o = Run(host::ShellQuoted(text));
    EXPECT_EQ(o.exit, 0) << text;
    EXPECT_EQ(o.out, "[" + text + "]") << host::ShellQuoted(text);
    EXPECT_EQ(o.err, "");
  }
}

} // namespace
