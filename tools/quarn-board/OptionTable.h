// SPDX-License-Identifier: BSD-2-Clause
// Every quarn-board option once: its name, the form of its value, its default,
// its --help text, its scenario file key and the JSON field that reports it,
// with what it does to the settings on the command line and how its key is
// read and written. --help, the command line parser (CLI11), the scenario
// reader and --save-scenario all walk this table; an option is one row.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "Settings.h"

namespace quarn_board {

// A scenario file's values, each checked with the line it stands on.
// "FILE:LINE: reason" on one line: what the file put in the reason (a key,
// a string, the characters toml++ saw) has its control characters escaped.
std::string Refusal(const std::string& name, unsigned line, std::string_view reason);

class Reader {
public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void Fail(const toml::node& node, const std::string& reason) const;
  // Refuses any key of the table outside `known`.
  void Keys(const toml::table& table, const std::vector<std::string>& known,
            const std::string& where) const;
  const toml::table* Table(const toml::table& parent, std::string_view key) const;
  uint64_t Number(const toml::node& node, const std::string& what,
                  uint64_t max = std::numeric_limits<uint64_t>::max()) const;
  bool Bool(const toml::node& node, const std::string& what) const;
  std::string String(const toml::node& node, const std::string& what) const;
  const toml::array& Array(const toml::node& node, const std::string& what) const;
  std::vector<uint8_t> Bytes(const toml::node& node, const std::string& what) const;

  template <typename Each>
  void Optional(const toml::table& table, std::string_view key, Each each) const {
    if (const toml::node* node = table.get(key)) {
      each(*node);
    }
  }

  // Names and numbers that the option parser checks throw UsageError without
  // a place; give them this node's.
  template <typename F>
  auto At(const toml::node& node, F f) const {
    try {
      return f();
    } catch (const UsageError& error) {
      Fail(node, error.what());
    }
  }

private:
  std::string path_;
};

// Remembers what each single-valued setting was given on the command line,
// so that a second, different value is refused instead of silently winning.
class Given {
public:
  void Once(const std::string& what, const std::string& value);
  bool Has(const std::string& what) const { return values_.count(what) != 0; }

private:
  std::map<std::string, std::string> values_;
};

// What the options given so far have done, over the settings a scenario
// file gave (or the defaults).
struct OptionState {
  Settings settings;
  bool help = false;
  bool version = false;
  std::string saveScenario;
  Given given;
  bool hobsGiven = false, faultsGiven = false;
};

// --help: the column the options' texts start in, and the width of a line.
inline constexpr std::size_t kHelpColumn = 29, kHelpWidth = 78;

enum class OptionKind {
  Flag,     // no value: --json
  Switch,   // no value; --no-NAME switches it off again: --strict
  Value,    // one value, "--name VALUE" or "--name=VALUE": --vcd FILE
  Attached, // a value only as "--name=VALUE", else its default: --trace[=DEVICES]
};

struct OptionRow {
  std::string name;        // "--cmos-level"
  std::string alias;       // another name, "-h"; "" for none
  OptionKind kind;         //
  std::string value;       // the value's form in --help: "LEVEL"
  std::string defaultText; // what applies when it is not given ("" where nothing does)
  std::string group;       // its --help section
  std::string help;        // its --help text, lines split by '\n'; "{default}" is defaultText
  std::string key;         // scenario key, "section.key" or "board.com*.key"; "" for none
  std::string json;        // the field of the JSON result that reports it; "" for none
  // On the command line: `value` is the value given ("" for a flag, "on"
  // or "off" for a switch, defaultText for an attached value left out).
  std::function<void(OptionState&, const std::string& value)> apply;
  // The key's reader and writer, on the first row of the key only; `uart` is
  // 0 or 1 for board.com* keys. A writer that leaves its key out (a value
  // TOML has no word for, such as "not set") gets the comment "# KEY UNSET".
  std::function<void(const Reader&, const toml::node&, Settings&, std::size_t uart)> read;
  std::function<void(const Settings&, toml::table&, std::size_t uart)> write;
  std::string unset;
};

const std::vector<OptionRow>& OptionTable();
// The row of a name ("--strict", also "--no-strict" and "-h"); null if none.
const OptionRow* OptionNamed(const std::string& name);
// What the options cannot say apart from each other: HOBs without a HOB
// list, active devices of an absent Super I/O. Throws UsageError.
void FinishOptions(OptionState& state);

// A TOML integer where it fits (hexadecimal where a data sheet would write
// it), otherwise a string.
void Put(toml::table& t, std::string_view key, uint64_t value, bool hex = true);

} // namespace quarn_board
