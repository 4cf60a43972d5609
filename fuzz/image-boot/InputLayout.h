// SPDX-License-Identifier: BSD-2-Clause
// The image-boot input layout, once: the fixed fields in input order with
// the bits and codes they hold, then the records that follow them (faults,
// calls after the entry, HOBs). The fuzz target decodes inputs with it, the
// seed writer (SeedWriter.cpp) encodes the corpus with it, and LayoutText()
// is its documentation (quarn-image-boot-seeds --layout prints it).
// Little-endian; a field past the end of an input reads as zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "Uefi.h"
#include "simfw/Services.h"

namespace fuzz::image_boot {

struct Bit {
  uint8_t mask;
  std::string_view meaning;
};

struct Code {
  uint8_t value;
  std::string_view meaning;
};

// ---- The fixed fields.

// Board.
inline constexpr uint8_t BoardBlank = 1u << 0, BoardCom1Active = 1u << 1, BoardCom2Active = 1u << 2,
                         BoardCom1Programmed = 1u << 3, BoardCom2Programmed = 1u << 4,
                         BoardPciByte = 1u << 5, BoardNoSuperIo = 1u << 6, BoardEndOfDxe = 1u << 7;
inline constexpr Bit kBoardBits[] = {
    {BoardBlank, "blank preset"},
    {BoardCom1Active, "COM1 left active"},
    {BoardCom2Active, "COM2 left active"},
    {BoardCom1Programmed, "COM1 left programmed (its divisor and line control)"},
    {BoardCom2Programmed, "COM2 left programmed"},
    {BoardPciByte, "the PCI byte is set"},
    {BoardNoSuperIo, "no Super I/O"},
    {BoardEndOfDxe, "End-of-DXE signalled after the entry"},
};

// Lines; bits 0-3 unused.
inline constexpr uint8_t LinesCom1Forced = 1u << 4, LinesCom2Forced = 1u << 5,
                         LinesNoPmTimer = 1u << 6, LinesSink = 1u << 7;
inline constexpr Bit kLinesBits[] = {
    {LinesCom1Forced, "COM1's activate register reads forced"},
    {LinesCom2Forced, "COM2's activate register reads forced"},
    {LinesNoPmTimer, "no PM timer"},
    {LinesSink, "a message sink"},
};

// Stuck transmitters. A stuck line costs the driver a million polls per
// wait, a thousand times a healthy boot: a whole byte, so that the engine
// does not stumble into it with every other mutation.
enum class StuckAs : uint8_t { No, AfterFirstByte, Always };
struct StuckCode {
  uint8_t value;
  StuckAs com1, com2;
  std::string_view meaning;
};
inline constexpr StuckCode kStuckCodes[] = {
    {0x51, StuckAs::Always, StuckAs::No, "COM1"},
    {0x52, StuckAs::AfterFirstByte, StuckAs::No, "COM1 after its first byte"},
    {0x54, StuckAs::No, StuckAs::Always, "COM2"},
    {0x58, StuckAs::No, StuckAs::AfterFirstByte, "COM2 after its first byte"},
    {0x5F, StuckAs::Always, StuckAs::Always, "both"},
};

// CMOS.
inline constexpr uint8_t CmosLevel = 1u << 0, CmosLineSpeed = 1u << 1, CmosPair1 = 1u << 2,
                         CmosPair2 = 1u << 3;
inline constexpr Bit kCmosBits[] = {
    {CmosLevel, "the level bytes apply"},
    {CmosLineSpeed, "the line-speed byte applies"},
    {CmosPair1, "the first (index, value) pair applies"},
    {CmosPair2, "the second pair applies"},
};

// What the sink's ReportCode answers and what a fault returns: an index
// into this list (a fault's status skips its first entry).
inline constexpr EFI_STATUS kStatuses[] = {
    EFI_SUCCESS,     EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND,
    EFI_UNSUPPORTED, EFI_ABORTED,      EFI_ACCESS_DENIED,    EFI_WARN_UNKNOWN_GLYPH};

// Tables: bits 0-1 a mode, then flags.
inline constexpr uint8_t TablesMode = 0x03;
enum TablesModeCode : uint8_t { TablesHobList, TablesAcpiOnly, TablesNone, TablesHobListTwice };
inline constexpr Code kTablesModes[] = {
    {TablesHobList, "the HOB list"},
    {TablesAcpiOnly, "only an ACPI entry"},
    {TablesNone, "none"},
    {TablesHobListTwice, "the HOB list twice"},
};
inline constexpr uint8_t TablesNoHandoff = 1u << 2, TablesNoEnd = 1u << 3,
                         TablesOldRevision = 1u << 4;
inline constexpr Bit kTablesBits[] = {
    {TablesNoHandoff, "no hand-off HOB first"},
    {TablesNoEnd, "no end HOB last"},
    {TablesOldRevision, "an old system table revision"},
};
inline constexpr uint32_t kOldRevision = (2u << 16) | 0u;

// The count fields use their bits 0-1.
inline constexpr uint8_t CountMask = 0x03;

enum class Field : uint8_t {
  Board,
  Lines,
  PciByte,
  Com1Forced,
  Com2Forced,
  Stuck,
  Com1Divisor,
  Com1Lcr,
  Com2Divisor,
  Com2Lcr,
  Cmos,
  Level,
  LineSpeed,
  Pair1Index,
  Pair1Value,
  Pair2Index,
  Pair2Value,
  SinkMask,
  SinkStatus,
  Tables,
  FaultCount,
};

struct FieldInfo {
  Field field;
  uint8_t size; // bytes
  std::string_view meaning;
  std::span<const Bit> bits = {};
  std::span<const Code> codes = {};
};

inline constexpr FieldInfo kFields[] = {
    {Field::Board, 1, "board", kBoardBits},
    {Field::Lines, 1, "lines (bits 0-3 unused)", kLinesBits},
    {Field::PciByte, 1, "the PCI byte"},
    {Field::Com1Forced, 1, "what COM1's activate register reads when forced"},
    {Field::Com2Forced, 1, "what COM2's activate register reads when forced"},
    {Field::Stuck, 1, "stuck transmitters (any value not below: none)"},
    {Field::Com1Divisor, 2, "COM1 divisor"},
    {Field::Com1Lcr, 1, "COM1 line control"},
    {Field::Com2Divisor, 2, "COM2 divisor"},
    {Field::Com2Lcr, 1, "COM2 line control"},
    {Field::Cmos, 1, "CMOS", kCmosBits},
    {Field::Level, 4, "CMOS level bytes"},
    {Field::LineSpeed, 1, "CMOS line-speed byte"},
    {Field::Pair1Index, 1, "first CMOS pair: index"},
    {Field::Pair1Value, 1, "first CMOS pair: value"},
    {Field::Pair2Index, 1, "second CMOS pair: index"},
    {Field::Pair2Value, 1, "second CMOS pair: value"},
    {Field::SinkMask, 4, "the sink's mask"},
    {Field::SinkStatus, 1, "the sink's ReportCode answer (an index into the statuses)"},
    {Field::Tables, 1, "tables: bits 0-1", kTablesBits, kTablesModes},
    {Field::FaultCount, 1, "faults: count (bits 0-1), each a fault record"},
};
inline constexpr std::size_t kFieldCount = std::size(kFields);

consteval bool FieldsInOrder() {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (static_cast<std::size_t>(kFields[i].field) != i) {
      return false;
    }
  }
  return true;
}
static_assert(FieldsInOrder(), "kFields is indexed by Field");

