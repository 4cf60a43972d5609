// SPDX-License-Identifier: BSD-2-Clause
#include "PortSites.h"

#include <array>
#include <stdexcept>

namespace runner {

namespace {
// More than any block of the image: a block ends at its first branch.
constexpr std::size_t kLongestBlock = 256;
// Divides kLongestBlock evenly, so the last chunk ends exactly at the end of the buffer.
constexpr std::size_t kChunk = 16;
} // namespace

PortSites::PortSites() {
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &capstone_) != CS_ERR_OK) {
    throw std::runtime_error("capstone: cannot open an x86-64 disassembler");
  }
  // cs_insn_group needs the instruction detail; without it Decode could not tell where a block
  // ends.
  cs_option(capstone_, CS_OPT_DETAIL, CS_OPT_ON);
}

PortSites::~PortSites() {
  cs_close(&capstone_);
}

uint64_t PortSites::Next(const Cpu& cpu) {
  if (cpu.BlockSerial() != serial_) {
    serial_ = cpu.BlockSerial();
    index_ = 0;
    sites_ = &Sites(cpu, cpu.BlockStart());
  }
  // With two sites, the first two calls of a run return them in order and a third returns the
  // block's start.
  return index_ < sites_->size() ? (*sites_)[index_++] : cpu.BlockStart();
}

const std::vector<uint64_t>& PortSites::Sites(const Cpu& cpu, uint64_t block) {
  // Block 0x1234 gives 0x1234 ^ 0x12 = 0x1226, slot 0x26. Blocks that share a slot evict each
  // other, which costs only a lookup in blocks_.
  Slot& slot = slots_[(block ^ (block >> 8)) % kSlots];
  if (slot.block != block) {
    slot = {block, &Decode(cpu, block)};
  }
  return *slot.sites;
}

const std::vector<uint64_t>& PortSites::Decode(const Cpu& cpu, uint64_t block) {
  const auto known = blocks_.find(block);
  if (known != blocks_.end()) {
    return known->second;
  }
  // As much of the block's bytes as is mapped.
  std::array<uint8_t, kLongestBlock> bytes{};
  std::size_t length = 0;
  try {
    // length grows only after a chunk was read, so when Read throws it still counts just the bytes
    // that arrived.
    for (; length < bytes.size(); length += kChunk) {
      cpu.Read(block + length, {bytes.data() + length, kChunk});
    }
  } catch (const std::exception&) {
  }
  std::vector<uint64_t> sites;
  const uint8_t* code = bytes.data();
  std::size_t left = length;
  uint64_t address = block;
  cs_insn* insn = cs_malloc(capstone_);
  // Each step advances code, left and address, and the loop also ends at bytes that do not decode.
  while (cs_disasm_iter(capstone_, &code, &left, &address, insn)) {
    if (insn->id == X86_INS_IN || insn->id == X86_INS_OUT) {
      sites.push_back(insn->address);
    }
    // Bytes past the first branch belong to other blocks, and their sites would spoil the count.
    if (cs_insn_group(capstone_, insn, CS_GRP_JUMP) ||
        cs_insn_group(capstone_, insn, CS_GRP_CALL) || cs_insn_group(capstone_, insn, CS_GRP_RET) ||
        cs_insn_group(capstone_, insn, CS_GRP_INT)) {
      break;
    }
  }
  cs_free(insn, 1);
  // A block without sites is stored too, as an empty list, so it is not decoded again.
  return blocks_.emplace(block, std::move(sites)).first->second;
}

} // namespace runner
