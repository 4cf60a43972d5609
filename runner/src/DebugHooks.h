// SPDX-License-Identifier: BSD-2-Clause
// The processor under a debugger: hooks that stop it before the entry point,
// after each step, at armed code addresses and after an instruction that
// touched watched memory, and hand it to a debugger::Controller there.
#pragma once

#include <cstdint>

#include "Cpu.h"
#include "debugger/Target.h"

namespace runner {

// The hooks live as long as the processor. `entry` is where the first stop
// happens, before that instruction runs.
void AttachDebugHooks(Cpu& cpu, debugger::Controller& controller, uint64_t entry);

} // namespace runner
