// SPDX-License-Identifier: BSD-2-Clause
// GDB remote-protocol framing: "$payload#cs" with a two-digit modulo-256
// checksum, '}' escapes (the byte XOR 0x20) for binary data, '+'/'-'
// acknowledgements and the 0x03 interrupt byte. The reader takes bytes as
// they arrive and never holds more than one bounded packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace debugger {

inline constexpr std::size_t kMaxPacket = 0x4000; // payload bytes, as qSupported announces

uint8_t Checksum(std::string_view payload);
// "$" + payload + "#" + checksum. A payload that carries binary data has
// been escaped by EscapeBinary already; gdb unescapes only those replies.
std::string Frame(std::string_view payload);
// Binary data with '}' escapes, as in X packets and qXfer replies.
std::string EscapeBinary(std::string_view bytes);
std::optional<std::string> UnescapeBinary(std::string_view escaped);

std::string ToHex(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);
// A hexadecimal number of at most 16 digits, nothing else.
std::optional<uint64_t> HexNumber(std::string_view text);

class PacketReader {
public:
  struct Event {
    enum class Kind : uint8_t {
      Packet,    // payload holds a packet whose checksum matched
      BadPacket, // a checksum mismatch or an overlong packet: answer '-'
      Interrupt, // 0x03 outside a packet
      Ack,       // '+'
      Nack,      // '-'
    };
    Kind kind;
    std::string payload;
  };
  // Bytes between packets other than these are ignored, as gdb does.
  std::optional<Event> Feed(char byte);

private:
  enum class State : uint8_t { Idle, Payload, Check1, Check2 } state_ = State::Idle;
  std::string payload_;
  bool overlong_ = false;
  uint8_t sum_ = 0;
  int high_ = 0;
};

} // namespace debugger
