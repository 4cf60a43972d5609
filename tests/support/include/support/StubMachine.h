// SPDX-License-Identifier: BSD-2-Clause
// A host machine for driver code that should reach no hardware, or for a
// test that stands between the driver and a board: each access goes on to
// the machine behind the stub, or without one reads as a floating bus (all
// ones) and writes nowhere. A watcher, when given, sees every bus access and
// breakpoint once it has happened: to end a run that touches the bus, or to
// change the board between two reads.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "host/HostMachine.h"

namespace support {

enum class MachineAccess : uint8_t { PortRead, PortWrite, MemoryRead, MemoryWrite, Breakpoint };

// "read a port", "wrote MMIO", "hit a breakpoint": for messages.
const char* Describe(MachineAccess access);

class StubMachine final : public host::HostMachine {
public:
  // where: the port or address; 0 for a breakpoint.
  using Watcher = std::function<void(MachineAccess access, uint64_t where)>;

  explicit StubMachine(Watcher watcher = {}, host::HostMachine* behind = nullptr)
      : watcher_(std::move(watcher)), behind_(behind) {}

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  uint64_t MemoryRead(uint64_t address, unsigned width) override;
  void MemoryWrite(uint64_t address, unsigned width, uint64_t value) override;
  void Breakpoint() override;
  void Pause() override;
  void SetInterruptsEnabled(bool enabled) override;
  bool InterruptsEnabled() override;
  uint64_t ReadTimeStampCounter() override;

private:
  void Saw(MachineAccess access, uint64_t where) const {
    if (watcher_) {
      watcher_(access, where);
    }
  }

  Watcher watcher_;
  host::HostMachine* behind_;
  bool interrupts_ = true; // as boot services run, when nothing is behind
};

} // namespace support
