// SPDX-License-Identifier: BSD-2-Clause
// The scenario reader on text (ParseScenario, what a fuzz target of the
// reader calls): the bounds it checks before toml++ parses leave all of
// TOML's lexical forms alone, and count parts and depth wherever they are.
#include <gtest/gtest.h>

#include <string>

#include "tools/quarn-board/ScenarioFile.h"

namespace {

using quarn_board::ParseScenario;
using quarn_board::Settings;
using quarn_board::UsageError;

// Dots, brackets, quotes and hashes inside strings and comments, quoted and
// spaced dotted keys, an array over lines with comments and a trailing
// comma, inline tables, multi-line strings: none of it counts against a bound.
TEST(ScenarioText, BoundsLeaveEveryTomlFormAlone) {
  const std::string text =
      "\xEF\xBB\xBF# a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t [[[[ {{{{ \"\n"
      "[board]                       # after a header\n"
      "\"preset\" = 'server'           # 'a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q'\n"
      "cmos = { 0x40 = 0x06, \"0x41\" = 1 }\n"
      "[ board . com2 ]\n"
      "stuck = \"\"\"always\"\"\"\n"
      "[firmware]\n"
      "hob = [   # [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n"
      "  { kind = 'handoff' },\n"
      "  { kind = \"guid\", guid = \"11111111-2222-3333-4444-555555555555\", data = [1, 2, 3,] },\n"
      "  # ]]]] }}}}\n"
      "  { kind = 'end' },\n"
      "]\n"
      "[output]\n"
      "trace = '''uart,cmos'''\n"
      "vcd = \"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.vcd\"\n"
      "[run]\n"
      "strict = true\n";
  Settings s;
  ASSERT_NO_THROW(s = ParseScenario(text, "tricky.toml"));
  EXPECT_EQ(s.cmos.at(0x40), 0x06);
  EXPECT_EQ(s.cmos.at(0x41), 0x01);
  EXPECT_EQ(s.uarts[1].stuck, board::Stuck::Always);
  ASSERT_EQ(s.hobs.size(), 3u);
  EXPECT_EQ(s.hobs[1].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(s.vcd, "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.vcd");
  EXPECT_TRUE(s.strict);
}

// What the file holds reaches the reason (the characters toml++ saw, a
// quoted key): its control characters are escaped, so the reason is one line.
TEST(ScenarioText, RefusalsAreOneLineWhateverTheFileHolds) {
  const std::pair<std::string, std::string> rows[] = {
      {"a = fals\nb = 1\n",
       "f.toml:1: Error while parsing boolean: expected 'false', saw 'fals\\n'"},
      {"[board]\n\"x\\ny\\u0001\" = 1\n", "f.toml:2: unknown key 'x\\ny\\x01' in [board]"},
  };
  for (const auto& [text, says] : rows) {
    try {
      ParseScenario(text, "f.toml");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const UsageError& error) {
      const std::string what = error.what();
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_EQ(what.rfind(says, 0), 0u) << what;
    }
  }
}

struct Bound {
  const char* name;
  std::string text;
  const char* says;
};

void PrintTo(const Bound& bound, std::ostream* out) {
  *out << bound.name;
}

class ScenarioBounds : public testing::TestWithParam<Bound> {};

// At the bound a file is read; one past it, refused with the line.
TEST_P(ScenarioBounds, AreCheckedBeforeTheParser) {
  try {
    ParseScenario(GetParam().text, "f.toml");
    if (GetParam().says[0] != '\0') {
      ADD_FAILURE() << "accepted";
    }
  } catch (const UsageError& error) {
    EXPECT_NE(GetParam().says[0], '\0') << error.what();
    EXPECT_EQ(std::string(error.what()).rfind(GetParam().says, 0), 0u) << error.what();
  }
}

std::string Parts(std::size_t n, const std::string& part = "a") {
  std::string key = part;
  for (std::size_t i = 1; i < n; ++i) {
    key += "." + part;
  }
  return key;
}

// Unknown keys are the reader's business; these only have to reach it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioBounds,
    testing::Values(
        Bound{"KeyOfSixteenParts", "[board]\n" + Parts(16) + " = 1\n", "f.toml:2: unknown key"},
        Bound{"KeyOfSeventeenParts", "\n" + Parts(17) + " = 1\n",
              "f.toml:2: a key of more than 16 dotted parts"},
        Bound{"QuotedPartsCount", Parts(17, "\"a.b\"") + " = 1\n", "f.toml:1: a key of more"},
        Bound{"HeaderOfSeventeenParts", "[[" + Parts(17) + "]]\n", "f.toml:1: a key of more"},
        Bound{"ThirtyTwoDeep", "[" + Parts(16) + "]\n" + Parts(16) + " = 1\n",
              "f.toml:1: unknown key"},
        Bound{"ThirtyThreeDeep", "[" + Parts(16) + "]\n" + Parts(16) + " = [1]\n",
              "f.toml:2: tables and values nested more than 32 deep"},
        Bound{"DeepInAnArrayOfTables", "[[" + Parts(16) + "]]\n" + Parts(16) + " = 1\n",
              "f.toml:2: tables and values nested more than 32 deep"},
        Bound{"LineCountedInMultiLineStrings",
              "a = \"\"\"\n\n\\\n\"\"\"\nb = '''\n\n'''\n" + Parts(17) + " = 1\n",
              "f.toml:8: a key of more"},
        Bound{"LargestFile", std::string(4u << 20, '\n'), ""},
        Bound{"LargerFile", std::string((4u << 20) + 1, '\n'),
              "f.toml: is larger than the 4 MiB the scenario file may be"}),
    [](const testing::TestParamInfo<Bound>& info) { return std::string(info.param.name); });

} // namespace
