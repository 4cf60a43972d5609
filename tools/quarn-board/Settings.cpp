// SPDX-License-Identifier: BSD-2-Clause
// Settings into a board and firmware scenario, and the names options,
// scenario files and output share. Service and status names are matched in
// any letter case; a name that matches nothing gives the list of names.
#include "Settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Guids.h"
#include "Hardware/SuperIo.h"
#include "runner/Names.h"
#include "simfw/Services.h"

namespace quarn_board {

namespace {

// Goes through unsigned char because std::tolower is undefined for the negative values a plain
// char may hold.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// ParseTrace and TraceText both walk this table, so a name that is read is also the name written
// back.
struct TraceName {
  const char* name;
  unsigned bits;
};
// TraceText lists devices in this order. The eight rows cover every bit of TraceAll (0xFF); a new
// device needs a row here, its bit in TraceAll and its name in ParseTrace's message.
constexpr TraceName kTraceNames[] = {
    {"uart", TraceUart},   {"cmos", TraceCmos}, {"pci", TracePci},           {"sio", TraceSio},
    {"timer", TraceTimer}, {"halt", TraceHalt}, {"services", TraceServices}, {"other", TraceOther},
};

} // namespace

// Compares every field, also those the entry's kind does not use, so two Tsc entries with
// different leftover data are unequal. The GUID is compared byte by byte.
bool HobEntry::operator==(const HobEntry& other) const {
  return kind == other.kind && value == other.value && trailing == other.trailing &&
         std::memcmp(&guid, &other.guid, sizeof guid) == 0 && type == other.type &&
         length == other.length && data == other.data;
}

// "all" and "raw" count only as the whole text: "uart,all" looks for a device called "all" and
// throws. Device names are matched in lower case only.
TraceSetup ParseTrace(const std::string& option, const std::string& text) {
  TraceSetup trace;
  if (text.empty()) {
    return trace;
  }
  if (text == "all") {
    trace.devices = TraceAll;
    return trace;
  }
  if (text == "raw") {
    trace.devices = TraceAll;
    trace.raw = true;
    return trace;
  }
  // "uart,cmos" gives names at 0 and 5; the last ends at the text's size, 9, so start becomes 10
  // and the loop ends. After "uart," start equals the size, 5, which still runs once, and the
  // empty name is refused.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, comma - start);
    const auto* found = std::find_if(std::begin(kTraceNames), std::end(kTraceNames),
                                     [&](const TraceName& t) { return name == t.name; });
    if (found == std::end(kTraceNames)) {
      throw UsageError(option + ": no trace device '" + name +
                       "' (all, raw, uart, cmos, pci, sio, timer, halt, services, other)");
    }
    trace.devices |= found->bits;
    start = comma + 1;
  }
  return trace;
}

// raw is tested first because ParseTrace sets TraceAll for it too. With no devices the result is
// "", which ParseTrace reads back as no trace.
std::string TraceText(const TraceSetup& trace) {
  if (trace.raw) {
    return "raw";
  }
  if (trace.devices == TraceAll) {
    return "all";
  }
  std::string text;
  for (const TraceName& t : kTraceNames) {
    if ((trace.devices & t.bits) != 0) {
      text += (text.empty() ? "" : ",") + std::string(t.name);
    }
  }
  return text;
}

// Carries over the board, the firmware and endOfDxe. Run limits, setDebugMask and the output
// choices are not part of the result.
runner::Scenario ToScenario(const Settings& s) {
  runner::Scenario scenario;
  runner::BoardSetup& board = scenario.board;
  board.preset = s.preset;
  board.cmos.assign(s.cmos.begin(), s.cmos.end());
  board.platformEnvironment = s.pciByte;
  board.sioAbsent = s.sioAbsent;
  board.com1Active = s.uarts[0].sioActive;
  board.com2Active = s.uarts[1].sioActive;
  // The scenario has com1 and com2 as separate members; these pointers let the loop index them
  // like s.uarts. A UART with no programmed divisor leaves its member untouched.
  std::optional<board::UartSettings>* programmed[] = {&board.com1, &board.com2};
  for (std::size_t u = 0; u < 2; ++u) {
    if (s.uarts[u].programmed) {
      board::UartSettings settings;
      settings.divisor = *s.uarts[u].programmed;
      *programmed[u] = settings;
    }
    board.stuck[u] = s.uarts[u].stuck;
    board.activateRead[u] = s.uarts[u].activateRead;
  }

  simfw::FirmwareConfig& firmware = scenario.firmware;
  firmware.revision = s.revision;
  // Cleared first so that the table holds exactly the listed entries, and none when the list is
  // empty.
  firmware.configurationTable.clear();
  for (const ConfigEntry& entry : s.configTable) {
    // For the HOB list the flag decides and the entry's own guid is ignored; the default in
    // Settings leaves that guid unset.
    firmware.configurationTable.push_back(entry.hobList
                                              ? simfw::ConfigTableEntry::HobList()
                                              : simfw::ConfigTableEntry{entry.guid, 0, false});
  }
  // Entries are added in the order given and none is supplied: a list without Handoff or End is
  // built without it.
  simfw::HobListBuilder hobs;
  try {
    for (const HobEntry& hob : s.hobs) {
      switch (hob.kind) {
      case HobEntry::Kind::Handoff:
        hobs.AddHandoff();
        break;
      case HobEntry::Kind::GenericLevel:
        // A missing trailing value differs from a trailing 0: only a present one goes to the
        // overload that takes the extra word.
        if (hob.trailing) {
          hobs.AddGenericLevel(uint32_t(hob.value), *hob.trailing);
        } else {
          hobs.AddGenericLevel(uint32_t(hob.value));
        }
        break;
      case HobEntry::Kind::PlatformLevel:
        hobs.AddPlatformLevel(hob.value);
        break;
      case HobEntry::Kind::Tsc:
        hobs.AddTscFrequency(hob.value);
        break;
      case HobEntry::Kind::Guid:
        hobs.AddGuid(hob.guid, hob.data);
        break;
      case HobEntry::Kind::Raw:
        hobs.AddRaw(hob.type, hob.length, hob.data);
        break;
      case HobEntry::Kind::End:
        hobs.AddEnd();
        break;
      }
    }
  } catch (const std::invalid_argument& error) {
    // What the builder rejects becomes a UsageError, so it is reported like other bad settings;
    // other exception types pass through.
    throw UsageError(std::string("HOB list: ") + error.what());
  }
  firmware.hobList = hobs;
  firmware.messageSink = s.sink;
  firmware.faults = s.faults;
  scenario.signalEndOfDxe = s.endOfDxe;
  return scenario;
}

