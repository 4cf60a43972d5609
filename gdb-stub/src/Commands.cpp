// SPDX-License-Identifier: BSD-2-Clause
// The stub's commands: registers (g G p P), memory (m M X), run control
// (c s k D, C S with their signal ignored, and bc bs backwards), break- and watchpoints
// (Z0-Z4, z0-z4), the queries gdb makes on connecting, and "monitor position".
#include "debugger/Commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <vector>

#include "debugger/Packet.h"
#include "debugger/X86_64.h"

namespace debugger {

namespace {

using namespace x86_64;

constexpr const char* kBadSyntax = "E01";
constexpr const char* kBadAddress = "E02";
constexpr const char* kRefused = "E03";

// "a,b" or "a,b:rest": the two numbers and what follows the colon.
struct AddressLength {
  uint64_t address = 0;
  uint64_t length = 0;
  std::string_view rest;
  // Tells "a,b:" with nothing after the colon from plain "a,b"; rest is empty in both.
  bool hasRest = false;
};

// Both numbers are hexadecimal, so "1000,4:ff" gives address 0x1000, length 4 and rest "ff". Only
// the first colon after the comma splits, so binary data in an X packet may hold further colons.
std::optional<AddressLength> ParseAddressLength(std::string_view args) {
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  AddressLength out;
  std::string_view length = args.substr(comma + 1);
  if (const std::size_t colon = length.find(':'); colon != std::string_view::npos) {
    out.rest = length.substr(colon + 1);
    out.hasRest = true;
    length = length.substr(0, colon);
  }
  const auto address = HexNumber(args.substr(0, comma));
  const auto count = HexNumber(length);
  if (!address || !count) {
    return std::nullopt;
  }
  out.address = *address;
  out.length = *count;
  return out;
}

// Hex digits of the value, lowest byte first: 0x1234 in 4 bytes gives "34120000". Eight bytes is
// the most it gives, so wider registers must not come through here.
std::string LittleEndian(uint64_t value, std::size_t bytes) {
  std::array<uint8_t, 8> raw{};
  for (std::size_t i = 0; i < bytes && i < raw.size(); ++i) {
    raw[i] = uint8_t(value >> 8 * i);
  }
  return ToHex(std::span<const uint8_t>(raw.data(), std::min<std::size_t>(bytes, 8)));
}

// The inverse of LittleEndian once the hex is decoded: 34 12 00 00 gives 0x1234. Missing high
// bytes count as zero, and bytes past the eighth are ignored.
uint64_t FromLittleEndian(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    value |= uint64_t(bytes[i]) << 8 * i;
  }
  return value;
}

// The size of the whole register block in g and G packets: 164 bytes for rax to gs, 112 for x87
// and 260 for SSE make 536, or 1072 hex digits.
std::size_t AllRegisterBytes() {
  std::size_t total = 0;
  for (unsigned i = 0; i < kRegisterCount; ++i) {
    total += RegisterBytes(i);
  }
  return total;
}

} // namespace

std::string StopReply(const StopEvent& stop) {
  // SIGINT for an interrupt, SIGTRAP for every other stop.
  std::string reply =
      stop.reason == StopEvent::Reason::Interrupt ? "T02thread:01;" : "T05thread:01;";
  switch (stop.reason) {
  case StopEvent::Reason::Breakpoint:
    reply += stop.hardware ? "hwbreak:;" : "swbreak:;";
    break;
  case StopEvent::Reason::Watchpoint: {
    // Indexed by the value of WatchKind, so the order must stay Write, Read, Access.
    static constexpr const char* names[] = {"watch", "rwatch", "awatch"};
    const uint64_t address = stop.dataAddress;
    std::string hex(16, '0');
    // Sixteen digits hold any 64-bit address, so the conversion cannot run out of room. It writes
    // no leading zeros, hence the cut to end: 0x1000 gives "watch:1000;". Unlike register values,
    // the address is sent highest digit first.
    auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), address, 16);
    hex.resize(std::size_t(end - hex.data()));
    reply += std::string(names[unsigned(stop.watch)]) + ":" + hex + ";";
    break;
  }
  default:
    break;
  }
  if (stop.historyStart) {
    reply += "replaylog:begin;";
  }
  return reply;
}

