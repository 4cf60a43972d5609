// SPDX-License-Identifier: BSD-2-Clause
// The board's wires as a value-change dump on the simulated time axis, for
// GTKWave, PulseView or sigrok-cli: each UART's transmit line bit by bit
// (start bit, data bits, parity, stop bits, idle high, at the byte's own
// rate and format), its DTR and RTS as the modem-control register sets them
// (1 = asserted), and the processor's interrupt flag. One-bit wires, 10 ns
// steps. Built from the board's records after the run: it costs nothing
// while the image runs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board/Board.h"

namespace views {

inline constexpr uint64_t kVcdStepNs = 10;

// What the wires showed before the run, which the board's records do not hold.
struct WireStart {
  uint8_t com1Mcr = 0;
  uint8_t com2Mcr = 0;
  bool interruptsEnabled = true;
};
WireStart CaptureWires(board::Board& board);

// A wire's level from a time on.
struct Edge {
  uint64_t timeNs = 0;
  bool level = false;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// The transmit line for one UART's sent bytes, idle high from time 0; only
// changes are listed.
std::vector<Edge> TransmitEdges(const std::vector<board::SentByte>& sent);

// Writes the dump; it ends at endNs or at its last change, whichever is later.
void WriteVcd(std::ostream& out, const board::Board& board, const WireStart& start, uint64_t endNs);

} // namespace views