const char* UartName(std::size_t uart) {
  return uart == 0 ? "com1" : "com2";
}

const char* StuckName(board::Stuck stuck) {
  switch (stuck) {
  case board::Stuck::No:
    return "no";
  case board::Stuck::AfterFirstWrite:
    return "after-first-write";
  case board::Stuck::Always:
    return "always";
  }
  // Reached only by a value outside the enumeration. As the switch has no default, compilers can
  // warn when a new enumerator lacks a name.
  return "?";
}

std::optional<board::Stuck> StuckNamed(const std::string& name) {
  // Searches through StuckName, so the two directions cannot disagree; a new enumerator must be
  // added to this list to be found.
  for (board::Stuck stuck :
       {board::Stuck::No, board::Stuck::AfterFirstWrite, board::Stuck::Always}) {
    if (name == StuckName(stuck)) {
      return stuck;
    }
  }
  return std::nullopt;
}

const char* HobKindName(HobEntry::Kind kind) {
  switch (kind) {
  case HobEntry::Kind::Handoff:
    return "handoff";
  case HobEntry::Kind::GenericLevel:
    return "generic-level";
  case HobEntry::Kind::PlatformLevel:
    return "platform-level";
  case HobEntry::Kind::Tsc:
    return "tsc";
  case HobEntry::Kind::Guid:
    return "guid";
  case HobEntry::Kind::Raw:
    return "raw";
  case HobEntry::Kind::End:
    return "end";
  }
  return "?";
}

std::optional<HobEntry::Kind> HobKindNamed(const std::string& name) {
  // Relies on the kinds being numbered from 0 without gaps and on End being the last; a kind
  // placed after End would not be found.
  for (unsigned k = 0; k <= unsigned(HobEntry::Kind::End); ++k) {
    if (name == HobKindName(HobEntry::Kind(k))) {
      return HobEntry::Kind(k);
    }
  }
  return std::nullopt;
}

// The list for the message grows as the search passes each service, so it is complete only when
// nothing matched.
simfw::Service ServiceNamed(const std::string& where, const std::string& name) {
  const std::string wanted = Lower(name);
  std::string all;
  for (std::size_t i = 0; i < simfw::kServiceCount; ++i) {
    const auto service = simfw::Service(i);
    const std::string_view listed = simfw::ServiceName(service);
    if (Lower(std::string(listed)) == wanted) {
      return service;
    }
    all += (all.empty() ? "" : " ") + std::string(listed);
  }
  throw UsageError(where + ": no boot or runtime service is called '" + name +
                   "'; the services are: " + all);
}

uint64_t StatusNamed(const std::string& where, const std::string& text) {
  uint64_t status = 0;
  if (!runner::ParseStatus(text, status)) {
    throw UsageError(where + ": '" + text +
                     "' is neither a status name (such as EFI_NOT_FOUND) nor a number");
  }
  return status;
}

std::optional<EFI_GUID> ParseGuid(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d[8] = {};
  int used = 0;
  // %n stores how many characters were consumed and does not count as a conversion, hence 11 for
  // three fields and eight bytes. If the last byte is one digit and a stray character, all 11
  // convert and the size is 36, but used is 35 and the text is refused.
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &a, &b, &c, &d[0], &d[1],
                  &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &used) != 11 ||
      used != 36) {
    return std::nullopt;
  }
  // The first three fields are numbers, while the last eight bytes are stored in the order they
  // are written.
  EFI_GUID guid{a, uint16_t(b), uint16_t(c), {}};
  for (int i = 0; i < 8; ++i) {
    guid.Data4[i] = uint8_t(d[i]);
  }
  return guid;
}

// The HOB list's GUID written out gives hobList false, so only the word "hob-list" makes
// ToScenario point the entry at the list.
ConfigEntry ConfigEntryNamed(const std::string& where, const std::string& text) {
  if (text == "hob-list") {
    return {gEfiHobListGuid, true};
  }
  if (text == "acpi-20") {
    return {gEfiAcpi20TableGuid, false};
  }
  if (const auto guid = ParseGuid(text)) {
    return {*guid, false};
  }
  throw UsageError(where + ": '" + text + "' is neither hob-list, acpi-20 nor a GUID such as " +
                   simfw::GuidText(gEfiAcpi20TableGuid));
}

// The flag is tested before the GUID, which may be unset in a HOB list entry.
std::string ConfigEntryName(const ConfigEntry& entry) {
  if (entry.hobList) {
    return "hob-list";
  }
  if (entry.guid == gEfiAcpi20TableGuid) {
    return "acpi-20";
  }
  return simfw::GuidText(entry.guid);
}

} // namespace quarn_board
