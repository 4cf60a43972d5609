// SPDX-License-Identifier: BSD-2-Clause
// The simulated firmware presented to the host build of the driver (same
// process, real pointers): a real EFI_SYSTEM_TABLE whose every service slot is
// an EFIAPI function, the configuration table, the HOB list bytes, the image
// handle with its loaded-image record and, when asked, a message sink. Only
// one may exist at a time: the tables carry no context to find it by.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Protocol/DebugMask.h"
#include "Protocol/MessageSink.h"
#include "Uefi.h"
#include "simfw/Firmware.h"
#include "simfw/FirmwareConfig.h"
#include "simfw/HobListBuilder.h"
#include "simfw/MessageSink.h"

namespace simfw {

// Everything stays in place as long as the object lives; the service
// functions reach this one live instance through a static pointer.
class HostFirmware {
public:
  // Throws std::logic_error when another HostFirmware is alive.
  explicit HostFirmware(FirmwareConfig config = FirmwareConfig::DefaultServerBoard());
  ~HostFirmware();
  HostFirmware(const HostFirmware&) = delete;
  HostFirmware& operator=(const HostFirmware&) = delete;

  // What the driver's entry point is given.
  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_HANDLE ImageHandle() const;
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }

  Firmware& Core() { return core_; }
  const Firmware& Core() const { return core_; }

  // Changes before (or between) runs of the driver; header CRCs follow.
  void SetRevision(uint32_t revision);
  void SetConfigurationTable(std::vector<ConfigTableEntry> entries);
  void NoConfigurationTable() { SetConfigurationTable({}); }
  void SetHobList(HobListBuilder hobList);
  // The list as placed (a guard end-of-list HOB follows it, outside it).
  std::span<const uint8_t> HobListBytes() const { return {hobListStorage_.data(), hobListSize_}; }
  uint64_t HobListAddress() const { return reinterpret_cast<uint64_t>(hobListStorage_.data()); }

  // The message sink: installs the producer's table on a handle of its own.
  // Throws std::logic_error when one is installed already.
  MessageSink& InstallMessageSink(MessageSinkConfig config = {});
  MessageSink* Sink() { return sink_.get(); }
  const DEBUG_MESSAGE_SINK_PROTOCOL* SinkTable() const { return sink_ ? &sinkTable_ : nullptr; }

  // The Debug Mask protocol on the image handle, when the driver installed it.
  EFI_DEBUG_MASK_PROTOCOL* DebugMask() const;
  const EFI_LOADED_IMAGE_PROTOCOL& LoadedImage() const { return loadedImage_; }

  // Signals the End-of-DXE group, running the notifications in this process.
  unsigned SignalEndOfDxe();
  unsigned SignalEventGroup(const EFI_GUID& group);

  // Calls the host functions make on the live instance (for the tables).
  static HostFirmware& Current();

private:
  class DirectInvoker : public Invoker {
  public:
    void Notify(uint64_t function, uint64_t event, uint64_t context) override;
  };
  void RefreshSystemTable();

  Firmware core_;
  DirectInvoker invoker_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  std::vector<EFI_CONFIGURATION_TABLE> configTable_;
  std::vector<ConfigTableEntry> configEntries_;
  std::vector<uint8_t> hobListStorage_;
  std::size_t hobListSize_ = 0;
  std::unique_ptr<MessageSink> sink_;
  DEBUG_MESSAGE_SINK_PROTOCOL sinkTable_{};

  friend struct HostServices;
};

} // namespace simfw
