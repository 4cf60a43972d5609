// SPDX-License-Identifier: BSD-2-Clause
#include "PollLoops.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace runner {

namespace {

constexpr std::size_t kLongestLoop = 128;
constexpr std::size_t kChunk = 16;

// A general register as bytes of one of the sixteen: which bytes a read
// uses and which a write defines (a 32-bit write clears the upper half).
struct RegPart {
  int base = -1;
  uint8_t read = 0, write = 0;
  unsigned bits = 0, shift = 0;
};

struct BaseNames {
  x86_reg r64, r32, r16, r8, r8High;
  int uc;
};
constexpr BaseNames kBases[] = {
    {X86_REG_RAX, X86_REG_EAX, X86_REG_AX, X86_REG_AL, X86_REG_AH, UC_X86_REG_RAX},
    {X86_REG_RCX, X86_REG_ECX, X86_REG_CX, X86_REG_CL, X86_REG_CH, UC_X86_REG_RCX},
    {X86_REG_RDX, X86_REG_EDX, X86_REG_DX, X86_REG_DL, X86_REG_DH, UC_X86_REG_RDX},
    {X86_REG_RBX, X86_REG_EBX, X86_REG_BX, X86_REG_BL, X86_REG_BH, UC_X86_REG_RBX},
    {X86_REG_RSP, X86_REG_ESP, X86_REG_SP, X86_REG_SPL, X86_REG_INVALID, UC_X86_REG_RSP},
    {X86_REG_RBP, X86_REG_EBP, X86_REG_BP, X86_REG_BPL, X86_REG_INVALID, UC_X86_REG_RBP},
    {X86_REG_RSI, X86_REG_ESI, X86_REG_SI, X86_REG_SIL, X86_REG_INVALID, UC_X86_REG_RSI},
    {X86_REG_RDI, X86_REG_EDI, X86_REG_DI, X86_REG_DIL, X86_REG_INVALID, UC_X86_REG_RDI},
    {X86_REG_R8, X86_REG_R8D, X86_REG_R8W, X86_REG_R8B, X86_REG_INVALID, UC_X86_REG_R8},
    {X86_REG_R9, X86_REG_R9D, X86_REG_R9W, X86_REG_R9B, X86_REG_INVALID, UC_X86_REG_R9},
    {X86_REG_R10, X86_REG_R10D, X86_REG_R10W, X86_REG_R10B, X86_REG_INVALID, UC_X86_REG_R10},
    {X86_REG_R11, X86_REG_R11D, X86_REG_R11W, X86_REG_R11B, X86_REG_INVALID, UC_X86_REG_R11},
    {X86_REG_R12, X86_REG_R12D, X86_REG_R12W, X86_REG_R12B, X86_REG_INVALID, UC_X86_REG_R12},
    {X86_REG_R13, X86_REG_R13D, X86_REG_R13W, X86_REG_R13B, X86_REG_INVALID, UC_X86_REG_R13},
    {X86_REG_R14, X86_REG_R14D, X86_REG_R14W, X86_REG_R14B, X86_REG_INVALID, UC_X86_REG_R14},
    {X86_REG_R15, X86_REG_R15D, X86_REG_R15W, X86_REG_R15B, X86_REG_INVALID, UC_X86_REG_R15},
};

std::optional<RegPart> PartOf(unsigned reg) {
  for (int i = 0; i < int(std::size(kBases)); ++i) {
    const BaseNames& b = kBases[i];
    if (reg == b.r64) {
      return RegPart{i, 0xFF, 0xFF, 64, 0};
    }
    if (reg == b.r32) {
      return RegPart{i, 0x0F, 0xFF, 32, 0};
    }
    if (reg == b.r16) {
      return RegPart{i, 0x03, 0x03, 16, 0};
    }
    if (reg == b.r8) {
      return RegPart{i, 0x01, 0x01, 8, 0};
    }
    if (b.r8High != X86_REG_INVALID && reg == b.r8High) {
      return RegPart{i, 0x02, 0x02, 8, 8};
    }
  }
  return std::nullopt;
}

// Register-only instructions whose result depends on their operands alone.
bool Plain(unsigned id) {
  switch (id) {
  case X86_INS_MOV:
  case X86_INS_MOVZX:
  case X86_INS_MOVSX:
  case X86_INS_MOVSXD:
  case X86_INS_NOT:
  case X86_INS_NEG:
  case X86_INS_AND:
  case X86_INS_OR:
  case X86_INS_XOR:
  case X86_INS_TEST:
  case X86_INS_CMP:
  case X86_INS_ADD:
  case X86_INS_SUB:
  case X86_INS_INC:
  case X86_INS_DEC:
  case X86_INS_BT:
  case X86_INS_NOP:
  case X86_INS_PAUSE:
    return true;
  default:
    return false;
  }
}

// Writers of every arithmetic flag: after one, no flag is left from before.
bool WritesAllFlags(unsigned id) {
  switch (id) {
  case X86_INS_AND:
  case X86_INS_OR:
  case X86_INS_XOR:
  case X86_INS_TEST:
  case X86_INS_CMP:
  case X86_INS_ADD:
  case X86_INS_SUB:
  case X86_INS_NEG:
    return true;
  default:
    return false;
  }
}

bool ReadsCarry(unsigned id) {
  switch (id) {
  case X86_INS_JB:
  case X86_INS_JAE:
  case X86_INS_JBE:
  case X86_INS_JA:
    return true;
  default:
    return false;
  }
}

bool ConditionalJump(unsigned id) {
  switch (id) {
  case X86_INS_JAE:
  case X86_INS_JA:
  case X86_INS_JBE:
  case X86_INS_JB:
  case X86_INS_JE:
  case X86_INS_JGE:
  case X86_INS_JG:
  case X86_INS_JLE:
  case X86_INS_JL:
  case X86_INS_JNE:
  case X86_INS_JNO:
  case X86_INS_JNP:
  case X86_INS_JNS:
  case X86_INS_JO:
  case X86_INS_JP:
  case X86_INS_JS:
    return true;
  default:
    return false;
  }
}

uint64_t Mask(unsigned bits) {
  return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

// The inverse of an odd number modulo 2^64 (Newton's iteration).
uint64_t Inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 6; ++i) {
    x *= 2 - odd * x;
  }
  return x;
}