constexpr std::size_t OffsetOf(Field field) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(field); ++i) {
    offset += kFields[i].size;
  }
  return offset;
}

// The fixed fields, read or to be written in kFields order.
struct Fields {
  std::array<uint64_t, kFieldCount> values{};
  uint64_t& operator[](Field field) { return values[static_cast<std::size_t>(field)]; }
  uint64_t operator[](Field field) const { return values[static_cast<std::size_t>(field)]; }
};

// ---- The records after the fixed fields.

struct RecordField {
  std::string_view name;
  uint8_t size; // bytes
};

struct Record {
  uint8_t code; // the kind, where records have kinds
  std::string_view meaning;
  std::array<RecordField, 3> fields;
  uint8_t fieldCount;
  bool body; // then a body of (the last field & BodyMask) bytes
};
inline constexpr uint8_t BodyMask = 63;

// A fault: the service, the status it returns, the call it fails on (0
// every call; bits 0-1). Services below FaultAnyService come from
// kFaultServices, modulo its length; from there on, any boot service by
// number, modulo their count.
inline constexpr Record kFault = {
    0, "fault", {{{"service", 1}, {"status", 1}, {"call number", 1}}}, 3, false};
inline constexpr uint8_t FaultAnyService = 0x80;
// The services the driver calls, then two it never calls (a fault that
// never applies).
inline constexpr auto kFaultServices = [] {
  std::array<simfw::Service, std::size(simfw::kDriverServices) + 2> out{};
  std::size_t i = 0;
  for (const simfw::Service service : simfw::kDriverServices) {
    out[i++] = service;
  }
  out[i++] = simfw::Service::HandleProtocol;
  out[i++] = simfw::Service::OpenProtocol;
  return out;
}();

