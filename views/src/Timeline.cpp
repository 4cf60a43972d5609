// SPDX-License-Identifier: BSD-2-Clause
// Trace-event timeline. Times are microseconds (the format's unit) with
// nanosecond digits. Tracks: the processor (calls, services, messages), one
// per UART, the message sink.
#include "views/Timeline.h"

#include <Hardware/Uart16550.h>

#include <algorithm>

#include "host/Hex.h"
#include "runner/Names.h"

namespace views {

namespace {

using nlohmann::json;

constexpr int kPid = 1;
// These values become each event's "tid". A new track also needs a TrackName entry in the list at
// the end of Timeline.
enum Track : int { Processor = 1, Messages = 2, Com1 = 3, Com2 = 4, Sink = 5 };

// Dividing as double keeps the nanosecond digits: 1500 ns becomes 1.5, where integer division
// would give 1.
double Us(uint64_t ns) {
  return double(ns) / 1000.0;
}

// Fills the fields common to the events; the caller adds "dur" for spans ("X"), "s" for instants
// ("i") and "args". The sort in Timeline reads "ts", so an event passed to it must have one.
json Event(const char* phase, std::string name, const char* category, int track, uint64_t ns) {
  return {{"ph", phase},     {"name", std::move(name)},
          {"cat", category}, {"pid", kPid},
          {"tid", track},    {"ts", Us(ns)}};
}

// Metadata carries no "ts", so it must stay out of the vector that Timeline sorts.
json TrackName(int track, const char* name) {
  return {{"ph", "M"},
          {"name", "thread_name"},
          {"pid", kPid},
          {"tid", track},
          {"args", {{"name", name}}}};
}

std::string Printable(const std::string& text) {
  std::string out;
  // The unsigned type matters: as a negative char, a byte from 0x80 up would pass the c < 0x20
  // test and then index digits out of range. Byte 0x1B comes out as \x1B.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Bytes that left back to back (the next starting within a character time of
// the last one's end) form one burst.
struct Burst {
  uint64_t startNs, endNs;
  std::string text;
  uint32_t rate;
};

// Takes each byte's timeNs as the end of its character and works back to the start. A change of
// rate opens a new burst even without a gap, so one rate describes the whole burst.
std::vector<Burst> Bursts(const std::vector<board::SentByte>& sent) {
  std::vector<Burst> bursts;
  uint64_t lastCharNs = 0;
  for (const board::SentByte& byte : sent) {
    // Rate 0 would divide by zero below; the burst itself still records the rate as 0.
    const uint64_t rate = byte.rate == 0 ? 1 : byte.rate;
    // Ten bit times per character: at 115200 this is 86805 ns. With the previous byte ending at
    // 100000, a byte ending at 273610 starts at 186805, exactly on the limit, and joins; one
    // ending at 273611 opens a new burst.
    const uint64_t charNs = 10 * 1'000'000'000ull / rate; // close enough to say "back to back"
    // Clamped because the subtraction is unsigned and would wrap for a byte that ends less than
    // one character time after 0.
    const uint64_t start = byte.timeNs >= charNs ? byte.timeNs - charNs : 0;
    if (bursts.empty() || start > bursts.back().endNs + std::max(charNs, lastCharNs) ||
        bursts.back().rate != byte.rate) {
      bursts.push_back({start, byte.timeNs, {}, byte.rate});
    }
    bursts.back().endNs = byte.timeNs;
    bursts.back().text += char(byte.value);
    lastCharNs = charNs;
  }
  return bursts;
}

// A message on the serial console: the THR writes of one line to COM1
// (and to COM2 alongside), from its first byte to its line end.
struct SerialMessage {
  uint64_t startNs, endNs;
  std::string text;
  bool com1 = false, com2 = false;
};

// Rebuilds the lines from the processor's port writes rather than from the bytes the UARTs sent,
// so the times are those of the writes. Lines are collected per UART first and paired afterwards.
std::vector<SerialMessage> SerialMessages(const board::Board& board) {
  std::vector<SerialMessage> messages;
  std::string open[2];
  uint64_t openStart[2] = {0, 0};
  std::vector<std::pair<std::string, uint64_t>> done[2]; // text, start; then end
  // Parallel to done: both get an entry at the same moment, and the pairing below uses one index
  // for the two.
  std::vector<uint64_t> ends[2];
  const uint16_t bases[2] = {::SuperIo::Com1.IoBase, ::SuperIo::Com2.IoBase};
  // DLAB as the driver's writes leave it: THR writes only count with it clear.
  bool dlab[2] = {false, false};
  for (const board::Access& access : board.Trace()) {
    if (access.bus != board::Bus::Port || access.dir != board::Dir::Write) {
      continue;
    }
    // A wide write reaches consecutive ports, lowest byte first: a two-byte 0x0341 puts 0x41 on
    // the first port and 0x03 on the next.
    for (unsigned i = 0; i < access.width; ++i) {
      const uint64_t port = access.address + i;
      const auto value = uint8_t(access.value >> 8 * i);
      for (int u = 0; u < 2; ++u) {
        if (port == uint64_t(bases[u]) + Uart16550::Lcr) {
          // With DLAB set, the base port holds the divisor's low byte, which would otherwise end
          // up as a character in the text.
          dlab[u] = (value & Uart16550::LcrDlab) != 0;
        } else if (port == bases[u] && !dlab[u]) {
          if (open[u].empty()) {
            openStart[u] = access.timeNs;
          }
          open[u] += char(value);
          if (value == '\n') {
            done[u].emplace_back(std::move(open[u]), openStart[u]);
            ends[u].push_back(access.timeNs);
            // A moved-from string has unspecified contents; the clear makes the empty() test above
            // reliable for the next line.
            open[u].clear();
          }
        }
      }
    }
  }
  for (int u = 0; u < 2; ++u) {
    // Text without a final newline is still reported; its start also serves as its end, so it has
    // no duration.
    if (!open[u].empty()) {
      done[u].emplace_back(std::move(open[u]), openStart[u]);
      ends[u].push_back(openStart[u]);
    }
  }
  // COM2 carries the same lines as COM1 when both work; pair them in order.
  std::size_t j = 0;
  // Each COM1 line is compared only with the first unpaired COM2 line. With A, B, C on COM1 and B,
  // C on COM2, A stands alone and the others pair. A COM2 line that matches nothing keeps j in
  // place, so it and those after it are listed separately below.
  for (std::size_t i = 0; i < done[0].size(); ++i) {
    SerialMessage m{done[0][i].second, ends[0][i], done[0][i].first, true, false};
    if (j < done[1].size() && done[1][j].first == m.text) {
      m.com2 = true;
      m.startNs = std::min(m.startNs, done[1][j].second);
      m.endNs = std::max(m.endNs, ends[1][j]);
      ++j;
    }
    messages.push_back(std::move(m));
  }
  for (; j < done[1].size(); ++j) {
    messages.push_back({done[1][j].second, ends[1][j], done[1][j].first, false, true});
  }
  return messages;
}

} // namespace

// Collects events source by source, sorts them once, then puts the track names in front. The board
// and firmware pointers are dereferenced unchecked and must be set; sink may be null and where may
// be empty.
json Timeline(const TimelineInput& in) {
  // Events at one time keep the order in which they happened: a call that
  // begins at the time another ends comes after its calls; all else follows.
  std::vector<std::pair<double, json>> events;
  constexpr double kAfterCalls = 1e18;
  const auto add = [&](json event, double order = kAfterCalls) {
    events.emplace_back(order, std::move(event));
  };

  for (const Phase& phase : in.phases) {
    json e = Event("X", phase.name, "call", Processor, phase.startNs);
    // Taking the smaller time gives a phase whose end lies before its start a duration of 0
    // instead of a wrapped unsigned value.
    e["dur"] = Us(phase.endNs - std::min(phase.startNs, phase.endNs));
    e["args"] = {{"result", phase.result}};
    // The half step puts the phase between two calls on a tie: with callsBefore 3 the key is 2.5,
    // after call 2 and before call 3.
    add(std::move(e), double(phase.callsBefore) - 0.5);
  }

  const auto& calls = in.firmware->Calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const simfw::ServiceCall& call = calls[i];
    json e = Event("i", std::string(simfw::ServiceName(call.service)), "boot-service", Processor,
                   i < in.callTimesNs.size() ? in.callTimesNs[i] : 0);
    e["s"] = "t";
    json guids = json::array();
    for (const EFI_GUID& guid : call.guids) {
      const std::string name = runner::GuidName(guid);
      guids.push_back(name.empty() ? simfw::GuidText(guid) : name);
    }
    // The arguments by the service list's kinds: the record holds the words
    // in the list's order, the GUIDs apart from them.
    json args = json::array();
    std::size_t word = 0, guid = 0;
    // Consumes the record through two cursors: GuidIn takes a GUID, GuidWordPairs a GUID and a
    // word, other kinds a word. When the record runs short, "guid" is null or "value" is left out.
    const auto next = [&](simfw::ArgKind kind) {
      json arg = {{"kind", simfw::ArgKindName(kind)}};
      if (kind == simfw::ArgKind::GuidIn || kind == simfw::ArgKind::GuidWordPairs) {
        arg["guid"] = guid < guids.size() ? guids[guid] : json(nullptr);
        ++guid;
      }
      if (kind != simfw::ArgKind::GuidIn && word < call.args.size()) {
        const uint64_t value = call.args[word++];
        arg["value"] = quarn::Hex(value);
        const std::string at = in.where ? in.where(value) : "";
        // A name that starts with "0x" is just an address again and adds nothing to "value".
        if (!at.empty() && at.rfind("0x", 0) != 0) {
          arg["at"] = at; // a function of the image
        }
      }
      args.push_back(std::move(arg));
    };
    const simfw::ServiceInfo& info = simfw::Info(call.service);
    for (std::size_t k = 0; k < info.arity; ++k) {
      if (info.kinds[k] == simfw::ArgKind::GuidWordPairs) {
        // Pairs take everything that is left, so kinds listed after them find nothing. Each pass
        // advances guid, and word while words remain, so the loop ends even when the counts
        // differ.
        while (word < call.args.size() || guid < guids.size()) {
          next(info.kinds[k]);
        }
      } else {
        next(info.kinds[k]);
      }
    }
    while (word < call.args.size()) {
      next(simfw::ArgKind::Word); // beyond the list's kinds
    }
    e["args"] = {
        {"status", runner::StatusName(call.status)}, {"arguments", args}, {"guids", guids}};
    add(std::move(e), double(i));
  }

