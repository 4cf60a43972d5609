// SPDX-License-Identifier: BSD-2-Clause
// The option table. Numbers are decimal or 0x-prefixed hexadecimal and are
// range-checked; an option given twice with different values is refused.
// The --help numbers come from include/Hardware.
#include "OptionTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Guids.h"
#include "Hardware/Cmos.h"
#include "Hardware/PlatformEnvironment.h"
#include "Hardware/SuperIo.h"
#include "host/Hex.h"
#include "runner/Names.h"
#include "simfw/Services.h"

namespace quarn_board {

// ---- Scenario values -------------------------------------------------------

// "FILE:LINE: reason" on one line: what the file put in the reason (a key,
// a string, the characters toml++ saw) has its control characters escaped.
std::string Refusal(const std::string& name, unsigned line, std::string_view reason) {
  // Builds the message one byte at a time after the prefix, which is copied unescaped. A reason
  // holding a line break stays on one line: a newline between 'a' and 'b' comes out as a\nb in
  // four visible characters.
  std::string text = name + ":" + std::to_string(line) + ": ";
  for (const char c : reason) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass the
    // test for being below 0x20. As an unsigned char it is 195 and falls through to the last
    // branch, so text beyond ASCII is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Hex gives two digits behind "0x", and substr(2) drops that prefix: byte 0x1B becomes \x1B.
      // The fixed width keeps a following character from being read as part of a shorter number.
      text += "\\x" + host::Hex(byte, host::HexCase::Upper, 2).substr(2);
    } else {
      text += c;
    }
  }
  return text;
}

// Throws in every case, so the readers below that end in a call to it need no return value after
// it. The line is where the node begins in the file, so pass the node nearest to the mistake: the
// value when it is bad, the enclosing table when a key is missing.
void Reader::Fail(const toml::node& node, const std::string& reason) const {
  throw UsageError(Refusal(path_, node.source().begin.line, reason));
}

// Stops at the first key that is not in known and reports it at its value's line, with the
// accepted keys joined by commas. A misspelt key thus ends the reading instead of leaving a
// default in force unnoticed. A key newly understood by a reader must be added to the list that
// reader passes here.
void Reader::Keys(const toml::table& table, const std::vector<std::string>& known,
                  const std::string& where) const {
  for (auto&& [key, node] : table) {
    bool ok = false;
    for (const std::string& k : known) {
      ok |= key.str() == k;
    }
    if (!ok) {
      std::string list;
      for (const std::string& k : known) {
        list += (list.empty() ? "" : ", ") + k;
      }
      Fail(node,
           "unknown key '" + std::string(key.str()) + "' in " + where + " (known: " + list + ")");
    }
  }
}

// A null result means just that the key is absent, which a caller may take as "keep the defaults".
// A key that is present with another type ends in Fail and never looks like an absent one.
const toml::table* Reader::Table(const toml::table& parent, std::string_view key) const {
  const toml::node* node = parent.get(key);
  if (node == nullptr) {
    return nullptr;
  }
  if (!node->is_table()) {
    Fail(*node, "'" + std::string(key) + "' must be a table");
  }
  return node->as_table();
}

// Takes a TOML integer or a string holding a number. The string form is needed because TOML
// integers are signed 64-bit: a value such as 0x8000000000000000 does not fit one, and Put writes
// it as a string that this reads back. The limit is checked once at the end for both forms, so
// callers may narrow the result to the width that their max stands for.
uint64_t Reader::Number(const toml::node& node, const std::string& what, uint64_t max) const {
  uint64_t value = 0;
  if (const auto* integer = node.as_integer()) {
    if (integer->get() < 0) {
      Fail(node, what + " must not be negative");
    }
    value = uint64_t(integer->get());
  } else if (const auto* text = node.as_string()) {
    const std::string& s = text->get();
    char* end = nullptr;
    // strtoull reports overflow through errno and never clears it, so a value left by an earlier
    // call would make a good number look bad.
    errno = 0;
    value = std::strtoull(s.c_str(), &end, 0);
    // An empty string has to be caught by itself: strtoull consumes nothing and end already points
    // at the terminator, which looks like success with value 0. A leading minus is refused because
    // strtoull would accept it and wrap, turning "-1" into 2^64-1. The last test refuses trailing
    // text such as the k of "12k".
    if (s.empty() || s[0] == '-' || s[0] == '+' || errno != 0 || *end != '\0') {
      Fail(node, what + ": '" + s + "' is not a number");
    }
  } else {
    Fail(node, what + " must be a number");
  }
  if (value > max) {
    Fail(node, what + " is out of range (at most " + host::Hex(max) + ")");
  }
  return value;
}

bool Reader::Bool(const toml::node& node, const std::string& what) const {
  if (const auto* b = node.as_boolean()) {
    return b->get();
  }
  // Numbers and strings are not converted: 1 or "true" is refused here, so a switch in a scenario
  // file has to be a real TOML boolean.
  Fail(node, what + " must be true or false");
}

std::string Reader::String(const toml::node& node, const std::string& what) const {
  if (const auto* s = node.as_string()) {
    return s->get();
  }
  Fail(node, what + " must be a string");
}

// Returns a reference into the parsed document, not a copy, so it is valid for as long as the
// document that owns the node.
const toml::array& Reader::Array(const toml::node& node, const std::string& what) const {
  if (const auto* a = node.as_array()) {
    return *a;
  }
  Fail(node, what + " must be an array");
}

std::vector<uint8_t> Reader::Bytes(const toml::node& node, const std::string& what) const {
  std::vector<uint8_t> bytes;
  for (const toml::node& b : Array(node, what)) {
    // The limit of 0xFF is what makes the narrowing cast lossless. Elements go through Number, so
    // strings such as "0x1F" are accepted next to integers, and a bad element is reported at its
    // own line.
    bytes.push_back(uint8_t(Number(b, what + " byte", 0xFF)));
  }
  return bytes;
}

// Remembers the first value seen under a name and refuses a different later one; the same value
// again is harmless. The name need not be an option: two options that set the same thing pass the
// same name and are thereby checked against each other. Values are compared as text, so most
// numeric options pass the parsed number back through to_string, which makes 0x80 and 128 equal.
void Given::Once(const std::string& what, const std::string& value) {
  const auto [at, fresh] = values_.emplace(what, value);
  if (!fresh && at->second != value) {
    throw UsageError(what + " given twice with different values ('" + at->second + "', '" + value +
                     "')");
  }
}

// Writes a number so that Reader::Number gets the same value back. Up to 2^63-1 it becomes a TOML
// integer; above that it becomes a hexadecimal string, whatever hex says, because a TOML integer
// cannot hold it. An entry already under the key is replaced.
void Put(toml::table& t, std::string_view key, uint64_t value, bool hex) {
  if (value > uint64_t(std::numeric_limits<int64_t>::max())) {
    t.insert_or_assign(key, host::Hex(value, host::HexCase::Upper));
    return;
  }
  toml::value<int64_t> v{int64_t(value)};
  if (hex) {
    // The flag changes how the integer is printed, not its value or type, so both forms read back
    // alike.
    v.flags(toml::value_flags::format_as_hexadecimal);
  }
  t.insert_or_assign(key, std::move(v));
}

namespace {

// Bytes are stored as integers marked for hexadecimal output, which Reader::Bytes reads back in
// the same order. An empty vector gives an empty array.
toml::array ByteArray(const std::vector<uint8_t>& bytes) {
  toml::array a;
  for (uint8_t b : bytes) {
    toml::value<int64_t> v{int64_t(b)};
    v.flags(toml::value_flags::format_as_hexadecimal);
    a.push_back(std::move(v));
  }
  return a;
}

// ---- Option values ---------------------------------------------------------

uint64_t Number(const std::string& option, const std::string& text,
                uint64_t max = std::numeric_limits<uint64_t>::max()) {
  // The checks before strtoull cover what it would let through: empty text would give 0, and "-1"
  // would wrap to the largest 64-bit value and then pass wherever no limit is given.
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    throw UsageError(option + ": '" + text + "' is not a number");
  }
  // Overflow shows in errno alone, and strtoull leaves an old value there, so it is cleared right
  // before the call.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') {
    throw UsageError(option + ": '" + text + "' is not a number");
  }
  // Callers rely on this limit when they cast the result to a narrower type: with a max of 0xFF,
  // 256 is refused here instead of becoming 0 in the cast.
  if (value > max) {
    throw UsageError(option + ": " + text + " is out of range (at most " + std::to_string(max) +
                     ")");
  }
  return value;
}

