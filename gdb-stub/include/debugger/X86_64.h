// SPDX-License-Identifier: BSD-2-Clause
// The x86-64 register file as the stub describes it to gdb (qXfer target
// description): general registers, rip, eflags and segments, which a Target
// serves, then the x87 and SSE registers, which the image never uses
// (general registers only) and which read as zero.
#pragma once

#include <cstddef>
#include <string>

namespace debugger::x86_64 {

struct RegisterInfo {
  const char* name;
  unsigned bits;
  const char* type;
  const char* group; // nullptr: general
};

inline constexpr RegisterInfo kRegisters[] = {
    {"rax", 64, "int64", nullptr},       {"rbx", 64, "int64", nullptr},
    {"rcx", 64, "int64", nullptr},       {"rdx", 64, "int64", nullptr},
    {"rsi", 64, "int64", nullptr},       {"rdi", 64, "int64", nullptr},
    {"rbp", 64, "data_ptr", nullptr},    {"rsp", 64, "data_ptr", nullptr},
    {"r8", 64, "int64", nullptr},        {"r9", 64, "int64", nullptr},
    {"r10", 64, "int64", nullptr},       {"r11", 64, "int64", nullptr},
    {"r12", 64, "int64", nullptr},       {"r13", 64, "int64", nullptr},
    {"r14", 64, "int64", nullptr},       {"r15", 64, "int64", nullptr},
    {"rip", 64, "code_ptr", nullptr},    {"eflags", 32, "x86_eflags", nullptr},
    {"cs", 32, "int32", nullptr},        {"ss", 32, "int32", nullptr},
    {"ds", 32, "int32", nullptr},        {"es", 32, "int32", nullptr},
    {"fs", 32, "int32", nullptr},        {"gs", 32, "int32", nullptr},
    {"st0", 80, "i387_ext", "float"},    {"st1", 80, "i387_ext", "float"},
    {"st2", 80, "i387_ext", "float"},    {"st3", 80, "i387_ext", "float"},
    {"st4", 80, "i387_ext", "float"},    {"st5", 80, "i387_ext", "float"},
    {"st6", 80, "i387_ext", "float"},    {"st7", 80, "i387_ext", "float"},
    {"fctrl", 32, "int", "float"},       {"fstat", 32, "int", "float"},
    {"ftag", 32, "int", "float"},        {"fiseg", 32, "int", "float"},
    {"fioff", 32, "int", "float"},       {"foseg", 32, "int", "float"},
    {"fooff", 32, "int", "float"},       {"fop", 32, "int", "float"},
    {"xmm0", 128, "uint128", "vector"},  {"xmm1", 128, "uint128", "vector"},
    {"xmm2", 128, "uint128", "vector"},  {"xmm3", 128, "uint128", "vector"},
    {"xmm4", 128, "uint128", "vector"},  {"xmm5", 128, "uint128", "vector"},
    {"xmm6", 128, "uint128", "vector"},  {"xmm7", 128, "uint128", "vector"},
    {"xmm8", 128, "uint128", "vector"},  {"xmm9", 128, "uint128", "vector"},
    {"xmm10", 128, "uint128", "vector"}, {"xmm11", 128, "uint128", "vector"},
    {"xmm12", 128, "uint128", "vector"}, {"xmm13", 128, "uint128", "vector"},
    {"xmm14", 128, "uint128", "vector"}, {"xmm15", 128, "uint128", "vector"},
    {"mxcsr", 32, "int", "vector"},
};
inline constexpr unsigned kRegisterCount = std::size(kRegisters);
inline constexpr unsigned kTargetRegisters = 24; // rax .. gs
inline constexpr unsigned kRip = 16, kEflags = 17;
inline constexpr unsigned kFirstX87 = 24, kFirstSse = 40;

constexpr std::size_t RegisterBytes(unsigned number) {
  return kRegisters[number].bits / 8;
}

// The description gdb reads as target.xml.
const std::string& TargetXml();

} // namespace debugger::x86_64
