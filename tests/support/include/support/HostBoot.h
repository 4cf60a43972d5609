// SPDX-License-Identifier: BSD-2-Clause
// One boot of the host build of the driver: a simulated board, simulated
// firmware and a freshly loaded copy of the driver attached to the board.
#pragma once

#include <utility>

#include "simfw/HostFirmware.h"
#include "support/BoardBoot.h"
#include "support/DriverUnderTest.h"

#include <driver/AutoGen.h>

namespace support {

struct HostBoot : BoardBoot {
  explicit HostBoot(simfw::FirmwareConfig config = simfw::FirmwareConfig::DefaultServerBoard(),
                    board::Preset preset = board::Preset::Server,
                    DriverUnderTest::Variant variant = DriverUnderTest::Variant::Shipped)
      : BoardBoot(preset), firmware(std::move(config)), driver(board, variant) {}

  EFI_STATUS Start() {
    return DRIVER_FUNCTION(driver, DriverImageEntry)(firmware.ImageHandle(),
                                                     firmware.SystemTable());
  }

  simfw::HostFirmware firmware;
  DriverUnderTest driver;
};

} // namespace support