// Only the low byte of the status is sent, so 256 reads as "W00".
std::string ExitReply(int status) {
  return "W" + LittleEndian(uint64_t(status) & 0xFF, 1);
}

std::string Commands::ReadRegisters() const {
  std::string out;
  for (unsigned i = 0; i < kRegisterCount; ++i) {
    // The block has no separators and gdb splits it by the widths in kRegisters, so registers the
    // target does not serve must still fill their place: st0 takes 20 zeros.
    out += i < kTargetRegisters ? LittleEndian(target_.Register(i), RegisterBytes(i))
                                : std::string(2 * RegisterBytes(i), '0');
  }
  return out;
}

std::string Commands::WriteRegisters(std::string_view hex) {
  const auto bytes = FromHex(hex);
  // The whole block is checked before the first register is set, so a malformed packet changes
  // nothing.
  if (!bytes || bytes->size() != AllRegisterBytes()) {
    return kBadSyntax;
  }
  std::size_t at = 0;
  // G carries every register, so the x87 and SSE values at its end are accepted and dropped, where
  // P refuses a write to one of them.
  for (unsigned i = 0; i < kTargetRegisters; ++i) {
    target_.SetRegister(i, FromLittleEndian({bytes->data() + at, RegisterBytes(i)}));
    at += RegisterBytes(i);
  }
  return "OK";
}

std::string Commands::ReadRegister(std::string_view args) const {
  const auto number = HexNumber(args);
  // The number is hexadecimal: "p10" asks for register 16, rip. It is compared at 64 bits, before
  // the narrowing below could wrap a large number into range.
  if (!number || *number >= kRegisterCount) {
    return kBadSyntax;
  }
  const unsigned n = unsigned(*number);
  return n < kTargetRegisters ? LittleEndian(target_.Register(n), RegisterBytes(n))
                              : std::string(2 * RegisterBytes(n), '0');
}

std::string Commands::WriteRegister(std::string_view args) {
  const std::size_t eq = args.find('=');
  if (eq == std::string_view::npos) {
    return kBadSyntax;
  }
  const auto number = HexNumber(args.substr(0, eq));
  const auto bytes = FromHex(args.substr(eq + 1));
  // The range test must come before RegisterBytes, which indexes the register table with this
  // number.
  if (!number || *number >= kRegisterCount || !bytes ||
      bytes->size() != RegisterBytes(unsigned(*number))) {
    return kBadSyntax;
  }
  if (*number >= kTargetRegisters) {
    return kRefused; // the image runs on general registers only
  }
  target_.SetRegister(unsigned(*number), FromLittleEndian(*bytes));
  return "OK";
}

std::string Commands::ReadMemory(std::string_view args) const {
  const auto range = ParseAddressLength(args);
  if (!range || range->hasRest) {
    return kBadSyntax;
  }
  // Each byte takes two hex digits, so 0x2000 bytes fill a packet of 0x4000. A longer request gets
  // a shorter answer, and the limit also bounds the allocation below.
  const uint64_t length = std::min<uint64_t>(range->length, kMaxPacket / 2);
  std::vector<uint8_t> bytes(length);
  if (target_.ReadMemory(range->address, bytes)) {
    return ToHex(bytes);
  }
  // A read that runs off the end of memory answers the bytes before it.
  std::size_t got = 0;
  // A failed read does not say where memory ended, so the bytes are tried one by one from the
  // start.
  while (got < length && target_.ReadMemory(range->address + got, {bytes.data() + got, 1})) {
    ++got;
  }
  if (got == 0) {
    return kBadAddress;
  }
  return ToHex({bytes.data(), got});
}

