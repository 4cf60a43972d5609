// SPDX-License-Identifier: BSD-2-Clause
// The stub's protocol without a socket: framing and the packet reader, and
// the command set against a small fake processor. A malformed packet gets an
// error reply and an unknown one the empty reply; nothing reaches the
// processor that the packet did not ask for.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "debugger/Commands.h"
#include "debugger/Packet.h"
#include "debugger/X86_64.h"

namespace {

using namespace debugger;

// 256 bytes of memory at 0x1000, registers, and a record of what was armed.
class FakeTarget : public Target {
public:
  // Gives the byte at 0x1000 + i the value i, so a memory reply shows which addresses it came
  // from: 0x10fe reads as fe.
  FakeTarget() {
    for (unsigned i = 0; i < memory.size(); ++i) {
      memory[i] = uint8_t(i);
    }
    // The factor runs from 1 to 15, and 15 * 0x1111111111111111 is 0xffffffffffffffff, so no
    // product overflows. Register 0 holds 0x11 in all its bytes, register 14 holds 0xff, register
    // 15 starts again at 0x11 and register 16 holds 0x22.
    for (unsigned i = 0; i < x86_64::kTargetRegisters; ++i) {
      registers[i] = 0x1111111111111111ull * (i % 15 + 1);
    }
  }
  // at() throws for an index outside the array, so a command that lets a bad register number
  // through fails its test instead of reading past the end.
  uint64_t Register(unsigned n) const override { return registers.at(n); }
  void SetRegister(unsigned n, uint64_t v) override { registers.at(n) = v; }
  bool ReadMemory(uint64_t address, std::span<uint8_t> bytes) const override {
    // The range is served whole or not at all. Four bytes at 0x10fe would end at 0x1102, past the
    // limit of 0x1100, and are refused although two of them exist.
    if (address < kBase || address + bytes.size() > kBase + memory.size()) {
      return false;
    }
    std::copy_n(memory.begin() + (address - kBase), bytes.size(), bytes.begin());
    return true;
  }
  bool WriteMemory(uint64_t address, std::span<const uint8_t> bytes) override {
    // Checked before the copy, so a refused write leaves memory as it was. The malformed-packet
    // test compares the whole array and relies on this.
    if (address < kBase || address + bytes.size() > kBase + memory.size()) {
      return false;
    }
    std::copy(bytes.begin(), bytes.end(), memory.begin() + (address - kBase));
    return true;
  }
  // Records the call as text with the address in decimal: arming a software breakpoint at 0x1000
  // adds "+sw 4096", and removing it adds "-sw 4096".
  void SetBreakpoint(uint64_t address, bool hardware, bool armed) override {
    points.push_back((armed ? "+" : "-") + std::string(hardware ? "hw " : "sw ") +
                     std::to_string(address));
  }
  bool SetWatchpoint(uint64_t address, uint64_t length, WatchKind kind, bool armed) override {
    // Refuses before recording, so a rejected watchpoint leaves points empty. This is the refusal
    // behind the E03 for "Z2,1000,10", whose length is hexadecimal and means 16.
    if (length > 8) {
      return false;
    }
    points.push_back((armed ? "+" : "-") + std::string("watch") + std::to_string(int(kind)) + " " +
                     std::to_string(address) + "," + std::to_string(length));
    return true;
  }
  // Leaves a mark in the same list as the points, so a call that a test did not expect breaks its
  // comparison of that list.
  void ClearAll() override { points.push_back("clear"); }
  // A fixed value that the "monitor position" test looks for in the reply text.
  uint64_t Position() const override { return 1234; }

