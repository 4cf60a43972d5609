// SPDX-License-Identifier: BSD-2-Clause
// The thunk page and the guest side of a firmware call: the MS-ABI
// arguments in RCX, RDX, R8, R9 and then on the stack above the shadow
// space, the caller's memory in guest memory.
#include "Thunks.h"

#include "host/Hex.h"

namespace runner {

namespace {

constexpr uint8_t kRet = 0xC3, kHlt = 0xF4;
constexpr uint64_t kPageSize = 0x1000;

class GuestFrame final : public simfw::CallFrame {
public:
  explicit GuestFrame(Cpu& cpu) : cpu_(cpu) {}

  uint64_t Arg(unsigned index) override {
    static constexpr int kRegisters[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                         UC_X86_REG_R9};
    if (index < std::size(kRegisters)) {
      return cpu_.Reg(kRegisters[index]);
    }
    // At the thunk RSP points at the return address; the 32-byte shadow
    // space follows, then the fifth argument.
    return cpu_.Load<uint64_t>(cpu_.Reg(UC_X86_REG_RSP) + 8 + 8 * uint64_t(index));
  }
  void Read(uint64_t address, std::span<uint8_t> bytes) override { cpu_.Read(address, bytes); }
  void Write(uint64_t address, std::span<const uint8_t> bytes) override {
    cpu_.Write(address, bytes);
  }
  [[noreturn]] void Refuse(const char* why) override {
    throw RunError(why, cpu_.Reg(UC_X86_REG_RIP));
  }

private:
  Cpu& cpu_;
};

} // namespace

Thunks::Thunks(Cpu& cpu, board::Board& board, simfw::Firmware& core, simfw::MessageSink* sink)
    : cpu_(cpu), board_(board), core_(core), sink_(sink) {
  cpu_.Map(guest::ThunkBase, kPageSize, Memory::Code);
  cpu_.MarkExecutable(guest::ThunkBase, kPageSize);
  // Thunks are single RETs; the hook has done the work before the RET runs.
  std::vector<uint8_t> page(kPageSize, kRet);
  page[thunk::ReturnAddress - guest::ThunkBase] = kHlt; // never reached: the run stops there
  cpu_.Write(guest::ThunkBase, page);
  cpu_.OnCode(guest::ThunkBase, guest::ThunkBase + thunk::Stride * thunk::Count - 1,
              [this](uint64_t address) { Enter(address); });
}

void Thunks::Enter(uint64_t address) {
  const uint64_t offset = address - guest::ThunkBase;
  if (offset % thunk::Stride != 0) {
    throw RunError("jump into the firmware at " + host::Hex(address), address);
  }
  const std::size_t index = offset / thunk::Stride;
  const std::size_t position = board_.AccessCount();
  const std::size_t logged = core_.Calls().size();
  const std::size_t sunk = sink_ != nullptr ? sink_->Calls().size() : 0;
  // The caller's return address is on top of the stack at the thunk's RET.
  const auto caller = cpu_.Load<uint64_t>(cpu_.Reg(UC_X86_REG_RSP));
  GuestFrame frame(cpu_);
  // SignalEvent's notifications run once the current top-level call has
  // returned: the processor cannot run a nested call from inside a hook.
  const uint64_t result =
      index < simfw::kServiceCount
          ? simfw::ServeCall(core_, simfw::Service(index), frame)
          : simfw::ServeSinkEntry(sink_, unsigned(index - simfw::kServiceCount), frame);
  cpu_.SetReg(UC_X86_REG_RAX, result);
  if (core_.Calls().size() > logged) {
    callPositions_.push_back(position);
    callReturns_.push_back(caller);
    callTimesNs_.push_back(board_.NowNs());
  } else if (index >= simfw::kServiceCount) {
    sinkTimesNs_.push_back(board_.NowNs());
  }
  if (sink_ != nullptr && sink_->Calls().size() > sunk) {
    sinkPositions_.push_back(position);
    sinkReturns_.push_back(caller);
  }
}

void Thunks::Reset(simfw::MessageSink* sink) {
  sink_ = sink;
  callPositions_.clear();
  sinkPositions_.clear();
  callReturns_.clear();
  sinkReturns_.clear();
  callTimesNs_.clear();
  sinkTimesNs_.clear();
}

std::optional<std::string> Thunks::Name(uint64_t address) const {
  if (address < guest::ThunkBase || address >= guest::ThunkBase + kPageSize) {
    return std::nullopt;
  }
  const uint64_t index = (address - guest::ThunkBase) / thunk::Stride;
  if (index < simfw::kServiceCount) {
    return std::string(simfw::ServiceName(simfw::Service(index)));
  }
  if (index < thunk::Count) {
    return "message sink entry " + std::to_string(index - simfw::kServiceCount + 1);
  }
  return std::nullopt;
}

} // namespace runner