  for (const simfw::EventRecord& event : in.firmware->Events()) {
    if (event.notifications == 0) {
      continue;
    }
    // Notifications run inside the phase that signalled their group.
    for (const Phase& phase : in.phases) {
      if (phase.name != "End-of-DXE") {
        continue;
      }
      // The bar borrows the whole phase's span, and "runs" tells how often the function ran.
      json e = Event("X", "notification " + (in.where ? in.where(event.notifyFunction) : ""),
                     "notification", Processor, phase.startNs);
      e["dur"] = Us(phase.endNs - std::min(phase.startNs, phase.endNs));
      e["args"] = {{"event", quarn::Hex(event.handle)}, {"runs", event.notifications}};
      // Falls between the phase and its first call: with callsBefore 7 the keys are 6.5, 6.75 and
      // 7.
      add(std::move(e), double(phase.callsBefore) - 0.25);
    }
  }

  if (in.sink != nullptr) {
    const auto& sinkCalls = in.sink->Calls();
    for (std::size_t i = 0; i < sinkCalls.size(); ++i) {
      const uint64_t at = i < in.sinkTimesNs.size() ? in.sinkTimesNs[i] : 0;
      if (const auto* write = std::get_if<simfw::MessageSink::Write>(&sinkCalls[i])) {
        // Sink text shares the Messages track with the serial lines, and "to" tells them apart;
        // the other sink calls go on the sink's own track.
        json e = Event("i", Printable(write->text), "message", Messages, at);
        e["s"] = "t";
        e["args"] = {{"text", write->text},
                     {"to", json::array({"message sink"})},
                     {"length", write->length}};
        add(std::move(e));
      } else if (const auto* report = std::get_if<simfw::MessageSink::Report>(&sinkCalls[i])) {
        json e = Event("i", "ReportCode", "message sink", Sink, at);
        e["s"] = "t";
        e["args"] = {{"code", report->code}, {"value", report->value}};
        add(std::move(e));
      } else if (const auto* query = std::get_if<simfw::MessageSink::MaskQuery>(&sinkCalls[i])) {
        json e = Event("i", "GetMessageMask", "message sink", Sink, at);
        e["s"] = "t";
        e["args"] = {{"selector", query->selector}};
        add(std::move(e));
      } else if (const auto* odd = std::get_if<simfw::MessageSink::Unexpected>(&sinkCalls[i])) {
        json e = Event("i", "unexpected entry", "message sink", Sink, at);
        e["s"] = "t";
        e["args"] = {{"entry", odd->entry}};
        add(std::move(e));
      }
    }
  }

