// SPDX-License-Identifier: BSD-2-Clause
// Super I/O configuration space: a global register file and one register
// file per logical device, selected by the logical-device register.
#include "board/SuperIo.h"

namespace board {

using namespace ::SuperIo;

// Serves the two bus ports and the untraced calls from the same registers. An index write picks a
// register; a data access then reaches the global file or, from FirstDeviceRegister up, the file
// of the selected device, where a device never written reads zero. Stores go through SetRegister,
// which raises the version that tells Board to look up the UART bases again. Absence and forced
// values affect port accesses only.
uint8_t SuperIo::Register(uint8_t device, uint8_t reg) const {
  if (reg < FirstDeviceRegister) {
    return global_[reg];
  }
  auto it = devices_.find(device);
  return it == devices_.end() ? 0x00 : it->second[reg];
}

void SuperIo::SetRegister(uint8_t device, uint8_t reg, uint8_t value) {
  ++version_;
  if (reg < FirstDeviceRegister) {
    global_[reg] = value;
    return;
  }
  // The first write to a device creates its file zero-filled; an existing file is kept.
  auto [it, inserted] = devices_.try_emplace(device);
  it->second[reg] = value;
}

void SuperIo::Reset() {
  absent_ = false;
  index_ = 0;
  global_.fill(0);
  devices_.clear();
  forcedActivate_.clear();
  // Counts on instead of restarting, since a reused number could make a stale cached base look
  // current.
  ++version_;
}

void SuperIo::SetDeviceActive(uint8_t device, uint16_t base, uint8_t irq) {
  SetRegister(device, IoBaseHigh, uint8_t(base >> 8));
  SetRegister(device, IoBaseLow, uint8_t(base));
  SetRegister(device, InterruptLevel, irq);
  // Comes last so that a device inactive until now never decodes at a half-written base.
  SetRegister(device, Activate, Active);
}

void SuperIo::ForceActivateRead(uint8_t device, std::optional<uint8_t> value) {
  if (value) {
    forcedActivate_[device] = *value;
  } else {
    forcedActivate_.erase(device);
  }
}

bool SuperIo::DeviceActive(uint8_t device) const {
  return (Register(device, Activate) & Active) != 0;
}

uint16_t SuperIo::DeviceBase(uint8_t device) const {
  // High byte 0x03 and low byte 0xF8 give 0x3F8.
  return uint16_t(Register(device, IoBaseHigh) << 8 | Register(device, IoBaseLow));
}

uint8_t SuperIo::DeviceIrq(uint8_t device) const {
  return Register(device, InterruptLevel);
}

std::optional<uint16_t> SuperIo::DecodedBase(uint8_t device) const {
  // A zero base decodes nothing: controllers leave it so for unused devices.
  if (!DeviceActive(device) || DeviceBase(device) == 0) {
    return std::nullopt;
  }
  return DeviceBase(device);
}

uint8_t SuperIo::Read(uint16_t port) {
  if (absent_) {
    return 0xFF;
  }
  if (port == IndexPort) {
    return index_;
  }
  uint8_t device = SelectedDevice();
  if (index_ == Activate) {
    auto forced = forcedActivate_.find(device);
    if (forced != forcedActivate_.end()) {
      return forced->second;
    }
  }
  return Register(device, index_);
}

void SuperIo::Write(uint16_t port, uint8_t value) {
  if (absent_) {
    return;
  }
  if (port == IndexPort) {
    index_ = value;
  } else {
    // Writing the logical-device register this way changes which device later data accesses reach.
    SetRegister(SelectedDevice(), index_, value);
  }
}

} // namespace board
