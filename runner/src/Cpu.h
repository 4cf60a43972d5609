// SPDX-License-Identifier: BSD-2-Clause
// The x86-64 processor of the image runner: one unicorn engine in 64-bit
// mode (flat long mode, no paging), its memory map and its hooks. Hook
// callbacks are C++ functions; an exception thrown by one is caught in the
// C trampoline, the emulation is stopped and the exception is rethrown from
// Run(), because unwinding through unicorn's frames would end the process.
// Guest memory is ours (mapped into the engine), so that Restore can bring
// the engine back to its state before the first run in microseconds and
// keep the code it translated.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace runner {

// A run that did not reach its end: a fault of the guest or a budget spent.
class RunError : public std::runtime_error {
public:
  RunError(const std::string& what, uint64_t rip) : std::runtime_error(what), rip_(rip) {}
  uint64_t Rip() const { return rip_; }

private:
  uint64_t rip_;
};

// Budgets of one Run(); the image runner passes its RunLimits through.
// A wall limit of zero is no limit.
struct CpuLimits {
  uint64_t instructions;
  std::chrono::milliseconds wall;
};

// What a region of guest memory holds, which decides how Restore brings it back.
enum class Memory : uint8_t {
  Data, // zero until written; Restore discards what was written
  Code, // code, perhaps with data on its pages; Restore writes back only the
        // bytes that differ from the snapshot, so translated code survives
};

class Cpu {
public:
  using PortIn = std::function<uint32_t(uint16_t port, unsigned width)>;
  using PortOut = std::function<void(uint16_t port, unsigned width, uint32_t value)>;
  using MmioRead = std::function<uint64_t(uint64_t offset, unsigned width)>;
  using MmioWrite = std::function<void(uint64_t offset, unsigned width, uint64_t value)>;
  using Interrupt = std::function<void(uint32_t vector)>;
  using Code = std::function<void(uint64_t address)>;
  using MemoryAccess = std::function<void(uint64_t address, unsigned size, bool write)>;

  Cpu();
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Memory: address and size in whole 4 KiB pages.
  void Map(uint64_t address, uint64_t size, Memory kind = Memory::Data);
  // Instructions lie in [address, address + size); a block entered anywhere
  // else marks the data regions as holding code until the next Restore.
  void MarkExecutable(uint64_t address, uint64_t size);
  // A window served by callbacks; nothing is allocated for it.
  void MapMmio(uint64_t address, uint64_t size, MmioRead read, MmioWrite write);
  // A write over code drops the engine's translations of it, so that the new
  // code runs; a block already running (the write came from a hook) goes on
  // with the old code to its end.
  void Write(uint64_t address, std::span<const uint8_t> bytes);
  void Read(uint64_t address, std::span<uint8_t> bytes) const;
  template <typename T>
  T Load(uint64_t address) const {
    T value;
    Read(address, {reinterpret_cast<uint8_t*>(&value), sizeof value});
    return value;
  }
  template <typename T>
  void Store(uint64_t address, const T& value) {
    Write(address, {reinterpret_cast<const uint8_t*>(&value), sizeof value});
  }

  uint64_t Reg(int id) const;
  void SetReg(int id, uint64_t value);

  // Hooks. Code hooks fire before the instruction at an address in [first, last] runs.
  void OnPorts(PortIn in, PortOut out);
  void OnInterrupt(Interrupt handler);
  void OnCode(uint64_t first, uint64_t last, Code handler);
  // Every guest read and write of mapped memory (not the host's Read/Write).
  void OnMemory(MemoryAccess handler);
  // Guest writes into [first, last] only; writes elsewhere never reach it.
  void OnWrite(uint64_t first, uint64_t last, MemoryAccess handler);