  for (const SerialMessage& m : SerialMessages(*in.board)) {
    json to = json::array();
    if (m.com1) {
      to.push_back("COM1");
    }
    if (m.com2) {
      to.push_back("COM2");
    }
    json e = Event("X", Printable(m.text), "message", Messages, m.startNs);
    e["dur"] = Us(m.endNs - m.startNs);
    e["args"] = {{"text", m.text}, {"to", to}};
    add(std::move(e));
  }

  const std::pair<const board::Uart*, int> uarts[] = {{&in.board->Com1(), Com1},
                                                      {&in.board->Com2(), Com2}};
  for (const auto& [uart, track] : uarts) {
    // The same output as the messages above, but placed by when the UART sent it rather than when
    // the processor wrote it.
    for (const Burst& burst : Bursts(uart->Sent())) {
      json e = Event("X", Printable(burst.text), "uart", track, burst.startNs);
      e["dur"] = Us(burst.endNs - burst.startNs);
      e["args"] = {{"text", burst.text}, {"bytes", burst.text.size()}, {"rate", burst.rate}};
      add(std::move(e));
    }
  }

  for (const board::InterruptFlagEvent& flag : in.board->InterruptFlagHistory()) {
    // A counter event holds its value until the next one, so the viewer draws the flag as a step
    // graph.
    json e = Event("C", "interrupt flag", "processor", Processor, flag.timeNs);
    e["args"] = {{"IF", flag.enabled ? 1 : 0}};
    add(std::move(e));
  }

  // Stability matters: events with equal time and key, such as those added with kAfterCalls, stay
  // in the order the blocks above added them.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    const double ta = a.second["ts"].template get<double>();
    const double tb = b.second["ts"].template get<double>();
    return ta < tb || (ta == tb && a.first < b.first);
  });
  json list = json::array({TrackName(Processor, "processor"), TrackName(Messages, "messages"),
                           TrackName(Com1, "COM1 tx"), TrackName(Com2, "COM2 tx"),
                           TrackName(Sink, "message sink")});
  for (auto& [order, e] : events) {
    list.push_back(std::move(e));
  }
  return {{"traceEvents", std::move(list)}, {"displayTimeUnit", "ns"}};
}

void WriteTimeline(std::ostream& out, const TimelineInput& input) {
  out << Timeline(input).dump(1) << '\n';
}

} // namespace views