// "com1", "com2" or "both": which of the two UARTs.
std::array<bool, 2> Uarts(const std::string& option, const std::string& text) {
  // Element 0 stands for COM1 and element 1 for COM2, the same order in which the callers index
  // settings.uarts. The match is exact, so "COM1" in capitals is refused.
  if (text == "com1") {
    return {true, false};
  }
  if (text == "com2") {
    return {false, true};
  }
  if (text == "both") {
    return {true, true};
  }
  throw UsageError(option + ": expected com1, com2 or both, not '" + text + "'");
}

// Serves as the name under which --cmos and --cmos-level record a byte in Given. Both must build
// it here: a different spelling in one of them would keep Given::Once from seeing that they set
// the same byte.
std::string CmosByteName(unsigned index) {
  return "CMOS byte " + host::Hex(index, host::HexCase::Upper);
}

// The first HOB option throws away the list that the defaults or a scenario file supplied and
// starts a new one with the hand-off HOB; later ones append, so the list keeps the order of the
// options. The closing end HOB is missing until FinishOptions adds it, so the list is not complete
// before that call.
void AddHob(OptionState& state, HobEntry hob) {
  if (!state.hobsGiven) {
    state.settings.hobs = {HobEntry{HobEntry::Kind::Handoff}};
    state.hobsGiven = true;
  }
  state.settings.hobs.push_back(std::move(hob));
}

// The name under which both configuration-table flags are recorded. FinishOptions looks it up to
// see whether either was given, so all three places have to use this one constant.
const std::string kConfigTable = "the configuration table (--no-hob-list, --empty-config-table)";

// The bits of a switch: on, or off again, once.
std::function<void(OptionState&, const std::string&)> SwitchOf(const std::string& name,
                                                               bool Settings::*field) {
  // The returned function outlives this call, so it holds its own copies of the name and the
  // member pointer. Any value other than "on" switches the field off. Since on and off are
  // recorded under the same name, giving both forms of a switch is refused, while a single off
  // form can still undo what a scenario file switched on.
  return [name, field](OptionState& state, const std::string& value) {
    state.given.Once(name, value);
    state.settings.*field = value == "on";
  };
}

std::function<void(const Reader&, const toml::node&, Settings&, std::size_t)>
ReadBool(const std::string& key, bool Settings::*field) {
  // The last parameter, the UART index that per-UART rows need, is left unnamed here because the
  // field belongs to the whole board or run.
  return [key, field](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
    s.*field = r.Bool(n, key);
  };
}

std::function<void(const Settings&, toml::table&, std::size_t)> WriteBool(const std::string& key,
                                                                          bool Settings::*field) {
  // The value is written even when it is false, so a saved scenario states the switch explicitly
  // and does not depend on the default.
  return [key, field](const Settings& s, toml::table& t, std::size_t) { t.insert(key, s.*field); };
}

std::function<void(const Reader&, const toml::node&, Settings&, std::size_t)>
ReadText(const std::string& key, std::string Settings::*field) {
  return [key, field](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
    s.*field = r.String(n, key);
  };
}

std::function<void(const Settings&, toml::table&, std::size_t)>
WriteText(const std::string& key, std::string Settings::*field) {
  // An unset field is saved as an empty string. Reading that back stores an empty string again, so
  // the round trip leaves the field as it was.
  return [key, field](const Settings& s, toml::table& t, std::size_t) { t.insert(key, s.*field); };
}

// An output file's option: once, the file named.
std::function<void(OptionState&, const std::string&)> FileOf(const std::string& name,
                                                             std::string Settings::*field) {
  return [name, field](OptionState& state, const std::string& value) {
    state.given.Once(name, value);
    state.settings.*field = value;
  };
}

// The key's name in its table: "output.vcd" -> "vcd".
std::string Leaf(const std::string& key) {
  // Without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole key is returned.
  return key.substr(key.rfind('.') + 1);
}

// A switch on one field of the settings, read and saved under the row's key:
// the row names the option and the key once, this gives them their work.
OptionRow SwitchRow(OptionRow row, bool Settings::*field) {
  // Works on its own copy of the row and fills in kind, default text and the three functions,
  // overwriting whatever the caller put there. Name and key must be set beforehand, since the
  // functions are built from them: "run.strict" is read and written as "strict" inside its table.
  // Group, help and json pass through untouched.
  row.kind = OptionKind::Switch;
  row.defaultText = "false";
  row.apply = SwitchOf(row.name, field);
  row.read = ReadBool(Leaf(row.key), field);
  row.write = WriteBool(Leaf(row.key), field);
  return row;
}

// An output FILE in one field of the settings, read and saved under the row's key.
OptionRow FileRow(OptionRow row, std::string Settings::*field) {
  // The counterpart of SwitchRow for a string field. It overwrites kind, value and the three
  // functions and takes name and key from the row as given, so those two must already be filled
  // in.
  row.kind = OptionKind::Value;
  row.value = "FILE";
  row.apply = FileOf(row.name, field);
  row.read = ReadText(Leaf(row.key), field);
  row.write = WriteText(Leaf(row.key), field);
  return row;
}

// The largest number of milliseconds whose nanoseconds still fit 64 bits: 18446744073709551615 /
// 1000000 gives 18446744073709. Both paths that set the simulated budget check against it before
// they multiply, so the product cannot wrap to a tiny budget.
constexpr uint64_t kMaxSimulatedMs = std::numeric_limits<uint64_t>::max() / 1'000'000;
// One day, 86400000 ms. The ull suffix makes the whole product 64-bit.
constexpr uint64_t kMaxWallMs = 24ull * 3600 * 1000;

// Accepts three forms: a boolean, a table of registers, or a bare divisor. False clears the
// setting, true gives the default registers, and a number gives the defaults with that divisor.
// The boolean and the table are tried first; whatever remains goes to Number, whose message
// therefore names all the forms.
void ReadUartProgrammed(const Reader& r, const toml::node& n, UartSetup& uart,
                        const std::string& where) {
  if (const auto* b = n.as_boolean()) {
    uart.programmed =
        b->get() ? std::optional<board::UartSettings>(board::UartSettings{}) : std::nullopt;
  } else if (const auto* registers = n.as_table()) {
    // Each register as earlier firmware left it; those not given as 8N1,
    // FIFOs on, 115200 bit/s.
    board::UartSettings settings;
    r.Keys(*registers, {"divisor", "lcr", "fcr", "ier", "mcr"}, where + " programmed");
    r.Optional(*registers, "divisor", [&](const toml::node& v) {
      settings.divisor = uint16_t(r.Number(v, "divisor", 0xFFFF));
    });
    // Pairs each 8-bit register's key with the field it fills, so that one loop reads all four
    // under the same 0xFF limit. The divisor is read separately because it has 16 bits.
    const std::pair<const char*, uint8_t*> bytes[] = {{"lcr", &settings.lcr},
                                                      {"fcr", &settings.fcr},
                                                      {"ier", &settings.ier},
                                                      {"mcr", &settings.mcr}};
    for (const auto& byte : bytes) {
      r.Optional(*registers, byte.first, [&](const toml::node& v) {
        *byte.second = uint8_t(r.Number(v, byte.first, 0xFF));
      });
    }
    // Assigned after every register has been read, so a refused value leaves the UART's earlier
    // setup alone.
    uart.programmed = settings;
  } else {
    // emplace() puts in a fresh default setup before the divisor is stored, so registers from an
    // earlier setup do not survive.
    uart.programmed.emplace().divisor =
        uint16_t(r.Number(n, "programmed (false, a divisor or a table of registers)", 0xFFFF));
  }
}

