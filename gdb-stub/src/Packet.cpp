// SPDX-License-Identifier: BSD-2-Clause
// Remote-protocol framing and the hexadecimal forms of the payloads.
#include "debugger/Packet.h"

namespace debugger {

namespace {

// Turns payloads into packets and incoming bytes back into payloads. Frame wraps a finished
// payload on the way out, while Feed takes one byte per call and keeps its progress in the reader,
// so a packet may be split across reads. Both sum the bytes as they travel, so escaping has to
// come before Frame and unescaping after Feed. Malformed hex or escapes yield nullopt.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

bool NeedsEscape(char c) {
  return c == '$' || c == '#' || c == '}' || c == '*';
}

} // namespace

uint8_t Checksum(std::string_view payload) {
  uint8_t sum = 0;
  for (char c : payload) {
    // Wraps modulo 256: "OK" is 0x4f + 0x4b = 0x9a, which Frame sends as "$OK#9a".
    sum = uint8_t(sum + uint8_t(c));
  }
  return sum;
}

std::string EscapeBinary(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (NeedsEscape(c)) {
      out += '}';
      // Flipping one bit is its own inverse: '#' (0x23) travels as 0x03, and UnescapeBinary flips
      // it back.
      out += char(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> UnescapeBinary(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '}') {
      out += escaped[i];
      continue;
    }
    if (++i == escaped.size()) {
      return std::nullopt; // an escape with nothing after it
    }
    out += char(escaped[i] ^ 0x20);
  }
  return out;
}

std::string Frame(std::string_view payload) {
  const uint8_t sum = Checksum(payload);
  std::string out = "$" + std::string(payload) + "#";
  out += kDigits[sum >> 4];
  out += kDigits[sum & 15];
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  // Empty text passes and gives an empty vector, distinct from nullopt.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes[i] = uint8_t(high << 4 | low);
  }
  return bytes;
}

std::optional<uint64_t> HexNumber(std::string_view text) {
  // Sixteen digits fill 64 bits, so the shift below never loses any; longer text is refused even
  // if it starts with zeros.
  if (text.empty() || text.size() > 16) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value << 4 | uint64_t(digit);
  }
  return value;
}

std::optional<PacketReader::Event> PacketReader::Feed(char byte) {
  switch (state_) {
  // Only here is 0x03 an interrupt; inside a payload it is data. Other stray bytes are skipped.
  case State::Idle:
    if (byte == '$') {
      state_ = State::Payload;
      payload_.clear();
      overlong_ = false;
      sum_ = 0;
    } else if (byte == '\x03') {
      return Event{Event::Kind::Interrupt, {}};
    } else if (byte == '+') {
      return Event{Event::Kind::Ack, {}};
    } else if (byte == '-') {
      return Event{Event::Kind::Nack, {}};
    }
    return std::nullopt;
  case State::Payload:
    if (byte == '#') {
      state_ = State::Check1;
    } else {
      sum_ = uint8_t(sum_ + uint8_t(byte));
      if (payload_.size() < kMaxPacket) {
        payload_ += byte;
      } else {
        // Excess bytes are dropped but reading goes on to '#', so the tail isn't mistaken for new
        // input.
        overlong_ = true;
      }
    }
    return std::nullopt;
  case State::Check1:
    // A bad digit stays as -1 until the second one has been consumed.
    high_ = HexDigit(byte);
    state_ = State::Check2;
    return std::nullopt;
  case State::Check2: {
    state_ = State::Idle;
    const int low = HexDigit(byte);
    // Without the sign tests, a bad low digit (-1) would make 0xff and match a sum of 0xff.
    const bool good = high_ >= 0 && low >= 0 && uint8_t(high_ << 4 | low) == sum_ && !overlong_;
    std::string payload = std::move(payload_);
    payload_.clear();
    if (!good) {
      return Event{Event::Kind::BadPacket, {}};
    }
    return Event{Event::Kind::Packet, std::move(payload)};
  }
  }
  return std::nullopt;
}

} // namespace debugger
