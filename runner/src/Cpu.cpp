// SPDX-License-Identifier: BSD-2-Clause
// unicorn engine wrapper: memory map, hooks with exception-safe trampolines,
// and the run loop with its instruction budget (counted per translation
// block, so that counting costs one call per block, not per instruction).
// The block hook also reads the wall clock now and then and feeds coverage.
#include "Cpu.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/Hex.h"

namespace runner {

namespace {
using host::Hex;
} // namespace

struct Cpu::Hook {
  Cpu* cpu = nullptr;
  PortIn in;
  PortOut out;
  MmioRead mmioRead;
  MmioWrite mmioWrite;
  Interrupt interrupt;
  Code code;
  MemoryAccess memory;
  uint64_t mmioBase = 0;
};

// Every trampoline: run the C++ handler, and on an exception store it and
// stop the engine instead of letting it unwind through C frames.
template <typename F>
void Cpu::Guard(F&& body) {
  try {
    body();
  } catch (...) {
    Abort(std::current_exception());
  }
}

struct CpuTrampolines {
  static uint32_t In(uc_engine*, uint32_t port, int size, void* data) {
    auto* hook = static_cast<Cpu::Hook*>(data);
    uint32_t value = 0xFFFFFFFF;
    hook->cpu->Guard([&] { value = hook->in(static_cast<uint16_t>(port), unsigned(size)); });
    return value;
  }
  static void Out(uc_engine*, uint32_t port, int size, uint32_t value, void* data) {
    auto* hook = static_cast<Cpu::Hook*>(data);
    hook->cpu->Guard([&] { hook->out(static_cast<uint16_t>(port), unsigned(size), value); });
  }
  static uint64_t MmioRead(uc_engine*, uint64_t offset, unsigned size, void* data) {
    auto* hook = static_cast<Cpu::Hook*>(data);
    uint64_t value = ~0ull;
    hook->cpu->Guard([&] { value = hook->mmioRead(offset, size); });
    return value;
  }
  static void MmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* data) {
    auto* hook = static_cast<Cpu::Hook*>(data);
    hook->cpu->Guard([&] { hook->mmioWrite(offset, size, value); });
  }
  static void Interrupt(uc_engine*, uint32_t vector, void* data) {
    auto* hook = static_cast<Cpu::Hook*>(data);
    hook->cpu->Guard([&] { hook->interrupt(vector); });
  }
  static void Code(uc_engine*, uint64_t address, uint32_t, void* data) {
    auto* hook = static_cast<Cpu::Hook*>(data);
    hook->cpu->NoteInstruction(address);
    if (hook->cpu->reenter_.active && hook->cpu->Reentered(address)) [[unlikely]] {
      return;
    }
    hook->cpu->Guard([&] { hook->code(address); });
  }
  static void Memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                     void* data) {
    auto* hook = static_cast<Cpu::Hook*>(data);
    hook->cpu->Guard([&] { hook->memory(address, unsigned(size), type == UC_MEM_WRITE); });
  }
};

Cpu::Cpu() {
  Check(uc_open(UC_ARCH_X86, UC_MODE_64, &uc_), "uc_open");
  AddHook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::BlockTrampoline), this, 1, 0);
  AddHook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::UnmappedTrampoline), this, 1, 0);
  Check(uc_context_alloc(uc_, &initial_), "uc_context_alloc");
  Check(uc_context_save(uc_, initial_), "uc_context_save");
  for (std::size_t i = 0; i < std::size(kControlRegisters); ++i) {
    initialControl_[i] = Reg(kControlRegisters[i]);
  }
  pageMapFd_ = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
}

Cpu::~Cpu() {
  if (initial_ != nullptr) {
    uc_context_free(initial_);
  }
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
  for (const Region& region : regions_) {
    if (region.owned) {
      munmap(region.host, region.size);
    }
  }
  if (dataArena_ != nullptr) {
    munmap(dataArena_, kDataArenaSize);
  }
  if (pageMapFd_ >= 0) {
    close(pageMapFd_);
  }
}

void Cpu::Check(uc_err err, const char* what) const {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
  }
}

