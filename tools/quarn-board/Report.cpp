// Gathering and printing one boot's records: UART text folded as a terminal
// shows it, the firmware's records, and the same in JSON (nlohmann-json).
#include "Report.h"

#include <cstdio>
#include <iomanip>

#include <nlohmann/json.hpp>

#include "Uefi.h"
#include "host/Hex.h"
#include "runner/Names.h"

namespace quarn_board {

namespace {

// Keys keep the order they are written in.
using Json = nlohmann::ordered_json;

// Values as data sheets write them: upper-case digits.
std::string Hex(uint64_t value, int digits = 0) {
  return quarn::Hex(value, quarn::HexCase::Upper, digits);
}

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
  if (type != 0 || out.empty()) {
    out += (out.empty() ? "" : "|") + Hex(type);
  }
  return out;
}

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

std::string GuidLabel(const EFI_GUID& guid) {
  const std::string name = runner::GuidName(guid);
  return name.empty() ? simfw::GuidText(guid) : name + " " + simfw::GuidText(guid);
}

// What a terminal at the same format would show for one received byte.
void Show(std::string& line, std::size_t& column, uint8_t byte) {
  if (byte >= 0x20 && byte < 0x7F) {
    if (column < line.size()) {
      line[column] = char(byte);
    } else {
      line += char(byte);
    }
    ++column;
    return;
  }
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
  line.insert(std::min(column, line.size()), escaped);
  column += 4;
}

// Text as received, each byte one character (a UART or sink byte is no
// UTF-8 unit), so that no byte is lost or refused on the way into JSON.
std::string Characters(const std::string& bytes) {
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

Json Text(const std::string& bytes) {
  return Characters(bytes);
}

// A JSON string, ASCII only (escapes for control and non-ASCII characters).
std::string Quote(const std::string& bytes) {
  return Text(bytes).dump(-1, ' ', true);
}

Json JHex(uint64_t value) {
  return Hex(value);
}

// An entry point's result, or a signal's, whose status is a count of notifications.
Json JRun(const runner::RunResult& run, bool notifications = false) {
  Json out = {{"outcome", Outcome(run)}};
  if (run.Returned() && notifications) {
    out["notifications"] = run.status;
  } else if (run.Returned()) {
    out["status"] = JHex(run.status);
    out["statusName"] = runner::StatusName(run.status);
  } else {
    out["rip"] = JHex(run.rip);
    out["message"] = Text(run.message);
  }
  out["instructions"] = run.instructions;
  out["wallNs"] = uint64_t(run.wall.count());
  return out;
}

Json JSinkCall(const simfw::MessageSink::Call& call) {
  if (const auto* w = std::get_if<simfw::MessageSink::Write>(&call)) {
    return {{"write", Text(w->text)}, {"length", w->length}};
  }
  if (const auto* p = std::get_if<simfw::MessageSink::Report>(&call)) {
    return {{"report", p->code}, {"value", JHex(p->value)}};
  }
  if (const auto* m = std::get_if<simfw::MessageSink::MaskQuery>(&call)) {
    return {{"maskQuery", m->selector}};
  }
  return {{"unexpectedEntry", std::get<simfw::MessageSink::Unexpected>(call).entry}};
}

} // namespace

std::string LineFormat(uint8_t lcr) {
  const unsigned bits = 5 + (lcr & 3);
  char parity = 'N';
  if ((lcr & 0x08) != 0) {
    const bool even = (lcr & 0x10) != 0, stick = (lcr & 0x20) != 0;
    parity = stick ? (even ? 'S' : 'M') : (even ? 'E' : 'O');
  }
  const char* stop = (lcr & 0x04) == 0 ? "1" : (bits == 5 ? "1.5" : "2");
  return std::to_string(bits) + parity + stop;
}

std::vector<UartSegment> Fold(const std::vector<board::SentByte>& sent) {
  std::vector<UartSegment> segments;
  std::string line;
  std::size_t column = 0;
  bool pendingCr = false;
  const auto endLine = [&](UartSegment& segment) {
    segment.lines.push_back(line);
    line.clear();
    column = 0;
  };
  for (const board::SentByte& byte : sent) {
    const uint8_t lcr = byte.lcr & 0x3F;
    if (segments.empty() || segments.back().rate != byte.rate || segments.back().lcr != lcr) {
      if (!segments.empty() && (!line.empty() || pendingCr)) {
        segments.back().lines.push_back(line);
        segments.back().open = true;
        line.clear();
        column = 0;
      }
      pendingCr = false;
      segments.push_back({byte.rate, lcr, {}, false});
    }
    UartSegment& segment = segments.back();
    const uint8_t value = uint8_t(byte.value & ((1u << (5 + (lcr & 3))) - 1));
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
  if (!segments.empty() && (!line.empty() || pendingCr)) {
    segments.back().lines.push_back(line);
    segments.back().open = true;
  }
  return segments;
}

BootReport Gather(const std::string& imagePath, const runner::PeImage& image,
                  runner::ImageRunner& runner, board::Board& board, const runner::RunResult& entry,
                  const std::optional<runner::RunResult>& endOfDxe, bool withTrace) {
  BootReport report;
  report.image = imagePath;
  report.loadBase = runner.LoadBase();
  report.preferredBase = image.preferredBase;
  report.imageSize = image.sizeOfImage;
  report.entry = entry;
  report.endOfDxe = endOfDxe;
  report.instructions = runner.Instructions();
  report.simulatedNs = board.NowNs();
  // Let what the UARTs still hold go out on the line.
  board.Drain();
  const std::pair<const char*, board::Uart*> uarts[] = {{"COM1", &board.Com1()},
                                                        {"COM2", &board.Com2()}};
  const uint16_t bases[] = {board::ports::Com1Base, board::ports::Com2Base};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [name, uart] = uarts[i];
    UartReport out;
    out.name = name;
    out.base = bases[i];
    out.segments = Fold(uart->Sent());
    out.raw = uart->Transmitted();
    out.pending = uart->Pending();
    out.lost = uart->LostBytes();
    report.uarts.push_back(std::move(out));
  }
  for (const UartSegment& segment : report.uarts[0].segments) {
    for (const std::string& line : segment.lines) {
      if (line.rfind("ASSERT", 0) == 0) {
        report.assertions.push_back(line);
      }
    }
  }
  const simfw::Firmware& core = runner.Core();
  report.imageHandle = runner.ImageHandle();
  if (const simfw::HandleRecord* handle = core.FindHandle(report.imageHandle)) {
    report.protocols = handle->protocols;
  }
  report.events = core.Events();
  for (const simfw::EventRecord& event : report.events) {
    report.eventFunctionWhere.push_back(runner.Where(event.notifyFunction));
  }
  report.calls = core.Calls();
  if (simfw::MessageSink* sink = runner.Sink()) {
    report.sinkConfig = sink->Config();
    report.sinkCalls = sink->Calls();
  }
  report.breakpoints = runner.BreakpointAddresses();
  for (uint64_t address : report.breakpoints) {
    report.breakpointWhere.push_back(runner.Where(address));
  }
  for (uint8_t device : {board::sio::Com1Device, board::sio::Com2Device}) {
    report.superIo.push_back({device, board.Sio().DeviceActive(device),
                              board.Sio().DeviceBase(device), board.Sio().DeviceIrq(device)});
  }
  report.interruptsEnabled = board.InterruptsEnabled();
  if (withTrace) {
    report.trace = board.Trace();
  }
  return report;
}

void PrintText(std::ostream& out, const BootReport& r, bool withTrace) {
  out << r.image << ": loaded at " << Hex(r.loadBase) << " (preferred base " << Hex(r.preferredBase)
      << "), " << r.imageSize << " bytes\n\n";
  for (const UartReport& uart : r.uarts) {
    out << uart.name << " (" << Hex(uart.base, 3) << ")";
    if (uart.segments.empty()) {
      out << ": nothing sent\n";
    }
    for (std::size_t s = 0; s < uart.segments.size(); ++s) {
      const UartSegment& segment = uart.segments[s];
      out << (s == 0 ? "" : uart.name + " continues") << " at " << segment.rate << " bit/s "
          << LineFormat(segment.lcr) << ":\n";
      for (std::size_t l = 0; l < segment.lines.size(); ++l) {
        out << "  | " << segment.lines[l];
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
    out << Outcome(r.entry) << ": " << r.entry.message << "\n";
  }
  if (r.endOfDxe) {
    out << "End-of-DXE signalled: ";
    if (r.endOfDxe->Returned()) {
      out << r.endOfDxe->status << " notification(s) ran\n";
    } else {
      out << Outcome(*r.endOfDxe) << ": " << r.endOfDxe->message << "\n";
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
        << r.eventFunctionWhere[i];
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
  out << "\nSuper I/O:\n";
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
  for (const std::string& where : r.breakpointWhere) {
    out << "  INT3 at " << where << "\n";
  }
  out << "\nInterrupts " << (r.interruptsEnabled ? "enabled" : "disabled") << " at the end\n";
  out << "Instructions: " << r.instructions << " (entry point " << r.entry.instructions
      << "), simulated time " << std::fixed << std::setprecision(3) << double(r.simulatedNs) / 1e6
      << " ms, wall time " << double(r.entry.wall.count()) / 1e6 << " ms\n";
  if (withTrace) {
    out << "\nTrace (" << r.trace.size() << " accesses):\n";
    for (const board::Access& access : r.trace) {
      out << "  " << std::setw(12) << access.timeNs << " ns  " << board::Describe(access) << "\n";
    }
  }
}

void PrintJson(std::ostream& out, const BootReport& r, bool withTrace) {
  Json j = {{"image", Text(r.image)},
            {"loadBase", JHex(r.loadBase)},
            {"preferredBase", JHex(r.preferredBase)},
            {"imageSize", r.imageSize},
            {"entry", JRun(r.entry)}};
  if (r.endOfDxe) {
    j["endOfDxe"] = JRun(*r.endOfDxe, true);
  }
  Json& uarts = j["uarts"] = Json::array();
  for (const UartReport& u : r.uarts) {
    Json segments = Json::array();
    for (const UartSegment& s : u.segments) {
      Json lines = Json::array();
      for (const std::string& line : s.lines) {
        lines.push_back(Text(line));
      }
      segments.push_back({{"rate", s.rate},
                          {"format", LineFormat(s.lcr)},
                          {"lines", std::move(lines)},
                          {"open", s.open}});
    }
    uarts.push_back({{"name", u.name},
                     {"base", JHex(u.base)},
                     {"text", Text(u.raw)},
                     {"pending", u.pending},
                     {"lost", u.lost},
                     {"segments", std::move(segments)}});
  }
  j["imageHandle"] = JHex(r.imageHandle);
  Json& protocols = j["protocols"] = Json::array();
  for (const simfw::ProtocolRecord& p : r.protocols) {
    protocols.push_back({{"guid", simfw::GuidText(p.guid)},
                         {"name", runner::GuidName(p.guid)},
                         {"interface", JHex(p.interface)}});
  }
  Json& events = j["events"] = Json::array();
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    const simfw::EventRecord& e = r.events[i];
    events.push_back({{"handle", JHex(e.handle)},
                      {"type", JHex(e.type)},
                      {"tpl", e.tpl},
                      {"notifyFunction", r.eventFunctionWhere[i]},
                      {"group", e.group ? Json(simfw::GuidText(*e.group)) : Json(nullptr)},
                      {"closed", e.closed},
                      {"notifications", e.notifications}});
  }
  Json& calls = j["calls"] = Json::array();
  for (const simfw::ServiceCall& c : r.calls) {
    calls.push_back({{"service", simfw::ServiceName(c.service)},
                     {"status", JHex(c.status)},
                     {"statusName", runner::StatusName(c.status)}});
  }
  Json& superIo = j["superIo"] = Json::array();
  for (const BootReport::Device& d : r.superIo) {
    superIo.push_back(
        {{"device", d.number}, {"active", d.active}, {"base", JHex(d.base)}, {"irq", d.irq}});
  }
  if (!r.sinkConfig) {
    j["sink"] = nullptr;
  } else {
    Json sinkCalls = Json::array();
    for (const simfw::MessageSink::Call& call : r.sinkCalls) {
      sinkCalls.push_back(JSinkCall(call));
    }
    j["sink"] = {{"mask", JHex(r.sinkConfig->mask)},
                 {"reportStatus", JHex(r.sinkConfig->reportStatus)},
                 {"calls", std::move(sinkCalls)}};
  }
  Json& assertions = j["assertions"] = Json::array();
  for (const std::string& a : r.assertions) {
    assertions.push_back(Text(a));
  }
  Json& breakpoints = j["breakpoints"] = Json::array();
  for (std::size_t i = 0; i < r.breakpoints.size(); ++i) {
    breakpoints.push_back({{"address", JHex(r.breakpoints[i])}, {"where", r.breakpointWhere[i]}});
  }
  j["interruptsEnabled"] = r.interruptsEnabled;
  j["instructions"] = r.instructions;
  j["simulatedNs"] = r.simulatedNs;
  if (withTrace) {
    Json& trace = j["trace"] = Json::array();
    for (const board::Access& a : r.trace) {
      trace.push_back({{"timeNs", a.timeNs},
                       {"bus", a.bus == board::Bus::Port ? "port" : "memory"},
                       {"dir", a.dir == board::Dir::Read ? "read" : "write"},
                       {"address", JHex(a.address)},
                       {"width", a.width},
                       {"value", JHex(a.value)}});
    }
  }
  out << j.dump(-1, ' ', true) << "\n";
}

} // namespace quarn_board