struct Decoded {
  unsigned id;
  uint64_t address;
  uint16_t size;
  std::vector<RegPart> reads, writes;
  bool readsFlags = false, writesFlags = false;
  std::optional<RegPart> dest; // the first operand, a register
  std::optional<int64_t> imm;  // the second operand, an immediate
  std::optional<uint64_t> target;
};

} // namespace

std::size_t PollLoop::PauseCount() const {
  return std::size_t(std::count(pauses.begin(), pauses.end(), true));
}

uint64_t PollLoop::PassesBeforeExit(const std::vector<uint64_t>& values) const {
  uint64_t passes = ~uint64_t(0);
  for (const Exit& exit : exits) {
    const Counter& c = counters[exit.counter];
    const uint64_t mask = Mask(c.bits);
    const uint64_t x = values[exit.counter] & mask, step = c.step & mask;
    // The first pass (from 1) that leaves.
    uint64_t first = 1;
    switch (exit.when) {
    case Exit::When::Zero:
      if (step == 0) {
        first = x == 0 ? 1 : ~uint64_t(0);
      } else if ((step & 1) != 0) {
        // x + j * step == 0 modulo 2^bits.
        first = (0 - x) * Inverse(step) & mask;
        if (first == 0) {
          first = c.bits >= 64 ? ~uint64_t(0) : mask + 1;
        }
      }
      break;
    case Exit::When::Carry: {
      if (exit.carryIsBorrow) {
        // sub: before each pass's update x - (j - 1) * imm; borrow below imm.
        const uint64_t imm = (0 - step) & mask;
        first = imm == 0 ? ~uint64_t(0) : x / imm + 1;
      } else {
        // add: carry once x + (j - 1) * step + step passes 2^bits.
        if (step == 0) {
          first = ~uint64_t(0);
        } else {
          const uint64_t room = mask - x; // x + room + 1 == 2^bits
          first = room / step + 1;
        }
      }
      break;
    }
    case Exit::When::NonZero:
    case Exit::When::NoCarry:
      break; // leaves at once, or nearly: nothing to gain
    }
    passes = std::min(passes, first - 1);
  }
  return passes;
}

PollLoops::PollLoops() {
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &capstone_) != CS_ERR_OK) {
    throw std::runtime_error("capstone: cannot open an x86-64 disassembler");
  }
  cs_option(capstone_, CS_OPT_DETAIL, CS_OPT_ON);
}

PollLoops::~PollLoops() {
  cs_close(&capstone_);
}

