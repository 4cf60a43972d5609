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
  EXPECT_EQ(quarn::ShellQuoted("QuarnDxe.efi"), "'QuarnDxe.efi'");
  EXPECT_EQ(quarn::ShellQuoted("it's"), "'it'\\''s'");
  EXPECT_EQ(quarn::ShellQuoted(""), "''");
}

class ShellReadsBack : public quarn::test::CommandTest {
protected:
  ShellReadsBack() : CommandTest("printf '[%s]'") {}
};

TEST_F(ShellReadsBack, EveryTextAsOneWord) {
  for (const std::string text :
       {"plain", "two words", "'", "''", "it's", "$HOME `id` $(id)", "a;b|c&d>e<f",
        "back\\slash \"double\"", "line\nend", "*?[a]", "~", "-n", ""}) {
    const quarn::test::Outcome o = Run(quarn::ShellQuoted(text));
    EXPECT_EQ(o.exit, 0) << text;
    EXPECT_EQ(o.out, "[" + text + "]") << quarn::ShellQuoted(text);
    EXPECT_EQ(o.err, "");
  }
}

} // namespace
