// SPDX-License-Identifier: BSD-2-Clause
// Value-change dump writer. Bit edges are computed from each byte's end
// time, divisor and line format, with the frame length of Hardware/Uart16550.h
// that the board's transmit model uses, so that the decoded line is the
// recorded byte stream.
#include "views/Vcd.h"

#include <algorithm>

#include <Hardware/Uart16550.h>

namespace views {

namespace {

using namespace Uart16550;

// A programmed divisor of 0 stands for DivisorZero, not for a zero-length bit; OffsetNs applies
// this, so callers pass the raw register value.
uint64_t EffectiveDivisor(uint16_t divisor) {
  return divisor == 0 ? DivisorZero : divisor;
}

struct Format {
  unsigned dataBits;
  bool parity;
  // Counted in halves because five data bits with LcrStopBits set carry one and a half stop bits:
  // 2 * (1 + 5) + 3 = 15 halves. Eight data bits, no parity and one stop bit give 20, which is ten
  // bit times.
  unsigned halfBits; // the whole character, stop bits included
};

Format FormatOf(uint8_t lcr) {
  Format f;
  f.dataBits = DataBitsOf(lcr);
  f.parity = ParityOf(lcr) != LINE_PARITY::None;
  f.halfBits = FrameHalfBits(lcr);
  return f;
}

// Nanoseconds from a character's start to the start of its bit `halfBits`/2.
uint64_t OffsetNs(unsigned halfBits, uint16_t divisor) {
  // Multiplies before the single division, so truncation happens once per edge. Callers measure
  // each edge from the character's start, which keeps rounding errors from adding up across bits.
  return uint64_t(halfBits) * EffectiveDivisor(divisor) * SamplesPerBit * 1'000'000'000ull /
         (2 * InputClockHz);
}

bool ParityBit(uint8_t value, unsigned dataBits, uint8_t lcr) {
  const LINE_PARITY parity = ParityOf(lcr);
  if (parity == LINE_PARITY::Mark || parity == LINE_PARITY::Space) {
    return parity == LINE_PARITY::Mark;
  }
  bool ones = false;
  for (unsigned i = 0; i < dataBits; ++i) {
    ones ^= ((value >> i) & 1) != 0;
  }
  return parity == LINE_PARITY::Even ? ones : !ones;
}

struct Change {
  uint64_t timeNs;
  char id;
  bool level;
};

void AddModemControl(std::vector<Change>& changes, const board::Board& board, uint16_t base,
                     uint8_t initial, char dtr, char rts) {
  changes.push_back({0, dtr, (initial & 1) != 0});
  changes.push_back({0, rts, (initial & 2) != 0});
  for (const board::Access& access : board.Trace()) {
    if (access.bus != board::Bus::Port || access.dir != board::Dir::Write) {
      continue;
    }
    // A wide access can cover the register from a lower address, so each byte lane is checked. In
    // a two-byte write at base + Mcr - 1, the register's value is in bits 8 to 15.
    for (unsigned i = 0; i < access.width; ++i) {
      if (access.address + i == uint64_t(base) + Mcr) {
        const auto mcr = uint8_t(access.value >> 8 * i);
        changes.push_back({access.timeNs, dtr, (mcr & 1) != 0});
        changes.push_back({access.timeNs, rts, (mcr & 2) != 0});
      }
    }
  }
}

} // namespace

// Call this before the activity to be dumped: WriteVcd places these levels at time 0, ahead of the
// recorded changes.
WireStart CaptureWires(board::Board& board) {
  return {board.Com1().Mcr(), board.Com2().Mcr(), board.InterruptsEnabled()};
}

// Returns level changes only, for a line that idles high, so the first edge is always a fall.
std::vector<Edge> TransmitEdges(const std::vector<board::SentByte>& sent) {
  std::vector<Edge> raw;
  const auto set = [&](uint64_t at, bool to) { raw.push_back({at, to}); };
  for (const board::SentByte& byte : sent) {
    const Format f = FormatOf(byte.lcr);
    const uint64_t total = OffsetNs(f.halfBits, byte.divisor);
    // The recorded time is the character's end, so its start lies one full length earlier.
    // Clamping to 0 prevents unsigned wraparound.
    const uint64_t start = byte.timeNs >= total ? byte.timeNs - total : 0;
    const bool brk = (byte.lcr & LcrBreak) != 0;
    set(start, false);
    for (unsigned i = 0; i < f.dataBits; ++i) {
      set(start + OffsetNs(2 * (1 + i), byte.divisor), !brk && ((byte.value >> i) & 1) != 0);
    }
    // Index in whole bits from the start bit: 9 for eight data bits, 10 once parity is added. A
    // break has no high stop bit, so its line rises only after the full halfBits.
    unsigned stopAt = 1 + f.dataBits;
    if (f.parity) {
      set(start + OffsetNs(2 * stopAt, byte.divisor),
          !brk && ParityBit(byte.value, f.dataBits, byte.lcr));
      ++stopAt;
    }
    set(start + OffsetNs(brk ? f.halfBits : 2 * stopAt, byte.divisor), true);
  }
  // Only changes: a later level at the same time replaces the earlier one.
  std::vector<Edge> edges;
  bool level = true;
  for (const Edge& edge : raw) {
    if (!edges.empty() && edges.back().timeNs == edge.timeNs) {
      // Dropping the edge also restores the level before it. If a break ends exactly where the
      // next character starts, the rise is removed, the new fall matches the restored low level,
      // and the line simply stays low.
      edges.pop_back();
      level = edges.empty() ? true : edges.back().level;
    }
    if (edge.level != level) {
      edges.push_back(edge);
      level = edge.level;
    }
  }
  return edges;
}

void WriteVcd(std::ostream& out, const board::Board& board, const WireStart& start,
              uint64_t endNs) {
  struct Wire {
    char id;
    const char* name;
  };
  static constexpr Wire wires[] = {
      {'!', "com1_tx"},  {'"', "com1_dtr"}, {'#', "com1_rts"},           {'$', "com2_tx"},
      {'%', "com2_dtr"}, {'&', "com2_rts"}, {'\'', "cpu_interrupt_flag"}};
  std::vector<Change> changes;
  const std::pair<const board::Uart*, char> lines[] = {{&board.Com1(), '!'}, {&board.Com2(), '$'}};
  for (const auto& [uart, id] : lines) {
    changes.push_back({0, id, true});
    for (const Edge& edge : TransmitEdges(uart->Sent())) {
      changes.push_back({edge.timeNs, id, edge.level});
    }
  }
  AddModemControl(changes, board, ::SuperIo::Com1.IoBase, start.com1Mcr, '"', '#');
  AddModemControl(changes, board, ::SuperIo::Com2.IoBase, start.com2Mcr, '%', '&');
  changes.push_back({0, '\'', start.interruptsEnabled});
  for (const board::InterruptFlagEvent& event : board.InterruptFlagHistory()) {
    changes.push_back({event.timeNs, '\'', event.enabled});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.timeNs < b.timeNs; });