const PollLoop* PollLoops::At(const Cpu& cpu, uint64_t head) {
  if (cpu.CodeGeneration() != generation_) {
    loops_.clear();
    generation_ = cpu.CodeGeneration();
    lastHead_ = ~uint64_t(0);
  }
  if (head == lastHead_) {
    return last_; // a loop's top is entered pass after pass
  }
  auto found = loops_.find(head);
  if (found == loops_.end()) {
    auto loop = Decode(cpu, head);
    found =
        loops_.emplace(head, loop ? std::make_unique<PollLoop>(std::move(*loop)) : nullptr).first;
  }
  lastHead_ = head;
  last_ = found->second.get();
  return last_;
}

std::optional<PollLoop> PollLoops::Decode(const Cpu& cpu, uint64_t head) const {
  std::array<uint8_t, kLongestLoop> bytes{};
  std::size_t length = 0;
  try {
    for (; length < bytes.size(); length += kChunk) {
      cpu.Read(head + length, {bytes.data() + length, kChunk});
    }
  } catch (const std::exception&) {
  }
  std::vector<Decoded> pass;
  const uint8_t* code = bytes.data();
  std::size_t left = length;
  uint64_t address = head;
  cs_insn* insn = cs_malloc(capstone_);
  bool closed = false;
  while (!closed && cs_disasm_iter(capstone_, &code, &left, &address, insn)) {
    const cs_x86& x86 = insn->detail->x86;
    Decoded d{insn->id, insn->address, insn->size, {}, {}, false, false, {}, {}, {}};
    const bool jump = insn->id == X86_INS_JMP || ConditionalJump(insn->id);
    if (!Plain(insn->id) && insn->id != X86_INS_IN && !jump) {
      break;
    }
    if (x86.prefix[0] != 0 && insn->id != X86_INS_PAUSE) {
      break; // lock or rep
    }
    bool usable = true;
    for (uint8_t i = 0; i < x86.op_count; ++i) {
      const cs_x86_op& op = x86.operands[i];
      if (op.type == X86_OP_MEM) {
        usable = false;
      } else if (op.type == X86_OP_IMM) {
        if (jump) {
          d.target = uint64_t(op.imm);
        } else if (i == 1) {
          d.imm = op.imm;
        }
      } else if (op.type == X86_OP_REG && i == 0) {
        d.dest = PartOf(op.reg);
      }
    }
    if (!usable || (jump && !d.target)) {
      break;
    }
    cs_regs read{}, written{};
    uint8_t nRead = 0, nWritten = 0;
    if (cs_regs_access(capstone_, insn, read, &nRead, written, &nWritten) != CS_ERR_OK) {
      break;
    }
    for (uint8_t i = 0; i < nRead && usable; ++i) {
      if (read[i] == X86_REG_EFLAGS) {
        d.readsFlags = true;
      } else if (const auto part = PartOf(read[i])) {
        d.reads.push_back(*part);
      } else {
        usable = false; // RIP, segment or vector registers
      }
    }
    for (uint8_t i = 0; i < nWritten && usable; ++i) {
      if (written[i] == X86_REG_EFLAGS) {
        d.writesFlags = true;
      } else if (const auto part = PartOf(written[i])) {
        d.writes.push_back(*part);
      } else {
        usable = false;
      }
    }
    if (!usable) {
      break;
    }
    if (jump && *d.target == head) {
      closed = true;
    } else if (insn->id == X86_INS_JMP) {
      break;
    }
    pass.push_back(std::move(d));
  }
  cs_free(insn, 1);
  if (!closed) {
    return std::nullopt;
  }

  PollLoop loop;
  loop.head = head;
  loop.end = pass.back().address + pass.back().size;
  loop.bytes.assign(bytes.begin(), bytes.begin() + (loop.end - head));
  std::array<uint8_t, std::size(kBases)> writtenAnywhere{};
  std::array<int, std::size(kBases)> writers{};
  for (const Decoded& d : pass) {
    loop.instructions.push_back(d.address);
    for (const RegPart& w : d.writes) {
      writtenAnywhere[w.base] |= w.write;
      ++writers[w.base];
    }
    // Exits leave the loop; only its last jump comes back.
    if (d.target && &d != &pass.back() && *d.target >= head && *d.target < loop.end) {
      return std::nullopt;
    }
  }

  // Counters: the one write of their register, which nothing else reads.
  std::array<int, std::size(kBases)> counterOf{};
  counterOf.fill(-1);
  for (const Decoded& d : pass) {
    const bool update = d.id == X86_INS_INC || d.id == X86_INS_DEC ||
                        ((d.id == X86_INS_ADD || d.id == X86_INS_SUB) && d.imm);
    if (!update || !d.dest || writers[d.dest->base] != 1) {
      continue;
    }
    const int base = d.dest->base;
    bool readElsewhere = false;
    for (const Decoded& other : pass) {
      for (const RegPart& r : other.reads) {
        readElsewhere |= &other != &d && r.base == base;
      }
    }
    if (readElsewhere) {
      continue;
    }
    uint64_t step = 1;
    if (d.id == X86_INS_DEC) {
      step = ~uint64_t(0);
    } else if (d.id == X86_INS_ADD) {
      step = uint64_t(*d.imm);
    } else if (d.id == X86_INS_SUB) {
      step = 0 - uint64_t(*d.imm);
    }
    counterOf[base] = int(loop.counters.size());
    loop.counters.push_back({kBases[base].uc, d.dest->shift, d.dest->bits, step});
  }

  // Everything else is recomputed from what the pass read before it.
  std::array<uint8_t, std::size(kBases)> defined{};
  const Decoded* flags = nullptr; // the last writer of the flags in this pass
  for (const Decoded& d : pass) {
    // A counter's register is touched by its update alone.
    const bool counter = d.dest && counterOf[d.dest->base] >= 0;
    if (!counter) {
      for (const RegPart& r : d.reads) {
        if (counterOf[r.base] >= 0 || (r.read & writtenAnywhere[r.base] & ~defined[r.base]) != 0) {
          return std::nullopt; // carried over from the pass before
        }
      }
    }
    if (d.readsFlags) {
      if (!ConditionalJump(d.id) || flags == nullptr) {
        return std::nullopt;
      }
      const bool last = &d == &pass.back();
      if (flags->dest && counterOf[flags->dest->base] >= 0) {
        if (last) {
          return std::nullopt; // the flags at the top would differ each pass
        }
        PollLoop::Exit exit{std::size_t(counterOf[flags->dest->base]), PollLoop::Exit::When::Zero,
                            flags->id == X86_INS_SUB};
        const bool carry = flags->id == X86_INS_ADD || flags->id == X86_INS_SUB;
        switch (d.id) {
        case X86_INS_JE:
          exit.when = PollLoop::Exit::When::Zero;
          break;
        case X86_INS_JNE:
          exit.when = PollLoop::Exit::When::NonZero;
          break;
        case X86_INS_JB:
          if (!carry) {
            return std::nullopt;
          }
          exit.when = PollLoop::Exit::When::Carry;
          break;
        case X86_INS_JAE:
          if (!carry) {
            return std::nullopt;
          }
          exit.when = PollLoop::Exit::When::NoCarry;
          break;
        default:
          return std::nullopt;
        }
        loop.exits.push_back(exit);
      } else if (flags->id == X86_INS_BT ? d.id != X86_INS_JB && d.id != X86_INS_JAE
                                         : !WritesAllFlags(flags->id) && ReadsCarry(d.id)) {
        return std::nullopt; // a flag from before the pass
      }
    }
    if (d.writesFlags) {
      flags = &d;
    }
    if (d.id == X86_INS_IN) {
      if (d.writes.empty()) {
        return std::nullopt;
      }
      loop.ins.push_back({d.address, d.writes.front().bits / 8});
      loop.pauses.push_back(false);
    }
    if (d.id == X86_INS_PAUSE) {
      loop.pauses.push_back(true);
    }
    for (const RegPart& w : d.writes) {
      defined[w.base] |= w.write;
    }
  }
  // The flags a pass leaves must be the same each pass: from its last
  // writer of every flag on, each writer is recomputed (a BT, INC or DEC
  // keeps some flags of the one before it).
  for (auto d = pass.rbegin(); flags != nullptr && d != pass.rend(); ++d) {
    if (!d->writesFlags) {
      continue;
    }
    if (d->dest && counterOf[d->dest->base] >= 0) {
      return std::nullopt;
    }
    if (WritesAllFlags(d->id)) {
      flags = nullptr;
    }
  }
  if (flags != nullptr) {
    return std::nullopt;
  }
  if (loop.ins.empty()) {
    return std::nullopt;
  }
  return loop;
}

} // namespace runner