void Cpu::AddHook(int type, void* trampoline, void* data, uint64_t first, uint64_t last,
                  int instruction) {
  uc_hook handle;
  uc_err err = instruction < 0
                   ? uc_hook_add(uc_, &handle, type, trampoline, data, first, last)
                   : uc_hook_add(uc_, &handle, type, trampoline, data, first, last, instruction);
  Check(err, "uc_hook_add");
}

void Cpu::Map(uint64_t address, uint64_t size, Memory kind) {
  // Data regions lie side by side in one reservation, so that Restore asks
  // the kernel about all of their pages at once.
  uint8_t* host = nullptr;
  bool owned = true;
  if (kind == Memory::Data) {
    if (dataArena_ == nullptr) {
      void* arena = mmap(nullptr, kDataArenaSize, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (arena != MAP_FAILED) {
        dataArena_ = static_cast<uint8_t*>(arena);
        // Small pages: a run writes a few, and only those are zeroed.
        madvise(arena, kDataArenaSize, MADV_NOHUGEPAGE);
      }
    }
    if (dataArena_ != nullptr && size <= kDataArenaSize - dataUsed_ &&
        mprotect(dataArena_ + dataUsed_, size, PROT_READ | PROT_WRITE) == 0) {
      host = dataArena_ + dataUsed_;
      dataUsed_ += size;
      owned = false;
    }
  }
  if (host == nullptr) {
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      throw std::runtime_error("no host memory for " + std::to_string(size) +
                               " bytes of guest memory");
    }
    madvise(mapped, size, MADV_NOHUGEPAGE);
    host = static_cast<uint8_t*>(mapped);
  }
  const uc_err err = uc_mem_map_ptr(uc_, address, size, UC_PROT_ALL, host);
  if (err != UC_ERR_OK) {
    if (owned) {
      munmap(host, size);
    } else {
      dataUsed_ -= size;
    }
    Check(err, "uc_mem_map_ptr");
  }
  regions_.push_back({address, size, kind, host, owned, {}});
}

void Cpu::MarkExecutable(uint64_t address, uint64_t size) {
  executable_.emplace_back(address, address + size);
}

bool Cpu::Executable(uint64_t address) const {
  return std::any_of(executable_.begin(), executable_.end(), [address](const auto& range) {
    return address >= range.first && address < range.second;
  });
}

void Cpu::Snapshot() {
  for (Region& region : regions_) {
    if (region.kind == Memory::Code) {
      region.snapshot.assign(region.host, region.host + region.size);
    }
  }
}

void Cpu::ForgetBlocks() {
  ++generation_;
  blockLength_.clear();
  std::fill(blockSlots_.begin(), blockSlots_.end(), BlockSlot{});
}

// Zeroes the pages of data regions that hold anything: those the kernel
// has present (perhaps the shared zero page) or swapped out, from
// /proc/self/pagemap; a run touches a few. Without the page map, the kernel
// drops them all (and the next run faults each page in again).
void Cpu::ZeroData(uint8_t* host, uint64_t size) {
  constexpr uint64_t kPage = 0x1000;
  constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62;
  static const uint8_t zero[kPage] = {};
  const uint64_t pages = size / kPage;
  pageMap_.resize(pages);
  const auto bytes = static_cast<ssize_t>(pages * sizeof(uint64_t));
  const auto offset =
      static_cast<off_t>(reinterpret_cast<uintptr_t>(host) / kPage * sizeof(uint64_t));
  if (pageMapFd_ < 0 || pread(pageMapFd_, pageMap_.data(), bytes, offset) != bytes) {
    if (madvise(host, size, MADV_DONTNEED) != 0) {
      std::memset(host, 0, size);
    }
    return;
  }
  for (uint64_t page = 0; page < pages; ++page) {
    uint8_t* at = host + page * kPage;
    if ((pageMap_[page] & (kPresent | kSwapped)) != 0 && std::memcmp(at, zero, kPage) != 0) {
      std::memset(at, 0, kPage);
    }
  }
}

