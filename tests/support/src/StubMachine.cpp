// SPDX-License-Identifier: BSD-2-Clause
// The stub host machine: forward or float, then tell the watcher.
#include "support/StubMachine.h"

namespace support {

const char* Describe(MachineAccess access) {
  switch (access) {
  case MachineAccess::PortRead:
    return "read a port";
  case MachineAccess::PortWrite:
    return "wrote a port";
  case MachineAccess::MemoryRead:
    return "read MMIO";
  case MachineAccess::MemoryWrite:
    return "wrote MMIO";
  case MachineAccess::Breakpoint:
    return "hit a breakpoint";
  }
  return "touched the machine";
}

uint32_t StubMachine::PortRead(uint16_t port, unsigned width) {
  const uint32_t value = behind_ != nullptr ? behind_->PortRead(port, width) : ~0u;
  Saw(MachineAccess::PortRead, port);
  return value;
}

void StubMachine::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  if (behind_ != nullptr) {
    behind_->PortWrite(port, width, value);
  }
  Saw(MachineAccess::PortWrite, port);
}

uint64_t StubMachine::MemoryRead(uint64_t address, unsigned width) {
  const uint64_t value = behind_ != nullptr ? behind_->MemoryRead(address, width) : ~0ull;
  Saw(MachineAccess::MemoryRead, address);
  return value;
}

void StubMachine::MemoryWrite(uint64_t address, unsigned width, uint64_t value) {
  if (behind_ != nullptr) {
    behind_->MemoryWrite(address, width, value);
  }
  Saw(MachineAccess::MemoryWrite, address);
}

void StubMachine::Breakpoint() {
  if (behind_ != nullptr) {
    behind_->Breakpoint();
  }
  Saw(MachineAccess::Breakpoint, 0);
}

void StubMachine::Pause() {
  if (behind_ != nullptr) {
    behind_->Pause();
  }
}

void StubMachine::SetInterruptsEnabled(bool enabled) {
  if (behind_ != nullptr) {
    behind_->SetInterruptsEnabled(enabled);
  } else {
    interrupts_ = enabled;
  }
}

bool StubMachine::InterruptsEnabled() {
  return behind_ != nullptr ? behind_->InterruptsEnabled() : interrupts_;
}

uint64_t StubMachine::ReadTimeStampCounter() {
  return behind_ != nullptr ? behind_->ReadTimeStampCounter() : 0;
}

} // namespace support
