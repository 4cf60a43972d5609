// SPDX-License-Identifier: BSD-2-Clause
// TOML scenario files through toml++. Numbers are TOML integers (0x... is
// fine) or, for 64-bit values above what a TOML integer holds, strings such
// as "0x8000000000000000"; statuses are names or numbers. Unknown keys and
// values of the wrong type or range are errors with their line. The keys and
// their readers and writers are the option table's.
#include "ScenarioFile.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "OptionTable.h"
#include "host/Files.h"
#include "host/Hex.h"

namespace quarn_board {

namespace {

// "board.com*.stuck": the table, the UART's table ("com*") if any, the key.
struct KeyPath {
  std::string section, sub, leaf;
};

KeyPath Split(const std::string& key) {
  const std::size_t dot = key.find('.'), last = key.rfind('.');
  return {key.substr(0, dot), last == dot ? "" : key.substr(dot + 1, last - dot - 1),
          key.substr(last + 1)};
}

constexpr const char* kEachUart = "com*";

// The rows that read and write a key, in the table's order.
std::vector<const OptionRow*> KeyRows() {
  std::vector<const OptionRow*> rows;
  for (const OptionRow& row : OptionTable()) {
    if (!row.key.empty() && row.read) {
      rows.push_back(&row);
    }
  }
  return rows;
}

void AddOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) {
    list.push_back(name);
  }
}

std::vector<std::string> Sections() {
  std::vector<std::string> sections;
  for (const OptionRow* row : KeyRows()) {
    AddOnce(sections, Split(row->key).section);
  }
  return sections;
}

// The keys of a section (with its UARTs' tables), or of a UART's table.
std::vector<std::string> Children(const std::string& section, const std::string& sub) {
  std::vector<std::string> keys;
  for (const OptionRow* row : KeyRows()) {
    const KeyPath path = Split(row->key);
    if (path.section != section) {
      continue;
    }
    if (path.sub == sub) {
      AddOnce(keys, path.leaf);
    } else if (sub.empty()) {
      AddOnce(keys, UartName(0));
      AddOnce(keys, UartName(1));
    }
  }
  return keys;
}

Settings Read(const Reader& r, const toml::table& root) {
  Settings s;
  r.Keys(root, Sections(), "the file");
  for (const std::string& section : Sections()) {
    const toml::table* t = r.Table(root, section);
    if (t == nullptr) {
      continue;
    }
    r.Keys(*t, Children(section, ""), "[" + section + "]");
    for (const OptionRow* row : KeyRows()) {
      const KeyPath path = Split(row->key);
      if (path.section == section && path.sub.empty()) {
        r.Optional(*t, path.leaf, [&](const toml::node& n) { row->read(r, n, s, 0); });
      }
    }
    const std::vector<std::string> uartKeys = Children(section, kEachUart);
    for (std::size_t u = 0; u < 2 && !uartKeys.empty(); ++u) {
      const toml::table* uart = r.Table(*t, UartName(u));
      if (uart == nullptr) {
        continue;
      }
      r.Keys(*uart, uartKeys, "[" + section + "." + UartName(u) + "]");
      for (const OptionRow* row : KeyRows()) {
        const KeyPath path = Split(row->key);
        if (path.section == section && path.sub == kEachUart) {
          r.Optional(*uart, path.leaf, [&](const toml::node& n) { row->read(r, n, s, u); });
        }
      }
    }
  }
  return s;
}

// What toml++ is handed is bounded first: it descends one stack frame per
// dotted key part and per table level, so a file of a few thousand parts
// overflows the stack. This scans TOML's lexical structure only (keys,
// headers, strings, arrays, inline tables) and counts parts and depth;
// toml++ still reads the values. A file this scan cannot follow goes to
// toml++ only as far as the scan got, for toml++'s own message.
class Bounds {
public:
  Bounds(std::string_view text, const std::string& name) : text_(text), name_(name) {}

