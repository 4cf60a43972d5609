// SPDX-License-Identifier: BSD-2-Clause
// Where each port access comes from. Inside the engine's port hooks RIP is
// not always the IN or OUT that made the access, but the block being run is
// known and runs straight through: the n-th access of one run of a block
// comes from the block's n-th IN or OUT. Each block is decoded once, so no
// hook runs per instruction.
#pragma once

#include <capstone/capstone.h>

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Cpu.h"

namespace runner {

class PortSites {
public:
  PortSites();
  ~PortSites();
  PortSites(const PortSites&) = delete;
  PortSites& operator=(const PortSites&) = delete;

  // The IN or OUT behind the next access of the block run the processor is
  // in; the block's start when the block holds no more of them.
  uint64_t Next(const Cpu& cpu);

private:
  const std::vector<uint64_t>& Decode(const Cpu& cpu, uint64_t block);
  const std::vector<uint64_t>& Sites(const Cpu& cpu, uint64_t block);

  csh capstone_ = 0;
  std::unordered_map<uint64_t, std::vector<uint64_t>> blocks_;
  // A direct-mapped cache in front of blocks_ (whose elements stay put):
  // the lookup runs once per block run with an access, not per access.
  struct Slot {
    uint64_t block = ~uint64_t(0);
    const std::vector<uint64_t>* sites = nullptr;
  };
  static constexpr std::size_t kSlots = 256;
  std::array<Slot, kSlots> slots_{};
  uint64_t serial_ = ~uint64_t(0); // the block run the index counts in
  const std::vector<uint64_t>* sites_ = nullptr;
  std::size_t index_ = 0;
};

} // namespace runner