  static constexpr uint64_t kBase = 0x1000;
  std::array<uint8_t, 256> memory{};
  std::array<uint64_t, x86_64::kTargetRegisters> registers{};
  std::vector<std::string> points;
};

// For "OK" the sum is 0x4f + 0x4b = 0x9a. The '$' and '#' are not part of it, which is why an
// empty payload gives 00.
TEST(Framing, ChecksumIsTheByteSumModulo256InTwoHexDigits) {
  EXPECT_EQ(Frame("OK"), "$OK#9a");
  EXPECT_EQ(Frame(""), "$#00");
  EXPECT_EQ(Frame("m0,1"), "$m0,1#fa");
}

TEST(Framing, BinaryEscapesAreReversible) {
  // The length is given because the text contains a zero byte, where construction from the bare
  // literal would stop and lose the final 'f'.
  const std::string raw = std::string("a$b#c}d*e\0f", 11);
  const std::string escaped = EscapeBinary(raw);
  // '$' and '#' delimit packets and '*' marks run-length encoding in replies, so none of the three
  // may appear raw. '}' may, because it introduces an escape.
  EXPECT_EQ(escaped.find_first_of("$#*"), std::string::npos);
  EXPECT_EQ(UnescapeBinary(escaped), raw);
  // A '}' at the end has no byte to unescape, and the whole text is refused instead of being
  // returned as "ab".
  EXPECT_EQ(UnescapeBinary("ab}"), std::nullopt);
}

// Feeds one reader a byte at a time, as a connection would deliver them, and collects the events
// in order. State therefore carries over from one packet to the next within a call, but not
// between calls.
std::vector<PacketReader::Event> Read(const std::string& bytes) {
  PacketReader reader;
  std::vector<PacketReader::Event> events;
  for (char c : bytes) {
    if (auto event = reader.Feed(c)) {
      events.push_back(*event);
    }
  }
  return events;
}

TEST(Reader, SeparatesPacketsAcknowledgementsAndInterrupts) {
  using Kind = PacketReader::Event::Kind;
  struct Case {
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> events;
  };
  // Bytes outside a packet that mean nothing there, such as "junk", produce no event. An empty
  // packet does produce one, with an empty payload, because the command set has to answer it.
  const Case cases[] = {
      {"$OK#9a", {{Kind::Packet, "OK"}}},
      {"junk+$g#67-", {{Kind::Ack, ""}, {Kind::Packet, "g"}, {Kind::Nack, ""}}},
      {"$OK#9b", {{Kind::BadPacket, ""}}}, // wrong checksum
      {"$OK#zz", {{Kind::BadPacket, ""}}}, // not hexadecimal
      {"\x03", {{Kind::Interrupt, ""}}},   // gdb's interrupt byte
      {"$g#67$?#3f", {{Kind::Packet, "g"}, {Kind::Packet, "?"}}},
      {"$#00", {{Kind::Packet, ""}}},
  };
  for (const Case& c : cases) {
    const auto events = Read(c.bytes);
    // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
    ASSERT_EQ(events.size(), c.events.size()) << c.bytes;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.events[i].first) << c.bytes;
      EXPECT_EQ(events[i].payload, c.events[i].second) << c.bytes;
    }
  }
}

TEST(Reader, AnOverlongPacketIsRefusedAndTheNextOneIsRead) {
  const std::string big(kMaxPacket + 10, 'a');
  // Frame gives the long packet a correct checksum, so its length is the one thing left to refuse
  // it for. A single BadPacket must come out, and the bytes left over must not be taken for part
  // of the next packet.
  std::string bytes = Frame(big) + Frame("g");
  const auto events = Read(bytes);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, PacketReader::Event::Kind::BadPacket);
  EXPECT_EQ(events[1].payload, "g");
}