  void Document() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
      at_ = 3;
    }
    for (;;) {
      Blank(true);
      if (at_ >= text_.size()) {
        return;
      }
      unsigned depth = 0;
      if (Peek() == '[') {
        ++at_;
        const bool arrayOfTables = Peek() == '[';
        at_ += arrayOfTables ? 1 : 0;
        Blank(false);
        depth = Key() + (arrayOfTables ? 1 : 0);
        Blank(false);
        Expect(']', "']' closing the table header");
        if (arrayOfTables) {
          Expect(']', "']]' closing the table header");
        }
        Deep(depth);
        base_ = depth;
      } else {
        KeyValue(base_);
      }
      Blank(false);
      if (at_ < text_.size() && Peek() != '\n' && Peek() != '\r') {
        Stop("the end of the line");
      }
    }
  }

  // Where the scan stopped on text it could not follow.
  struct Stopped {
    std::size_t at;
    unsigned line;
    std::string expected;
  };

private:
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  [[noreturn]] void Stop(const std::string& expected) const { throw Stopped{at_, line_, expected}; }
  [[noreturn]] void Exceeds(const std::string& what) const {
    throw UsageError(Refusal(name_, line_, what));
  }

  void Expect(char c, const std::string& what) {
    if (Peek() != c) {
      Stop(what);
    }
    ++at_;
  }

  void Deep(unsigned depth) const {
    if (depth > kMaxScenarioDepth) {
      Exceeds("tables and values nested more than " + std::to_string(kMaxScenarioDepth) +
              " deep (the most a scenario file may have)");
    }
  }

  // Spaces, tabs and comments; line ends too inside arrays and between
  // statements.
  void Blank(bool lineEnds) {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t') {
        ++at_;
      } else if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') {
          ++at_;
        }
      } else if (lineEnds && (c == '\n' || c == '\r')) {
        line_ += c == '\n' ? 1 : 0;
        ++at_;
      } else {
        return;
      }
    }
  }

  static bool Bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }

  // A basic or literal string, on one line or (where values allow) many.
  void String(bool manyLines) {
    const char quote = Peek();
    const std::string three(3, quote);
    if (manyLines && text_.substr(at_, 3) == three) {
      at_ += 3;
      for (;;) {
        if (at_ >= text_.size()) {
          Stop("the end of the string");
        }
        if (text_.substr(at_, 3) == three) {
          at_ += 3;
          for (int extra = 0; extra < 2 && Peek() == quote; ++extra) {
            ++at_;
          }
          return;
        }
        if (quote == '"' && text_[at_] == '\\' && at_ + 1 < text_.size()) {
          ++at_; // an escaped character, or a line-ending backslash
        }
        line_ += text_[at_] == '\n' ? 1 : 0;
        ++at_;
      }
    }
    ++at_;
    for (;;) {
      if (at_ >= text_.size() || text_[at_] == '\n') {
        Stop("the end of the string");
      }
      const char c = text_[at_++];
      if (c == quote) {
        return;
      }
      if (quote == '"' && c == '\\' && at_ < text_.size() && text_[at_] != '\n') {
        ++at_;
      }
    }
  }

  // A key's parts: bare or quoted, joined by dots.
  unsigned Key() {
    unsigned parts = 0;
    for (;;) {
      if (Peek() == '"' || Peek() == '\'') {
        String(false);
      } else if (Bare(Peek())) {
        while (Bare(Peek())) {
          ++at_;
        }
      } else {
        Stop("a key");
      }
      if (++parts > kMaxScenarioKeyParts) {
        Exceeds("a key of more than " + std::to_string(kMaxScenarioKeyParts) +
                " dotted parts (the most a scenario file may have)");
      }
      Blank(false);
      if (Peek() != '.') {
        return parts;
      }
      ++at_;
      Blank(false);
    }
  }

  void KeyValue(unsigned depth) {
    depth += Key();
    Blank(false);
    Expect('=', "'=' after the key");
    Blank(false);
    Value(depth);
  }

  void Value(unsigned depth) {
    Deep(depth);
    const char c = Peek();
    if (c == '"' || c == '\'') {
      String(true);
    } else if (c == '[') {
      ++at_;
      for (;;) {
        Blank(true);
        if (Peek() == ']') {
          ++at_;
          return;
        }
        Value(depth + 1);
        Blank(true);
        if (Peek() != ',') {
          Expect(']', "',' or ']' in the array");
          return;
        }
        ++at_;
      }
    } else if (c == '{') {
      ++at_;
      Blank(false);
      if (Peek() == '}') {
        ++at_;
        return;
      }
      for (;;) {
        KeyValue(depth);
        Blank(false);
        if (Peek() != ',') {
          Expect('}', "',' or '}' in the inline table");
          return;
        }
        ++at_;
        Blank(false);
      }
    } else {
      // A number, a boolean or a date and time (which may hold one space).
      const std::size_t start = at_;
      for (;;) {
        while (at_ < text_.size() &&
               std::string_view(" \t\r\n#,[]{}=\"'").find(Peek()) == std::string_view::npos) {
          ++at_;
        }
        if (Peek() == ' ' && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' &&
            text_[at_ + 1] <= '9' && at_ > start) {
          ++at_;
          continue;
        }
        break;
      }
      if (at_ == start) {
        Stop("a value");
      }
    }
  }

  std::string_view text_;
  const std::string& name_;
  std::size_t at_ = 0;
  unsigned line_ = 1;
  unsigned base_ = 0; // the depth of the current table
};

