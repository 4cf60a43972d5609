// unicorn engine wrapper: memory map, hooks with exception-safe trampolines,
// and the run loop with its instruction budget (counted per translation
// block, so that counting costs one call per block, not per instruction).
#include "Cpu.h"

#include "host/Hex.h"

namespace runner {

namespace {
using quarn::Hex;
} // namespace

struct Cpu::Hook {
  Cpu* cpu = nullptr;
  PortIn in;
  PortOut out;
  MmioRead mmioRead;
  MmioWrite mmioWrite;
  Interrupt interrupt;
  Code code;
  Memory memory;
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
}

Cpu::~Cpu() {
  if (uc_ != nullptr) {
    uc_close(uc_);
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

void Cpu::Map(uint64_t address, uint64_t size) {
  Check(uc_mem_map(uc_, address, size, UC_PROT_ALL), "uc_mem_map");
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

void Cpu::Write(uint64_t address, std::span<const uint8_t> bytes) {
  if (uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    throw RunError("write of " + std::to_string(bytes.size()) + " bytes at " + Hex(address) +
                       " outside guest memory",
                   Reg(UC_X86_REG_RIP));
  }
}

void Cpu::Read(uint64_t address, std::span<uint8_t> bytes) const {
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

void Cpu::OnMemory(Memory handler) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->memory = std::move(handler);
  AddHook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&CpuTrampolines::Memory),
          hook.get(), 1, 0);
  hooks_.push_back(std::move(hook));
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
void Cpu::BlockTrampoline(uc_engine* uc, uint64_t address, uint32_t size, void* data) {
  auto* cpu = static_cast<Cpu*>(data);
  cpu->Guard([&] {
    const uint64_t key = (address << 16) | (size & 0xFFFF);
    auto found = cpu->blockLength_.find(key);
    if (found == cpu->blockLength_.end()) {
      uc_tb block{};
      const bool known =
          uc_ctl_request_cache(uc, address, &block) == UC_ERR_OK && block.size == size;
      found = cpu->blockLength_.emplace(key, known ? block.icount : uint16_t(1)).first;
    }
    cpu->instructions_ += found->second;
    if (cpu->instructions_ > cpu->budget_) {
      throw RunError("instruction budget of " + std::to_string(cpu->budget_ - cpu->runStart_) +
                         " spent: the image runs away",
                     address);
    }
  });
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
  running_ = true;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limits.wall).count();
  const uc_err err = uc_emu_start(uc_, start, until, static_cast<uint64_t>(micros), 0);
  running_ = false;
  const uint64_t rip = Reg(UC_X86_REG_RIP);
  if (pending_) {
    std::exception_ptr error = std::move(pending_);
    pending_ = nullptr;
    std::rethrow_exception(error);
  }
  if (err != UC_ERR_OK) {
    std::string what = unmapped_.empty() ? std::string(uc_strerror(err)) : unmapped_;
    throw RunError(what + " at RIP " + Hex(rip), rip);
  }
  // The engine returns UC_ERR_OK on its timeout too.
  if (rip != until) {
    throw RunError("wall-clock limit of " + std::to_string(limits.wall.count()) +
                       " ms reached at RIP " + Hex(rip) + ": the image runs away",
                   rip);
  }
}

} // namespace runner