TEST(Commands, MalformedAndUnknownPacketsGetErrorOrEmptyReplies) {
  struct Case {
    const char* packet;
    const char* reply;
  };
  // The replies fall into groups: E01 for a packet that does not parse or names a register past
  // the last, E02 for memory the target will not serve, E03 for a well-formed request that is not
  // supported, and an empty reply for an unknown command. The numbers are hexadecimal, so "p39"
  // asks for register 57, one past mxcsr at 56.
  const Case cases[] = {
      {"", ""},
      {"vMustReplyEmpty", ""},
      {"qNoSuchQuery", ""},
      {"vCont?", ""},
      {"!", ""},
      {"Zx,1000,1", ""},
      {"Z9,1000,1", ""},
      {"m", "E01"},
      {"m1000", "E01"},
      {"m1000,zz", "E01"},
      {"mxyz,4", "E01"},
      {"m1000,4:00", "E01"},
      {"m12345678901234567,4", "E01"}, // seventeen digits
      {"m5000,4", "E02"},
      {"M1000,2:zz", "E01"},
      {"M1000,2:00", "E01"}, // one byte for a length of two
      {"M1000,2", "E01"},
      {"M5000,1:00", "E02"},
      {"X1000,1:}", "E01"}, // an escape with nothing after it
      {"X1000,2:a", "E01"},
      {"p", "E01"},
      {"p39", "E01"}, // beyond the description
      {"pzz", "E01"},
      {"P10=0011", "E01"},
      {"P10", "E01"},
      {"P28=00000000000000000000000000000000", "E03"}, // xmm0: not served
      {"G00", "E01"},
      {"Z0,1000", "E01"},
      {"Z2,1000,0", "E03"},
      {"Z2,1000,10", "E03"}, // a range the target refuses
      {"qXfer:features:read:other.xml:0,10", "E01"},
      {"qXfer:features:read:target.xml:0", "E01"},
      {"cnothex", "E01"},
      {"Cxy", "E01"},
      {"b", ""},
      {"bx", ""},
      {"bss", ""},
  };
  for (const Case& c : cases) {
    // A new target for each row keeps one packet's effect from hiding or causing another's. The
    // second one, which no command touches, supplies the contents to compare with.
    FakeTarget target;
    const FakeTarget before;
    Commands commands(target);
    const Answer answer = commands.Handle(c.packet);
    // Has to hold before the reply is dereferenced below. A packet that resumes the target has no
    // immediate reply and would stop here.
    ASSERT_TRUE(answer.reply.has_value()) << c.packet;
    EXPECT_EQ(*answer.reply, c.reply) << c.packet;
    EXPECT_FALSE(answer.resume.has_value()) << c.packet;
    EXPECT_EQ(target.memory, before.memory) << c.packet;
    EXPECT_EQ(target.registers, before.registers) << c.packet;
    EXPECT_TRUE(target.points.empty()) << c.packet;
  }
}

TEST(Commands, RegistersFollowTheTargetDescriptionLittleEndian) {
  FakeTarget target;
  Commands commands(target);
  const std::string all = *commands.Handle("g").reply;
  std::size_t bytes = 0;
  for (unsigned i = 0; i < x86_64::kRegisterCount; ++i) {
    bytes += x86_64::RegisterBytes(i);
  }
  // Two hexadecimal digits for each byte, with the registers packed without gaps at the widths the
  // description gives them.
  ASSERT_EQ(all.size(), 2 * bytes);
  EXPECT_EQ(all.substr(0, 16), "1111111111111111");               // rax
  // The sixteen registers ahead of rip take 8 bytes, or 16 digits, apiece, so rip starts at digit
  // 256. It is register 16, filled with 16 % 15 + 1 = 2.
  EXPECT_EQ(all.substr(16 * 16, 16), "2222222222222222");         // rip (register 16)
  EXPECT_EQ(all.substr(17 * 16, 8), "33333333");                  // eflags, 32 bits
  EXPECT_EQ(*commands.Handle("p18").reply, std::string(20, '0')); // st0 reads as zero

  // The fill pattern repeats one byte throughout a register and cannot show byte order, so this
  // value has eight different bytes. The first one sent, 11, must land in the lowest byte. "P10"
  // is hexadecimal for register 16.
  EXPECT_EQ(*commands.Handle("P10=1122334455667788").reply, "OK");
  EXPECT_EQ(target.registers[16], 0x8877665544332211ull);
  EXPECT_EQ(*commands.Handle("p10").reply, "1122334455667788");

  // Starts from the reply taken before the P packet, so a G packet of exactly the right size is at
  // hand. The digits "01" followed by zeros are the value 1 with its lowest byte first.
  std::string written = all;
  written.replace(0, 16, "0100000000000000");
  EXPECT_EQ(*commands.Handle("G" + written).reply, "OK");
  EXPECT_EQ(target.registers[0], 1u);
}