std::string Commands::WriteMemory(std::string_view args, bool binary) {
  const auto range = ParseAddressLength(args);
  if (!range || !range->hasRest) {
    return kBadSyntax;
  }
  std::vector<uint8_t> bytes;
  if (binary) {
    const auto raw = UnescapeBinary(range->rest);
    if (!raw) {
      return kBadSyntax;
    }
    bytes.assign(raw->begin(), raw->end());
  } else {
    auto hex = FromHex(range->rest);
    if (!hex) {
      return kBadSyntax;
    }
    bytes = std::move(*hex);
  }
  // The length counts decoded bytes: in an X packet the escaped pair "}]" is the single byte "}".
  if (bytes.size() != range->length) {
    return kBadSyntax;
  }
  // gdb probes for X support with a zero-length write, which is answered without asking the target
  // about the address.
  if (bytes.empty()) {
    return "OK";
  }
  return target_.WriteMemory(range->address, bytes) ? "OK" : kBadAddress;
}

// "type,address,kind[;conditions]": kind is the length for watchpoints.
std::string Commands::Point(std::string_view args, bool armed) {
  // Conditions are cut off; with no semicolon, find gives npos and the whole string stays.
  args = args.substr(0, args.find(';'));
  if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') {
    return ""; // a type this stub does not know
  }
  const unsigned type = unsigned(args[0] - '0');
  const auto range = ParseAddressLength(args.substr(2));
  if (!range || range->hasRest) {
    return kBadSyntax;
  }
  // Types 0 and 1 differ only in the hardware flag, which StopReply later turns into swbreak or
  // hwbreak. Their kind must parse but is not used.
  if (type <= 1) {
    target_.SetBreakpoint(range->address, type == 1, armed);
    return "OK";
  }
  // Types 2, 3 and 4 index this table from zero, so Z3 is a read watch.
  static constexpr WatchKind kinds[] = {WatchKind::Write, WatchKind::Read, WatchKind::Access};
  if (range->length == 0 ||
      !target_.SetWatchpoint(range->address, range->length, kinds[type - 2], armed)) {
    return kRefused;
  }
  return "OK";
}

