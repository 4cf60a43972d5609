// SPDX-License-Identifier: BSD-2-Clause
// Board set-up of a scenario: the CMOS bytes, the platform environment byte
// and the UART state earlier firmware left, over the preset.
#include "runner/Scenario.h"

namespace runner {

void BoardSetup::ApplyTo(board::Board& board) const {
  for (const auto& [index, value] : cmos) {
    board.SetCmos(index, value);
  }
  if (platformEnvironment) {
    board.SetPciConfig(PlatformEnvironment::Address, 1, *platformEnvironment);
  }
  if (com1Active) {
    board.Sio().SetDeviceActive(SuperIo::Com1.LogicalDevice, SuperIo::Com1.IoBase,
                                SuperIo::Com1.Irq);
  }
  if (com2Active) {
    board.Sio().SetDeviceActive(SuperIo::Com2.LogicalDevice, SuperIo::Com2.IoBase,
                                SuperIo::Com2.Irq);
  }
  board.Sio().SetAbsent(sioAbsent);
  board.SetPmTimerPresent(!pmTimerAbsent);
  const uint8_t devices[] = {SuperIo::Com1.LogicalDevice, SuperIo::Com2.LogicalDevice};
  board::Uart* uarts[] = {&board.Com1(), &board.Com2()};
  for (std::size_t u = 0; u < 2; ++u) {
    uarts[u]->SetStuck(stuck[u]);
    board.Sio().ForceActivateRead(devices[u], activateRead[u]);
  }
  if (com1) {
    board.Com1().SetProgrammed(*com1);
  }
  if (com2) {
    board.Com2().SetProgrammed(*com2);
  }
}

} // namespace runner
