// SPDX-License-Identifier: BSD-2-Clause
// One boot scenario: how the board is set up and what the firmware offers.
// The same description drives a run of the shipped image (ImageRunner) and
// a run of the host build (simfw::HostFirmware plus a board), so that the
// two can be compared record for record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "board/Board.h"
#include "simfw/FirmwareConfig.h"

namespace runner {

struct BoardSetup {
  board::Preset preset = board::Preset::Server;
  std::vector<std::pair<uint8_t, uint8_t>> cmos; // (index, value), after the preset
  std::optional<uint8_t> platformEnvironment;    // PlatformEnvironment::Address
  bool com1Active = false;                       // SuperIo::Com1 left active
  bool com2Active = false;                       // SuperIo::Com2 left active
  std::optional<board::UartSettings> com1, com2; // UARTs left programmed
  bool sioAbsent = false;                        // the Super I/O answers nothing
  bool pmTimerAbsent = false;                    // the PM timer's port reads all ones
  std::array<board::Stuck, 2> stuck{};           // COM1, COM2 transmitters
  std::array<std::optional<uint8_t>, 2>
      activateRead; // forced reads of COM1's, COM2's activate register

  void ApplyTo(board::Board& board) const;
};

struct Scenario {
  BoardSetup board;
  simfw::FirmwareConfig firmware = simfw::FirmwareConfig::DefaultServerBoard();
  bool signalEndOfDxe = false; // after a successful entry
};

} // namespace runner