std::string Commands::Query(std::string_view payload) const {
  if (payload.starts_with("qSupported")) {
    // PacketSize is hexadecimal and must stay equal to kMaxPacket.
    return "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;"
           "ReverseStep+;ReverseContinue+";
  }
  constexpr std::string_view xfer = "qXfer:features:read:";
  if (payload.starts_with(xfer)) {
    const std::string_view rest = payload.substr(xfer.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return kBadSyntax;
    }
    if (rest.substr(0, colon) != "target.xml") {
      return kBadSyntax;
    }
    const auto range = ParseAddressLength(rest.substr(colon + 1));
    if (!range || range->hasRest) {
      return kBadSyntax;
    }
    const std::string& xml = TargetXml();
    // An offset at or past the end gets an empty last piece; substr would throw for one past the
    // end.
    if (range->address >= xml.size()) {
      return "l";
    }
    const std::size_t length = std::min<uint64_t>(range->length, kMaxPacket / 2);
    const std::string chunk = xml.substr(range->address, length);
    // "m" says more follows, "l" that this piece is the last. With 5000 bytes of XML, a request
    // for 4096 at offset 0 gets "m", and one at 4096 gets "l" with the remaining 904.
    const bool last = range->address + chunk.size() >= xml.size();
    return (last ? "l" : "m") + EscapeBinary(chunk);
  }
  // "1" says the stub attached to something already running, so gdb detaches on quitting rather
  // than killing it.
  if (payload == "qAttached") {
    return "1";
  }
  if (payload == "qC") {
    return "QC01";
  }
  // The one thread is 01 here, in qC and in StopReply; the three must agree.
  if (payload == "qfThreadInfo") {
    return "m01";
  }
  if (payload == "qsThreadInfo") {
    return "l";
  }
  if (payload.starts_with("qSymbol")) {
    return "OK";
  }
  constexpr std::string_view monitor = "qRcmd,";
  if (payload.starts_with(monitor)) {
    // gdb's "monitor position": the stop's instruction count, which
    // --stop-at-instruction takes back.
    const auto command = FromHex(payload.substr(monitor.size()));
    if (!command) {
      return kBadSyntax;
    }
    const std::string text = std::string(command->begin(), command->end()) == "position"
                                 ? "instruction " + std::to_string(target_.Position()) + "\n"
                                 : std::string("monitor commands: position\n");
    return ToHex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  return "";
}

// A bad address gives a reply and no resume, so the processor stays stopped. Otherwise there is no
// reply now, because gdb takes the next stop reply as the answer.
Answer Commands::Go(std::string_view args, Resume how) {
  // C and S carry a signal first ("C05;addr"): this processor has none to give.
  if (!args.empty()) {
    const auto address = HexNumber(args);
    if (!address) {
      return {std::string(kBadSyntax), std::nullopt};
    }
    target_.SetRegister(kRip, *address);
  }
  return {std::nullopt, how};
}

// The empty reply is the protocol's "not supported", on which gdb falls back to other packets or
// gives the feature up.
Answer Commands::Handle(std::string_view payload) {
  const auto reply = [](std::string text) { return Answer{std::move(text), std::nullopt}; };
  if (payload.empty()) {
    return reply("");
  }
  const char command = payload[0];
  const std::string_view args = payload.substr(1);
  switch (command) {
  case '?':
    return reply(lastStop_);
  case 'g':
    return args.empty() ? reply(ReadRegisters()) : reply("");
  case 'G':
    return reply(WriteRegisters(args));
  case 'p':
    return reply(ReadRegister(args));
  case 'P':
    return reply(WriteRegister(args));
  case 'm':
    return reply(ReadMemory(args));
  case 'M':
    return reply(WriteMemory(args, false));
  case 'X':
    return reply(WriteMemory(args, true));
  case 'c':
    return Go(args, Resume::Continue);
  case 's':
    return Go(args, Resume::Step);
  case 'C':
  case 'S': {
    // For "C05;1000" the signal 05 need only be a number, and 1000 goes to Go as the new rip.
    // "C05" alone goes on from the current one.
    const std::size_t semi = args.find(';');
    if (!HexNumber(args.substr(0, semi))) {
      return reply(kBadSyntax);
    }
    return Go(semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1),
              command == 'C' ? Resume::Continue : Resume::Step);
  }
  case 'Z':
    return reply(Point(args, true));
  case 'z':
    return reply(Point(args, false));
  case 'b':
    if (args == "s" || args == "c") {
      return {std::nullopt, args == "s" ? Resume::ReverseStep : Resume::ReverseContinue};
    }
    return reply("");
  case 'k':
    return {std::nullopt, Resume::Kill};
  case 'D': {
    // Only the flag is set: disarming the breakpoints and letting the processor run are left to
    // the caller.
    Answer answer = reply("OK");
    answer.detach = true;
    return answer;
  }
  // Thread selection and the thread-alive query succeed for any thread number, as there is just
  // one thread.
  case 'H':
  case 'T':
    return reply("OK");
  case 'q':
    return reply(Query(payload));
  case 'Q':
    if (payload == "QStartNoAckMode") {
      Answer answer = reply("OK");
      answer.noAck = true;
      return answer;
    }
    return reply("");
  case 'v':
    if (payload.starts_with("vKill")) {
      // Unlike k, vKill has a reply that gdb waits for, so this answer holds both a reply and a
      // resume.
      return {std::string("OK"), Resume::Kill};
    }
    return reply("");
  default:
    return reply("");
  }
}

} // namespace debugger
