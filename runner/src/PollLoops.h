// SPDX-License-Identifier: BSD-2-Clause
// Polling loops of any image, recognised from their decoded instructions:
// a straight run of code that ends with a jump back to its start, whose
// only outside effects are reading ports and pausing, with no memory operand, no call
// and no other branch than exits out of it. Every register the loop writes
// is either a counter (one add, sub, inc or dec of a constant, read by
// nothing else) or recomputed in each pass from values the pass read
// before: constants, registers the loop never writes, port values and
// earlier results. Given the same port values, each pass then does the
// same but for the counters, so the runner can account for many passes at
// once (ImageRunner).
#pragma once

#include <capstone/capstone.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Cpu.h"

namespace runner {

struct PollLoop {
  uint64_t head = 0, end = 0; // [head, end): one pass, the jump back last
  std::vector<uint8_t> bytes; // the code as decoded
  std::vector<uint64_t> instructions;
  struct In {
    uint64_t site;
    unsigned width;
  };
  std::vector<In> ins; // the port reads of a pass, in order
  // What a pass does on the board, in order: a port read (ins, in turn)
  // or a PAUSE.
  std::vector<bool> pauses;
  std::size_t PauseCount() const;
  struct Counter {
    int reg;        // unicorn's id of the 64-bit register
    unsigned shift; // 8 for AH..BH
    unsigned bits;  // 8, 16, 32 or 64; a 32-bit write clears the upper half
    uint64_t step;  // added each pass, modulo 2^bits
  };
  std::vector<Counter> counters;
  // A branch out of the loop on the flags of a counter's own update.
  struct Exit {
    std::size_t counter;
    enum class When : uint8_t { Zero, NonZero, Carry, NoCarry } when;
    bool carryIsBorrow; // sub: the carry is a borrow
  };
  std::vector<Exit> exits;

  // Passes that surely complete from counter values `values` (in the order
  // of `counters`, at the start of a pass); ~0 when no counter ends the loop.
  uint64_t PassesBeforeExit(const std::vector<uint64_t>& values) const;
};

class PollLoops {
public:
  PollLoops();
  ~PollLoops();
  PollLoops(const PollLoops&) = delete;
  PollLoops& operator=(const PollLoops&) = delete;

  // The loop that starts at `head`, decoded once per code generation.
  const PollLoop* At(const Cpu& cpu, uint64_t head);

private:
  std::optional<PollLoop> Decode(const Cpu& cpu, uint64_t head) const;

  csh capstone_ = 0;
  uint64_t generation_ = ~uint64_t(0);
  std::unordered_map<uint64_t, std::unique_ptr<PollLoop>> loops_; // null: no loop there
  uint64_t lastHead_ = ~uint64_t(0);
  const PollLoop* last_ = nullptr;
};

} // namespace runner
