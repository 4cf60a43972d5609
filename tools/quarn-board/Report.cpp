// SPDX-License-Identifier: BSD-2-Clause
// Gathering and printing one boot's records: UART text folded as a terminal
// shows it, the firmware's records, and the same in JSON (nlohmann-json).
#include "Report.h"

#include "Trace.h"

#include <cstdio>
#include <filesystem>
#include <iomanip>

#include <nlohmann/json.hpp>

#include "Uefi.h"
#include "host/Hex.h"
#include "runner/Names.h"

namespace quarn_board {

namespace {

// How the image's assertion reports begin, on a UART or in its buffer.
constexpr std::string_view kAssertionPrefix = "ASSERT";

// The assertion report nearest the top of a stack: the one DebugAssert
// formatted into its buffer, above the breakpoint's stack pointer (a stale
// message of a call that has returned lies below it). Printable text up to
// the line's end; "" when there is none.
std::string ReportOnStack(const std::string& stack) {
  // The search takes the match at the lowest offset, so when several reports lie in the bytes the
  // later ones are ignored.
  const std::size_t start = stack.find(kAssertionPrefix);
  if (start == std::string::npos) {
    return "";
  }
  // The scan stops at the first byte outside 0x20 to 0x7E, so a CR, LF or NUL ends the report, and
  // the length check ends it when the stack bytes run out first. "ASSERT a.c(5)\r\n" gives "ASSERT
  // a.c(5)".
  std::size_t end = start;
  while (end < stack.size() && stack[end] >= ' ' && stack[end] <= '~') {
    ++end;
  }
  return stack.substr(start, end - start);
}

// Keys keep the order they are written in.
using Json = nlohmann::ordered_json;

// Values as data sheets write them: upper-case digits.
std::string Hex(uint64_t value, int digits = 0) {
  // Place::Text and the INT3 lines call host::Hex directly with its default case instead, so
  // addresses inside places may differ in case from values printed through this helper.
  return host::Hex(value, host::HexCase::Upper, digits);
}

// The outcome as a word for JSON; scripts match on these strings. The switch has no default, so a
// compiler can warn when an enumerator is added, and "?" is left for a value outside the
// enumeration.
std::string Outcome(const runner::RunResult& run) {
  switch (run.outcome) {
  case runner::RunResult::Outcome::Returned:
    return "returned";
  case runner::RunResult::Outcome::Halted:
    return "halted";
  case runner::RunResult::Outcome::Faulted:
    return "faulted";
  }
  return "?";
}

// An event type as its flag names joined by "|". Each named bit is cleared once printed, and
// whatever remains follows in hexadecimal, so no bit is dropped: 0x80000200 gives
// "EVT_TIMER|EVT_NOTIFY_SIGNAL", and 0x201 gives EVT_NOTIFY_SIGNAL followed by the hexadecimal of
// 1.
std::string EventType(uint32_t type) {
  std::string out;
  const std::pair<uint32_t, const char*> bits[] = {{EVT_TIMER, "EVT_TIMER"},
                                                   {EVT_RUNTIME, "EVT_RUNTIME"},
                                                   {EVT_NOTIFY_WAIT, "EVT_NOTIFY_WAIT"},
                                                   {EVT_NOTIFY_SIGNAL, "EVT_NOTIFY_SIGNAL"}};
  for (const auto& [bit, name] : bits) {
    if ((type & bit) != 0) {
      out += (out.empty() ? "" : "|") + std::string(name);
      type &= ~bit;
    }
  }
  // The test for an empty string makes type 0, which has no flag to name, print as a hexadecimal
  // zero instead of nothing.
  if (type != 0 || out.empty()) {
    out += (out.empty() ? "" : "|") + Hex(type);
  }
  return out;
}

// The name of a task priority level. UEFI lets code run at levels between the named ones, and
// those come out as plain decimal numbers, such as "10".
std::string TplName(uint64_t tpl) {
  switch (tpl) {
  case TPL_APPLICATION:
    return "TPL_APPLICATION";
  case TPL_CALLBACK:
    return "TPL_CALLBACK";
  case TPL_NOTIFY:
    return "TPL_NOTIFY";
  case TPL_HIGH_LEVEL:
    return "TPL_HIGH_LEVEL";
  default:
    return std::to_string(tpl);
  }
}

// Turns an address into something a person can read. Inside the loaded image, from base up to but
// not including base + size, the link map is asked for the function holding the offset. With base
// 0x10000 and a function at 0x1200, address 0x1121C becomes that function with offset 0x1C.
// Without a matching function the offset counts from the image's start.
Place Locate(runner::ImageRunner& runner, const runner::LinkMap& map, uint64_t address) {
  Place place;
  place.address = address;
  const uint64_t base = runner.LoadBase();
  if (address >= base && address < base + runner.ImageSize()) {
    place.inImage = true;
    const uint64_t rva = address - base;
    if (const runner::MapFunction* f = map.Find(rva)) {
      place.function = f->name;
      place.offset = rva - f->rva;
    } else {
      place.offset = rva;
    }
    return place;
  }
  // A thunk: "0xf0a8 (CreateEventEx)".
  const std::string where = runner.Where(address);
  // The name lies between " (" and the final ")". For the example above, open is 6 and the length
  // 22, so 13 characters are taken from position 8: "CreateEventEx". back() is reached only after
  // a match, so the string is not empty there. Text of another form leaves function empty, and the
  // place then prints as a bare address.
  const std::size_t open = where.find(" (");
  if (open != std::string::npos && where.back() == ')') {
    place.function = where.substr(open + 2, where.size() - open - 3);
  }
  return place;
}

// The GUID's text is printed even when its name is known, so that two protocols can be told apart
// and looked up by value.
std::string GuidLabel(const EFI_GUID& guid) {
  const std::string name = runner::GuidName(guid);
  return name.empty() ? simfw::GuidText(guid) : name + " " + simfw::GuidText(guid);
}

// What a terminal at the same format would show for one received byte.
void Show(std::string& line, std::size_t& column, uint8_t byte) {
  // A printable byte overwrites the character at the cursor, or extends the line when the cursor
  // is at its end. After a lone carriage return has put column at 0, "abc" followed by "X" becomes
  // "Xbc", as on a terminal.
  if (byte >= 0x20 && byte < 0x7F) {
    if (column < line.size()) {
      line[column] = char(byte);
    } else {
      line += char(byte);
    }
    ++column;
    return;
  }
  // Any other byte, tab and backspace included, becomes four visible characters such as \x1B,
  // which with the terminating NUL fit the buffer. They are inserted, not written over the text,
  // so showing a control byte hides nothing already on the line.
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
  line.insert(std::min(column, line.size()), escaped);
  // Advancing by the four characters just inserted keeps column within the line's length, which
  // the overwrite test above relies on.
  column += 4;
}

// Text as received, each byte one character (a UART or sink byte is no
// UTF-8 unit), so that no byte is lost or refused on the way into JSON.
std::string Characters(const std::string& bytes) {
  // Bytes from 0x80 up become the two-byte UTF-8 form of the code point with the same number: 0xE9
  // gives 0xC3 0xA9. A reader gets the original bytes back by taking each character's code point.
  std::string utf8;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += char(c);
    } else {
      utf8 += char(0xC0 | (c >> 6));
      utf8 += char(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// Strings that may hold arbitrary bytes go into JSON through here, because nlohmann-json's dump
// throws by default on a string that is not valid UTF-8.
Json Text(const std::string& bytes) {
  return Characters(bytes);
}

// A JSON string, ASCII only (escapes for control and non-ASCII characters).
std::string Quote(const std::string& bytes) {
  // The arguments of dump ask for no indentation and for ASCII output. PrintText uses this for
  // sink messages, so that a line end inside a message shows as an escape and the message stays on
  // one output line.
  return Text(bytes).dump(-1, ' ', true);
}

// An unknown function is null, not an empty string. The offset then counts from the image's start,
// or is 0 for an address outside the image; the address is given in each case.
Json JPlace(const Place& place) {
  return {{"address", place.address},
          {"function", place.function.empty() ? Json(nullptr) : Json(place.function)},
          {"offset", place.offset}};
}

// An entry point's result, or a signal's, whose status is a count of notifications.
Json JRun(const runner::RunResult& run, const Place& place, bool notifications = false) {
  // The keys depend on the outcome: a run that returned has a status or a notification count, and
  // one that did not has where and reason instead. A script should read outcome first.
  Json out = {{"outcome", Outcome(run)}};
  if (run.Returned() && notifications) {
    out["notifications"] = run.status;
  } else if (run.Returned()) {
    out["status"] = run.status;
    out["statusName"] = runner::StatusName(run.status);
  } else {
    out["where"] = JPlace(place);
    // The detail is preferred as the more specific text; message stands in when there is none.
    out["reason"] = Text(run.detail.empty() ? run.message : run.detail);
  }
  out["instructions"] = run.instructions;
  out["wallNs"] = uint64_t(run.wall.count());
  return out;
}

// One sink call as an object whose first key tells which kind it was, so a reader can tell them
// apart without a separate type field.
Json JSinkCall(const simfw::MessageSink::Call& call) {
  if (const auto* w = std::get_if<simfw::MessageSink::Write>(&call)) {
    return {{"write", Text(w->text)}, {"length", w->length}};
  }
  if (const auto* p = std::get_if<simfw::MessageSink::Report>(&call)) {
    return {{"report", p->code}, {"value", p->value}};
  }
  if (const auto* m = std::get_if<simfw::MessageSink::MaskQuery>(&call)) {
    return {{"maskQuery", m->selector}};
  }
  // What is left is taken with std::get, which throws std::bad_variant_access for a different
  // alternative, so a new kind of call needs its own branch above.
  return {{"unexpectedEntry", std::get<simfw::MessageSink::Unexpected>(call).entry}};
}

} // namespace

// Replays the bytes in order, keeping the unfinished line, the cursor column and a carriage return
// whose meaning depends on the next byte. "ab\r\ncd" gives the lines "ab" and "cd" in one segment
// that is left open.
std::vector<UartSegment> Fold(const std::vector<board::SentByte>& sent) {
  std::vector<UartSegment> segments;
  std::string line;
  std::size_t column = 0;
  bool pendingCr = false;
  // A line feed ends the line with or without a carriage return before it, and the next line
  // starts at column 0 in both cases.
  const auto endLine = [&](UartSegment& segment) {
    segment.lines.push_back(line);
    line.clear();
    column = 0;
  };
  for (const board::SentByte& byte : sent) {
    // Masking to the format bits keeps a change in the register's other bits from starting a new
    // segment.
    const uint8_t lcr = byte.lcr & Uart16550::LcrFormat;
    if (segments.empty() || segments.back().rate != byte.rate || segments.back().lcr != lcr) {
      // A change of rate or format in the middle of a line closes the old segment with what it has
      // so far, marked open. A waiting carriage return counts as content too, so it leaves an open
      // line even when no text came with it.
      if (!segments.empty() && (!line.empty() || pendingCr)) {
        segments.back().lines.push_back(line);
        segments.back().open = true;
        line.clear();
        column = 0;
      }
      // A carriage return sent at the old setting must not pair with a line feed sent at the new
      // one; that line feed ends an empty line in the new segment.
      pendingCr = false;
      segments.push_back({byte.rate, lcr, {}, false});
    }
    // Taken after the push_back above, which may move the segments and would leave an earlier
    // reference dangling.
    UartSegment& segment = segments.back();
    // The low two bits of the format select 5 to 8 data bits, and the bits above the word length
    // never reach the line. At 7 bits the mask is 0x7F, so a written 0xC1 is seen as 0x41, "A".
    const uint8_t value = uint8_t(byte.value & ((1u << (5 + (lcr & 3))) - 1));
    // A carriage return is settled by the byte after it. A line feed makes the pair one line end;
    // anything else makes it a return to column 0, and that byte is then handled below as usual.
    // "a\r\r\n" therefore gives the single line "a".
    if (pendingCr) {
      pendingCr = false;
      if (value == '\n') {
        endLine(segment);
        continue;
      }
      column = 0; // a lone carriage return
    }
    if (value == '\r') {
      pendingCr = true;
    } else if (value == '\n') {
      endLine(segment);
    } else {
      Show(line, column, value);
    }
  }
  // The bytes may stop in the middle of a line; the rest is kept and marked open, so that a last
  // message cut short by a halt or fault still shows.
  if (!segments.empty() && (!line.empty() || pendingCr)) {
    segments.back().lines.push_back(line);
    segments.back().open = true;
  }
  return segments;
}

// Inside the image the offset is part of the text, after the function or after "image" when no
// function is known. Outside it a firmware function prints as its bare name, and an unknown place
// as its address.
std::string Place::Text() const {
  if (inImage) {
    return (function.empty() ? "image" : function) + "+" + host::Hex(offset);
  }
  return function.empty() ? host::Hex(address) : function;
}

// Describes how a run ended, for the text report and the strict reasons. The place matters only
// for runs that halted or faulted; a plain return carries no status here, so callers print that
// themselves.
std::string RunText(const runner::RunResult& run, const Place& place) {
  switch (run.outcome) {
  case runner::RunResult::Outcome::Returned:
    return "returned";
  case runner::RunResult::Outcome::Halted:
    return "halted at " + place.Text() + ": " + (run.detail.empty() ? run.message : run.detail);
  case runner::RunResult::Outcome::Faulted: {
    // A spent bound names the option that sets it.
    const std::pair<const char*, const char*> bounds[] = {
        {"instruction budget", "--max-instructions"},
        {"simulated-time budget", "--max-simulated-ms"},
        {"wall-clock limit", "--max-wall-ms"}};
    std::string hint;
    // The bound is recognised by words in the runner's message, so rewording those messages would
    // silently drop the hint. A message containing "wall-clock limit" gets " (--max-wall-ms sets
    // it)" appended.
    for (const auto& [what, option] : bounds) {
      if (run.message.find(what) != std::string::npos) {
        hint = std::string(" (") + option + " sets it)";
      }
    }
    return "faulted at " + place.Text() + ": " + run.message + hint;
  }
  }
  return "?";
}

// Called after the entry point and any End-of-DXE signal have run, since it reads the records they
// left. It also builds lists that match by index, such as events with eventFunctionPlaces, which
// the printers index without checking; entries must be added to both or neither.
BootReport Gather(const std::string& imagePath, const runner::PeImage& image,
                  runner::ImageRunner& runner, board::Board& board, const runner::RunResult& entry,
                  const std::optional<runner::RunResult>& endOfDxe, const Settings& settings,
                  const runner::LinkMap& map) {
  BootReport report;
  report.image = imagePath;
  report.loadBase = runner.LoadBase();
  report.preferredBase = image.preferredBase;
  std::error_code error;
  // The overload with an error code does not throw, so a file that can no longer be read does not
  // cost the report of a boot that has already run. On failure the size is the largest 64-bit
  // value.
  report.fileSize = std::filesystem::file_size(imagePath, error);
  report.imageSize = image.sizeOfImage;
  report.symbols = !map.Empty();
  report.entry = entry;
  // Located whatever the outcome, but the printers use it only when the run did not return.
  report.entryPlace = Locate(runner, map, entry.rip);
  report.endOfDxe = endOfDxe;
  if (endOfDxe) {
    report.endOfDxePlace = Locate(runner, map, endOfDxe->rip);
  }
  report.instructions = runner.Instructions();
  // Read before the drain below, so that any simulated time the draining takes is not counted as
  // part of the boot.
  report.simulatedNs = board.NowNs();
  // Let what the UARTs still hold go out on the line.
  board.Drain();
  const std::pair<const char*, board::Uart*> uarts[] = {{"COM1", &board.Com1()},
                                                        {"COM2", &board.Com2()}};
  // In the same order as uarts above; the loop pairs the two arrays by index.
  const uint16_t bases[] = {::SuperIo::Com1.IoBase, ::SuperIo::Com2.IoBase};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [name, uart] = uarts[i];
    UartReport out;
    out.name = name;
    out.base = bases[i];
    out.segments = Fold(uart->Sent());
    out.raw = uart->Transmitted();
    // Taken after the drain, so this counts bytes that could not leave even when given the chance.
    out.pending = uart->Pending();
    out.lost = uart->LostBytes();
    report.uarts.push_back(std::move(out));
  }
  // Index 0 is COM1. The prefix must open a folded line, so the word further along in a line is
  // not taken for a report.
  for (const UartSegment& segment : report.uarts[0].segments) {
    for (const std::string& line : segment.lines) {
      if (line.starts_with(kAssertionPrefix)) {
        report.assertions.push_back(line);
      }
    }
  }
  const simfw::Firmware& core = runner.Core();
  report.imageHandle = runner.ImageHandle();
  // Without a record for the handle the protocol list stays empty.
  if (const simfw::HandleRecord* handle = core.FindHandle(report.imageHandle)) {
    report.protocols = handle->protocols;
  }
  report.events = core.Events();
  for (const simfw::EventRecord& event : report.events) {
    report.eventFunctionPlaces.push_back(Locate(runner, map, event.notifyFunction));
  }
  // Must be filled before the faults below are counted, as they count calls in this list.
  report.calls = core.Calls();
  report.callPositions = runner.CallTracePositions();
  for (uint64_t address : runner.CallReturnAddresses()) {
    report.callPlaces.push_back(Locate(runner, map, address));
  }
  report.sinkPositions = runner.SinkTracePositions();
  for (uint64_t address : runner.SinkReturnAddresses()) {
    report.sinkPlaces.push_back(Locate(runner, map, address));
  }
  // With no sink installed sinkConfig stays empty, and the printers take that to mean none, as
  // distinct from a sink that was never called.
  if (simfw::MessageSink* sink = runner.Sink()) {
    report.sinkConfig = sink->Config();
    report.sinkCalls = sink->Calls();
  }
  report.breakpoints = runner.BreakpointAddresses();
  for (uint64_t address : report.breakpoints) {
    report.breakpointPlaces.push_back(Locate(runner, map, address));
  }
  // One entry per breakpoint, "" included, so that the list lines up with breakpointPlaces; this
  // relies on the runner keeping one stack for each breakpoint address.
  for (const std::string& stack : runner.BreakpointStacks()) {
    report.breakpointReports.push_back(ReportOnStack(stack));
  }
  report.superIoAbsent = board.Sio().Absent();
  for (uint8_t device : {::SuperIo::Com1.LogicalDevice, ::SuperIo::Com2.LogicalDevice}) {
    report.superIo.push_back({device, board.Sio().DeviceActive(device),
                              board.Sio().DeviceBase(device), board.Sio().DeviceIrq(device)});
  }
  report.interruptsEnabled = board.InterruptsEnabled();
  // Every recorded call of the service counts, not just those made to fail, because Applied
  // compares the total with the chosen call. A fault set for call 3 with two calls made was never
  // applied; one set for call 0 needs a single call.
  for (const simfw::Fault& fault : settings.faults) {
    FaultUse use{fault, 0};
    for (const simfw::ServiceCall& call : report.calls) {
      use.calls += call.service == fault.service ? 1 : 0;
    }
    report.faults.push_back(use);
  }
  // The trace, its sites and their places are left empty when no device is traced.
  if (settings.trace.devices != 0) {
    report.trace = board.Trace();
    report.accessSites = runner.AccessSites();
    for (uint64_t site : report.accessSites) {
      // Many accesses can come from one instruction, so each distinct address is looked up once
      // and shared through the map.
      if (report.sitePlaces.count(site) == 0) {
        report.sitePlaces.emplace(site, Locate(runner, map, site));
      }
    }
  }
  // What --strict holds against the run, in the order a person would look.
  report.strict = settings.strict;
  // The reasons are gathered even without --strict, so JSON can show what would have failed. A run
  // that returned with an error status is not a reason in itself; only one that did not return is.
  if (!entry.Returned()) {
    report.strictReasons.push_back("entry point " + RunText(entry, report.entryPlace));
  }
  if (endOfDxe && !endOfDxe->Returned()) {
    report.strictReasons.push_back("End-of-DXE notification " +
                                   RunText(*endOfDxe, report.endOfDxePlace));
  }
  for (const std::string& line : report.assertions) {
    report.strictReasons.push_back("ASSERT report: " + line);
  }
  // An assertion can be listed twice, once for its line on COM1 and once for the breakpoint that
  // followed. The stack copy still names it when no UART carried the text.
  for (std::size_t i = 0; i < report.breakpointPlaces.size(); ++i) {
    const std::string& assertion = report.breakpointReports[i];
    report.strictReasons.push_back("breakpoint at " + report.breakpointPlaces[i].Text() +
                                   (assertion.empty() ? "" : " after " + assertion));
  }
  // A fault that never took effect means the run did not test what was asked, so it fails a strict
  // run. The reason tells a service never called from one called too few times: a fault on call 2
  // after one call ends "called only 1 time".
  for (const FaultUse& use : report.faults) {
    if (!use.Applied()) {
      report.strictReasons.push_back(
          "--fail " + std::string(simfw::ServiceName(use.fault.service)) + " never applied: " +
          (use.calls == 0 ? std::string("the service was never called")
                          : "the service was called only " + std::to_string(use.calls) + " time" +
                                (use.calls == 1 ? "" : "s")));
    }
  }
  // The coverage member is still empty here, and the printers omit that section unless it is set
  // afterwards.
  return report;
}

// Writes the report for a person. The trace, if any, comes last: to traceOut when it is given,
// otherwise to out after a blank line.
void PrintText(std::ostream& out, const BootReport& r, const TraceSetup& trace,
               std::ostream* traceOut) {
  out << r.image << ": loaded at " << Hex(r.loadBase) << " (preferred base " << Hex(r.preferredBase)
      << "), " << r.fileSize << " bytes (" << r.imageSize << " in memory), "
      << (r.symbols ? "functions from its link map" : "no link map beside it") << "\n\n";
  for (const UartReport& uart : r.uarts) {
    out << uart.name << " (" << Hex(uart.base, 3) << ")";
    if (uart.segments.empty()) {
      out << ": nothing sent\n";
    }
    for (std::size_t s = 0; s < uart.segments.size(); ++s) {
      const UartSegment& segment = uart.segments[s];
      // The first segment completes the line begun with the UART's name and base; later ones start
      // their own line with "continues", so a change of rate or format is visible.
      out << (s == 0 ? "" : uart.name + " continues") << " at " << segment.rate << " bit/s "
          << board::LineFormat(segment.lcr) << ":\n";
      for (std::size_t l = 0; l < segment.lines.size(); ++l) {
        out << "  | " << segment.lines[l];
        // The mark goes on the last line alone, since the lines before it did end.
        if (segment.open && l + 1 == segment.lines.size()) {
          out << "   (no line end)";
        }
        out << "\n";
      }
    }
    if (uart.pending != 0) {
      out << "  " << uart.pending << " bytes never left the transmitter\n";
    }
    if (uart.lost != 0) {
      out << "  " << uart.lost << " bytes lost (written while the transmitter was full)\n";
    }
  }
  out << "\nEntry point: ";
  if (r.entry.Returned()) {
    out << runner::StatusName(r.entry.status) << " (" << Hex(r.entry.status) << ")\n";
  } else {
    out << RunText(r.entry, r.entryPlace) << "\n";
  }
  if (r.endOfDxe) {
    out << "End-of-DXE signalled: ";
    // For this signal the status holds a count of notifications, so it is printed as a number and
    // not as a status name.
    if (r.endOfDxe->Returned()) {
      out << r.endOfDxe->status << " notification(s) ran\n";
    } else {
      out << RunText(*r.endOfDxe, r.endOfDxePlace) << "\n";
    }
  }
  out << "\nProtocols on the image handle " << Hex(r.imageHandle) << ":\n";
  for (const simfw::ProtocolRecord& protocol : r.protocols) {
    out << "  " << GuidLabel(protocol.guid) << " at " << Hex(protocol.interface) << "\n";
  }
  out << "\nEvents:";
  if (r.events.empty()) {
    out << " none";
  }
  out << "\n";
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    const simfw::EventRecord& e = r.events[i];
    out << "  " << Hex(e.handle) << " " << EventType(e.type) << " " << TplName(e.tpl) << ", notify "
        << r.eventFunctionPlaces[i].Text();
    if (e.group) {
      out << ", group " << GuidLabel(*e.group);
    }
    out << ": " << (e.closed ? "closed" : "open") << ", notified " << e.notifications << " time"
        << (e.notifications == 1 ? "" : "s") << "\n";
  }
  out << "\nBoot services called:\n";
  for (const simfw::ServiceCall& call : r.calls) {
    out << "  " << simfw::ServiceName(call.service) << " -> " << runner::StatusName(call.status)
        << "\n";
  }
  if (!r.faults.empty()) {
    out << "\nFaults:\n";
    for (const FaultUse& use : r.faults) {
      out << "  " << simfw::ServiceName(use.fault.service) << " = "
          << runner::StatusName(use.fault.status) << " on "
          << (use.fault.onCall == 0 ? std::string("every call")
                                    : "call " + std::to_string(use.fault.onCall))
          << ": " << (use.Applied() ? "applied" : "never applied") << ", service called "
          << use.calls << " time" << (use.calls == 1 ? "" : "s") << "\n";
    }
  }
  // Absent, the controller answers nothing, but the UARTs still decode as
  // its device registers say (QEMU's q35 decodes them without one).
  out << "\nSuper I/O:"
      << (r.superIoAbsent ? " absent (its ports read 0xFF); the UARTs decode as these say" : "")
      << "\n";
  for (const BootReport::Device& d : r.superIo) {
    out << "  logical device " << unsigned(d.number) << ": " << (d.active ? "active" : "inactive")
        << ", I/O base " << Hex(d.base, 3) << ", IRQ " << unsigned(d.irq) << "\n";
  }
  out << "\nMessage sink: ";
  if (!r.sinkConfig) {
    out << "none installed\n";
  } else {
    out << "mask " << Hex(r.sinkConfig->mask, 8) << ", report status "
        << runner::StatusName(r.sinkConfig->reportStatus) << "\n";
    // Mask queries have no branch here and are left out of the text; the JSON report includes
    // them.
    for (const auto& call : r.sinkCalls) {
      if (const auto* write = std::get_if<simfw::MessageSink::Write>(&call)) {
        out << "  message (" << write->length << " characters): " << Quote(write->text) << "\n";
      } else if (const auto* report = std::get_if<simfw::MessageSink::Report>(&call)) {
        out << "  report code " << Hex(report->code, 2) << " value " << Hex(report->value) << "\n";
      } else if (const auto* unexpected = std::get_if<simfw::MessageSink::Unexpected>(&call)) {
        out << "  unexpected call of entry " << unexpected->entry << "\n";
      }
    }
  }
  out << "\nAssertions:" << (r.assertions.empty() ? " none" : "") << "\n";
  for (const std::string& line : r.assertions) {
    out << "  " << line << "\n";
  }
  out << "Breakpoints:" << (r.breakpoints.empty() ? " none" : "") << "\n";
  for (std::size_t i = 0; i < r.breakpointPlaces.size(); ++i) {
    const Place& place = r.breakpointPlaces[i];
    out << "  INT3 at " << place.Text() << " (" << host::Hex(place.address) << ")";
    if (!r.breakpointReports[i].empty()) {
      out << " after " << r.breakpointReports[i];
    }
    out << "\n";
  }
  out << "\nInterrupts " << (r.interruptsEnabled ? "enabled" : "disabled") << " at the end\n";
  // The instruction count covers the whole run with the entry point's share in brackets, while the
  // wall time is the entry point's alone. Nanoseconds divided by 1e6 are milliseconds: 1234567
  // prints as 1.235. The number format stays set on the stream, so a trace sharing it inherits it.
  out << "Instructions: " << r.instructions << " (entry point " << r.entry.instructions
      << "), simulated time " << std::fixed << std::setprecision(3) << double(r.simulatedNs) / 1e6
      << " ms, wall time " << double(r.entry.wall.count()) / 1e6 << " ms\n";
  if (r.coverage) {
    out << "Coverage: " << r.coverage->instructionsRun << " of " << r.coverage->instructions
        << " instructions ran, " << r.coverage->functionsRun << " of " << r.coverage->functions
        << " functions; lcov tracefile " << r.coverage->tracefile << "\n";
    // Source lines are reported only when coverage could be tied to source files.
    if (r.coverage->sourceFiles != 0) {
      out << "  " << r.coverage->sourceLinesRun << " of " << r.coverage->sourceLines
          << " source lines in " << r.coverage->sourceFiles << " files; lcov tracefile "
          << r.coverage->sourceTracefile
          << (r.coverage->sourceRelative ? " (paths relative to the source tree: genhtml there)"
                                         : "")
          << "\n";
    }
  }
  if (r.strict) {
    out << "Strict: " << (r.strictReasons.empty() ? "passed" : "failed") << "\n";
    for (const std::string& reason : r.strictReasons) {
      out << "  " << reason << "\n";
    }
  }
  if (trace.devices != 0) {
    std::ostream& to = traceOut != nullptr ? *traceOut : out;
    if (traceOut == nullptr) {
      to << "\n";
    }
    PrintTraceText(to, r, trace);
  }
}

// Writes the same report for a script, as one object on one line. Addresses and statuses are plain
// numbers, with names beside them where there are any, so nothing has to be parsed back from text.
void PrintJson(std::ostream& out, const BootReport& r, const TraceSetup& trace,
               std::ostream* traceOut) {
  Json j = {{"schema_version", kSchemaVersion},
            {"image", Text(r.image)},
            {"loadBase", r.loadBase},
            {"preferredBase", r.preferredBase},
            {"fileSize", r.fileSize},
            {"imageSize", r.imageSize},
            {"symbols", r.symbols},
            {"entry", JRun(r.entry, r.entryPlace)}};
  if (r.endOfDxe) {
    j["endOfDxe"] = JRun(*r.endOfDxe, r.endOfDxePlace, true);
  }
  // Starting from an array makes an empty list print as [] and not null. An ordered_json object
  // keeps its members in a vector, so adding a key to j can move them: each such reference must be
  // finished with before the next key is added.
  Json& uarts = j["uarts"] = Json::array();
  for (const UartReport& u : r.uarts) {
    Json segments = Json::array();
    for (const UartSegment& s : u.segments) {
      Json lines = Json::array();
      for (const std::string& line : s.lines) {
        lines.push_back(Text(line));
      }
      segments.push_back({{"rate", s.rate},
                          {"format", board::LineFormat(s.lcr)},
                          {"lines", std::move(lines)},
                          {"open", s.open}});
    }
    // "text" holds the transmitted bytes unfolded, so a script can check exact line ends that the
    // folded segments no longer show.
    uarts.push_back({{"name", u.name},
                     {"base", u.base},
                     {"text", Text(u.raw)},
                     {"pending", u.pending},
                     {"lost", u.lost},
                     {"segments", std::move(segments)}});
  }
  j["imageHandle"] = r.imageHandle;
  Json& protocols = j["protocols"] = Json::array();
  for (const simfw::ProtocolRecord& p : r.protocols) {
    protocols.push_back({{"guid", simfw::GuidText(p.guid)},
                         {"name", runner::GuidName(p.guid)},
                         {"interface", p.interface}});
  }
  Json& events = j["events"] = Json::array();
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    const simfw::EventRecord& e = r.events[i];
    events.push_back({{"handle", e.handle},
                      {"type", e.type},
                      {"typeName", EventType(e.type)},
                      {"tpl", e.tpl},
                      {"tplName", TplName(e.tpl)},
                      {"notifyFunction", JPlace(r.eventFunctionPlaces[i])},
                      {"group", e.group ? Json(simfw::GuidText(*e.group)) : Json(nullptr)},
                      {"closed", e.closed},
                      {"notifications", e.notifications}});
  }
  Json& calls = j["calls"] = Json::array();
  for (const simfw::ServiceCall& c : r.calls) {
    calls.push_back({{"service", simfw::ServiceName(c.service)},
                     {"status", c.status},
                     {"statusName", runner::StatusName(c.status)}});
  }
  Json& faults = j["faults"] = Json::array();
  for (const FaultUse& use : r.faults) {
    faults.push_back({{"service", simfw::ServiceName(use.fault.service)},
                      {"status", use.fault.status},
                      {"statusName", runner::StatusName(use.fault.status)},
                      {"onCall", use.fault.onCall},
                      {"calls", use.calls},
                      {"applied", use.Applied()}});
  }
  j["superIoAbsent"] = r.superIoAbsent;
  Json& superIo = j["superIo"] = Json::array();
  for (const BootReport::Device& d : r.superIo) {
    superIo.push_back(
        {{"device", d.number}, {"active", d.active}, {"base", d.base}, {"irq", d.irq}});
  }
  if (!r.sinkConfig) {
    j["sink"] = nullptr;
  } else {
    Json sinkCalls = Json::array();
    for (const simfw::MessageSink::Call& call : r.sinkCalls) {
      sinkCalls.push_back(JSinkCall(call));
    }
    j["sink"] = {{"mask", r.sinkConfig->mask},
                 {"reportStatus", r.sinkConfig->reportStatus},
                 {"reportStatusName", runner::StatusName(r.sinkConfig->reportStatus)},
                 {"calls", std::move(sinkCalls)}};
  }
  Json& assertions = j["assertions"] = Json::array();
  for (const std::string& a : r.assertions) {
    assertions.push_back(Text(a));
  }
  Json& breakpoints = j["breakpoints"] = Json::array();
  for (std::size_t i = 0; i < r.breakpointPlaces.size(); ++i) {
    // Starts from the place's own object, so a breakpoint has the same address, function and
    // offset keys as other places, plus the report.
    Json breakpoint = JPlace(r.breakpointPlaces[i]);
    breakpoint["report"] = Text(r.breakpointReports[i]);
    breakpoints.push_back(std::move(breakpoint));
  }
  j["interruptsEnabled"] = r.interruptsEnabled;
  j["instructions"] = r.instructions;
  j["simulatedNs"] = r.simulatedNs;
  Json reasons = Json::array();
  for (const std::string& reason : r.strictReasons) {
    reasons.push_back(Text(reason));
  }
  // "passed" depends on the reasons alone and is filled in even when "enabled" is false.
  j["strict"] = {
      {"enabled", r.strict}, {"passed", r.strictReasons.empty()}, {"reasons", std::move(reasons)}};
  if (r.coverage) {
    j["coverage"] = {{"tracefile", Text(r.coverage->tracefile)},
                     {"listing", Text(r.coverage->listing)},
                     {"sourceTracefile", Text(r.coverage->sourceTracefile)},
                     {"instructions", r.coverage->instructions},
                     {"instructionsRun", r.coverage->instructionsRun},
                     {"functions", r.coverage->functions},
                     {"functionsRun", r.coverage->functionsRun},
                     {"sourceFiles", r.coverage->sourceFiles},
                     {"sourceLines", r.coverage->sourceLines},
                     {"sourceLinesRun", r.coverage->sourceLinesRun}};
  }
  // A separate trace stream gets a complete document with its own schema version, and the main
  // object then has no "trace" key.
  if (trace.devices != 0) {
    Json entries = TraceJson(r, trace);
    if (traceOut != nullptr) {
      *traceOut << Json{{"schema_version", kSchemaVersion}, {"trace", std::move(entries)}}.dump(
                       -1, ' ', true)
                << "\n";
    } else {
      j["trace"] = std::move(entries);
    }
  }
  out << j.dump(-1, ' ', true) << "\n";
}

// Reports a failure in the same one-line form as a report, with an "error" key in place of the
// results. The message goes through Text because it may quote bytes that are not UTF-8, while kind
// is inserted unchanged.
void PrintJsonError(std::ostream& out, const std::string& kind, const std::string& message) {
  const Json j = {{"schema_version", kSchemaVersion},
                  {"error", {{"kind", kind}, {"message", Text(message)}}}};
  out << j.dump(-1, ' ', true) << "\n";
}

} // namespace quarn_board