TEST(Commands, MemoryReadsStopAtTheEndOfTheTargetsMemoryAndWritesLand) {
  FakeTarget target;
  Commands commands(target);
  EXPECT_EQ(*commands.Handle("m1000,4").reply, "00010203");
  // The fake target refuses all four bytes as one request, so the two that exist can be returned
  // only if the command asks for less than the packet did.
  EXPECT_EQ(*commands.Handle("m10fe,4").reply, "feff"); // the bytes before the end
  EXPECT_EQ(*commands.Handle("M1000,2:abcd").reply, "OK");
  // The escaped byte is 0x03 ^ 0x20 = 0x23, which is '#'. The length of 2 counts bytes after
  // unescaping. The literal is split because "\x03a" would be read as the single character 0x3a.
  EXPECT_EQ(*commands
                 .Handle("X1002,2:}\x03"
                         "a")
                 .reply,
            "OK"); // '#' escaped, then 'a'
  // gdb sends a zero-length X packet to find out whether binary writes are supported, so it must
  // be accepted and change nothing, as the read below confirms.
  EXPECT_EQ(*commands.Handle("X1000,0:").reply, "OK");
  EXPECT_EQ(*commands.Handle("m1000,4").reply, "abcd2361");
}

TEST(Commands, RunControlAndPointsReachTheTarget) {
  FakeTarget target;
  Commands commands(target);
  Answer go = commands.Handle("c");
  // A resumed target answers when it stops, so there is no reply yet, and the caller learns from
  // resume what to do.
  EXPECT_FALSE(go.reply.has_value());
  EXPECT_EQ(go.resume, Resume::Continue);
  // The optional address is hexadecimal and goes into register 16, rip, before the step.
  go = commands.Handle("s1234");
  EXPECT_EQ(go.resume, Resume::Step);
  EXPECT_EQ(target.registers[16], 0x1234u);
  // The 05 is a signal number and the address follows the semicolon. Mixing up the two would leave
  // 5 in rip.
  go = commands.Handle("C05;1240");
  EXPECT_EQ(go.resume, Resume::Continue);
  EXPECT_EQ(target.registers[16], 0x1240u);
  EXPECT_EQ(commands.Handle("k").resume, Resume::Kill);
  for (const auto& [packet, how] :
       {std::pair{"bs", Resume::ReverseStep}, std::pair{"bc", Resume::ReverseContinue}}) {
    const Answer back = commands.Handle(packet);
    EXPECT_FALSE(back.reply.has_value()) << packet;
    EXPECT_EQ(back.resume, how) << packet;
  }
  // Detaching carries both a reply and a flag, so the OK can still be sent on the connection that
  // is about to be given up.
  const Answer detach = commands.Handle("D");
  EXPECT_EQ(detach.reply, "OK");
  EXPECT_TRUE(detach.detach);

  // The part after the semicolon in the Z4 packet is a condition list. The packet is still
  // accepted, and the recorded point is the same as without it.
  for (const char* packet : {"Z0,1000,1", "z0,1000,1", "Z1,2000,1", "Z2,1008,4", "Z3,1008,4",
                             "Z4,1008,8;X1,0", "z4,1008,8"}) {
    EXPECT_EQ(*commands.Handle(packet).reply, "OK") << packet;
  }
  // The order is that of the packets, with 0x1000, 0x2000 and 0x1008 in decimal. There is no
  // "clear" entry although "D" was handled earlier: the command set itself does not clear the
  // points on detach.
  EXPECT_EQ(target.points,
            (std::vector<std::string>{"+sw 4096", "-sw 4096", "+hw 8192", "+watch0 4104,4",
                                      "+watch1 4104,4", "+watch2 4104,8", "-watch2 4104,8"}));
}

