// The board's Super I/O configuration space, reached at ports 0x4E (index)
// and 0x4F (data), with the Plug and Play register layout: 0x07 selects the
// logical device, 0x30 activates it (bit 0), 0x60/0x61 hold its I/O base,
// 0x70 its interrupt. Its state decides where the two UARTs decode.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace board {

namespace sio {
inline constexpr uint16_t IndexPort = 0x4E, DataPort = 0x4F;
inline constexpr uint8_t LogicalDeviceSelect = 0x07;
inline constexpr uint8_t Activate = 0x30, IoBaseHigh = 0x60, IoBaseLow = 0x61, Irq = 0x70;
inline constexpr uint8_t FirstDeviceRegister = 0x30; // below: global registers
inline constexpr uint8_t Com1Device = 3, Com2Device = 2;
} // namespace sio

class SuperIo {
public:
  // An absent Super I/O: 0x4E/0x4F read 0xFF and writes are lost. The UARTs
  // still decode where the device registers say (QEMU-like boards).
  void SetAbsent(bool absent) { absent_ = absent; }
  // As earlier firmware would leave a device: base, interrupt, activated.
  void SetDeviceActive(uint8_t device, uint16_t base, uint8_t irq);
  // What reads of register 0x30 of a device give, whatever was written; the
  // device's decoding still follows the stored bit 0. Nothing: no forcing.
  void ForceActivateRead(uint8_t device, std::optional<uint8_t> value);

  // Untraced view of the configuration space.
  uint8_t Register(uint8_t device, uint8_t reg) const; // global registers for reg < 0x30
  void SetRegister(uint8_t device, uint8_t reg, uint8_t value);
  uint8_t SelectedDevice() const { return global_[sio::LogicalDeviceSelect]; }
  uint8_t Index() const { return index_; }
  bool DeviceActive(uint8_t device) const;
  uint16_t DeviceBase(uint8_t device) const;
  uint8_t DeviceIrq(uint8_t device) const;
  // The base at which a device decodes, if it is active.
  std::optional<uint16_t> DecodedBase(uint8_t device) const;

private:
  friend class Board;
  uint8_t Read(uint16_t port);
  void Write(uint16_t port, uint8_t value);

  bool absent_ = false;
  uint8_t index_ = 0;
  std::array<uint8_t, 256> global_{};
  std::map<uint8_t, std::array<uint8_t, 256>> devices_;
  std::map<uint8_t, uint8_t> forcedActivate_;
};

} // namespace board
