// The x86-64 processor of the image runner: one unicorn engine in 64-bit
// mode (flat long mode, no paging), its memory map and its hooks. Hook
// callbacks are C++ functions; an exception thrown by one is caught in the
// C trampoline, the emulation is stopped and the exception is rethrown from
// Run(), because unwinding through unicorn's frames would end the process.
#pragma once

#include <unicorn/unicorn.h>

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
struct CpuLimits {
  uint64_t instructions;
  std::chrono::milliseconds wall;
};

class Cpu {
public:
  using PortIn = std::function<uint32_t(uint16_t port, unsigned width)>;
  using PortOut = std::function<void(uint16_t port, unsigned width, uint32_t value)>;
  using MmioRead = std::function<uint64_t(uint64_t offset, unsigned width)>;
  using MmioWrite = std::function<void(uint64_t offset, unsigned width, uint64_t value)>;
  using Interrupt = std::function<void(uint32_t vector)>;
  using Code = std::function<void(uint64_t address)>;
  using Memory = std::function<void(uint64_t address, unsigned size, bool write)>;

  Cpu();
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Memory: address and size in whole 4 KiB pages.
  void Map(uint64_t address, uint64_t size);
  // A window served by callbacks; nothing is allocated for it.
  void MapMmio(uint64_t address, uint64_t size, MmioRead read, MmioWrite write);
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
  void OnMemory(Memory handler);

  // Runs from start until RIP reaches until. Throws the exception a hook
  // threw, or RunError for a guest fault, the instruction budget or the wall
  // clock. Instructions() counts every instruction run so far.
  void Run(uint64_t start, uint64_t until, const CpuLimits& limits);
  bool Running() const { return running_; }
  uint64_t Instructions() const { return instructions_; }

  // From inside a hook: ends the run; Run() throws this.
  void Abort(std::exception_ptr error);

private:
  struct Hook;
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
  std::unordered_map<uint64_t, uint16_t> blockLength_;
  std::string unmapped_;

  friend struct CpuTrampolines;
};

} // namespace runner