// Picks the shortest form that ReadUartProgrammed turns back into the same state: false when
// unprogrammed, a bare divisor when the other registers have their defaults, and otherwise a table
// with all five.
void WriteUartProgrammed(const UartSetup& uart, toml::table& t) {
  // The default registers with this UART's divisor are what a bare number means to the reader.
  // With divisor 12 and nothing else changed, the comparison below holds and "programmed = 12" is
  // written; if fcr differs too, it fails and the full table follows.
  board::UartSettings plain;
  if (uart.programmed) {
    plain.divisor = uart.programmed->divisor;
  }
  if (uart.programmed && *uart.programmed == plain) {
    Put(t, "programmed", uart.programmed->divisor, false);
  } else if (uart.programmed) {
    toml::table registers;
    Put(registers, "divisor", uart.programmed->divisor, false);
    Put(registers, "lcr", uart.programmed->lcr);
    Put(registers, "fcr", uart.programmed->fcr);
    Put(registers, "ier", uart.programmed->ier);
    Put(registers, "mcr", uart.programmed->mcr);
    t.insert("programmed", std::move(registers));
  } else {
    t.insert("programmed", false);
  }
}

// Reads the kind first, since it decides which other keys are allowed and which are required. A
// key that belongs to another kind is refused, not ignored, because each case passes its own list
// to Keys. WriteHob must stay in step: whatever it writes for a kind has to be in that kind's list
// here.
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
  // Fetches a required key. A missing key has no line of its own, so the error points at the entry
  // as a whole, and the returned reference is never to a missing node.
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
    // Left out, trailing stays unset, which is different from a trailing value of 0: WriteHob
    // writes the key whenever a value is present, zero included.
    r.Optional(*t, "trailing", [&](const toml::node& n) {
      hob.trailing = uint32_t(r.Number(n, "trailing", 0xFFFFFFFF));
    });
    break;
  case HobEntry::Kind::PlatformLevel:
    r.Keys(*t, {"kind", "value"}, kindName + " HOB");
    // No limit is passed, so all 64 bits are allowed. A value with bit 63 set has to be given as a
    // string, since a TOML integer cannot hold it.
    hob.value = r.Number(need("value"), "value");
    break;
  case HobEntry::Kind::Tsc:
    r.Keys(*t, {"kind", "hz"}, kindName + " HOB");
    hob.value = r.Number(need("hz"), "hz");
    break;
  case HobEntry::Kind::Guid: {
    r.Keys(*t, {"kind", "guid", "data"}, kindName + " HOB");
    const toml::node& g = need("guid");
    // ParseGuid's result is tested before use, and a refused text is reported at the guid's own
    // line with a known GUID printed as a sample of the form.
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
    // Type and length are header fields taken as given, and length is not compared with the number
    // of data bytes. The 0xFFFF limits match the 16-bit casts.
    hob.type = uint16_t(r.Number(need("type"), "type", 0xFFFF));
    hob.length = uint16_t(r.Number(need("length"), "length", 0xFFFF));
    r.Optional(*t, "data", [&](const toml::node& n) {
      hob.data = r.Bytes(n, "data");
      // The size is checked once the array has been read, so exactly 65536 bytes are still
      // accepted and 65537 are refused.
      if (hob.data.size() > 0x10000) {
        r.Fail(n, "data holds at most 65536 bytes");
      }
    });
    break;
  }
  return hob;
}

// Writes the keys that ReadHob expects for the kind and no others, so that a saved list passes the
// key check on replay. Frequencies and lengths are written in decimal, the remaining numbers in
// hexadecimal; the reader takes both.
toml::table WriteHob(const HobEntry& hob) {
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
  return t;
}

// A status may be a name or a number. The writers below save it as the text from
// runner::StatusName, so a replayed scenario takes the string branch. The empty description passed
// to String is never shown, because is_string has already been tested. The lookup runs inside
// r.At, which is handed the node it concerns.
uint64_t ReadStatus(const Reader& r, const toml::node& n, const std::string& what) {
  return n.is_string() ? r.At(n, [&] { return StatusNamed(what, r.String(n, "")); })
                       : r.Number(n, what);
}

// ---- The help's numbers, from include/Hardware -----------------------------

// "0x7A", "40 00 00 80".
std::string H(unsigned value) {
  // The 2 asks for at least two digits. Callers that want bare digits cut the "0x" off with
  // substr(2).
  return host::Hex(value, host::HexCase::Upper, 2);
}

std::string CmosLevelBytes() {
  // Prints just the first and the last index with a dash between them, so the text is right as
  // long as the indexes in Cmos::DebugLevelIndex are consecutive and ascending.
  return H(Cmos::DebugLevelIndex[0]) + "-" + H(Cmos::DebugLevelIndex[Cmos::DebugLevelBytes - 1]);
}

std::string ServerLevelBytes() {
  std::string out;
  for (uint32_t b = 0; b < Cmos::DebugLevelBytes; ++b) {
    out += (b == 0 ? "" : " ") + H(Cmos::DebugLevelByte(Cmos::ServerBoardLevel, b)).substr(2);
  }
  return out;
}

std::string UartDevice(const SuperIo::UART_DEVICE& device) {
  return std::to_string(device.LogicalDevice) + " at " +
         host::Hex(device.IoBase, host::HexCase::Upper);
}

// "0xFC of 0:0.0": register, then bus:device.function.
std::string PlatformEnvironmentByte() {
  namespace P = PciExpress;
  // The address packs bus, device, function and register into one number. Each part is shifted
  // down and then masked; leaving out a mask would let the higher parts show up in the lower ones.
  // The register is printed in hexadecimal, the other three in decimal.
  const uint64_t a = PlatformEnvironment::Address;
  return H(unsigned(a & P::RegisterMask)) + " of " +
         std::to_string((a >> P::BusShift) & P::BusMask) + ":" +
         std::to_string((a >> P::DeviceShift) & P::DeviceMask) + "." +
         std::to_string((a >> P::FunctionShift) & P::FunctionMask);
}

