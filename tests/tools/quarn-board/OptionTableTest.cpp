// SPDX-License-Identifier: BSD-2-Clause
// The option table against the README, which lists the options in its
// quarn-board section and their keys in the scenario file listing there, and
// the keys the table added: cmos_level, and --save-scenario's comments for
// what TOML cannot say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tools/quarn-board/OptionTable.h"
#include "tools/quarn-board/ScenarioFile.h"

namespace {

using quarn_board::OptionKind;
using quarn_board::OptionTable;
using quarn_board::ParseScenario;
using quarn_board::ScenarioText;
using quarn_board::Settings;
using quarn_board::UsageError;

std::string Readme() {
  std::ifstream in(std::filesystem::path(QUARN_SOURCE_DIR) / "README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// From the line starting with `start` to the next line starting with `end`.
std::string Between(const std::string& text, const std::string& start, const std::string& end) {
  const std::size_t from = text.find("\n" + start);
  EXPECT_NE(from, std::string::npos) << start;
  const std::size_t to = text.find("\n" + end, from + 1);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::set<std::string> OptionsNamedIn(const std::string& text) {
  std::set<std::string> names;
  const std::regex option("--[a-z][a-z0-9-]*[a-z0-9]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

// The quarn-board section of the README names every option of the table and
// no other (a switch's --no- form counts as the switch).
TEST(OptionTable, ReadmeNamesEveryOptionAndNoOther) {
  const std::string section = Between(Readme(), "## Running the image", "## ");
  std::set<std::string> table, switchedOff;
  for (const auto& row : OptionTable()) {
    table.insert(row.name);
    if (row.kind == OptionKind::Switch) {
      switchedOff.insert("--no-" + row.name.substr(2));
    }
  }
  const std::set<std::string> named = OptionsNamedIn(section);
  for (const std::string& name : table) {
    EXPECT_EQ(named.count(name), 1u) << name << " is missing from the README";
  }
  for (const std::string& name : named) {
    EXPECT_TRUE(table.count(name) != 0 || switchedOff.count(name) != 0)
        << name << " is in the README but not an option";
  }
}

// The scenario file listing reads as a scenario, holds every key of the
// table, and its comments name exactly the options that have a key.
TEST(OptionTable, ReadmeScenarioListingHasEveryKey) {
  const std::string section = Between(Readme(), "### Scenario files", "### ");
  const std::size_t open = section.find("```toml\n");
  ASSERT_NE(open, std::string::npos);
  const std::size_t close = section.find("```", open + 8);
  const std::string listing = section.substr(open + 8, close - open - 8);
  EXPECT_NO_THROW(ParseScenario(listing, "README.md"));
  std::set<std::string> keyed;
  for (const auto& row : OptionTable()) {
    if (row.key.empty()) {
      continue;
    }
    keyed.insert(row.name);
    const std::string leaf = row.key.substr(row.key.rfind('.') + 1);
    const std::regex key("(^|\n)(\\[\\[?[a-z0-9.]*\\.)?" + leaf + "( =|\\]\\]?)");
    EXPECT_TRUE(std::regex_search(listing, key)) << row.key << " is missing from the listing";
  }
  EXPECT_EQ(OptionsNamedIn(listing), keyed);
}

// Each JSON field an option reports is one the README's JSON table names.
TEST(OptionTable, JsonFieldsAreDocumented) {
  const std::string section = Between(Readme(), "### JSON", "## ");
  for (const auto& row : OptionTable()) {
    if (!row.json.empty()) {
      EXPECT_TRUE(section.find("`" + row.json + "`") != std::string::npos ||
                  section.find("`" + row.json + "[]`") != std::string::npos)
          << row.name;
    }
  }
}

TEST(OptionTable, CmosLevelKeySetsTheLevelBytes) {
  const Settings s = ParseScenario("[board]\ncmos_level = 0x80000040\n", "f.toml");
  EXPECT_EQ(s.cmos, (std::map<uint8_t, uint8_t>{{0x7A, 0x40}, {0x7B, 0}, {0x7C, 0}, {0x7D, 0x80}}));
  // Beside cmos: the same byte twice only with the same value.
  EXPECT_NO_THROW(ParseScenario("[board]\ncmos = { 0x7A = 0x40 }\ncmos_level = 0x40\n", "f.toml"));
  try {
    ParseScenario("[board]\ncmos = { 0x7A = 0x41 }\ncmos_level = 0x40\n", "f.toml");
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_STREQ(error.what(),
                 "f.toml:3: cmos_level and cmos give CMOS byte 0x7A different values");
  }
}

// Every key is written: a value TOML has no word for ("not set") as a
// comment under its table, and json never, so a plain replay prints text.
TEST(OptionTable, SavedScenarioHasEveryKey) {
  Settings s;
  s.json = true;
  const std::string text = ScenarioText(s);
  for (const char* line :
       {"\n# cmos_level not set: ", "\n# pci_byte not set: ", "\n    # activate_read not set: ",
        "\n# sink not set: ", "\n# set_debug_mask not set: ", "\n# json is never saved"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("json = "), std::string::npos) << text;
  EXPECT_FALSE(ParseScenario(text, "saved.toml").json);
  s.cmos = {{0x6F, 0x06}, {0x7A, 0x40}, {0x7B, 0}, {0x7C, 0}, {0x7D, 0x80}};
  const std::string level = ScenarioText(s);
  EXPECT_NE(level.find("\ncmos_level = 0x80000040\n"), std::string::npos) << level;
  EXPECT_EQ(level.find("0x7A"), std::string::npos) << level;
  EXPECT_EQ(ParseScenario(level, "saved.toml").cmos, s.cmos);
}

} // namespace