  // Runs from start until RIP reaches until. Throws the exception a hook
  // threw, or RunError for a guest fault, the instruction budget or the wall
  // clock. Instructions() counts every instruction run so far.
  void Run(uint64_t start, uint64_t until, const CpuLimits& limits);
  bool Running() const { return running_; }
  // The start of the block entered last. Inside a port or memory hook the
  // engine's RIP is where it last stored it, which depends on how its
  // translated blocks were chained; the block is exact, whatever ran before.
  uint64_t BlockStart() const { return block_; }
  // Counts block entries: two runs of the same block in a row differ here.
  uint64_t BlockSerial() const { return blockSerial_; }
  uint64_t Instructions() const { return instructions_; }
  // From inside a code hook that sees every instruction: the instructions
  // run before this one, exactly (Instructions() counts whole blocks).
  uint64_t InstructionsBefore() const { return blockBase_ + code_.intoBlock; }
  // From there, before a hook ends the run: Instructions() is exact.
  void EndCountHere() { instructions_ = InstructionsBefore(); }
  // The block entered at serial `serial`, for the last kRecentBlocks entries.
  static constexpr std::size_t kRecentBlocks = 8;
  uint64_t RecentBlock(uint64_t serial) const { return recent_[serial % kRecentBlocks]; }
  // Instructions this run may still take before its budget is spent.
  uint64_t BudgetLeft() const { return budget_ - instructions_; }

  // `entered` runs at the entry of each block `select` picks, before the
  // block's instructions run (select is asked once per block the engine
  // translates). Counts a new generation whenever the engine forgets what it
  // knew of the code, so that what a caller learnt of it can go too.
  void WatchBlocks(std::function<bool(uint64_t address)> select, Code entered);
  uint64_t CodeGeneration() const { return generation_; }
  // Accounts for `times` more runs of a cycle of blocks that were not run:
  // instructions, block serials and coverage counters as if the blocks of
  // `cycle` (in order, ending with the one just entered) had been entered.
  void SkipCycle(std::span<const uint64_t> cycle, uint64_t instructions, uint64_t times);

  // From inside a hook: ends the run; Run() throws this.
  void Abort(std::exception_ptr error);
  // From inside a code hook that sees every instruction, after code or RIP
  // was written: the engine leaves the block it runs, which holds the old
  // code, and goes on at RIP with the new. The instructions of the block
  // left are not counted; when RIP is the hooked instruction's, it runs
  // once and its code hooks, which have seen it, are not called again for it.
  void Reenter();
  // From inside a hook: the run stood still this long (a debugger held it
  // at a stop), which its wall-clock limit does not count.
  void StoodStill(std::chrono::steady_clock::duration time) { deadline_ += time; }

  // The Code regions as they are now become what Restore writes back.
  void Snapshot();
  // Back to the engine's state before its first run: Data regions zero, Code
  // regions as at Snapshot, every register as the engine started, the
  // instruction count zero. Hooks and translated code stay.
  void Restore();

  // Every block entered in [first, first + size) bumps one counter of
  // `counters` (saturating at 255): the block's own (offset modulo the
  // size) or, with edges, the one of the pair (previous block, block), as
  // AFL-style maps count. Empty counters: nothing is counted.
  void SetCoverage(uint64_t first, uint64_t size, std::span<uint8_t> counters, bool edges);

private:
  struct Hook;
  struct Region {
    uint64_t address = 0, size = 0;
    Memory kind = Memory::Data;
    uint8_t* host = nullptr;
    bool owned = true;             // a mapping of its own, not in the data arena
    std::vector<uint8_t> snapshot; // Code only
  };
  // The instruction count of each block (start, byte size) seen, with a
  // direct-mapped cache in front: the lookup runs for every block entered.
  struct BlockSlot {
    uint64_t key = ~uint64_t(0);
    uint16_t icount = 0;
    bool foreign = false; // outside the executable ranges
    bool watched = false;
  };
  struct BlockInfo {
    uint16_t icount = 1;
    bool watched = false;
  };
  static constexpr std::size_t kBlockSlots = 1024;
  static std::size_t SlotIndex(uint64_t address, uint32_t size) {
    return (address ^ (address >> 10) ^ (uint64_t(size) << 4)) & (kBlockSlots - 1);
  }
  // A block entered whose length is known.
  void Enter(const BlockSlot& slot, uint64_t address) {
    blockBase_ = instructions_;
    instructions_ += slot.icount;
    foreignCode_ |= slot.foreign;
    if (!coverage_.counters.empty() && address - coverage_.first < coverage_.size) {
      CountCoverage(address);
    }
    if (slot.watched) [[unlikely]] {
      Watched(address);
    }
    if (instructions_ > budget_ || --clockCountdown_ == 0) [[unlikely]] {
      BlockLimits(address);
    }
  }
  [[gnu::noinline]] void BlockMiss(uc_engine* uc, uint64_t address, uint32_t size);
  [[gnu::noinline]] void BlockLimits(uint64_t address);
  [[gnu::noinline]] void Watched(uint64_t address);
  std::size_t CoverageIndex(uint64_t address, uint32_t& previous) const;
  void FillSlot(uc_engine* uc, BlockSlot& slot, uint64_t key, uint64_t address, uint32_t size);
  void BlockChecks(uint64_t address);
  void CountCoverage(uint64_t address);
  bool Executable(uint64_t address) const;
  bool Reentered(uint64_t address);
  // Each code hook call: which instruction of its block this is.
  void NoteInstruction(uint64_t address) {
    if (code_.serial != blockSerial_) {
      code_ = {blockSerial_, address, 0};
    } else if (code_.address != address) {
      code_.address = address;
      ++code_.intoBlock;
    }
  }
  bool MayHoldCode(uint64_t address, uint64_t size) const;
  void DropTranslations(uint64_t address, uint64_t size);
  void ForgetBlocks();
  void ZeroData(uint8_t* host, uint64_t size);
  const Region* RegionOf(uint64_t address, uint64_t size) const;
  static void BlockTrampoline(uc_engine*, uint64_t address, uint32_t size, void* self);
  static bool UnmappedTrampoline(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                 int64_t value, void* self);
  void Check(uc_err err, const char* what) const;
  template <typename F>
  void Guard(F&& body);
  void AddHook(int type, void* trampoline, void* data, uint64_t first, uint64_t last,
               int instruction = -1);

