// SPDX-License-Identifier: BSD-2-Clause
// The processor under a debugger: hooks that stop it before the entry point,
// after each step, at armed code addresses and after an instruction that
// touched watched memory, and hand it to a debugger::Controller there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "Cpu.h"
#include "debugger/Target.h"

namespace runner {

// Thrown from a hook when the debugger goes back: the runner boots afresh
// and makes the same top-level calls again. Not a std::exception, so that
// nothing on the way takes it for a fault.
struct Rewind {};

// The hooks live as long as the processor. `entry` is where the first stop
// happens, before that instruction runs, or `stopAt` instructions after it.
// Without canRewind, going back stops where the processor is, as at the start.
// The function returned starts the hooks' run afresh (a runner's Reset): the
// first stop again, nothing armed.
std::function<void()> AttachDebugHooks(Cpu& cpu, debugger::Controller& controller, uint64_t entry,
                                       bool canRewind, std::optional<uint64_t> stopAt);

} // namespace runner
