// SPDX-License-Identifier: BSD-2-Clause
// Everything one quarn-board run is told, as plain data: the board, the
// firmware, the run's bounds and what to print. Options and scenario files
// both fill it (the file first, the command line over it); a scenario file
// written from it replays the run exactly. ToScenario turns it into what
// the board and the image runner take.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base.h"
#include "board/Uart16550.h"
#include "runner/ImageRunner.h"
#include "runner/Scenario.h"
#include "simfw/Firmware.h"
#include "simfw/MessageSink.h"

namespace quarn_board {

// Bad usage or a bad scenario value; main reports it as a one-line reason
// with exit status 2.
class UsageError : public std::runtime_error {
public:
  explicit UsageError(const std::string& what, bool json = false)
      : std::runtime_error(what), json_(json) {}
  // The settings read so far asked for JSON (a scenario file's json = true).
  bool Json() const { return json_; }

private:
  bool json_;
};

struct HobEntry {
  enum class Kind : uint8_t { Handoff, GenericLevel, PlatformLevel, Tsc, Guid, Raw, End };
  HobEntry(Kind k = Kind::End) : kind(k) {}
  Kind kind;
  uint64_t value = 0;               // level, platform value or frequency
  std::optional<uint32_t> trailing; // generic level: 4 more data bytes
  EFI_GUID guid{};                  // Guid
  uint16_t type = 0, length = 0;    // Raw: header type and HobLength as written
  std::vector<uint8_t> data;        // Guid and Raw bodies
  bool operator==(const HobEntry&) const;
};

struct UartSetup {
  bool sioActive = false;                // its Super I/O device left active
  std::optional<uint16_t> programmed;    // left programmed (8N1, FIFOs on) at this divisor
  board::Stuck stuck = board::Stuck::No; // its transmitter
  std::optional<uint8_t> activateRead;   // what reads of its Super I/O activate register give
  bool operator==(const UartSetup&) const = default;
};

struct ConfigEntry {
  EFI_GUID guid{};
  bool hobList = false; // points at the HOB list
};

// Trace selection: nothing, everything readable, raw, or some devices.
enum TraceDevice : unsigned {
  TraceUart = 1u << 0,
  TraceCmos = 1u << 1,
  TracePci = 1u << 2,
  TraceSio = 1u << 3,
  TraceTimer = 1u << 4, // the ACPI PM timer
  TraceHalt = 1u << 5,  // the halt report's ports
  TraceServices = 1u << 6,
  TraceOther = 1u << 7, // any access no device above claims
  TraceAll = 0xFF,
};
struct TraceSetup {
  unsigned devices = 0; // 0: no trace
  bool raw = false;     // one line per access as board::Describe writes it
  bool operator==(const TraceSetup&) const = default;
};
// "uart,cmos", "all", "raw", "" (none); and back. Throws UsageError.
TraceSetup ParseTrace(const std::string& option, const std::string& text);
std::string TraceText(const TraceSetup& trace);

struct Settings {
  // Board.
  board::Preset preset = board::Preset::Server;
  std::map<uint8_t, uint8_t> cmos; // over the preset
  std::optional<uint8_t> pciByte;  // platform environment
  bool sioAbsent = false;
  std::array<UartSetup, 2> uarts; // COM1, COM2
  // Firmware.
  uint32_t revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  std::vector<ConfigEntry> configTable{ConfigEntry{{}, true}};
  std::vector<HobEntry> hobs{HobEntry{HobEntry::Kind::Handoff}, HobEntry{HobEntry::Kind::End}};
  std::optional<simfw::MessageSinkConfig> sink;
  std::vector<simfw::Fault> faults;
  bool endOfDxe = false;
  // After the entry point: SetDebugMask of the Debug Mask protocol on the
  // image handle, called as another component would.
  std::optional<uint64_t> setDebugMask;
  // Run.
  runner::RunLimits limits;
  bool strict = false;
  // Output.
  bool json = false;
  TraceSetup trace;
  std::string traceOut; // empty: the trace goes with the rest of the output
  std::string coverage; // lcov tracefile of the image's instructions; empty: none
  std::string vcd;      // the board's wires as a value-change dump; empty: none
  std::string timeline; // the boot as trace-event JSON; empty: none
  // Serve gdb's remote protocol on this loopback port. A person at the
  // keyboard, not the run: never read from or saved to a scenario file.
  std::optional<uint16_t> gdbPort;
  // Under gdb: the first stop is this many instructions after the entry
  // point's first, the run to there made again from the scenario.
  std::optional<uint64_t> stopAtInstruction;
};

// The board and firmware the settings describe. Throws UsageError for what
// the board or the firmware cannot represent (a HOB over 64 KiB, say).
runner::Scenario ToScenario(const Settings& settings);

// Names shared by options, scenario files and output.
const char* UartName(std::size_t uart); // "com1"
const char* StuckName(board::Stuck stuck);
std::optional<board::Stuck> StuckNamed(const std::string& name);
const char* HobKindName(HobEntry::Kind kind); // "generic-level"
std::optional<HobEntry::Kind> HobKindNamed(const std::string& name);
// The service of that name, any letter case; the error lists every name.
simfw::Service ServiceNamed(const std::string& where, const std::string& name);
// A status name (any case, with or without EFI_) or a number.
uint64_t StatusNamed(const std::string& where, const std::string& text);
// "hob-list", "acpi-20" or a GUID in registry form.
ConfigEntry ConfigEntryNamed(const std::string& where, const std::string& text);
std::string ConfigEntryName(const ConfigEntry& entry);
std::optional<EFI_GUID> ParseGuid(const std::string& text);

} // namespace quarn_board