// Calls after the entry: a count byte (bits 0-1), then each call.
inline constexpr Record kCall = {0, "call", {{{"kind", 1}, {"value", 8}}}, 2, false};
enum CallKind : uint8_t { CallGet, CallGetNull, CallSet }; // the kind's bits 0-1; 3 is Set too
inline constexpr Code kCallKinds[] = {{CallGet, "GetDebugMask"},
                                      {CallGetNull, "GetDebugMask with a null pointer"},
                                      {CallSet, "SetDebugMask of the value (3 as well)"}};

// HOBs, to the end of the input: a kind byte (bits 0-2), then its fields.
inline constexpr uint8_t HobKindMask = 0x07;
enum HobKind : uint8_t {
  HobHandoff,
  HobGenericLevel,
  HobGenericLevelTrailing,
  HobPlatformLevel,
  HobCounterFrequency,
  HobRaw,
  HobAnyType,
  HobEnd,
};
inline constexpr Record kHobs[] = {
    {HobHandoff, "hand-off", {{{"boot mode", 1}}}, 1, false},
    {HobGenericLevel, "generic level", {{{"level", 4}}}, 1, false},
    {HobGenericLevelTrailing,
     "generic level and trailing",
     {{{"level", 4}, {"trailing", 4}}},
     2,
     false},
    {HobPlatformLevel, "platform level", {{{"value", 8}}}, 1, false},
    {HobCounterFrequency, "counter frequency", {{{"hz", 8}}}, 1, false},
    {HobRaw, "raw", {{{"type", 2}, {"length", 1}, {"body size", 1}}}, 3, true},
    {HobAnyType, "any type", {{{"type", 2}, {"body size", 1}}}, 2, true},
    {HobEnd, "end of list", {}, 0, false},
};
static_assert(std::size(kHobs) == HobKindMask + 1);

// One record's fields as read, and its body.
struct RecordValues {
  std::array<uint64_t, 3> fields{};
  std::span<const uint8_t> body;
};

// ---- Reading and writing by the tables.

inline Fields ReadFields(FuzzInput& in) {
  Fields out;
  for (const FieldInfo& f : kFields) {
    uint64_t value = 0;
    for (unsigned b = 0; b < f.size; ++b) {
      value |= uint64_t(in.Take<uint8_t>()) << (8 * b);
    }
    out[f.field] = value;
  }
  return out;
}

inline RecordValues ReadRecord(FuzzInput& in, const Record& record) {
  RecordValues out;
  for (unsigned i = 0; i < record.fieldCount; ++i) {
    for (unsigned b = 0; b < record.fields[i].size; ++b) {
      out.fields[i] |= uint64_t(in.Take<uint8_t>()) << (8 * b);
    }
  }
  if (record.body) {
    out.body = in.TakeBytes(out.fields[record.fieldCount - 1] & BodyMask);
  }
  return out;
}

inline void Put(std::vector<uint8_t>& out, uint64_t value, unsigned size) {
  for (unsigned b = 0; b < size; ++b) {
    out.push_back(uint8_t(value >> (8 * b)));
  }
}