// What the line-speed byte selects, wrapped to the help's column: "(0x6F
// bits 1-2 pick both UARTs' rate: 0=115200, 1=57600, 2=19200, 3=9600 bit/s)".
std::string LineSpeedHelp() {
  const unsigned low = Cmos::LineSpeedShift;
  // The select mask's bit count gives the field's width, which holds while its bits are adjacent.
  // With a shift of 1 and two bits set, high is 1 + 2 - 1 = 2, printed as "bits 1-2".
  const unsigned high = low + unsigned(__builtin_popcount(Cmos::LineSpeedSelect)) - 1;
  std::string text = "(" + host::Hex(Cmos::LineSpeed, host::HexCase::Upper) + " bits " +
                     std::to_string(low) + "-" + std::to_string(high) + " pick both UARTs' rate:";
  for (std::size_t i = 0; i < std::size(Cmos::LineRate); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(i) + "=" + std::to_string(Cmos::LineRate[i]);
  }
  text += " bit/s)";
  std::string wrapped, line;
  std::size_t at = 0;
  // Greedy word wrap: words are added to line until the next would pass the column width, then
  // line is moved to wrapped with a newline. The last line stays in line and is joined on at
  // return without a newline.
  while (at < text.size()) {
    std::size_t next = text.find(' ', at);
    // The last word has no space after it, so its end is the end of the text. The step to next + 1
    // then goes past the size and ends the loop.
    next = next == std::string::npos ? text.size() : next;
    const std::string word = text.substr(at, next - at);
    // The extra 1 is the space that would join the word to the line. Testing for an empty line
    // first keeps a word wider than the column from producing a blank line before it.
    if (!line.empty() && line.size() + 1 + word.size() > kHelpWidth - kHelpColumn) {
      wrapped += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = next + 1;
  }
  return wrapped + line;
}

// Builds the rows, one per option. A row's apply takes the command line's text; its read and write
// handle the scenario key. Where several rows share a key, such as firmware.hob or firmware.sink,
// just the first carries read and write, so the key is handled once. A new option on an existing
// key should follow that pattern.
std::vector<OptionRow> MakeTable() {
  using K = OptionKind;
  // Default-constructed on purpose: the help text takes its default numbers from these objects, so
  // it follows a change of the structs' defaults by itself.
  const runner::RunLimits limits;
  const board::UartSettings programmed;
  const Settings defaults;
  std::vector<OptionRow> rows;
  // Scenario.
  rows.push_back({
      .name = "--scenario",
      .kind = K::Value,
      .value = "FILE",
      .group = "Scenario",
      .help = "read the board and firmware from a TOML file\n"
              "(see scenarios/); options given as well override\n"
              "it: a scalar replaces the file's value, --cmos\n"
              "bytes go over the file's, and the first HOB or\n"
              "--fail option replaces the file's list;\n"
              "--no-sio-absent, --no-end-of-dxe and --no-strict\n"
              "switch off what the file switched on",
      // Read before the other options, wherever it stands.
      .apply = [](OptionState& state,
                  const std::string& value) { state.given.Once("--scenario", value); },
  });
  rows.push_back({
      .name = "--save-scenario",
      .kind = K::Value,
      .value = "FILE",
      .group = "Scenario",
      .help = "write the effective scenario (file and options)\n"
              "to FILE, then run it; --scenario FILE replays it",
      .apply =
          [](OptionState& state, const std::string& value) {
            state.given.Once("--save-scenario", value);
            state.saveScenario = value;
          },
  });
  // Board.
  rows.push_back({
      .name = "--blank-board",
      .kind = K::Flag,
      .defaultText = "server",
      .group = "Board",
      .help = "start from a power-on board (all CMOS bytes 0)\n"
              "instead of the server board (CMOS " +
              CmosLevelBytes() + " =\n" + ServerLevelBytes() + ", " + H(Cmos::LineSpeed) + " = " +
              H(Cmos::ServerBoardLineSpeed).substr(2) + ")",
      .key = "board.preset",
      .apply = [](OptionState& state,
                  const std::string&) { state.settings.preset = board::Preset::Blank; },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            const std::string preset = r.String(n, "preset");
            if (preset == "server") {
              s.preset = board::Preset::Server;
            } else if (preset == "blank") {
              s.preset = board::Preset::Blank;
            } else {
              r.Fail(n, "preset must be server or blank, not '" + preset + "'");
            }
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            t.insert("preset", s.preset == board::Preset::Server ? "server" : "blank");
          },
  });
  rows.push_back({
      .name = "--cmos",
      .kind = K::Value,
      .value = "INDEX=VALUE",
      .group = "Board",
      .help = "set one CMOS byte (repeatable), e.g. " + H(Cmos::LineSpeed) + "=" +
              H(Cmos::LineSpeedSelect) + "\n" + LineSpeedHelp(),
      .key = "board.cmos",
      .apply =
          [](OptionState& state, const std::string& pair) {
            // The pair is split at the first equals sign. The test for npos must come before the
            // substr calls, since npos + 1 is 0 and the whole text would be taken for the value.
            const std::size_t eq = pair.find('=');
            if (eq == std::string::npos) {
              throw UsageError("--cmos: expected INDEX=VALUE, not '" + pair + "'");
            }
            const auto index = uint8_t(Number("--cmos", pair.substr(0, eq), Cmos::IndexMask));
            const auto byte = uint8_t(Number("--cmos", pair.substr(eq + 1), 0xFF));
            // The byte is recorded by index and in decimal, so different bytes may be set in one
            // command line, 0x10=0x0A and 16=10 count as the same, and 16=10 after 16=11 is
            // refused.
            state.given.Once(CmosByteName(index), std::to_string(byte));
            state.settings.cmos[index] = byte;
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            const toml::table* cmos = n.as_table();
            if (cmos == nullptr) {
              r.Fail(n, "'cmos' must be a table");
            }
            // TOML keys are strings even when they look like numbers, so the index is parsed here
            // and not by Reader::Number. The bytes are added to those already in s.cmos, which is
            // not cleared.
            for (auto&& [key, value] : *cmos) {
              const std::string index(key.str());
              char* end = nullptr;
              const unsigned long i = std::strtoul(index.c_str(), &end, 0);
              // No errno check is needed: on overflow strtoul returns ULONG_MAX, which the range
              // test refuses. The empty key is tested separately because it would otherwise parse
              // as 0.
              if (index.empty() || *end != '\0' || i > Cmos::IndexMask) {
                r.Fail(value, "CMOS index '" + index + "' is not a number from 0 to 0x7F");
              }
              s.cmos[uint8_t(i)] = uint8_t(r.Number(value, "CMOS byte " + index, 0xFF));
            }
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            // The level's bytes go under cmos_level when all are given.
            bool level = true;
            for (uint8_t index : Cmos::DebugLevelIndex) {
              level &= s.cmos.count(index) != 0;
            }
            toml::table cmos;
            for (const auto& [index, value] : s.cmos) {
              if (!level ||
                  std::find(std::begin(Cmos::DebugLevelIndex), std::end(Cmos::DebugLevelIndex),
                            index) == std::end(Cmos::DebugLevelIndex)) {
                Put(cmos, host::Hex(index, host::HexCase::Upper, 2), value);
              }
            }
            t.insert("cmos", std::move(cmos));
          },
  });
  rows.push_back({
      .name = "--cmos-level",
      .kind = K::Value,
      .value = "LEVEL",
      .group = "Board",
      .help = "CMOS bytes " + CmosLevelBytes() + " = the 32-bit LEVEL",
      .key = "board.cmos_level",
      .apply =
          [](OptionState& state, const std::string& value) {
            const uint64_t level = Number("--cmos-level", value, 0xFFFFFFFF);
            state.given.Once("--cmos-level", std::to_string(level));
            for (unsigned b = 0; b < Cmos::DebugLevelBytes; ++b) {
              // The lowest byte goes to the first index. The multiplication binds tighter than the
              // shift, so this is level >> (8 * b): for 0x80000040 the bytes are 0x40, 0x00, 0x00
              // and 0x80.
              const auto byte = uint8_t(level >> 8 * b);
              // Recorded under the same names as --cmos uses, so a --cmos for one of these bytes
              // must agree with the level, whichever of the two options comes first.
              state.given.Once(CmosByteName(Cmos::DebugLevelIndex[b]), std::to_string(byte));
              state.settings.cmos[Cmos::DebugLevelIndex[b]] = byte;
            }
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            const uint64_t level = r.Number(n, "cmos_level", 0xFFFFFFFF);
            for (unsigned b = 0; b < Cmos::DebugLevelBytes; ++b) {
              const auto byte = uint8_t(level >> 8 * b);
              const uint8_t index = Cmos::DebugLevelIndex[b];
              // The file's counterpart of the check that Given makes for options. It compares with
              // what is already in s.cmos, so it finds a contradiction only when the cmos table
              // has been read before this key.
              if (const auto at = s.cmos.find(index); at != s.cmos.end() && at->second != byte) {
                r.Fail(n, "cmos_level and cmos give " + CmosByteName(index) + " different values");
              }
              s.cmos[index] = byte;
            }
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            uint32_t level = 0;
            for (unsigned b = 0; b < Cmos::DebugLevelBytes; ++b) {
              const auto at = s.cmos.find(Cmos::DebugLevelIndex[b]);
              if (at == s.cmos.end()) {
                // Leaves the key out when any of the bytes is missing, since a 32-bit level would
                // have to invent it. The cmos row saves the remaining ones in that case.
                return;
              }
              // The cast comes before the shift because a byte promoted to int and moved up by 24
              // would not fit when its top bit is set. It is the inverse of the split above: 0x40,
              // 0x00, 0x00, 0x80 give 0x80000040 again.
              level |= uint32_t(at->second) << 8 * b;
            }
            Put(t, "cmos_level", level);
          },
      .unset = "not set: the preset's level bytes, or those under cmos",
  });
  rows.push_back({
      .name = "--pci-byte",
      .kind = K::Value,
      .value = "VALUE",
      .group = "Board",
      .help = "PCI configuration byte " + PlatformEnvironmentByte() + " (platform\nenvironment)",
      .key = "board.pci_byte",
      .apply =
          [](OptionState& state, const std::string& value) {
            state.settings.pciByte = uint8_t(Number("--pci-byte", value, 0xFF));
            state.given.Once("--pci-byte", std::to_string(*state.settings.pciByte));
          },
      .read = [](const Reader& r, const toml::node& n, Settings& s,
                 std::size_t) { s.pciByte = uint8_t(r.Number(n, "pci_byte", 0xFF)); },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            // An unset byte is left out of the file altogether, so that a replay takes the
            // preset's byte as this run did.
            if (s.pciByte) {
              Put(t, "pci_byte", *s.pciByte);
            }
          },
      .unset = "not set: the preset's byte",
  });
  rows.push_back({
      .name = "--sio-active",
      .kind = K::Value,
      .value = "com1|com2|both",
      .group = "Board",
      .help = "Super I/O devices already active (COM1 is logical\n"
              "device " +
              UartDevice(SuperIo::Com1) + ", COM2 device " + UartDevice(SuperIo::Com2) +
              "); with\n"
              "--sio-absent, the UARTs that decode at their bases\n"
              "all the same (as on QEMU's q35)",
      .key = "board.com*.sio_active",
      .json = "superIo",
      .apply =
          [](OptionState& state, const std::string& value) {
            const auto which = Uarts("--sio-active", value);
            for (std::size_t u = 0; u < 2; ++u) {
              // Only ever adds a UART, so com1 and then com2 amounts to both, and no check for
              // contradicting values is needed. For the same reason the option cannot switch off a
              // device that the file made active.
              state.settings.uarts[u].sioActive |= which[u];
            }
          },
      .read = [](const Reader& r, const toml::node& n, Settings& s,
                 std::size_t u) { s.uarts[u].sioActive = r.Bool(n, "sio_active"); },
      .write = [](const Settings& s, toml::table& t,
                  std::size_t u) { t.insert("sio_active", s.uarts[u].sioActive); },
  });
  rows.push_back({
      .name = "--sio-absent",
      .kind = K::Switch,
      .defaultText = "false",
      .group = "Board",
      .help = "no Super I/O: its ports read 0xFF",
      .key = "board.sio_absent",
      .json = "superIoAbsent",
      .apply =
          [](OptionState& state, const std::string& value) {
            SwitchOf("--sio-absent", &Settings::sioAbsent)(state, value);
          },
      .read = ReadBool("sio_absent", &Settings::sioAbsent),
      .write = WriteBool("sio_absent", &Settings::sioAbsent),
  });
  rows.push_back(SwitchRow(
      {
          .name = "--pm-timer-absent",
          .group = "Board",
          .help = "nothing decodes the PM timer's port: it reads\n"
                  "0xFFFFFFFF (as on QEMU's q35, where the firmware\n"
                  "puts the PM block elsewhere)",
          .key = "board.pm_timer_absent",
      },
      &Settings::pmTimerAbsent));
  rows.push_back({
      .name = "--sio-activate-read",
      .kind = K::Value,
      .value = "com1|com2|both=VALUE",
      .group = "Board",
      .help = "reads of the device's activate register give\n"
              "VALUE, whatever was written (a Super I/O probe)",
      .key = "board.com*.activate_read",
      .apply =
          [](OptionState& state, const std::string& text) {
            const std::string name = "--sio-activate-read";
            const std::size_t eq = text.find('=');
            if (eq == std::string::npos) {
              throw UsageError(name + ": expected com1|com2|both=VALUE, not '" + text + "'");
            }
            const auto which = Uarts(name, text.substr(0, eq));
            const auto read = uint8_t(Number(name, text.substr(eq + 1), 0xFF));
            for (std::size_t u = 0; u < 2; ++u) {
              if (which[u]) {
                // Recorded per UART, so com1=1 and com2=2 can stand together, while both=1
                // followed by com1=2 is refused for COM1.
                state.given.Once(name + " " + UartName(u), std::to_string(read));
                state.settings.uarts[u].activateRead = read;
              }
            }
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t u) {
            s.uarts[u].activateRead = uint8_t(r.Number(n, "activate_read", 0xFF));
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t u) {
            if (s.uarts[u].activateRead) {
              Put(t, "activate_read", *s.uarts[u].activateRead);
            }
          },
      .unset = "not set: reads give what was written",
  });
  rows.push_back({
      .name = "--uart-programmed",
      .kind = K::Value,
      .value = "com1|com2|both[:DIVISOR]",
      .group = "Board",
      .help = "UARTs already programmed by earlier firmware\n(" +
              board::LineFormat(programmed.lcr) + ", FIFOs on, divisor " +
              std::to_string(programmed.divisor) + " unless given)",
      .key = "board.com*.programmed",
      .json = "uarts",
      .apply =
          [](OptionState& state, const std::string& value) {
            const std::string name = "--uart-programmed";
            std::string which = value;
            // The divisor used when the option names no number, taken from the default register
            // setup so that it agrees with the help text.
            uint16_t divisor = board::UartSettings{}.divisor;
            if (const std::size_t colon = which.find(':'); colon != std::string::npos) {
              // The number has to be taken before which is cut at the colon in the next line.
              // "com1:12" gives divisor 12 and then leaves "com1" for Uarts.
              divisor = uint16_t(Number(name, which.substr(colon + 1), 0xFFFF));
              which = which.substr(0, colon);
            }
            const auto uarts = Uarts(name, which);
            for (std::size_t u = 0; u < 2; ++u) {
              if (uarts[u]) {
                state.given.Once(name + " " + UartName(u), std::to_string(divisor));
                // emplace() replaces the whole setup, so registers that a scenario file gave for
                // this UART go back to their defaults, and the option decides the complete state
                // and not just the divisor.
                state.settings.uarts[u].programmed.emplace().divisor = divisor;
              }
            }
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t u) {
            ReadUartProgrammed(r, n, s.uarts[u], std::string("[board.") + UartName(u) + "]");
          },
      .write = [](const Settings& s, toml::table& t,
                  std::size_t u) { WriteUartProgrammed(s.uarts[u], t); },
  });
  rows.push_back({
      .name = "--uart-stuck",
      .kind = K::Value,
      .value = "com1|com2|both[:always|after-first-write]",
      .group = "Board",
      .help = "the UART's transmitter never empties (default\n"
              "always: THRE and TEMT never set)",
      .key = "board.com*.stuck",
      .apply =
          [](OptionState& state, const std::string& value) {
            const std::string name = "--uart-stuck";
            std::string which = value;
            board::Stuck stuck = board::Stuck::Always;
            if (const std::size_t colon = which.find(':'); colon != std::string::npos) {
              const auto named = StuckNamed(which.substr(colon + 1));
              // The value for "not stuck" has a name too, and a scenario file may use it, but
              // after this option it is refused.
              if (!named || *named == board::Stuck::No) {
                throw UsageError(name + ": expected always or after-first-write after ':', not '" +
                                 which.substr(colon + 1) + "'");
              }
              stuck = *named;
              which = which.substr(0, colon);
            }
            const auto uarts = Uarts(name, which);
            for (std::size_t u = 0; u < 2; ++u) {
              if (uarts[u]) {
                state.given.Once(name + " " + UartName(u), StuckName(stuck));
                state.settings.uarts[u].stuck = stuck;
              }
            }
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t u) {
            const std::string name = r.String(n, "stuck");
            const auto stuck = StuckNamed(name);
            if (!stuck) {
              r.Fail(n, "stuck must be no, always or after-first-write, not '" + name + "'");
            }
            // Unlike the option, the file may say no here. The writer saves the field in every
            // case, so a UART that is not stuck has to read back without an error.
            s.uarts[u].stuck = *stuck;
          },
      .write = [](const Settings& s, toml::table& t,
                  std::size_t u) { t.insert("stuck", StuckName(s.uarts[u].stuck)); },
  });
  // Firmware.
  rows.push_back({
      .name = "--generic-level-hob",
      .kind = K::Value,
      .value = "LEVEL[:TRAILING]",
      .group = "Firmware",
      .help = "add a generic level HOB (32-bit level, optional\n"
              "4 more data bytes)",
      .key = "firmware.hob",
      .apply =
          [](OptionState& state, const std::string& text) {
            const std::string name = "--generic-level-hob";
            const std::size_t colon = text.find(':');
            HobEntry hob{HobEntry::Kind::GenericLevel};
            // Without a colon, substr(0, npos) is the whole text, so one line covers both forms.
            // "5:7" gives level 5 with trailing 7, and "5" leaves trailing unset.
            hob.value = Number(name, text.substr(0, colon), 0xFFFFFFFF);
            if (colon != std::string::npos) {
              hob.trailing = uint32_t(Number(name, text.substr(colon + 1), 0xFFFFFFFF));
            }
            AddHob(state, hob);
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            // The file's list replaces the default one completely, with its hand-off and end HOBs
            // included or left out just as the file says. Nothing is added to it, which lets a
            // scenario describe a malformed list and lets a saved one replay exactly.
            s.hobs.clear();
            for (const toml::node& e : r.Array(n, "hob")) {
              s.hobs.push_back(ReadHob(r, e));
            }
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            toml::array hobs;
            for (const HobEntry& hob : s.hobs) {
              hobs.push_back(WriteHob(hob));
            }
            t.insert("hob", std::move(hobs));
          },
  });
  rows.push_back({
      .name = "--platform-level-hob",
      .kind = K::Value,
      .value = "VALUE",
      .group = "Firmware",
      .help = "add a platform level HOB (64-bit; bit 63 set\n"
              "means it holds no level)",
      .key = "firmware.hob",
      .apply =
          [](OptionState& state, const std::string& value) {
            HobEntry hob{HobEntry::Kind::PlatformLevel};
            // No limit is passed, because the option takes the full 64 bits, bit 63 included.
            hob.value = Number("--platform-level-hob", value);
            AddHob(state, hob);
          },
  });
  rows.push_back({
      .name = "--tsc-hob",
      .kind = K::Value,
      .value = "HZ",
      .group = "Firmware",
      .help = "add a time-stamp-counter frequency HOB\n"
              "HOBs go into the list in option order, after the\n"
              "hand-off HOB and before the end HOB.",
      .key = "firmware.hob",
      .apply =
          [](OptionState& state, const std::string& value) {
            HobEntry hob{HobEntry::Kind::Tsc};
            hob.value = Number("--tsc-hob", value);
            AddHob(state, hob);
          },
  });
  rows.push_back({
      .name = "--no-hob-list",
      .kind = K::Flag,
      .defaultText = "hob-list",
      .group = "Firmware",
      .help = "configuration table without the HOB list (it\n"
              "holds only an ACPI table entry)",
      .key = "firmware.config_table",
      .apply =
          [](OptionState& state, const std::string&) {
            // The two flags record different texts under one name, so giving both is refused while
            // repeating the same one is not.
            state.given.Once(kConfigTable, "no HOB list");
            state.settings.configTable = {ConfigEntryNamed("--no-hob-list", "acpi-20")};
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            // The array given in the file replaces the default entries, so an empty array means an
            // empty table.
            s.configTable.clear();
            for (const toml::node& e : r.Array(n, "config_table")) {
              const std::string text = r.String(e, "a config_table entry");
              s.configTable.push_back(
                  r.At(e, [&] { return ConfigEntryNamed("config_table", text); }));
            }
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            toml::array config;
            for (const ConfigEntry& entry : s.configTable) {
              config.push_back(ConfigEntryName(entry));
            }
            t.insert("config_table", std::move(config));
          },
  });
  rows.push_back({
      .name = "--empty-config-table",
      .kind = K::Flag,
      .group = "Firmware",
      .help = "no configuration table entries at all",
      .key = "firmware.config_table",
      .apply =
          [](OptionState& state, const std::string&) {
            state.given.Once(kConfigTable, "empty");
            state.settings.configTable.clear();
          },
  });
  // The revision holds the major version in its upper 16 bits and ten times the minor plus a last
  // digit in the lower 16. For example, 0x00020046 splits into 2 and 70, and 70 / 10 and 70 % 10
  // give "2.70".
  rows.push_back({
      .name = "--revision",
      .kind = K::Value,
      .value = "VALUE",
      .defaultText = host::Hex(defaults.revision, host::HexCase::Upper) + ", " +
                     std::to_string(defaults.revision >> 16) + "." +
                     std::to_string((defaults.revision & 0xFFFF) / 10) +
                     std::to_string((defaults.revision & 0xFFFF) % 10),
      .group = "Firmware",
      .help = "system table revision (default {default})",
      .key = "firmware.revision",
      .apply =
          [](OptionState& state, const std::string& value) {
            state.settings.revision = uint32_t(Number("--revision", value, 0xFFFFFFFF));
            state.given.Once("--revision", std::to_string(state.settings.revision));
          },
      .read = [](const Reader& r, const toml::node& n, Settings& s,
                 std::size_t) { s.revision = uint32_t(r.Number(n, "revision", 0xFFFFFFFF)); },
      .write = [](const Settings& s, toml::table& t,
                  std::size_t) { Put(t, "revision", s.revision); },
  });
  rows.push_back({
      .name = "--sink",
      .kind = K::Value,
      .value = "MASK",
      .group = "Firmware",
      .help = "install a message sink with this message mask",
      .key = "firmware.sink",
      .json = "sink",
      .apply =
          [](OptionState& state, const std::string& value) {
            Settings& s = state.settings;
            // Starts from the sink already configured, if there is one, and changes the mask
            // alone. That lets --sink and --sink-report-status come in either order, and it keeps
            // the file's other value when just one of them is given.
            simfw::MessageSinkConfig sink = s.sink.value_or(simfw::MessageSinkConfig{});
            sink.mask = uint32_t(Number("--sink", value, 0xFFFFFFFF));
            state.given.Once("--sink", std::to_string(sink.mask));
            s.sink = sink;
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            const toml::table* sink = n.as_table();
            if (sink == nullptr) {
              r.Fail(n, "'sink' must be a table");
            }
            r.Keys(*sink, {"mask", "report_status"}, "[firmware.sink]");
            // Starts from the defaults, so a key missing from the table has its default value and
            // does not keep something set earlier. An empty table still installs a sink.
            simfw::MessageSinkConfig config;
            r.Optional(*sink, "mask", [&](const toml::node& m) {
              config.mask = uint32_t(r.Number(m, "mask", 0xFFFFFFFF));
            });
            r.Optional(*sink, "report_status", [&](const toml::node& st) {
              config.reportStatus = ReadStatus(r, st, "report_status");
            });
            s.sink = config;
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            if (s.sink) {
              toml::table sink;
              Put(sink, "mask", s.sink->mask);
              sink.insert("report_status", runner::StatusName(s.sink->reportStatus));
              t.insert("sink", std::move(sink));
            }
          },
      .unset = "not set: no message sink",
  });
  rows.push_back({
      .name = "--sink-report-status",
      .kind = K::Value,
      .value = "STATUS",
      .group = "Firmware",
      .help = "what the sink's ReportCode answers (implies --sink\n"
              "0 unless --sink is given)",
      .key = "firmware.sink",
      .json = "sink",
      .apply =
          [](OptionState& state, const std::string& value) {
            Settings& s = state.settings;
            // As with --sink, the existing sink is the starting point. When there is none, the
            // default one is created, so this option alone is enough to install a sink.
            simfw::MessageSinkConfig sink = s.sink.value_or(simfw::MessageSinkConfig{});
            sink.reportStatus = StatusNamed("--sink-report-status", value);
            state.given.Once("--sink-report-status", std::to_string(sink.reportStatus));
            s.sink = sink;
          },
  });
  rows.push_back({
      .name = "--fail",
      .kind = K::Value,
      .value = "SERVICE[=STATUS][@N]",
      .group = "Firmware",
      .help = "the boot or runtime service fails with STATUS (a\n"
              "name such as EFI_OUT_OF_RESOURCES, or a number;\n"
              "default EFI_DEVICE_ERROR), on every call or on its\n"
              "N-th (repeatable), e.g. --fail CreateEventEx=EFI_ABORTED;\n"
              "names in any letter case; a fault that never\n"
              "applied is reported",
      .key = "firmware.fail",
      .json = "faults",
      .apply =
          [](OptionState& state, const std::string& value) {
            const std::string name = "--fail";
            std::string text = value;
            // The service here just fills the field until it is parsed below. The other two are
            // the real defaults: EFI_DEVICE_ERROR when no status is given, and 0, which stands for
            // every call.
            simfw::Fault fault{simfw::Service::RaiseTPL, EFI_DEVICE_ERROR, 0};
            // The text is taken apart from its end, so the @ part has to go before the = part is
            // read. "CreateEventEx=EFI_ABORTED@2" gives call 2, then EFI_ABORTED, and leaves
            // "CreateEventEx" as the service.
            if (const std::size_t at = text.find('@'); at != std::string::npos) {
              fault.onCall = unsigned(Number(name, text.substr(at + 1), 1'000'000));
              text = text.substr(0, at);
            }
            if (const std::size_t eq = text.find('='); eq != std::string::npos) {
              fault.status = StatusNamed(name, text.substr(eq + 1));
              text = text.substr(0, eq);
            }
            fault.service = ServiceNamed(name, text);
            const std::string call = fault.onCall == 0 ? std::string("every call")
                                                       : "call " + std::to_string(fault.onCall);
            // Service and call together make the name, so one service may fail differently on its
            // first and second call, while two statuses for the same call are refused. The
            // service's name comes from the parsed value, so the letter case typed does not
            // matter.
            state.given.Once("--fail " + std::string(simfw::ServiceName(fault.service)) + " on " +
                                 call,
                             std::to_string(fault.status));
            // The first --fail drops the faults that came from a scenario file; the flag keeps
            // later ones from dropping their predecessors.
            if (!state.faultsGiven) {
              state.settings.faults.clear();
              state.faultsGiven = true;
            }
            state.settings.faults.push_back(fault);
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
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
              // The same defaults as for --fail: an entry with just a service fails with
              // EFI_DEVICE_ERROR on every call.
              simfw::Fault fault{simfw::Service::RaiseTPL, EFI_DEVICE_ERROR, 0};
              const std::string name = r.String(*service, "service");
              fault.service = r.At(*service, [&] { return ServiceNamed("service", name); });
              r.Optional(*t, "status",
                         [&](const toml::node& st) { fault.status = ReadStatus(r, st, "status"); });
              r.Optional(*t, "on_call", [&](const toml::node& c) {
                fault.onCall = unsigned(r.Number(c, "on_call", 1'000'000));
              });
              s.faults.push_back(fault);
            }
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            toml::array faults;
            for (const simfw::Fault& fault : s.faults) {
              toml::table f;
              f.insert("service", std::string(simfw::ServiceName(fault.service)));
              f.insert("status", runner::StatusName(fault.status));
              // Written even when 0, which reads back as every call.
              Put(f, "on_call", fault.onCall, false);
              faults.push_back(std::move(f));
            }
            t.insert("fail", std::move(faults));
          },
  });
  rows.push_back(SwitchRow(
      {
          .name = "--end-of-dxe",
          .group = "Firmware",
          .help = "signal the End-of-DXE event group after the entry\n"
                  "point returns",
          .key = "firmware.end_of_dxe",
          .json = "endOfDxe",
      },
      &Settings::endOfDxe));
  rows.push_back({
      .name = "--set-debug-mask",
      .kind = K::Value,
      .value = "MASK",
      .group = "Firmware",
      .help = "after the entry point, call SetDebugMask of the\n"
              "Debug Mask protocol on the image handle, as\n"
              "another component would",
      .key = "firmware.set_debug_mask",
      .apply =
          [](OptionState& state, const std::string& value) {
            state.settings.setDebugMask = Number("--set-debug-mask", value);
            state.given.Once("--set-debug-mask", std::to_string(*state.settings.setDebugMask));
          },
      .read = [](const Reader& r, const toml::node& n, Settings& s,
                 std::size_t) { s.setDebugMask = r.Number(n, "set_debug_mask"); },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            // The test is for presence, not for a nonzero value: a mask of 0 is a real request to
            // call SetDebugMask and is saved as such.
            if (s.setDebugMask) {
              Put(t, "set_debug_mask", *s.setDebugMask);
            }
          },
      .unset = "not set: SetDebugMask is not called",
  });
  // Run.
  rows.push_back({
      .name = "--max-instructions",
      .kind = K::Value,
      .value = "N",
      .defaultText = std::to_string(limits.instructions),
      .group = "Run",
      .help = "instruction budget per call (default {default})",
      .key = "run.max_instructions",
      .apply =
          [](OptionState& state, const std::string& value) {
            state.settings.limits.instructions = Number("--max-instructions", value);
            state.given.Once("--max-instructions", value);
            // A budget of 0 is refused here and again in the reader below, so neither the command
            // line nor a file can set it.
            if (state.settings.limits.instructions == 0) {
              throw UsageError("--max-instructions must be at least 1");
            }
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            s.limits.instructions = r.Number(n, "max_instructions");
            if (s.limits.instructions == 0) {
              r.Fail(n, "max_instructions must be at least 1");
            }
          },
      .write = [](const Settings& s, toml::table& t,
                  std::size_t) { Put(t, "max_instructions", s.limits.instructions, false); },
  });
  rows.push_back({
      .name = "--max-simulated-ms",
      .kind = K::Value,
      .value = "N",
      .defaultText = std::to_string(limits.simulatedNs / 1'000'000),
      .group = "Run",
      .help = "simulated-time budget per call, in ms (default {default})",
      .key = "run.max_simulated_ms",
      .apply =
          [](OptionState& state, const std::string& value) {
            const uint64_t ms = Number("--max-simulated-ms", value, kMaxSimulatedMs);
            state.given.Once("--max-simulated-ms", value);
            if (ms == 0) {
              throw UsageError("--max-simulated-ms must be at least 1");
            }
            // Cannot overflow, because the text was checked against kMaxSimulatedMs above.
            state.settings.limits.simulatedNs = ms * 1'000'000;
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            const uint64_t ms = r.Number(n, "max_simulated_ms", kMaxSimulatedMs);
            if (ms == 0) {
              r.Fail(n, "max_simulated_ms must be at least 1");
            }
            s.limits.simulatedNs = ms * 1'000'000;
          },
      .write =
          [](const Settings& s, toml::table& t, std::size_t) {
            // Budgets set by the option or by a file are whole milliseconds, so dividing them back
            // gives the number that was entered.
            Put(t, "max_simulated_ms", s.limits.simulatedNs / 1'000'000, false);
          },
  });
  rows.push_back({
      .name = "--max-wall-ms",
      .kind = K::Value,
      .value = "N",
      .defaultText = std::to_string(limits.wall.count()),
      .group = "Run",
      .help = "wall-clock budget per call, in ms (default {default})",
      .key = "run.max_wall_ms",
      .apply =
          [](OptionState& state, const std::string& value) {
            // The limit of one day also keeps the number well inside the range of
            // std::chrono::milliseconds.
            const uint64_t ms = Number("--max-wall-ms", value, kMaxWallMs);
            state.given.Once("--max-wall-ms", value);
            if (ms == 0) {
              throw UsageError("--max-wall-ms must be at least 1");
            }
            state.settings.limits.wall = std::chrono::milliseconds(ms);
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            const uint64_t ms = r.Number(n, "max_wall_ms", kMaxWallMs);
            if (ms == 0) {
              r.Fail(n, "max_wall_ms must be at least 1");
            }
            s.limits.wall = std::chrono::milliseconds(ms);
          },
      .write = [](const Settings& s, toml::table& t,
                  std::size_t) { Put(t, "max_wall_ms", uint64_t(s.limits.wall.count()), false); },
  });
  rows.push_back(SwitchRow(
      {
          .name = "--strict",
          .group = "Run",
          .help = "exit status 1 also when an ASSERT report, a\n"
                  "breakpoint, a halt or a fault that never applied\n"
                  "was seen, with the reason",
          .key = "run.strict",
          .json = "strict",
      },
      &Settings::strict));
  // The same run either way, so no scenario key.
  rows.push_back({
      .name = "--no-fast-forward",
      .kind = K::Flag,
      .group = "Run",
      .help = "run every pass of a polling loop; by default a\n"
              "loop whose device will answer the same for a\n"
              "while (a stuck line, a byte still shifting out)\n"
              "skips ahead to where it would be, with the same\n"
              "result (never saved in a scenario file; off\n"
              "under --gdb)",
      .apply = [](OptionState& state,
                  const std::string&) { state.settings.limits.fastForward = false; },
  });
  // Debugging and views.
  rows.push_back({
      .name = "--gdb",
      .kind = K::Value,
      .value = "PORT",
      .group = "Debugging and views",
      .help = "serve gdb's remote protocol on 127.0.0.1:PORT,\n"
              "stopped before the entry point; prints the\n"
              "add-symbol-file line for QuarnDxe.debug (never\n"
              "saved in a scenario file); gdb may go back too",
      .apply =
          [](OptionState& state, const std::string& value) {
            const uint64_t port = Number("--gdb", value, 65535);
            state.given.Once("--gdb", value);
            // The upper limit is part of the parsing above, but 0 passes it and has to be refused
            // by itself.
            if (port == 0) {
              throw UsageError("--gdb: the port must be from 1 to 65535");
            }
            state.settings.gdbPort = uint16_t(port);
          },
  });
  rows.push_back({
      .name = "--stop-at-instruction",
      .kind = K::Value,
      .value = "N",
      .group = "Debugging and views",
      .help = "with --gdb: stop first N instructions after the\n"
              "entry point's first (gdb's 'monitor position'\n"
              "tells a stop's N)",
      .apply =
          [](OptionState& state, const std::string& value) {
            // Whether --gdb is there as well is not checked here, since it may come later on the
            // command line; FinishOptions does that. A value of 0 is accepted and still counts as
            // given.
            state.settings.stopAtInstruction = Number("--stop-at-instruction", value);
            state.given.Once("--stop-at-instruction", value);
          },
  });
  rows.push_back(FileRow(
      {
          .name = "--vcd",
          .group = "Debugging and views",
          .help = "write the board's wires (UART transmit lines,\n"
                  "DTR, RTS, interrupt flag) as a value-change dump",
          .key = "output.vcd",
      },
      &Settings::vcd));
  rows.push_back(FileRow(
      {
          .name = "--timeline",
          .group = "Debugging and views",
          .help = "write the boot as trace-event JSON (Perfetto)",
          .key = "output.timeline",
      },
      &Settings::timeline));
  // Output.
  rows.push_back({
      .name = "--trace",
      .kind = K::Attached,
      .value = "DEVICES",
      .defaultText = "all",
      .group = "Output",
      .help = "also list the accesses, named and decoded, with\n"
              "the function that made them, repeated ones\n"
              "folded, boot-service calls in between; DEVICES\n"
              "picks some: uart,cmos,pci,sio,timer,halt,\n"
              "services,other (default {default})\n"
              "  --trace=raw                one line per access, unnamed, as tools read it",
      .key = "output.trace",
      .json = "trace",
      .apply =
          [](OptionState& state, const std::string& value) {
            // A bare --trace (which never takes the image) is its default.
            state.given.Once("--trace", value);
            state.settings.trace = ParseTrace("--trace", value);
            // An empty device set is how the settings say that tracing is off, as FinishOptions
            // tests it, so an explicit --trace must not end up with one.
            if (state.settings.trace.devices == 0) {
              throw UsageError("--trace= needs at least one device");
            }
          },
      .read =
          [](const Reader& r, const toml::node& n, Settings& s, std::size_t) {
            const std::string text = r.String(n, "trace");
            s.trace = r.At(n, [&] { return ParseTrace("trace", text); });
          },
      .write = [](const Settings& s, toml::table& t,
                  std::size_t) { t.insert("trace", TraceText(s.trace)); },
  });
  rows.push_back(FileRow(
      {
          .name = "--trace-out",
          .group = "Output",
          .help = "write the trace to FILE instead (implies --trace)",
          .key = "output.trace_out",
      },
      &Settings::traceOut));
  rows.push_back(FileRow(
      {
          .name = "--coverage",
          .group = "Output",
          .help = "write which instructions and functions of the\n"
                  "image ran as an lcov tracefile (genhtml FILE),\n"
                  "over a listing of the image's functions from\n"
                  "its link map written beside FILE (FILE.s),\n"
                  "and per source line through the symbol file\n"
                  "beside the image (QuarnDxe.debug, with\n"
                  "llvm-symbolizer) in FILE.source.info; slows\n"
                  "the run",
          .key = "output.coverage",
          .json = "coverage",
      },
      &Settings::coverage));
  rows.push_back({
      .name = "--json",
      .kind = K::Flag,
      .group = "Output",
      .help = "print the result as JSON instead of text",
      // Read from older files; never saved: the output's form is the command
      // line's, and a plain replay of a saved scenario prints text.
      .key = "output.json",
      .apply = [](OptionState& state, const std::string&) { state.settings.json = true; },
      .read = ReadBool("json", &Settings::json),
      .write = [](const Settings&, toml::table&, std::size_t) {},
      .unset = "is never saved: the output's form is the command line's (--json)",
  });
  rows.push_back({
      .name = "--version",
      .kind = K::Flag,
      .group = "Output",
      .help = "the version of quarn-board",
      .apply = [](OptionState& state, const std::string&) { state.version = true; },
  });
  rows.push_back({
      .name = "--help",
      .alias = "-h",
      .kind = K::Flag,
      .group = "Output",
      .help = "this text",
      .apply = [](OptionState& state, const std::string&) { state.help = true; },
  });
  return rows;
}

} // namespace

