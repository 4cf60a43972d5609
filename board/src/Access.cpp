// SPDX-License-Identifier: BSD-2-Clause
// Text form of an access ("out8 0x3fb <- 0x80") and the filters that pick
// one bus, direction and address range out of a trace.
#include "board/Access.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace board {

// Turns recorded accesses into text and reduces a trace to the accesses of interest. The filters
// share one test with inclusive bounds that looks only at the address where an access starts, so a
// wide access that begins below a range and reaches into it is not matched. Results keep trace
// order, and the trace itself is left unchanged.
std::string Describe(const Access& access) {
  const bool read = access.dir == Dir::Read;
  const char* kind =
      access.bus == Bus::Port ? (read ? "in" : "out") : (read ? "mmio-read" : "mmio-write");
  char text[96];
  // Width is in bytes, hence bits are width * 8 and hex digits width * 2: a two-byte value of 5
  // prints as 0x0005.
  std::snprintf(text, sizeof text, "%s%u 0x%llx %s 0x%0*llx", kind, unsigned(access.width) * 8,
                static_cast<unsigned long long>(access.address), read ? "->" : "<-",
                int(access.width) * 2, static_cast<unsigned long long>(access.value));
  return text;
}

std::ostream& operator<<(std::ostream& out, const Access& access) {
  return out << Describe(access);
}

static bool InRange(const Access& a, Bus bus, uint64_t first, uint64_t last) {
  return a.bus == bus && a.address >= first && a.address <= last;
}

std::vector<Access> Select(std::span<const Access> trace, Bus bus, uint64_t first, uint64_t last) {
  std::vector<Access> out;
  std::copy_if(trace.begin(), trace.end(), std::back_inserter(out),
               [&](const Access& a) { return InRange(a, bus, first, last); });
  return out;
}

std::size_t Count(std::span<const Access> trace, Bus bus, Dir dir, uint64_t first, uint64_t last) {
  return std::count_if(trace.begin(), trace.end(), [&](const Access& a) {
    return a.dir == dir && InRange(a, bus, first, last);
  });
}

// A wide write gives one element, its whole value, not one per byte.
std::vector<uint64_t> PortWrites(std::span<const Access> trace, uint16_t port) {
  std::vector<uint64_t> values;
  for (const Access& a : trace) {
    if (a.dir == Dir::Write && InRange(a, Bus::Port, port, port)) {
      values.push_back(a.value);
    }
  }
  return values;
}

} // namespace board
