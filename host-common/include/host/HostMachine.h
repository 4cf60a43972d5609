// SPDX-License-Identifier: BSD-2-Clause
// The seam between the host build of the driver and whatever stands in for
// the processor and the buses (the simulated board). Every port access,
// memory-mapped access and processor instruction of the driver lands here.
#pragma once

#include <cstdint>

namespace host {

class HostMachine {
public:
  virtual ~HostMachine() = default;
  // Width in bytes: 1, 2 or 4 for ports; 1, 2, 4 or 8 for memory.
  virtual uint32_t PortRead(uint16_t port, unsigned width) = 0;
  virtual void PortWrite(uint16_t port, unsigned width, uint32_t value) = 0;
  virtual uint64_t MemoryRead(uint64_t address, unsigned width) = 0;
  virtual void MemoryWrite(uint64_t address, unsigned width, uint64_t value) = 0;
  // INT3; returns when execution resumes.
  virtual void Breakpoint() = 0;
  // PAUSE. A board may end a run that only pauses (a dead loop) by throwing.
  virtual void Pause() = 0;
  virtual void SetInterruptsEnabled(bool enabled) = 0;
  virtual bool InterruptsEnabled() = 0;
  virtual uint64_t ReadTimeStampCounter() = 0;
};

} // namespace host

// Exported by the host build of the driver: the machine its lowest layer uses.
extern "C" void QuarnHostAttachMachine(host::HostMachine* machine);