void Cpu::Restore() {
  if (running_) {
    throw std::logic_error("a restore of the processor while it runs");
  }
  bool codeChanged = false;
  if (dataUsed_ != 0) {
    ZeroData(dataArena_, dataUsed_);
  }
  for (Region& region : regions_) {
    if (region.kind == Memory::Data) {
      if (region.owned) {
        ZeroData(region.host, region.size);
      }
      continue;
    }
    // Byte run by byte run, so that only the translations of changed code
    // are dropped; bytes where no code ran are data and go straight back.
    constexpr uint64_t kChunk = 64;
    for (uint64_t at = 0; at < region.size; at += kChunk) {
      const uint64_t chunk = std::min(kChunk, region.size - at);
      if (std::memcmp(region.host + at, region.snapshot.data() + at, chunk) == 0) {
        continue;
      }
      for (uint64_t i = at; i < at + chunk;) {
        if (region.host[i] == region.snapshot[i]) {
          ++i;
          continue;
        }
        uint64_t end = i;
        while (end < at + chunk && region.host[end] != region.snapshot[end]) {
          ++end;
        }
        bool code = foreignCode_;
        for (uint64_t b = i; b < end && !code; ++b) {
          code = Executable(region.address + b);
        }
        if (code) {
          Check(uc_mem_write(uc_, region.address + i, region.snapshot.data() + i, end - i),
                "uc_mem_write");
          DropTranslations(region.address + i, end - i);
          codeChanged = true;
        } else {
          std::memcpy(region.host + i, region.snapshot.data() + i, end - i);
        }
        i = end;
      }
    }
  }
  if (foreignCode_) {
    // Code ran from a data region: its translations would outlive the bytes.
    // All of them go: dropping a data region's alone leaves the engine's
    // page records of blocks that ran off its end into unmapped memory,
    // which crash it in a later run.
    Check(uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0)), "UC_CTL_TB_FLUSH");
    foreignCode_ = false;
    codeChanged = true;
  }
  if (codeChanged) {
    ForgetBlocks();
  }
  // The saved context goes back as bytes, past the engine's bookkeeping: a
  // run that changed the paging or mode registers would leave translations
  // of addresses behind. Written through the engine, they flush them.
  bool controlChanged = false;
  for (std::size_t i = 0; i < std::size(kControlRegisters); ++i) {
    controlChanged |= Reg(kControlRegisters[i]) != initialControl_[i];
  }
  Check(uc_context_restore(uc_, initial_), "uc_context_restore");
  if (controlChanged) {
    for (std::size_t i = 0; i < std::size(kControlRegisters); ++i) {
      SetReg(kControlRegisters[i], initialControl_[i]);
    }
  }
  pending_ = nullptr;
  unmapped_.clear();
  instructions_ = 0;
  budget_ = runStart_ = 0;
  block_ = 0;
  blockBase_ = 0;
  code_ = {};
  reenter_.active = false;
}

void Cpu::SetCoverage(uint64_t first, uint64_t size, std::span<uint8_t> counters, bool edges) {
  coverage_.first = first;
  coverage_.size = size;
  coverage_.counters = counters;
  coverage_.edges = edges;
  const uint64_t n = counters.size();
  coverage_.mask = n != 0 && (n & (n - 1)) == 0 ? n - 1 : 0;
  coverage_.previous = 0;
}

std::size_t Cpu::CoverageIndex(uint64_t address, uint32_t& previous) const {
  const uint64_t offset = address - coverage_.first;
  uint64_t index = offset;
  if (coverage_.edges) {
    // A fixed scramble of the offset, so that (previous, block) pairs spread
    // over the map; the shift tells A->B from B->A and loops from nothing.
    const uint32_t location = uint32_t(offset * 0x9E3779B1u) >> 8;
    index = location ^ previous;
    previous = location >> 1;
  }
  return coverage_.mask != 0 ? index & coverage_.mask : index % coverage_.counters.size();
}

void Cpu::CountCoverage(uint64_t address) {
  uint8_t& counter = coverage_.counters[CoverageIndex(address, coverage_.previous)];
  counter = uint8_t(counter + (counter != 0xFF));
}

void Cpu::WatchBlocks(std::function<bool(uint64_t address)> select, Code entered) {
  watchSelect_ = std::move(select);
  watchEntered_ = std::move(entered);
  ForgetBlocks();
}