  out << "$comment QuarnDxe on the simulated board; wires at 1 = high (tx) or asserted "
         "(dtr, rts, interrupt flag) $end\n"
      << "$timescale " << kVcdStepNs << " ns $end\n$scope module board $end\n";
  for (const Wire& wire : wires) {
    out << "$var wire 1 " << wire.id << ' ' << wire.name << " $end\n";
  }
  out << "$upscope $end\n$enddefinitions $end\n";

  // The level each wire shows at each step: the last change within a step wins.
  std::string current(128, '?');
  uint64_t lastStep = 0;
  bool first = true;
  std::size_t i = 0;
  while (i < changes.size()) {
    const uint64_t step = changes[i].timeNs / kVcdStepNs;
    std::string levels = current;
    for (; i < changes.size() && changes[i].timeNs / kVcdStepNs == step; ++i) {
      levels[std::size_t(changes[i].id)] = changes[i].level ? '1' : '0';
    }
    std::string body;
    for (const Wire& wire : wires) {
      const char level = levels[std::size_t(wire.id)];
      if (level != current[std::size_t(wire.id)]) {
        body += level;
        body += wire.id;
        body += '\n';
      }
    }
    current = levels;
    if (body.empty()) {
      continue;
    }
    out << '#' << step << '\n';
    if (first) {
      out << "$dumpvars\n" << body << "$end\n";
      first = false;
    } else {
      out << body;
    }
    lastStep = step;
  }
  const uint64_t endStep = std::max(lastStep + 1, (endNs + kVcdStepNs - 1) / kVcdStepNs);
  out << '#' << endStep << '\n';
}

} // namespace views