inline void WriteFields(std::vector<uint8_t>& out, const Fields& fields) {
  for (const FieldInfo& f : kFields) {
    Put(out, fields[f.field], f.size);
  }
}

// Fields as given; a record with a body takes its size field from the body.
inline void WriteRecord(std::vector<uint8_t>& out, const Record& record,
                        std::array<uint64_t, 3> fields, std::span<const uint8_t> body = {}) {
  if (record.body) {
    fields[record.fieldCount - 1] = body.size();
  }
  for (unsigned i = 0; i < record.fieldCount; ++i) {
    Put(out, fields[i], record.fields[i].size);
  }
  out.insert(out.end(), body.begin(), body.end());
}

// ---- The documentation.

inline std::string LayoutText() {
  std::string out = "image-boot input, little-endian; fields past the end read as zero\n";
  char line[160];
  const auto bits = [&](std::span<const Bit> list) {
    for (const Bit& b : list) {
      std::snprintf(line, sizeof line, "            bit %u: %.*s\n",
                    unsigned(__builtin_ctz(b.mask)), int(b.meaning.size()), b.meaning.data());
      out += line;
    }
  };
  const auto codes = [&](std::span<const Code> list) {
    for (const Code& c : list) {
      std::snprintf(line, sizeof line, "            0x%02X: %.*s\n", c.value, int(c.meaning.size()),
                    c.meaning.data());
      out += line;
    }
  };
  out += "offset size field\n";
  for (const FieldInfo& f : kFields) {
    std::snprintf(line, sizeof line, "%6zu %4u %.*s\n", OffsetOf(f.field), unsigned(f.size),
                  int(f.meaning.size()), f.meaning.data());
    out += line;
    codes(f.codes);
    bits(f.bits);
    if (f.field == Field::Stuck) {
      for (const StuckCode& c : kStuckCodes) {
        std::snprintf(line, sizeof line, "            0x%02X: %.*s\n", c.value,
                      int(c.meaning.size()), c.meaning.data());
        out += line;
      }
    }
  }
  const auto record = [&](const Record& r, bool kind) {
    if (kind) {
      std::snprintf(line, sizeof line, "  kind %u, %.*s:", unsigned(r.code), int(r.meaning.size()),
                    r.meaning.data());
    } else {
      std::snprintf(line, sizeof line, "  %.*s:", int(r.meaning.size()), r.meaning.data());
    }
    out += line;
    for (unsigned i = 0; i < r.fieldCount; ++i) {
      std::snprintf(line, sizeof line, " %.*s (%u)", int(r.fields[i].name.size()),
                    r.fields[i].name.data(), unsigned(r.fields[i].size));
      out += line;
    }
    out += r.body ? ", then the body (body size & " + std::to_string(BodyMask) + " bytes)\n" : "\n";
  };
  out += "then the fault records, each\n";
  record(kFault, false);
  std::snprintf(line, sizeof line, "    service below 0x%02X, modulo %zu:", FaultAnyService,
                kFaultServices.size());
  out += line;
  for (const simfw::Service service : kFaultServices) {
    out += " " + std::string(simfw::ServiceName(service));
  }
  std::snprintf(line, sizeof line,
                "\n    from 0x%02X on: boot service number (service modulo %zu)\n"
                "    status: an index into the statuses after the first; call number: bits 0-1,\n"
                "    0 every call\n",
                FaultAnyService, simfw::kBootServiceCount);
  out += line;
  out += "then calls after the entry: count (bits 0-1), each\n";
  record(kCall, false);
  codes(kCallKinds);
  out += "then HOBs to the end: a kind byte (bits 0-2) and its fields\n";
  for (const Record& r : kHobs) {
    record(r, true);
  }
  std::snprintf(line, sizeof line, "old revision: 0x%X\n", kOldRevision);
  out += line;
  out += "statuses:";
  for (const EFI_STATUS status : kStatuses) {
    std::snprintf(line, sizeof line, " 0x%llX", static_cast<unsigned long long>(status));
    out += line;
  }
  out += "\n";
  return out;
}

} // namespace fuzz::image_boot