void Cpu::Watched(uint64_t address) {
  Guard([&] { watchEntered_(address); });
}

void Cpu::SkipCycle(std::span<const uint64_t> cycle, uint64_t instructions, uint64_t times) {
  instructions_ += instructions * times;
  blockSerial_ += cycle.size() * times;
  for (uint64_t n = 0; n < cycle.size() && n < kRecentBlocks; ++n) {
    recent_[(blockSerial_ - n) % kRecentBlocks] = cycle[cycle.size() - 1 - n];
  }
  if (coverage_.counters.empty()) {
    return;
  }
  // Each run of the cycle bumps the same counters (it starts and ends with
  // the same previous block); saturating sums do not depend on the order.
  uint32_t previous = coverage_.previous;
  for (const uint64_t block : cycle) {
    if (block - coverage_.first < coverage_.size) {
      uint8_t& counter = coverage_.counters[CoverageIndex(block, previous)];
      counter = uint8_t(std::min<uint64_t>(0xFF, counter + times));
    }
  }
}

void Cpu::MapMmio(uint64_t address, uint64_t size, MmioRead read, MmioWrite write) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->mmioRead = std::move(read);
  hook->mmioWrite = std::move(write);
  hook->mmioBase = address;
  Check(uc_mmio_map(uc_, address, size, &CpuTrampolines::MmioRead, hook.get(),
                    &CpuTrampolines::MmioWrite, hook.get()),
        "uc_mmio_map");
  hooks_.push_back(std::move(hook));
}

const Cpu::Region* Cpu::RegionOf(uint64_t address, uint64_t size) const {
  for (const Region& region : regions_) {
    if (address >= region.address && address - region.address <= region.size &&
        size <= region.size - (address - region.address)) {
      return &region;
    }
  }
  return nullptr;
}

void Cpu::Write(uint64_t address, std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return; // its data may be null, which memcpy must not see
  }
  // Straight into a data region where no code ran: the engine has no
  // translation there to drop.
  const Region* region = RegionOf(address, bytes.size());
  if (region != nullptr && region->kind == Memory::Data && !foreignCode_) {
    std::memcpy(region->host + (address - region->address), bytes.data(), bytes.size());
    return;
  }
  if (uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    throw RunError("write of " + std::to_string(bytes.size()) + " bytes at " + Hex(address) +
                       " outside guest memory",
                   Reg(UC_X86_REG_RIP));
  }
  if (MayHoldCode(address, bytes.size())) {
    DropTranslations(address, bytes.size());
  }
}

bool Cpu::MayHoldCode(uint64_t address, uint64_t size) const {
  return foreignCode_ ||
         std::any_of(executable_.begin(), executable_.end(), [&](const auto& range) {
           return address < range.second && range.first < address + size;
         });
}

// The engine drops its translations when the guest writes code, not when
// we do (uc_mem_write): the old code would run on.
void Cpu::DropTranslations(uint64_t address, uint64_t size) {
  if (size != 0) {
    Check(uc_ctl_remove_cache(uc_, address, address + size), "uc_ctl_remove_cache");
  }
  ForgetBlocks();
}

void Cpu::Read(uint64_t address, std::span<uint8_t> bytes) const {
  if (bytes.empty()) {
    return; // its data may be null, which memcpy must not see
  }
  if (const Region* region = RegionOf(address, bytes.size())) {
    std::memcpy(bytes.data(), region->host + (address - region->address), bytes.size());
    return;
  }
  if (uc_mem_read(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    throw RunError("read of " + std::to_string(bytes.size()) + " bytes at " + Hex(address) +
                       " outside guest memory",
                   Reg(UC_X86_REG_RIP));
  }
}

uint64_t Cpu::Reg(int id) const {
  uint64_t value = 0;
  Check(uc_reg_read(uc_, id, &value), "uc_reg_read");
  return value;
}

void Cpu::SetReg(int id, uint64_t value) {
  Check(uc_reg_write(uc_, id, &value), "uc_reg_write");
}

void Cpu::OnPorts(PortIn in, PortOut out) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->in = std::move(in);
  hook->out = std::move(out);
  AddHook(UC_HOOK_INSN, reinterpret_cast<void*>(&CpuTrampolines::In), hook.get(), 1, 0,
          UC_X86_INS_IN);
  AddHook(UC_HOOK_INSN, reinterpret_cast<void*>(&CpuTrampolines::Out), hook.get(), 1, 0,
          UC_X86_INS_OUT);
  hooks_.push_back(std::move(hook));
}

