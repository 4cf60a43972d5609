// Gathering and printing one boot's records: UART text folded as a terminal
// shows it, the firmware's records, and the same in JSON.
#include "Report.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "Uefi.h"
#include "runner/Names.h"

namespace quarn_board {

namespace {

std::string Hex(uint64_t value, int digits = 0) {
  std::ostringstream out;
  out << "0x" << std::uppercase << std::hex << std::setfill('0') << std::setw(digits) << value;
  return out.str();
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

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c >= 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += char(c);
      }
    }
  }
  return out + "\"";
}

std::string J(const std::string& text) {
  return Quote(text);
}
std::string J(uint64_t value) {
  return std::to_string(value);
}
std::string JHex(uint64_t value) {
  return J(Hex(value));
}
std::string JBool(bool value) {
  return value ? "true" : "false";
}

template <typename T, typename F>
std::string JArray(const std::vector<T>& items, F&& item) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : ",") + item(items[i], i);
  }
  return out + "]";
}

// An entry point's result, or a signal's, whose status is a count of notifications.
std::string JRun(const runner::RunResult& run, bool notifications = false) {
  std::string out = "{\"outcome\":" + J(Outcome(run));
  if (run.Returned() && notifications) {
    out += ",\"notifications\":" + J(run.status);
  } else if (run.Returned()) {
    out +=
        ",\"status\":" + JHex(run.status) + ",\"statusName\":" + J(runner::StatusName(run.status));
  } else {
    out += ",\"rip\":" + JHex(run.rip) + ",\"message\":" + J(run.message);
  }
  return out + ",\"instructions\":" + J(run.instructions) +
         ",\"wallNs\":" + J(uint64_t(run.wall.count())) + "}";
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
        out << "  message (" << write->length << " characters): " << J(write->text) << "\n";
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
  out << "{\"image\":" << J(r.image) << ",\"loadBase\":" << JHex(r.loadBase)
      << ",\"preferredBase\":" << JHex(r.preferredBase) << ",\"imageSize\":" << J(r.imageSize);
  out << ",\"entry\":" << JRun(r.entry);
  if (r.endOfDxe) {
    out << ",\"endOfDxe\":" << JRun(*r.endOfDxe, true);
  }
  out << ",\"uarts\":" << JArray(r.uarts, [](const UartReport& u, std::size_t) {
    return "{\"name\":" + J(u.name) + ",\"base\":" + JHex(u.base) + ",\"text\":" + J(u.raw) +
           ",\"pending\":" + J(u.pending) + ",\"lost\":" + J(u.lost) + ",\"segments\":" +
           JArray(u.segments,
                  [](const UartSegment& s, std::size_t) {
                    return "{\"rate\":" + J(s.rate) + ",\"format\":" + J(LineFormat(s.lcr)) +
                           ",\"lines\":" +
                           JArray(s.lines, [](const std::string& l, std::size_t) { return J(l); }) +
                           ",\"open\":" + JBool(s.open) + "}";
                  }) +
           "}";
  });
  out << ",\"imageHandle\":" << JHex(r.imageHandle);
  out << ",\"protocols\":" << JArray(r.protocols, [](const simfw::ProtocolRecord& p, std::size_t) {
    return "{\"guid\":" + J(simfw::GuidText(p.guid)) + ",\"name\":" + J(runner::GuidName(p.guid)) +
           ",\"interface\":" + JHex(p.interface) + "}";
  });
  out << ",\"events\":" << JArray(r.events, [&](const simfw::EventRecord& e, std::size_t i) {
    return "{\"handle\":" + JHex(e.handle) + ",\"type\":" + JHex(e.type) + ",\"tpl\":" + J(e.tpl) +
           ",\"notifyFunction\":" + J(r.eventFunctionWhere[i]) +
           ",\"group\":" + (e.group ? J(simfw::GuidText(*e.group)) : "null") +
           ",\"closed\":" + JBool(e.closed) + ",\"notifications\":" + J(e.notifications) + "}";
  });
  out << ",\"calls\":" << JArray(r.calls, [](const simfw::ServiceCall& c, std::size_t) {
    return "{\"service\":" + J(std::string(simfw::ServiceName(c.service))) +
           ",\"status\":" + JHex(c.status) + ",\"statusName\":" + J(runner::StatusName(c.status)) +
           "}";
  });
  out << ",\"superIo\":" << JArray(r.superIo, [](const BootReport::Device& d, std::size_t) {
    return "{\"device\":" + J(d.number) + ",\"active\":" + JBool(d.active) +
           ",\"base\":" + JHex(d.base) + ",\"irq\":" + J(d.irq) + "}";
  });
  out << ",\"sink\":";
  if (!r.sinkConfig) {
    out << "null";
  } else {
    out << "{\"mask\":" << JHex(r.sinkConfig->mask)
        << ",\"reportStatus\":" << JHex(r.sinkConfig->reportStatus) << ",\"calls\":"
        << JArray(r.sinkCalls,
                  [](const simfw::MessageSink::Call& call, std::size_t) {
                    if (const auto* w = std::get_if<simfw::MessageSink::Write>(&call)) {
                      return "{\"write\":" + J(w->text) + ",\"length\":" + J(w->length) + "}";
                    }
                    if (const auto* p = std::get_if<simfw::MessageSink::Report>(&call)) {
                      return "{\"report\":" + J(p->code) + ",\"value\":" + JHex(p->value) + "}";
                    }
                    if (const auto* m = std::get_if<simfw::MessageSink::MaskQuery>(&call)) {
                      return "{\"maskQuery\":" + J(m->selector) + "}";
                    }
                    return "{\"unexpectedEntry\":" +
                           J(std::get<simfw::MessageSink::Unexpected>(call).entry) + "}";
                  })
        << "}";
  }
  out << ",\"assertions\":"
      << JArray(r.assertions, [](const std::string& a, std::size_t) { return J(a); });
  out << ",\"breakpoints\":" << JArray(r.breakpoints, [&](uint64_t address, std::size_t i) {
    return "{\"address\":" + JHex(address) + ",\"where\":" + J(r.breakpointWhere[i]) + "}";
  });
  out << ",\"interruptsEnabled\":" << JBool(r.interruptsEnabled)
      << ",\"instructions\":" << J(r.instructions) << ",\"simulatedNs\":" << J(r.simulatedNs);
  if (withTrace) {
    out << ",\"trace\":" << JArray(r.trace, [](const board::Access& a, std::size_t) {
      return "{\"timeNs\":" + J(a.timeNs) +
             ",\"bus\":" + J(a.bus == board::Bus::Port ? "port" : "memory") +
             ",\"dir\":" + J(a.dir == board::Dir::Read ? "read" : "write") +
             ",\"address\":" + JHex(a.address) + ",\"width\":" + J(a.width) +
             ",\"value\":" + JHex(a.value) + "}";
    });
  }
  out << "}\n";
}

} // namespace quarn_board
