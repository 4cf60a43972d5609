// SPDX-License-Identifier: BSD-2-Clause
// Splits a serial log into the application's lines and everything else
// (firmware text before them, the driver's own text inside each scenario).
#include "ConsoleLog.h"

#include <cstdio>

namespace real_firmware_tests {

namespace {

// Turns a raw capture into scenario sections in one forward pass, and offers lookup, counting and
// escaping helpers for checks on the result. The parser hops from prefix to prefix, files the text
// in between, then acts on the line's first word. The currently open section decides where checks,
// records and driver text go.
constexpr std::string_view kPrefix = "QUARN-FWTEST ";

std::string_view FirstWord(std::string_view& rest) {
  // Without a space, the whole text is the word and rest becomes empty; "load-image PASS status=0"
  // gives "load-image" and leaves "PASS status=0".
  size_t end = rest.find(' ');
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

AppCheck ParseCheck(std::string_view rest) {
  AppCheck check;
  check.name = FirstWord(rest);
  // Any word but PASS, even a missing one, counts as a failure.
  check.passed = FirstWord(rest) == "PASS";
  check.detail = rest;
  return check;
}

} // namespace

const ScenarioSection* ConsoleLog::Scenario(std::string_view name) const {
  for (const ScenarioSection& section : scenarios) {
    if (section.name == name) {
      return &section;
    }
  }
  return nullptr;
}

ConsoleLog ParseConsoleLog(std::string_view raw) {
  ConsoleLog log;
  ScenarioSection* open = nullptr;
  size_t position = 0;
  bool seenAppLine = false;
  while (position < raw.size()) {
    // The prefix is matched anywhere, so a line that follows driver text with no line end is still
    // recognised.
    size_t lineStart = raw.find(kPrefix, position);
    std::string_view other = raw.substr(position, lineStart - position);
    if (!seenAppLine) {
      log.firmwareText += other;
    } else if (open != nullptr) {
      open->driverText += other;
    }
    if (lineStart == std::string_view::npos) {
      break;
    }
    seenAppLine = true;

    size_t lineEnd = raw.find('\n', lineStart);
    std::string_view line = raw.substr(lineStart, lineEnd - lineStart);
    position = lineEnd == std::string_view::npos ? raw.size() : lineEnd + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::string_view rest = line.substr(kPrefix.size());
    std::string_view kind = FirstWord(rest);

    if (kind == "BEGIN") {
      log.scenarios.push_back(ScenarioSection{std::string(rest), false, {}, {}, {}});
      // A later push_back may move the sections, so this pointer is taken anew after each one.
      open = &log.scenarios.back();
    } else if (kind == "END" && rest.empty()) {
      log.finished = true;
      open = nullptr;
    } else if (kind == "RESET" && rest.empty()) {
      log.reset = true;
      open = nullptr;
    } else if (kind.ends_with("-FAILED") && rest.empty()) {
      log.endFailed = true;
    } else if (kind == "END") {
      // A mismatched name still closes the section but leaves it incomplete.
      if (open != nullptr && open->name == rest) {
        open->complete = true;
      }
      open = nullptr;
    } else if (kind == "CHECK") {
      (open != nullptr ? open->checks : log.strayChecks).push_back(ParseCheck(rest));
    } else if (kind == "RECORD") {
      (open != nullptr ? open->records : log.records).emplace_back(rest);
    }
  }
  return log;
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Advancing by one finds overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string Visible(std::string_view text) {
  std::string out;
  // Unsigned, so bytes from 0x80 up compare and print as 80 to ff, not as negative numbers.
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace real_firmware_tests