void Cpu::OnInterrupt(Interrupt handler) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->interrupt = std::move(handler);
  AddHook(UC_HOOK_INTR, reinterpret_cast<void*>(&CpuTrampolines::Interrupt), hook.get(), 1, 0);
  hooks_.push_back(std::move(hook));
}

void Cpu::OnCode(uint64_t first, uint64_t last, Code handler) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->code = std::move(handler);
  AddHook(UC_HOOK_CODE, reinterpret_cast<void*>(&CpuTrampolines::Code), hook.get(), first, last);
  hooks_.push_back(std::move(hook));
}

void Cpu::OnMemory(MemoryAccess handler) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->memory = std::move(handler);
  AddHook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&CpuTrampolines::Memory),
          hook.get(), 1, 0);
  hooks_.push_back(std::move(hook));
}

void Cpu::OnWrite(uint64_t first, uint64_t last, MemoryAccess handler) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->memory = std::move(handler);
  AddHook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&CpuTrampolines::Memory), hook.get(), first,
          last);
  hooks_.push_back(std::move(hook));
}

// A RIP written from a code hook makes the engine leave its block once the
// hooks of this instruction have run, and translate afresh from RIP.
void Cpu::Reenter() {
  const uint64_t rip = Reg(UC_X86_REG_RIP);
  SetReg(UC_X86_REG_RIP, rip);
  // At another RIP, the hooks there see a new instruction.
  reenter_ = {rip == code_.address, rip, blockSerial_, 0};
  // The block entered at RIP counts from there.
  instructions_ = InstructionsBefore();
}

// True for the hook calls of the reentered instruction in the block that
// runs it again; the engine enters a block before its first code hook.
bool Cpu::Reentered(uint64_t address) {
  if (address == reenter_.address && blockSerial_ != reenter_.askedIn &&
      (reenter_.rerunIn == 0 || reenter_.rerunIn == blockSerial_)) {
    reenter_.rerunIn = blockSerial_;
    return true;
  }
  if (address != reenter_.address || blockSerial_ != reenter_.askedIn) {
    reenter_.active = false;
  }
  return false;
}

void Cpu::Abort(std::exception_ptr error) {
  if (!pending_) {
    pending_ = std::move(error);
  }
  uc_emu_stop(uc_);
}

// The engine hands over each block's start and byte size; its instruction
// count comes from the engine's own record of that block, looked up once.
// Looking it up later, outside the run, could find a different translation
// (after an exception the engine re-runs single instructions).
void Cpu::FillSlot(uc_engine* uc, BlockSlot& slot, uint64_t key, uint64_t address, uint32_t size) {
  auto found = blockLength_.find(key);
  if (found == blockLength_.end()) {
    uc_tb block{};
    const bool known = uc_ctl_request_cache(uc, address, &block) == UC_ERR_OK && block.size == size;
    const BlockInfo info{known ? block.icount : uint16_t(1), watchSelect_ && watchSelect_(address)};
    found = blockLength_.emplace(key, info).first;
  }
  slot = {key, found->second.icount, !Executable(address), found->second.watched};
}

void Cpu::BlockChecks(uint64_t address) {
  if (instructions_ > budget_) {
    throw RunError("instruction budget of " + std::to_string(budget_ - runStart_) +
                       " spent: the image runs away",
                   address);
  }
  if (clockCountdown_ == 0) {
    clockCountdown_ = kBlocksPerClockCheck;
    if (hasDeadline_ && std::chrono::steady_clock::now() > deadline_) {
      throw RunError("wall-clock limit of " + std::to_string(wall_.count()) +
                         " ms reached at RIP " + Hex(address) + ": the image runs away",
                     address);
    }
  }
}

