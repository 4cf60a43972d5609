// SPDX-License-Identifier: BSD-2-Clause
// The board side of one boot, shared by the host build's boot and the
// image's: the simulated board, what each UART has sent once drained, and the
// UART state earlier firmware leaves behind. Board only; no driver, no firmware.
#pragma once

#include <Hardware/SuperIo.h>
#include <Hardware/Uart16550.h>

#include <string>

#include "board/Board.h"

namespace support {

// UARTs left enabled and programmed (115200 bit/s, 8N1, FIFOs on) by earlier
// firmware, so that even what the driver prints before its own serial
// start-up reaches the line.
inline void EnableUartsAsEarlierFirmware(board::Board& board) {
  for (const SuperIo::UART_DEVICE& uart : {SuperIo::Com1, SuperIo::Com2}) {
    board.Sio().SetDeviceActive(uart.LogicalDevice, uart.IoBase, uart.Irq);
  }
  board::UartSettings settings;
  settings.divisor = Uart16550::DivisorFor(Uart16550::BaudClock);
  settings.lcr = Uart16550::Lcr8N1;
  settings.fcr = Uart16550::FcrFifoEnable;
  board.Com1().SetProgrammed(settings);
  board.Com2().SetProgrammed(settings);
}

struct BoardBoot {
  explicit BoardBoot(board::Preset preset) : board(preset) {}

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
};

} // namespace support
