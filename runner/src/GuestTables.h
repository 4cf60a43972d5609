// SPDX-License-Identifier: BSD-2-Clause
// The simulated firmware's tables in guest memory, at guest addresses: the
// system table, the boot and runtime services (each slot its thunk), the
// firmware vendor, the loaded-image record and the image handle, the message
// sink's table, the HOB list and the configuration table. Built in the same
// order as the host presentation builds its own, so that handle values match.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Cpu.h"
#include "Loader.h"
#include "simfw/Firmware.h"
#include "simfw/FirmwareConfig.h"
#include "simfw/MessageSink.h"

namespace runner {

// Bump allocation in the firmware's (mapped) region; nothing is ever freed.
class GuestMemory {
public:
  GuestMemory(Cpu& cpu, uint64_t base, uint64_t size);
  // Throws std::runtime_error when the region is full.
  uint64_t Allocate(uint64_t size, uint64_t align = 16);
  template <typename T>
  uint64_t Place(const T& value) {
    const uint64_t at = Allocate(sizeof(T));
    cpu_.Store(at, value);
    return at;
  }

private:
  Cpu& cpu_;
  uint64_t next_, end_;
};

struct GuestTables {
  // Builds everything `config` asks for; the image handle is created in `core`,
  // the scenario's faults are set on it and the sink (if any) is installed.
  // Maps the firmware's region and builds.
  GuestTables(Cpu& cpu, simfw::Firmware& core, const LoadedImage& image,
              simfw::FirmwareConfig& config);
  // Builds again into the region, which must read zero (Cpu::Restore), for a
  // core just reset; the same layout a new GuestTables would have.
  void Build(Cpu& cpu, simfw::Firmware& core, const LoadedImage& image,
             const simfw::FirmwareConfig& config);

  std::unique_ptr<simfw::MessageSink> sink; // null without one
  uint64_t systemTable = 0, bootServices = 0, runtimeServices = 0;
  uint64_t configTable = 0, hobList = 0, loadedImage = 0, sinkTable = 0;
  uint64_t scratch = 0; // 64 bytes for answers the runner reads back

private:
  struct ServiceTables {
    uint32_t revision;
    EFI_BOOT_SERVICES boot;
    EFI_RUNTIME_SERVICES runtime;
  };
  std::optional<ServiceTables> services_;
};

} // namespace runner