TEST(Commands, QueriesDescribeTheStubAndTheRegisters) {
  FakeTarget target;
  Commands commands(target);
  const std::string supported = *commands.Handle("qSupported:multiprocess+;swbreak+").reply;
  EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos);
  // The size is hexadecimal in this protocol: 4000 means 16384 bytes.
  EXPECT_NE(supported.find("PacketSize=4000"), std::string::npos);
  EXPECT_NE(supported.find(";ReverseStep+"), std::string::npos);
  EXPECT_NE(supported.find(";ReverseContinue+"), std::string::npos);
  // "monitor position" and anything else gdb sends as a monitor command.
  const auto monitor = [&](const std::string& command) {
    // gdb sends monitor text as hexadecimal digits and expects the output in the same form, so the
    // helper encodes the command and decodes the reply. A reply that does not decode comes back
    // marked, which makes the comparison fail with a readable message.
    const std::string reply =
        *commands
             .Handle("qRcmd," +
                     ToHex({reinterpret_cast<const uint8_t*>(command.data()), command.size()}))
             .reply;
    const auto text = FromHex(reply);
    return text ? std::string(text->begin(), text->end()) : "not hex: " + reply;
  };
  EXPECT_EQ(monitor("position"), "instruction 1234\n");
  // An unknown monitor command is answered with the list of known ones, not with an error.
  EXPECT_EQ(monitor("reset"), "monitor commands: position\n");
  EXPECT_EQ(*commands.Handle("qRcmd,zz").reply, "E01");
  EXPECT_EQ(commands.Handle("QStartNoAckMode").noAck, true);

  // The description read in small pieces is the whole description.
  std::string xml;
  // Both offset and length are hexadecimal, so a piece is 64 bytes. The offset advances by the
  // full length whatever came back: a short piece before the last would leave a gap and fail the
  // comparison after the loop.
  for (uint64_t offset = 0;; offset += 0x40) {
    char packet[64];
    std::snprintf(packet, sizeof packet, "qXfer:features:read:target.xml:%llx,40",
                  static_cast<unsigned long long>(offset));
    const std::string reply = *commands.Handle(packet).reply;
    ASSERT_FALSE(reply.empty());
    xml += *UnescapeBinary(reply.substr(1));
    // The first character says whether more follows: 'l' marks the last piece and 'm' one with
    // more after it. It is not part of the text, so it is cut off before unescaping.
    if (reply[0] == 'l') {
      break;
    }
  }
  EXPECT_EQ(xml, x86_64::TargetXml());
  EXPECT_NE(xml.find("<architecture>i386:x86-64</architecture>"), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"rip\" bitsize=\"64\" type=\"code_ptr\" regnum=\"16\"/>"),
            std::string::npos);
  EXPECT_NE(xml.find("name=\"mxcsr\" bitsize=\"32\" type=\"int\" regnum=\"56\""),
            std::string::npos);
}

TEST(Commands, StopRepliesNameTheReasonGdbNeeds) {
  struct Case {
    StopEvent stop;
    const char* reply;
  };
  // The braces give the reason, the stop address, whether the breakpoint is hardware, the watch
  // kind, the watched address and, in two rows, that the start of the recording was reached. T05
  // is SIGTRAP and T02 is SIGINT. Watched addresses appear in hexadecimal without leading zeros,
  // and address 0 still appears as "0".
  const Case cases[] = {
      {{StopEvent::Reason::Start, 0x1000, false, WatchKind::Write, 0}, "T05thread:01;"},
      {{StopEvent::Reason::Step, 0x1000, false, WatchKind::Write, 0}, "T05thread:01;"},
      {{StopEvent::Reason::Breakpoint, 0x1000, false, WatchKind::Write, 0},
       "T05thread:01;swbreak:;"},
      {{StopEvent::Reason::Breakpoint, 0x1000, true, WatchKind::Write, 0},
       "T05thread:01;hwbreak:;"},
      {{StopEvent::Reason::Watchpoint, 0x1000, false, WatchKind::Write, 0x1001388},
       "T05thread:01;watch:1001388;"},
      {{StopEvent::Reason::Watchpoint, 0x1000, false, WatchKind::Read, 0x10},
       "T05thread:01;rwatch:10;"},
      {{StopEvent::Reason::Watchpoint, 0x1000, false, WatchKind::Access, 0x0},
       "T05thread:01;awatch:0;"},
      {{StopEvent::Reason::Interrupt, 0x1000, false, WatchKind::Write, 0}, "T02thread:01;"},
      {{StopEvent::Reason::Step, 0x1000, false, WatchKind::Write, 0, true},
       "T05thread:01;replaylog:begin;"},
      {{StopEvent::Reason::Watchpoint, 0x1000, false, WatchKind::Write, 0x20, true},
       "T05thread:01;watch:20;replaylog:begin;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StopReply(c.stop), c.reply);
  }
  EXPECT_EQ(ExitReply(0), "W00");
  EXPECT_EQ(ExitReply(2), "W02");
}

} // namespace