// The table is built at the first call and never changed afterwards, so references to it and the
// row pointers from OptionNamed stay valid for the rest of the program. The language makes the
// construction of the local static happen once even if threads race to it.
const std::vector<OptionRow>& OptionTable() {
  static const std::vector<OptionRow> rows = MakeTable();
  return rows;
}

const OptionRow* OptionNamed(const std::string& name) {
  for (const OptionRow& row : OptionTable()) {
    // A switch also answers to its negated form: substr(2) drops the leading dashes, so "--strict"
    // matches "--no-strict". Both spellings give the same row, so the caller must look at the name
    // again to pass "on" or something else to apply. A flag such as --no-fast-forward is found by
    // its own name and has no negation. An unknown name gives null.
    if (name == row.name || (!row.alias.empty() && name == row.alias) ||
        (row.kind == OptionKind::Switch && name == "--no-" + row.name.substr(2))) {
      return &row;
    }
  }
  return nullptr;
}

// Completes and checks what depends on several options together, so it must run after the last of
// them has been applied. Call it once per command line: a second call would append another end
// HOB.
void FinishOptions(OptionState& state) {
  Settings& s = state.settings;
  if (state.hobsGiven) {
    // Looks at the flags given as options, not at the table's contents, so a table that a scenario
    // file wrote without a HOB list is not refused here.
    if (state.given.Has(kConfigTable)) {
      throw UsageError("HOB options contradict --no-hob-list and --empty-config-table: the "
                       "firmware would have no HOB list to put them in");
    }
    // Closes the list that AddHob began with the hand-off HOB. A list from the defaults or from a
    // file is left alone, since it brings its own end.
    s.hobs.push_back(HobEntry{HobEntry::Kind::End});
  }
  // Tested here because the two options may come in either order.
  if (s.stopAtInstruction && !s.gdbPort) {
    throw UsageError("--stop-at-instruction needs --gdb: the stub waits there");
  }
  // Naming a trace file, by option or in a scenario, implies tracing: with no devices chosen all
  // of them are traced, while a choice made through --trace or the file is kept.
  if (!s.traceOut.empty() && s.trace.devices == 0) {
    s.trace.devices = TraceAll;
  }
}

} // namespace quarn_board
