// SPDX-License-Identifier: BSD-2-Clause
// TOML scenario files through toml++. Numbers are TOML integers (0x... is
// fine) or, for 64-bit values above what a TOML integer holds, strings such
// as "0x8000000000000000"; statuses are names or numbers. Unknown keys and
// values of the wrong type or range are errors with their line.
#include "ScenarioFile.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "Guids.h"
#include "Hardware/Cmos.h"
#include "host/Files.h"
#include "host/Hex.h"
#include "runner/Names.h"
#include "simfw/Services.h"

namespace quarn_board {

namespace {

// "FILE:LINE: reason" on one line: what the file put in the reason (a key,
// a string, the characters toml++ saw) has its control characters escaped.
std::string Refusal(const std::string& name, unsigned line, std::string_view reason) {
  std::string text = name + ":" + std::to_string(line) + ": ";
  for (const char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      text += "\\x" + quarn::Hex(byte, quarn::HexCase::Upper, 2).substr(2);
    } else {
      text += c;
    }
  }
  return text;
}

class Reader {
public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void Fail(const toml::node& node, const std::string& reason) const {
    throw UsageError(Refusal(path_, node.source().begin.line, reason));
  }

  // Refuses any key of the table outside `known`.
  void Keys(const toml::table& table, std::initializer_list<std::string_view> known,
            const std::string& where) const {
    for (auto&& [key, node] : table) {
      bool ok = false;
      for (std::string_view k : known) {
        ok |= key.str() == k;
      }
      if (!ok) {
        std::string list;
        for (std::string_view k : known) {
          list += (list.empty() ? "" : ", ") + std::string(k);
        }
        Fail(node,
             "unknown key '" + std::string(key.str()) + "' in " + where + " (known: " + list + ")");
      }
    }
  }

  const toml::table* Table(const toml::table& parent, std::string_view key) const {
    const toml::node* node = parent.get(key);
    if (node == nullptr) {
      return nullptr;
    }
    if (!node->is_table()) {
      Fail(*node, "'" + std::string(key) + "' must be a table");
    }
    return node->as_table();
  }

  uint64_t Number(const toml::node& node, const std::string& what,
                  uint64_t max = std::numeric_limits<uint64_t>::max()) const {
    uint64_t value = 0;
    if (const auto* integer = node.as_integer()) {
      if (integer->get() < 0) {
        Fail(node, what + " must not be negative");
      }
      value = uint64_t(integer->get());
    } else if (const auto* text = node.as_string()) {
      const std::string& s = text->get();
      char* end = nullptr;
      errno = 0;
      value = std::strtoull(s.c_str(), &end, 0);
      if (s.empty() || s[0] == '-' || s[0] == '+' || errno != 0 || *end != '\0') {
        Fail(node, what + ": '" + s + "' is not a number");
      }
    } else {
      Fail(node, what + " must be a number");
    }
    if (value > max) {
      Fail(node, what + " is out of range (at most " + quarn::Hex(max) + ")");
    }
    return value;
  }

  template <typename Each>
  void Optional(const toml::table& table, std::string_view key, Each each) const {
    if (const toml::node* node = table.get(key)) {
      each(*node);
    }
  }

  bool Bool(const toml::node& node, const std::string& what) const {
    if (const auto* b = node.as_boolean()) {
      return b->get();
    }
    Fail(node, what + " must be true or false");
  }

  std::string String(const toml::node& node, const std::string& what) const {
    if (const auto* s = node.as_string()) {
      return s->get();
    }
    Fail(node, what + " must be a string");
  }

  const toml::array& Array(const toml::node& node, const std::string& what) const {
    if (const auto* a = node.as_array()) {
      return *a;
    }
    Fail(node, what + " must be an array");
  }