void Cpu::BlockMiss(uc_engine* uc, uint64_t address, uint32_t size) {
  const uint64_t key = (address << 16) | (size & 0xFFFF);
  BlockSlot& slot = blockSlots_[SlotIndex(address, size)];
  Guard([&] { FillSlot(uc, slot, key, address, size); });
  if (slot.key == key) {
    Enter(slot, address);
  }
}

void Cpu::BlockLimits(uint64_t address) {
  Guard([&] { BlockChecks(address); });
}

// Runs for every block the processor enters: a cache hit, two additions and
// two comparisons; the rest is out of line.
void Cpu::BlockTrampoline(uc_engine* uc, uint64_t address, uint32_t size, void* data) {
  auto* cpu = static_cast<Cpu*>(data);
  cpu->block_ = address;
  cpu->recent_[++cpu->blockSerial_ % kRecentBlocks] = address;
  const BlockSlot& slot = cpu->blockSlots_[SlotIndex(address, size)];
  if (slot.key != ((address << 16) | (size & 0xFFFF))) [[unlikely]] {
    cpu->BlockMiss(uc, address, size);
    return;
  }
  cpu->Enter(slot, address);
}

bool Cpu::UnmappedTrampoline(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                             void* data) {
  auto* cpu = static_cast<Cpu*>(data);
  const char* kind = "access to";
  switch (type) {
  case UC_MEM_READ_UNMAPPED:
    kind = "read of unmapped";
    break;
  case UC_MEM_WRITE_UNMAPPED:
    kind = "write to unmapped";
    break;
  case UC_MEM_FETCH_UNMAPPED:
    kind = "fetch from unmapped";
    break;
  default:
    kind = "protected access to";
    break;
  }
  // The engine does not bring RIP up to the faulting instruction; it leaves
  // it where it last stored it, which depends on how translated blocks were
  // chained. The block being run is known exactly, whatever ran before.
  cpu->unmappedRip_ = cpu->block_;
  cpu->unmapped_ =
      std::string(kind) + " memory at " + Hex(address) + " (" + std::to_string(size) + " bytes)";
  return false;
}

void Cpu::Run(uint64_t start, uint64_t until, const CpuLimits& limits) {
  if (running_) {
    throw std::logic_error("nested run of the processor");
  }
  pending_ = nullptr;
  unmapped_.clear();
  runStart_ = instructions_;
  budget_ = limits.instructions > ~uint64_t(0) - instructions_
                ? ~uint64_t(0)
                : instructions_ + limits.instructions;
  coverage_.previous = 0;
  block_ = start;
  reenter_.active = false;
  wall_ = limits.wall;
  // Beyond a year is no limit (and would overflow the clock's arithmetic).
  hasDeadline_ = limits.wall.count() > 0 && limits.wall < std::chrono::hours(24 * 365);
  deadline_ = std::chrono::steady_clock::now() + limits.wall;
  clockCountdown_ = kBlocksPerClockCheck;
  if (!exitSet_ || exit_ != until) {
    // Exits set once stay translated as exits; an `until` given to each
    // uc_emu_start makes the engine translate the block there afresh every run.
    Check(uc_ctl_exits_enable(uc_), "uc_ctl_exits_enable");
    uint64_t exits[] = {until};
    Check(uc_ctl_set_exits(uc_, exits, 1), "uc_ctl_set_exits");
    exit_ = until;
    exitSet_ = true;
  }
  running_ = true;
  const uc_err err = uc_emu_start(uc_, start, until, 0, 0);
  running_ = false;
  const uint64_t rip = Reg(UC_X86_REG_RIP);
  if (pending_) {
    std::exception_ptr error = std::move(pending_);
    pending_ = nullptr;
    std::rethrow_exception(error);
  }
  if (err != UC_ERR_OK) {
    if (unmapped_.empty()) {
      throw RunError(std::string(uc_strerror(err)) + " at RIP " + Hex(rip), rip);
    }
    throw RunError(unmapped_ + " in the block at RIP " + Hex(unmappedRip_), unmappedRip_);
  }
  // The engine also stops without an error at a HLT.
  if (rip != until) {
    throw RunError("the processor stopped at RIP " + Hex(rip) + " (HLT)", rip);
  }
}

} // namespace runner