void CheckBounds(std::string_view text, const std::string& name) {
  if (text.size() > kMaxScenarioBytes) {
    throw UsageError(name + ": is larger than the " + host::SizeText(kMaxScenarioBytes) +
                     " the scenario file may be");
  }
  try {
    Bounds(text, name).Document();
  } catch (const Bounds::Stopped& stopped) {
    // Everything before the stop was within bounds: toml++'s message for it,
    // if it has one, else the scan's. toml++ sees the stop's line whole (cut
    // at the stop, it would only ever say "end-of-file"), unless the rest of
    // that line could nest past the bound.
    std::size_t end = text.find('\n', stopped.at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view rest = text.substr(stopped.at, end - stopped.at);
    const auto openers =
        std::count(rest.begin(), rest.end(), '[') + std::count(rest.begin(), rest.end(), '{');
    try {
      (void)toml::parse(text.substr(0, openers <= kMaxScenarioDepth ? end : stopped.at), name);
    } catch (const toml::parse_error& error) {
      throw UsageError(Refusal(name, error.source().begin.line, error.description()));
    }
    throw UsageError(Refusal(name, stopped.line, "expected " + stopped.expected));
  }
}

} // namespace

Settings ParseScenario(std::string_view text, const std::string& name) {
  CheckBounds(text, name);
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& error) {
    throw UsageError(Refusal(name, error.source().begin.line, error.description()));
  }
  return Read(Reader(name), root);
}

Settings LoadScenario(const std::string& path) {
  std::string text;
  try {
    text = host::ReadWithin(path, kMaxScenarioBytes, "the scenario file");
  } catch (const host::FileError& error) {
    throw UsageError(error.what());
  }
  return ParseScenario(text, path);
}

std::string ScenarioText(const Settings& s) {
  // Keys whose value TOML has no word for ("not set") become comments under
  // their table's header.
  std::vector<std::pair<std::string, std::string>> comments; // header, comment
  const auto write = [&](const OptionRow& row, toml::table& t, std::size_t uart,
                         const std::string& header) {
    const std::string leaf = Split(row.key).leaf;
    row.write(s, t, uart);
    if (!t.contains(leaf)) {
      comments.emplace_back(header, "# " + leaf + " " + row.unset);
    }
  };
  toml::table root;
  for (const std::string& section : Sections()) {
    toml::table t;
    for (const OptionRow* row : KeyRows()) {
      const KeyPath path = Split(row->key);
      if (path.section == section && path.sub.empty()) {
        write(*row, t, 0, "[" + section + "]");
      }
    }
    for (std::size_t u = 0; u < 2 && !Children(section, kEachUart).empty(); ++u) {
      toml::table uart;
      for (const OptionRow* row : KeyRows()) {
        const KeyPath path = Split(row->key);
        if (path.section == section && path.sub == kEachUart) {
          write(*row, uart, u, "[" + section + "." + UartName(u) + "]");
        }
      }
      t.insert(UartName(u), std::move(uart));
    }
    root.insert(section, std::move(t));
  }
  std::ostringstream toml;
  toml << root << "\n";
  std::string text =
      "# quarn-board scenario (written by --save-scenario; replay with --scenario)\n\n";
  std::istringstream lines(toml.str());
  for (std::string line; std::getline(lines, line);) {
    text += line + "\n";
    const std::size_t indent = line.find_first_not_of(' ');
    for (const auto& [header, comment] : comments) {
      if (indent != std::string::npos && line.compare(indent, std::string::npos, header) == 0) {
        text += line.substr(0, indent) + comment + "\n";
      }
    }
  }
  return text;
}

} // namespace quarn_board
