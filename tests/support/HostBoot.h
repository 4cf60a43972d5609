// One boot of the host build of the driver: a simulated board, simulated
// firmware and a freshly loaded copy of the driver attached to the board.
#pragma once

#include <string>
#include <utility>

#include "board/Board.h"
#include "simfw/HostFirmware.h"
#include "tests/support/DriverUnderTest.h"

#include <driver/AutoGen.h>

namespace quarn::test {

// UARTs left enabled and programmed (115200 bit/s, 8N1, FIFOs on) by earlier
// firmware, so that even what the driver prints before its own serial
// start-up reaches the line.
inline void EnableUartsAsEarlierFirmware(board::Board& board) {
  board.Sio().SetDeviceActive(3, 0x3F8, 4);
  board.Sio().SetDeviceActive(2, 0x2F8, 3);
  board::UartSettings settings;
  settings.divisor = 1;
  settings.lcr = 0x03;
  settings.fcr = 0x01;
  board.Com1().SetProgrammed(settings);
  board.Com2().SetProgrammed(settings);
}

struct HostBoot {
  explicit HostBoot(simfw::FirmwareConfig config = simfw::FirmwareConfig::DefaultServerBoard(),
                    board::Preset preset = board::Preset::Server,
                    DriverUnderTest::Variant variant = DriverUnderTest::Variant::Shipped)
      : board(preset), firmware(std::move(config)), driver(board, variant) {}

  EFI_STATUS Start() {
    return DRIVER_FUNCTION(driver, DriverImageEntry)(firmware.ImageHandle(),
                                                     firmware.SystemTable());
  }
  // What each UART has sent once its transmitter has drained.
  std::string Com1Text() {
    board.Drain();
    return board.Com1().Transmitted();
  }
  std::string Com2Text() {
    board.Drain();
    return board.Com2().Transmitted();
  }

  board::Board board;
  simfw::HostFirmware firmware;
  DriverUnderTest driver;
};

} // namespace quarn::test