  std::vector<uint8_t> Bytes(const toml::node& node, const std::string& what) const {
    std::vector<uint8_t> bytes;
    for (const toml::node& b : Array(node, what)) {
      bytes.push_back(uint8_t(Number(b, what + " byte", 0xFF)));
    }
    return bytes;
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

void ReadUart(const Reader& r, const toml::table& t, UartSetup& uart, const std::string& where) {
  r.Keys(t, {"sio_active", "programmed", "stuck", "activate_read"}, where);
  r.Optional(t, "sio_active",
             [&](const toml::node& n) { uart.sioActive = r.Bool(n, "sio_active"); });
  r.Optional(t, "programmed", [&](const toml::node& n) {
    if (const auto* b = n.as_boolean()) {
      uart.programmed =
          b->get() ? std::optional<uint16_t>(board::UartSettings{}.divisor) : std::nullopt;
    } else {
      uart.programmed = uint16_t(r.Number(n, "programmed (false or a divisor)", 0xFFFF));
    }
  });
  r.Optional(t, "stuck", [&](const toml::node& n) {
    const std::string name = r.String(n, "stuck");
    const auto stuck = StuckNamed(name);
    if (!stuck) {
      r.Fail(n, "stuck must be no, always or after-first-write, not '" + name + "'");
    }
    uart.stuck = *stuck;
  });
  r.Optional(t, "activate_read", [&](const toml::node& n) {
    uart.activateRead = uint8_t(r.Number(n, "activate_read", 0xFF));
  });
}

HobEntry ReadHob(const Reader& r, const toml::node& node) {
  const toml::table* t = node.as_table();
  if (t == nullptr) {
    r.Fail(node, "each firmware.hob entry must be a table");
  }
  const toml::node* kindNode = t->get("kind");
  if (kindNode == nullptr) {
    r.Fail(node, "a HOB needs a kind (handoff, generic-level, platform-level, tsc, guid, raw, "
                 "end)");
  }
  const std::string kindName = r.String(*kindNode, "kind");
  const auto kind = HobKindNamed(kindName);
  if (!kind) {
    r.Fail(*kindNode, "no HOB kind '" + kindName +
                          "' (handoff, generic-level, platform-level, tsc, guid, raw, end)");
  }
  HobEntry hob{*kind};
  const auto need = [&](std::string_view key) -> const toml::node& {
    const toml::node* n = t->get(key);
    if (n == nullptr) {
      r.Fail(node, std::string("a ") + kindName + " HOB needs " + std::string(key));
    }
    return *n;
  };
  switch (*kind) {
  case HobEntry::Kind::Handoff:
  case HobEntry::Kind::End:
    r.Keys(*t, {"kind"}, kindName + " HOB");
    break;
  case HobEntry::Kind::GenericLevel:
    r.Keys(*t, {"kind", "level", "trailing"}, kindName + " HOB");
    hob.value = r.Number(need("level"), "level", 0xFFFFFFFF);
    r.Optional(*t, "trailing", [&](const toml::node& n) {
      hob.trailing = uint32_t(r.Number(n, "trailing", 0xFFFFFFFF));
    });
    break;
  case HobEntry::Kind::PlatformLevel:
    r.Keys(*t, {"kind", "value"}, kindName + " HOB");
    hob.value = r.Number(need("value"), "value");
    break;
  case HobEntry::Kind::Tsc:
    r.Keys(*t, {"kind", "hz"}, kindName + " HOB");
    hob.value = r.Number(need("hz"), "hz");
    break;
  case HobEntry::Kind::Guid: {
    r.Keys(*t, {"kind", "guid", "data"}, kindName + " HOB");
    const toml::node& g = need("guid");
    const auto guid = ParseGuid(r.String(g, "guid"));
    if (!guid) {
      r.Fail(g, "guid must be in registry form, e.g. " + simfw::GuidText(gEfiAcpi20TableGuid));
    }
    hob.guid = *guid;
    r.Optional(*t, "data", [&](const toml::node& n) { hob.data = r.Bytes(n, "data"); });
    break;
  }
  case HobEntry::Kind::Raw:
    r.Keys(*t, {"kind", "type", "length", "data"}, kindName + " HOB");
    hob.type = uint16_t(r.Number(need("type"), "type", 0xFFFF));
    hob.length = uint16_t(r.Number(need("length"), "length", 0xFFFF));
    r.Optional(*t, "data", [&](const toml::node& n) {
      hob.data = r.Bytes(n, "data");
      if (hob.data.size() > 0x10000) {
        r.Fail(n, "data holds at most 65536 bytes");
      }
    });
    break;
  }
  return hob;
}

Settings Read(const Reader& r, const toml::table& root) {
  Settings s;
  r.Keys(root, {"board", "firmware", "run", "output"}, "the file");
  if (const toml::table* b = r.Table(root, "board")) {
    r.Keys(*b, {"preset", "cmos", "pci_byte", "sio_absent", "com1", "com2"}, "[board]");
    r.Optional(*b, "preset", [&](const toml::node& n) {
      const std::string preset = r.String(n, "preset");
      if (preset == "server") {
        s.preset = board::Preset::Server;
      } else if (preset == "blank") {
        s.preset = board::Preset::Blank;
      } else {
        r.Fail(n, "preset must be server or blank, not '" + preset + "'");
      }
    });
    if (const toml::table* cmos = r.Table(*b, "cmos")) {
      for (auto&& [key, value] : *cmos) {
        const std::string index(key.str());
        char* end = nullptr;
        const unsigned long i = std::strtoul(index.c_str(), &end, 0);
        if (index.empty() || *end != '\0' || i > Cmos::IndexMask) {
          r.Fail(value, "CMOS index '" + index + "' is not a number from 0 to 0x7F");
        }
        s.cmos[uint8_t(i)] = uint8_t(r.Number(value, "CMOS byte " + index, 0xFF));
      }
    }
    r.Optional(*b, "pci_byte",
               [&](const toml::node& n) { s.pciByte = uint8_t(r.Number(n, "pci_byte", 0xFF)); });
    r.Optional(*b, "sio_absent",
               [&](const toml::node& n) { s.sioAbsent = r.Bool(n, "sio_absent"); });
    for (std::size_t u = 0; u < 2; ++u) {
      if (const toml::table* t = r.Table(*b, UartName(u))) {
        ReadUart(r, *t, s.uarts[u], std::string("[board.") + UartName(u) + "]");
      }
    }
  }
  if (const toml::table* f = r.Table(root, "firmware")) {
    r.Keys(*f, {"revision", "config_table", "hob", "sink", "fail", "end_of_dxe", "set_debug_mask"},
           "[firmware]");
    r.Optional(*f, "revision", [&](const toml::node& n) {
      s.revision = uint32_t(r.Number(n, "revision", 0xFFFFFFFF));
    });
    r.Optional(*f, "config_table", [&](const toml::node& n) {
      s.configTable.clear();
      for (const toml::node& e : r.Array(n, "config_table")) {
        const std::string text = r.String(e, "a config_table entry");
        s.configTable.push_back(r.At(e, [&] { return ConfigEntryNamed("config_table", text); }));
      }
    });
    r.Optional(*f, "hob", [&](const toml::node& n) {
      s.hobs.clear();
      for (const toml::node& e : r.Array(n, "hob")) {
        s.hobs.push_back(ReadHob(r, e));
      }
    });
    if (const toml::table* sink = r.Table(*f, "sink")) {
      r.Keys(*sink, {"mask", "report_status"}, "[firmware.sink]");
      simfw::MessageSinkConfig config;
      r.Optional(*sink, "mask", [&](const toml::node& n) {
        config.mask = uint32_t(r.Number(n, "mask", 0xFFFFFFFF));
      });
      r.Optional(*sink, "report_status", [&](const toml::node& n) {
        config.reportStatus =
            n.is_string() ? r.At(n, [&] { return StatusNamed("report_status", r.String(n, "")); })
                          : r.Number(n, "report_status");
      });
      s.sink = config;
    }
    r.Optional(*f, "fail", [&](const toml::node& n) {
      s.faults.clear();
      for (const toml::node& e : r.Array(n, "fail")) {
        const toml::table* t = e.as_table();
        if (t == nullptr) {
          r.Fail(e, "each firmware.fail entry must be a table");
        }
        r.Keys(*t, {"service", "status", "on_call"}, "[[firmware.fail]]");
        const toml::node* service = t->get("service");
        if (service == nullptr) {
          r.Fail(e, "a fault needs a service");
        }
        simfw::Fault fault{simfw::Service::RaiseTPL, EFI_DEVICE_ERROR, 0};
        const std::string name = r.String(*service, "service");
        fault.service = r.At(*service, [&] { return ServiceNamed("service", name); });
        r.Optional(*t, "status", [&](const toml::node& st) {
          fault.status = st.is_string()
                             ? r.At(st, [&] { return StatusNamed("status", r.String(st, "")); })
                             : r.Number(st, "status");
        });
        r.Optional(*t, "on_call", [&](const toml::node& c) {
          fault.onCall = unsigned(r.Number(c, "on_call", 1'000'000));
        });
        s.faults.push_back(fault);
      }
    });
    r.Optional(*f, "end_of_dxe",
               [&](const toml::node& n) { s.endOfDxe = r.Bool(n, "end_of_dxe"); });
    r.Optional(*f, "set_debug_mask",
               [&](const toml::node& n) { s.setDebugMask = r.Number(n, "set_debug_mask"); });
  }
  if (const toml::table* run = r.Table(root, "run")) {
    r.Keys(*run, {"max_instructions", "max_simulated_ms", "max_wall_ms", "strict"}, "[run]");
    r.Optional(*run, "max_instructions", [&](const toml::node& n) {
      s.limits.instructions = r.Number(n, "max_instructions");
      if (s.limits.instructions == 0) {
        r.Fail(n, "max_instructions must be at least 1");
      }
    });
    r.Optional(*run, "max_simulated_ms", [&](const toml::node& n) {
      const uint64_t ms =
          r.Number(n, "max_simulated_ms", std::numeric_limits<uint64_t>::max() / 1'000'000);
      if (ms == 0) {
        r.Fail(n, "max_simulated_ms must be at least 1");
      }
      s.limits.simulatedNs = ms * 1'000'000;
    });
    r.Optional(*run, "max_wall_ms", [&](const toml::node& n) {
      const uint64_t ms = r.Number(n, "max_wall_ms", 24ull * 3600 * 1000);
      if (ms == 0) {
        r.Fail(n, "max_wall_ms must be at least 1");
      }
      s.limits.wall = std::chrono::milliseconds(ms);
    });
    r.Optional(*run, "strict", [&](const toml::node& n) { s.strict = r.Bool(n, "strict"); });
  }
  if (const toml::table* out = r.Table(root, "output")) {
    r.Keys(*out, {"json", "trace", "trace_out", "coverage", "vcd", "timeline"}, "[output]");
    r.Optional(*out, "coverage",
               [&](const toml::node& n) { s.coverage = r.String(n, "coverage"); });
    r.Optional(*out, "json", [&](const toml::node& n) { s.json = r.Bool(n, "json"); });
    r.Optional(*out, "trace", [&](const toml::node& n) {
      const std::string text = r.String(n, "trace");
      s.trace = r.At(n, [&] { return ParseTrace("trace", text); });
    });
    r.Optional(*out, "trace_out",
               [&](const toml::node& n) { s.traceOut = r.String(n, "trace_out"); });
    r.Optional(*out, "vcd", [&](const toml::node& n) { s.vcd = r.String(n, "vcd"); });
    r.Optional(*out, "timeline",
               [&](const toml::node& n) { s.timeline = r.String(n, "timeline"); });
  }
  return s;
}

// A TOML integer where it fits (hexadecimal where a data sheet would write
// it), otherwise a string.
void Put(toml::table& t, std::string_view key, uint64_t value, bool hex = true) {
  if (value > uint64_t(std::numeric_limits<int64_t>::max())) {
    t.insert_or_assign(key, quarn::Hex(value, quarn::HexCase::Upper));
    return;
  }
  toml::value<int64_t> v{int64_t(value)};
  if (hex) {
    v.flags(toml::value_flags::format_as_hexadecimal);
  }
  t.insert_or_assign(key, std::move(v));
}

toml::array ByteArray(const std::vector<uint8_t>& bytes) {
  toml::array a;
  for (uint8_t b : bytes) {
    toml::value<int64_t> v{int64_t(b)};
    v.flags(toml::value_flags::format_as_hexadecimal);
    a.push_back(std::move(v));
  }
  return a;
}

std::string Status(uint64_t status) {
  return runner::StatusName(status);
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
    throw UsageError(name + ": is larger than the " + quarn::SizeText(kMaxScenarioBytes) +
                     " the scenario file may be");
  }
  try {
    Bounds(text, name).Document();
  } catch (const Bounds::Stopped& stopped) {
    // Everything before the stop was within bounds: toml++'s message for it,
    // if it has one, else the scan's.
    try {
      (void)toml::parse(text.substr(0, stopped.at), name);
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
    text = quarn::ReadWithin(path, kMaxScenarioBytes, "the scenario file");
  } catch (const quarn::FileError& error) {
    throw UsageError(error.what());
  }
  return ParseScenario(text, path);
}

std::string ScenarioText(const Settings& s) {
  toml::table root;
  toml::table b;
  b.insert("preset", s.preset == board::Preset::Server ? "server" : "blank");
  toml::table cmos;
  for (const auto& [index, value] : s.cmos) {
    Put(cmos, quarn::Hex(index, quarn::HexCase::Upper, 2), value);
  }
  b.insert("cmos", std::move(cmos));
  if (s.pciByte) {
    Put(b, "pci_byte", *s.pciByte);
  }
  b.insert("sio_absent", s.sioAbsent);
  for (std::size_t u = 0; u < 2; ++u) {
    const UartSetup& uart = s.uarts[u];
    toml::table t;
    t.insert("sio_active", uart.sioActive);
    if (uart.programmed) {
      Put(t, "programmed", *uart.programmed, false);
    } else {
      t.insert("programmed", false);
    }
    t.insert("stuck", StuckName(uart.stuck));
    if (uart.activateRead) {
      Put(t, "activate_read", *uart.activateRead);
    }
    b.insert(UartName(u), std::move(t));
  }
  root.insert("board", std::move(b));

  toml::table f;
  Put(f, "revision", s.revision);
  toml::array config;
  for (const ConfigEntry& entry : s.configTable) {
    config.push_back(ConfigEntryName(entry));
  }
  f.insert("config_table", std::move(config));
  toml::array hobs;
  for (const HobEntry& hob : s.hobs) {
    toml::table t;
    t.insert("kind", HobKindName(hob.kind));
    switch (hob.kind) {
    case HobEntry::Kind::Handoff:
    case HobEntry::Kind::End:
      break;
    case HobEntry::Kind::GenericLevel:
      Put(t, "level", hob.value);
      if (hob.trailing) {
        Put(t, "trailing", *hob.trailing);
      }
      break;
    case HobEntry::Kind::PlatformLevel:
      Put(t, "value", hob.value);
      break;
    case HobEntry::Kind::Tsc:
      Put(t, "hz", hob.value, false);
      break;
    case HobEntry::Kind::Guid:
      t.insert("guid", simfw::GuidText(hob.guid));
      t.insert("data", ByteArray(hob.data));
      break;
    case HobEntry::Kind::Raw:
      Put(t, "type", hob.type);
      Put(t, "length", hob.length, false);
      t.insert("data", ByteArray(hob.data));
      break;
    }
    hobs.push_back(std::move(t));
  }
  f.insert("hob", std::move(hobs));
  if (s.sink) {
    toml::table sink;
    Put(sink, "mask", s.sink->mask);
    sink.insert("report_status", Status(s.sink->reportStatus));
    f.insert("sink", std::move(sink));
  }
  toml::array faults;
  for (const simfw::Fault& fault : s.faults) {
    toml::table t;
    t.insert("service", std::string(simfw::ServiceName(fault.service)));
    t.insert("status", Status(fault.status));
    Put(t, "on_call", fault.onCall, false);
    faults.push_back(std::move(t));
  }
  f.insert("fail", std::move(faults));
  f.insert("end_of_dxe", s.endOfDxe);
  if (s.setDebugMask) {
    Put(f, "set_debug_mask", *s.setDebugMask);
  }
  root.insert("firmware", std::move(f));

  toml::table run;
  Put(run, "max_instructions", s.limits.instructions, false);
  Put(run, "max_simulated_ms", s.limits.simulatedNs / 1'000'000, false);
  Put(run, "max_wall_ms", uint64_t(s.limits.wall.count()), false);
  run.insert("strict", s.strict);
  root.insert("run", std::move(run));

  toml::table out;
  out.insert("json", s.json);
  out.insert("trace", TraceText(s.trace));
  out.insert("trace_out", s.traceOut);
  out.insert("coverage", s.coverage);
  out.insert("vcd", s.vcd);
  out.insert("timeline", s.timeline);
  root.insert("output", std::move(out));

  std::ostringstream text;
  text << "# quarn-board scenario (written by --save-scenario; replay with --scenario)\n\n"
       << root << "\n";
  return text.str();
}

} // namespace quarn_board
