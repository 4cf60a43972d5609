// SPDX-License-Identifier: BSD-2-Clause
// One bus access of the simulated board, as the trace records it, and the
// operations that tests use to state expected traces as tables and to pick
// parts of a trace. Comparison ignores the time stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace board {

enum class Bus : uint8_t { Port, Memory };
enum class Dir : uint8_t { Read, Write };

struct Access {
  Bus bus = Bus::Port;
  Dir dir = Dir::Read;
  uint64_t address = 0;
  uint8_t width = 1; // bytes: 1, 2 or 4 for ports; 1, 2, 4 or 8 for memory
  uint64_t value = 0;
  uint64_t timeNs = 0; // simulated time at which the access began

  // The time stamp is not part of what an access is.
  friend bool operator==(const Access& a, const Access& b) {
    return a.bus == b.bus && a.dir == b.dir && a.address == b.address && a.width == b.width &&
           a.value == b.value;
  }
};

// "out8 0x3fb <- 0x80", "in8 0x3fd -> 0x60", "in32 0x508 -> 0x00001234",
// "mmio-read8 0x800000fc -> 0x00", "mmio-write16 0x80000004 <- 0x0406".
std::string Describe(const Access& access);
std::ostream& operator<<(std::ostream& out, const Access& access);

// Rows of an expected trace.
constexpr Access Out8(uint16_t port, uint8_t value) {
  return {Bus::Port, Dir::Write, port, 1, value, 0};
}
constexpr Access In8(uint16_t port, uint8_t value) {
  return {Bus::Port, Dir::Read, port, 1, value, 0};
}
constexpr Access Out16(uint16_t port, uint16_t value) {
  return {Bus::Port, Dir::Write, port, 2, value, 0};
}
constexpr Access In16(uint16_t port, uint16_t value) {
  return {Bus::Port, Dir::Read, port, 2, value, 0};
}
constexpr Access Out32(uint16_t port, uint32_t value) {
  return {Bus::Port, Dir::Write, port, 4, value, 0};
}
constexpr Access In32(uint16_t port, uint32_t value) {
  return {Bus::Port, Dir::Read, port, 4, value, 0};
}
constexpr Access MmioRead(uint64_t address, uint8_t width, uint64_t value) {
  return {Bus::Memory, Dir::Read, address, width, value, 0};
}
constexpr Access MmioWrite(uint64_t address, uint8_t width, uint64_t value) {
  return {Bus::Memory, Dir::Write, address, width, value, 0};
}

// The accesses of one bus whose address lies in [first, last], in trace order.
std::vector<Access> Select(std::span<const Access> trace, Bus bus, uint64_t first, uint64_t last);
// How many accesses of one bus and direction fall in [first, last].
std::size_t Count(std::span<const Access> trace, Bus bus, Dir dir, uint64_t first, uint64_t last);
// The values written to one port, in order.
std::vector<uint64_t> PortWrites(std::span<const Access> trace, uint16_t port);

} // namespace board