  uc_engine* uc_ = nullptr;
  std::vector<std::unique_ptr<Hook>> hooks_;
  std::exception_ptr pending_;
  bool running_ = false;
  uint64_t instructions_ = 0;
  uint64_t budget_ = 0;
  uint64_t runStart_ = 0;
  // Instructions per translation block, keyed by its start and byte size.
  std::unordered_map<uint64_t, BlockInfo> blockLength_;
  std::array<BlockSlot, kBlockSlots> blockSlots_{};
  std::string unmapped_;
  uint64_t unmappedRip_ = 0;
  uint64_t block_ = 0; // start of the block entered last
  uint64_t blockSerial_ = 0;
  uint64_t blockBase_ = 0; // instructions before the block entered last
  struct {
    uint64_t serial = 0, address = 0;
    uint64_t intoBlock = 0;
  } code_; // the instruction of the last code hook call
  // Reenter: the instruction, the block that asked, the block that runs it again.
  struct {
    bool active = false;
    uint64_t address = 0, askedIn = 0, rerunIn = 0;
  } reenter_;
  std::array<uint64_t, kRecentBlocks> recent_{};
  std::function<bool(uint64_t)> watchSelect_;
  Code watchEntered_;
  uint64_t generation_ = 0;
  uint64_t exit_ = 0;
  bool exitSet_ = false;
  std::vector<Region> regions_;
  std::vector<std::pair<uint64_t, uint64_t>> executable_; // [first, end)
  bool foreignCode_ = false;
  uc_context* initial_ = nullptr;
  static constexpr int kControlRegisters[] = {UC_X86_REG_CR0, UC_X86_REG_CR3, UC_X86_REG_CR4};
  std::array<uint64_t, std::size(kControlRegisters)> initialControl_{};
  static constexpr uint64_t kDataArenaSize = 64ull << 20; // reserved, not committed
  uint8_t* dataArena_ = nullptr;
  uint64_t dataUsed_ = 0;
  int pageMapFd_ = -1;
  std::vector<uint64_t> pageMap_;
  // The wall clock is read every kBlocksPerClockCheck blocks, not by the
  // engine's own timeout, which starts a thread on every run.
  static constexpr unsigned kBlocksPerClockCheck = 256;
  unsigned clockCountdown_ = kBlocksPerClockCheck;
  std::chrono::steady_clock::time_point deadline_{};
  bool hasDeadline_ = false;
  std::chrono::milliseconds wall_{0};
  struct {
    uint64_t first = 0, size = 0;
    std::span<uint8_t> counters;
    bool edges = false;
    uint64_t mask = 0; // size - 1 when the size is a power of two, else 0
    uint32_t previous = 0;
  } coverage_;

  friend struct CpuTrampolines;
};

} // namespace runner
