// SPDX-License-Identifier: BSD-2-Clause
// The board's Super I/O configuration space, reached through its index and
// data ports, with the Plug and Play register layout of Hardware/SuperIo.h:
// one register selects the logical device, one activates it (bit 0), two
// hold its I/O base, one its interrupt. Its state decides where the two
// UARTs decode.
#pragma once

#include <Hardware/SuperIo.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace board {

class SuperIo {
public:
  // An absent Super I/O: its ports read 0xFF and writes are lost. The UARTs
  // still decode where the device registers say (QEMU-like boards).
  void SetAbsent(bool absent) { absent_ = absent; }
  bool Absent() const { return absent_; }
  // As earlier firmware would leave a device: base, interrupt, activated.
  void SetDeviceActive(uint8_t device, uint16_t base, uint8_t irq);
  // What reads of the activate register of a device give, whatever was written; the
  // device's decoding still follows the stored bit 0. Nothing: no forcing.
  void ForceActivateRead(uint8_t device, std::optional<uint8_t> value);

  // Untraced view of the configuration space.
  uint8_t Register(uint8_t device, uint8_t reg) const; // global below FirstDeviceRegister
  void SetRegister(uint8_t device, uint8_t reg, uint8_t value);
  uint8_t SelectedDevice() const { return global_[::SuperIo::LogicalDeviceSelect]; }
  uint8_t Index() const { return index_; }
  bool DeviceActive(uint8_t device) const;
  uint16_t DeviceBase(uint8_t device) const;
  uint8_t DeviceIrq(uint8_t device) const;
  // The base at which a device decodes, if it is active.
  std::optional<uint16_t> DecodedBase(uint8_t device) const;
  // Changes with every register write, so that decoders can cache DecodedBase.
  uint64_t Version() const { return version_; }
  // Back to a new Super I/O: present, every register zero, nothing forced.
  void Reset();

private:
  friend class Board;
  uint8_t Read(uint16_t port);
  void Write(uint16_t port, uint8_t value);

  bool absent_ = false;
  uint8_t index_ = 0;
  std::array<uint8_t, 256> global_{};
  std::map<uint8_t, std::array<uint8_t, 256>> devices_;
  std::map<uint8_t, uint8_t> forcedActivate_;
  uint64_t version_ = 0;
};

} // namespace board
