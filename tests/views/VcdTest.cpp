// SPDX-License-Identifier: BSD-2-Clause
// The value-change dump: each sent byte's bits on the transmit line where a
// receiver samples them (the middle of each bit, at the byte's own rate and
// format), the line idle high between bytes, and a whole boot's dump read
// back wire by wire against the board's records.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/image/ImageBoot.h"
#include "views/Vcd.h"

#include <Hardware/Uart16550.h>

namespace {

using board::SentByte;
using views::Edge;

bool LevelAt(const std::vector<Edge>& edges, double ns) {
  bool level = true;
  for (const Edge& edge : edges) {
    if (double(edge.timeNs) > ns) {
      break;
    }
    level = edge.level;
  }
  return level;
}

TEST(TransmitLine, EachBitSitsWhereAReceiverSamplesIt) {
  struct Case {
    const char* name;
    uint8_t value, lcr;
    uint16_t divisor;
    const char* bits; // start, data (least significant first), parity, stop
  };
  const Case cases[] = {
      {"8N1", 0x55, 0x03, 1, "0101010101"},
      {"8N1 at 9600", 0x51, 0x03, 12, "0100010101"},
      {"7E1", 0x41, 0x1A, 1, "0100000101"}, // two ones: even parity bit 0
      {"7O1", 0x41, 0x0A, 1, "0100000111"}, // odd parity bit 1
      {"8 mark parity", 0x00, 0x2B, 2, "00000000011"},
      {"8 space parity", 0xFF, 0x3B, 2, "01111111101"},
      {"8N2", 0x0F, 0x07, 6, "01111000011"},
      {"5N1.5", 0x1F, 0x04, 1, "0111111"}, // five data bits of 0x1F
      {"6N1", 0x2A, 0x01, 1, "00101011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double bitNs = 1e9 * 16 * c.divisor / Uart16550::InputClockHz;
    const std::size_t bits = std::string(c.bits).size();
    // 5N1.5 ends half a bit after its last full stop bit.
    const double characterNs = bitNs * (std::string(c.name) == "5N1.5" ? 7.5 : double(bits));
    const uint64_t end = 10'000'000;
    const SentByte byte{c.value, c.lcr, c.divisor, uint32_t(115200 / c.divisor), end};
    const auto edges = views::TransmitEdges({byte});
    const double start = double(end) - characterNs;
    EXPECT_TRUE(LevelAt(edges, start - 1));
    for (std::size_t k = 0; k < bits; ++k) {
      EXPECT_EQ(LevelAt(edges, start + (double(k) + 0.5) * bitNs), c.bits[k] == '1') << "bit " << k;
    }
    EXPECT_TRUE(LevelAt(edges, double(end) + 1));
    ASSERT_FALSE(edges.empty());
    EXPECT_NEAR(double(edges.front().timeNs), start, 1.0);
    EXPECT_FALSE(edges.front().level);
  }
}

TEST(TransmitLine, BackToBackBytesShowOnlyRealChanges) {
  // 0xFF 8N1 is a start bit and nine high bits: the next byte's start bit
  // follows its stop bit directly.
  const uint64_t charNs = 10 * 8680;
  const std::vector<SentByte> sent = {{0xFF, 0x03, 1, 115200, 100'000},
                                      {0xFF, 0x03, 1, 115200, 100'000 + charNs}};
  const auto edges = views::TransmitEdges(sent);
  ASSERT_EQ(edges.size(), 4u);
  for (std::size_t i = 1; i < edges.size(); ++i) {
    EXPECT_LT(edges[i - 1].timeNs, edges[i].timeNs);
    EXPECT_NE(edges[i - 1].level, edges[i].level);
  }
  EXPECT_TRUE(views::TransmitEdges({}).empty());
}

// The dump read back: each wire's (step, level) changes, in file order.
struct Dump {
  std::string timescale;
  std::map<std::string, std::vector<std::pair<uint64_t, bool>>> wires;
  std::vector<uint64_t> steps;
};

Dump Parse(const std::string& text) {
  Dump dump;
  std::map<char, std::string> names;
  std::istringstream in(text);
  std::string line;
  uint64_t now = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$var") {
      std::string type, width, id, name;
      words >> type >> width >> id >> name;
      names[id[0]] = name;
    } else if (first == "$timescale") {
      std::getline(words, dump.timescale, '$');
    } else if (!first.empty() && first[0] == '#') {
      now = std::stoull(first.substr(1));
      dump.steps.push_back(now);
    } else if (first.size() == 2 && (first[0] == '0' || first[0] == '1')) {
      dump.wires[names.at(first[1])].emplace_back(now, first[0] == '1');
    }
  }
  return dump;
}

TEST(Vcd, ABootsWiresAreTheBoardsRecords) {
  support::ImageBoot boot;
  const views::WireStart start = views::CaptureWires(boot.board);
  ASSERT_TRUE(boot.Start().Returned());
  boot.board.Drain();
  std::ostringstream out;
  views::WriteVcd(out, boot.board, start, boot.board.NowNs());
  const Dump dump = Parse(out.str());

  EXPECT_EQ(dump.timescale, " 10 ns ");
  for (std::size_t i = 1; i < dump.steps.size(); ++i) {
    EXPECT_LT(dump.steps[i - 1], dump.steps[i]);
  }
  EXPECT_GE(dump.steps.back() * views::kVcdStepNs, boot.board.NowNs());

  const std::pair<const char*, const board::Uart*> lines[] = {{"com1_tx", &boot.board.Com1()},
                                                              {"com2_tx", &boot.board.Com2()}};
  for (const auto& [name, uart] : lines) {
    SCOPED_TRACE(name);
    std::vector<std::pair<uint64_t, bool>> expected = {{0, true}};
    for (const Edge& edge : views::TransmitEdges(uart->Sent())) {
      expected.emplace_back(edge.timeNs / views::kVcdStepNs, edge.level);
    }
    EXPECT_EQ(dump.wires.at(name), expected);
    EXPECT_FALSE(uart->Sent().empty());
  }
  // Modem control and the interrupt flag end where the board's registers are.
  for (const auto& [name, level] : std::vector<std::pair<std::string, bool>>{
           {"com1_dtr", (boot.board.Com1().Mcr() & 1) != 0},
           {"com1_rts", (boot.board.Com1().Mcr() & 2) != 0},
           {"com2_dtr", (boot.board.Com2().Mcr() & 1) != 0},
           {"com2_rts", (boot.board.Com2().Mcr() & 2) != 0},
           {"cpu_interrupt_flag", boot.board.InterruptsEnabled()}}) {
    ASSERT_FALSE(dump.wires.at(name).empty()) << name;
    EXPECT_EQ(dump.wires.at(name).back().second, level) << name;
  }
  // Each change of the interrupt flag the board saw is on its wire.
  std::size_t flagChanges = 0;
  bool flag = start.interruptsEnabled;
  for (const board::InterruptFlagEvent& event : boot.board.InterruptFlagHistory()) {
    flagChanges += event.enabled != flag;
    flag = event.enabled;
  }
  EXPECT_EQ(dump.wires.at("cpu_interrupt_flag").size(), 1 + flagChanges);
}

} // namespace
