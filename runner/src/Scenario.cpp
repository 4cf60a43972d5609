// Board set-up of a scenario: the CMOS bytes, the platform environment byte
// and the UART state earlier firmware left, over the preset.
#include "runner/Scenario.h"

namespace runner {

void BoardSetup::ApplyTo(board::Board& board) const {
  for (const auto& [index, value] : cmos) {
    board.SetCmos(index, value);
  }
  if (platformEnvironment) {
    board.SetPciConfig(board::pcie::PlatformEnvironment, 1, *platformEnvironment);
  }
  if (com1Active) {
    board.Sio().SetDeviceActive(board::sio::Com1Device, board::ports::Com1Base, 4);
  }
  if (com2Active) {
    board.Sio().SetDeviceActive(board::sio::Com2Device, board::ports::Com2Base, 3);
  }
  if (com1) {
    board.Com1().SetProgrammed(*com1);
  }
  if (com2) {
    board.Com2().SetProgrammed(*com2);
  }
}

} // namespace runner
