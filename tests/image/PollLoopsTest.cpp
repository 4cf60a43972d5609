// SPDX-License-Identifier: BSD-2-Clause
// Which loops the runner may fast-forward, from their machine code alone,
// and how many passes of one surely complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runner/src/Cpu.h"
#include "runner/src/PollLoops.h"

namespace {

constexpr uint64_t kCode = 0x10000;

struct LoopCase {
  const char* name;
  std::vector<uint8_t> code; // the loop starts at its first byte
  bool recognised;
  std::size_t counters = 0, exits = 0, ins = 0, pauses = 0;
  uint64_t start = 0;  // the counter at the top of a pass
  uint64_t passes = 0; // that surely complete from there
};
void PrintTo(const LoopCase& c, std::ostream* out) {
  *out << c.name;
}

const LoopCase kLoops[] = {
    // inc r9d; je out; in al, dx; not al; test al, 0x60; jne top
    {"line_status_wait",
     {0x41, 0xff, 0xc1, 0x74, 0x07, 0xec, 0xf6, 0xd0, 0xa8, 0x60, 0x75, 0xf4, 0x90},
     true,
     1,
     1,
     1,
     0,
     0xfff0bdc0,
     999'999},
    // sub ebx, 1; jb out; mov dx, 0x508; in eax, dx; mov edx, ecx; sub edx, eax;
    // bt edx, 0x17; jb out; pause; jmp top
    {"timer_wait_with_pause",
     {0x83, 0xeb, 0x01, 0x72, 0x13, 0x66, 0xba, 0x08, 0x05, 0xed, 0x89, 0xca, 0x29,
      0xc2, 0x0f, 0xba, 0xe2, 0x17, 0x72, 0x04, 0xf3, 0x90, 0xeb, 0xe8, 0x90},
     true,
     1,
     1,
     1,
     1,
     0x10000,
     0x10000},
    // dec cx; je out; in al, 0x71; cmp al, 0x55; jne top
    {"sixteen_bit_counter",
     {0x66, 0xff, 0xc9, 0x74, 0x06, 0xe4, 0x71, 0x3c, 0x55, 0x75, 0xf5, 0x90},
     true,
     1,
     1,
     1,
     0,
     5,
     4},
    // ... mov [rbx], al ...: a store
    {"store",
     {0x41, 0xff, 0xc1, 0x74, 0x07, 0xec, 0x88, 0x03, 0xa8, 0x60, 0x75, 0xf4, 0x90},
     false},
    // in al, dx; test al, 1; jne out; dec ecx; jnz top: the flags at the top change each pass
    {"counter_decides_the_jump_back",
     {0xec, 0xa8, 0x01, 0x75, 0x04, 0xff, 0xc9, 0x75, 0xf7, 0x90},
     false},
    // in al, dx; add bl, al; test bl, 1; jz top: bl carries over
    {"carried_register", {0xec, 0x00, 0xc3, 0xf6, 0xc3, 0x01, 0x74, 0xf8, 0x90}, false},
    {"call", {0xec, 0xe8, 0xfa, 0xff, 0xff, 0xff, 0xa8, 0x01, 0x74, 0xf6}, false},
    {"port_write", {0xec, 0xe6, 0x80, 0xa8, 0x01, 0x74, 0xf9}, false},
    // in al, dx; test al, 1; jz mid; nop; mid: test al, 2; jz top: a branch inside
    {"inner_branch", {0xec, 0xa8, 0x01, 0x74, 0x01, 0x90, 0xa8, 0x02, 0x74, 0xf6, 0x90}, false},
    // inc r9d; jmp top: no device read
    {"no_read", {0x41, 0xff, 0xc1, 0xeb, 0xfb}, false},
};

class PollLoopShape : public testing::TestWithParam<LoopCase> {};

TEST_P(PollLoopShape, IsRecognisedFromItsCode) {
  const LoopCase& c = GetParam();
  runner::Cpu cpu;
  cpu.Map(kCode, 0x1000, runner::Memory::Code);
  cpu.Write(kCode, c.code);
  runner::PollLoops loops;
  const runner::PollLoop* loop = loops.At(cpu, kCode);
  ASSERT_EQ(loop != nullptr, c.recognised);
  if (loop == nullptr) {
    return;
  }
  EXPECT_EQ(loop->counters.size(), c.counters);
  EXPECT_EQ(loop->exits.size(), c.exits);
  EXPECT_EQ(loop->ins.size(), c.ins);
  EXPECT_EQ(loop->PauseCount(), c.pauses);
  EXPECT_EQ(loop->PassesBeforeExit({c.start}), c.passes);
}

INSTANTIATE_TEST_SUITE_P(Code, PollLoopShape, testing::ValuesIn(kLoops),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
