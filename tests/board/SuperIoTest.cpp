// SPDX-License-Identifier: BSD-2-Clause
// The Super I/O configuration space and how it gates the two UARTs: a UART
// answers only while its logical device is active at its base.
#include <gtest/gtest.h>

#include <optional>

#include "board/Board.h"
#include "board/TraceMatch.h"

namespace board {
namespace {

// Programs the Super I/O through its index and data ports and watches the effect on the UART
// ports. A register access takes two steps, index first and then data, and the per-device
// registers belong to whichever logical device was selected last. A UART port that is not decoded
// reads 0xFF, while an idle UART answers 0x60 from its line status register, so that one read
// tells the tests whether decoding is on. Board::Sio() gives a second view that goes around the
// ports.
constexpr ::SuperIo::UART_DEVICE kCom1 = ::SuperIo::Com1, kCom2 = ::SuperIo::Com2;

// For a per-device register the caller must have selected the device first; the selection stays
// until it is written again.
void Configure(Board& board, uint8_t reg, uint8_t value) {
  board.PortWrite(::SuperIo::IndexPort, 1, reg);
  board.PortWrite(::SuperIo::DataPort, 1, value);
}

// Leaves the index port pointing at reg, which a later direct read of that port can see.
uint8_t ReadConfig(Board& board, uint8_t reg) {
  board.PortWrite(::SuperIo::IndexPort, 1, reg);
  return uint8_t(board.PortRead(::SuperIo::DataPort, 1));
}

// The enable sequence for one logical device, as earlier firmware or the driver writes it.
void Enable(Board& board, uint8_t device, uint16_t base, uint8_t irq) {
  // The selection must come first because the four registers after it are per device. Activation
  // comes last, so the UART does not decode at a half-written base. A base of 0x3F8 is split into
  // 0x03 and 0xF8.
  Configure(board, ::SuperIo::LogicalDeviceSelect, device);
  Configure(board, ::SuperIo::IoBaseHigh, uint8_t(base >> 8));
  Configure(board, ::SuperIo::IoBaseLow, uint8_t(base));
  Configure(board, ::SuperIo::InterruptLevel, irq);
  Configure(board, ::SuperIo::Activate, 0x01);
}

TEST(SuperIo, UartsAreSilentUntilTheirDeviceIsActivated) {
  Board board;
  EXPECT_EQ(board.PortRead(kCom1.IoBase + Uart16550::Lsr, 1), 0xFFu);
  EXPECT_EQ(board.PortRead(kCom2.IoBase + Uart16550::Lsr, 1), 0xFFu);
  board.PortWrite(kCom1.IoBase + Uart16550::Thr, 1, 'x'); // lost on the bus
  EXPECT_EQ(board.Com1().Pending(), 0u);

  Enable(board, kCom1.LogicalDevice, kCom1.IoBase, kCom1.Irq);
  EXPECT_EQ(board.PortRead(kCom1.IoBase + Uart16550::Lsr, 1), 0x60u);
  EXPECT_EQ(board.PortRead(kCom2.IoBase + Uart16550::Lsr, 1), 0xFFu); // COM2 still off
  Enable(board, kCom2.LogicalDevice, kCom2.IoBase, kCom2.Irq);
  EXPECT_EQ(board.PortRead(kCom2.IoBase + Uart16550::Lsr, 1), 0x60u);

  EXPECT_EQ(board.Sio().DeviceBase(::SuperIo::Com1.LogicalDevice), kCom1.IoBase);
  EXPECT_EQ(board.Sio().DeviceIrq(::SuperIo::Com1.LogicalDevice), 4);
  EXPECT_EQ(board.Sio().DeviceBase(::SuperIo::Com2.LogicalDevice), kCom2.IoBase);
  EXPECT_EQ(board.Sio().DeviceIrq(::SuperIo::Com2.LogicalDevice), 3);
  EXPECT_EQ(board.Sio().SelectedDevice(), ::SuperIo::Com2.LogicalDevice);
}

TEST(SuperIo, DecodingFollowsBaseAndActivateBit) {
  Board board;
  Enable(board, ::SuperIo::Com1.LogicalDevice, 0x2E8, 4);
  EXPECT_EQ(board.PortRead(kCom1.IoBase + Uart16550::Lcr, 1), 0xFFu);
  // The line control register is at offset 3: 0x2E8 + 3 = 0x2EB.
  board.PortWrite(0x2EB, 1, 0x03);
  EXPECT_EQ(board.Com1().Lcr(), 0x03);
  EXPECT_EQ(board.PortRead(0x2EB, 1), 0x03u);
  EXPECT_EQ(board.PortRead(0x2F0, 1), 0xFFu); // base + 8 is past the UART

  // Enable left COM1's device selected, so these writes still reach its activate register.
  Configure(board, ::SuperIo::Activate, 0x02); // only bit 0 activates
  EXPECT_EQ(board.PortRead(0x2EB, 1), 0xFFu);
  Configure(board, ::SuperIo::Activate, 0x03);
  // The UART kept its 0x03 while it was not decoded; deactivation does not reset it.
  EXPECT_EQ(board.PortRead(0x2EB, 1), 0x03u);
  Configure(board, ::SuperIo::Activate, 0x00);
  board.PortWrite(0x2EB, 1, 0x1B); // lost
  EXPECT_EQ(board.Com1().Lcr(), 0x03);
}

TEST(SuperIo, EachLogicalDeviceHasItsOwnRegistersAndTheIndexReadsBack) {
  Board board;
  Configure(board, ::SuperIo::LogicalDeviceSelect, 3);
  Configure(board, ::SuperIo::IoBaseLow, 0xF8);
  Configure(board, ::SuperIo::LogicalDeviceSelect, 2);
  // Device 3 holds 0xF8 in this register, but device 2 is selected and still has its initial zero.
  EXPECT_EQ(ReadConfig(board, ::SuperIo::IoBaseLow), 0x00);
  Configure(board, ::SuperIo::IoBaseLow, 0xE8);
  EXPECT_EQ(ReadConfig(board, ::SuperIo::LogicalDeviceSelect), 2);
  // The index is still the one ReadConfig wrote just before.
  EXPECT_EQ(board.PortRead(::SuperIo::IndexPort, 1), ::SuperIo::LogicalDeviceSelect);
  EXPECT_EQ(board.Sio().Register(3, ::SuperIo::IoBaseLow), 0xF8);
  EXPECT_EQ(board.Sio().Register(2, ::SuperIo::IoBaseLow), 0xE8);
  Configure(board, 0x22, 0x5A); // a global register: the same for every device
  // Written while device 2 was selected, yet device 7 shows the same value.
  EXPECT_EQ(board.Sio().Register(7, 0x22), 0x5A);
}

TEST(SuperIo, ActivateReadsCanBeForcedWithoutChangingDecoding) {
  const struct {
    // With nullopt the register reads back its real value.
    std::optional<uint8_t> forced;
    bool active;
    uint8_t reads;
  } cases[] = {
      {std::nullopt, false, 0x00}, {std::nullopt, true, 0x01}, {0xFF, false, 0xFF},
      {0x03, false, 0x03},         {0x81, true, 0x81},         {0x01, false, 0x01},
  };
  for (const auto& c : cases) {
    Board board;
    if (c.active) {
      board.Sio().SetDeviceActive(kCom1.LogicalDevice, kCom1.IoBase, kCom1.Irq);
    }
    board.Sio().ForceActivateRead(::SuperIo::Com1.LogicalDevice, c.forced);
    Configure(board, ::SuperIo::LogicalDeviceSelect, ::SuperIo::Com1.LogicalDevice);
    EXPECT_EQ(ReadConfig(board, ::SuperIo::Activate), c.reads);
    // Decoding follows the real state, not the forced one: in the last case the register reads
    // 0x01, but the UART stays silent.
    EXPECT_EQ(board.PortRead(kCom1.IoBase + Uart16550::Lsr, 1), c.active ? 0x60u : 0xFFu);
    // COM2's register is not affected by COM1's forcing.
    Configure(board, ::SuperIo::LogicalDeviceSelect, ::SuperIo::Com2.LogicalDevice);
    EXPECT_EQ(ReadConfig(board, ::SuperIo::Activate), 0x00);
  }
}

TEST(SuperIo, AbsentControllerReadsAllOnesAndIgnoresWrites) {
  Board board;
  board.Sio().SetAbsent(true);
  // The whole sequence is dropped, so the device is still inactive below.
  Enable(board, kCom1.LogicalDevice, kCom1.IoBase, kCom1.Irq);
  EXPECT_EQ(ReadConfig(board, ::SuperIo::Activate), 0xFF);
  EXPECT_EQ(board.PortRead(::SuperIo::IndexPort, 1), 0xFFu);
  EXPECT_FALSE(board.Sio().DeviceActive(::SuperIo::Com1.LogicalDevice));
  EXPECT_EQ(board.PortRead(kCom1.IoBase + Uart16550::Lsr, 1), 0xFFu);

  // A board whose UARTs decode without one (as QEMU's do).
  board.Sio().SetDeviceActive(kCom1.LogicalDevice, kCom1.IoBase, kCom1.Irq);
  EXPECT_EQ(board.PortRead(kCom1.IoBase + Uart16550::Lsr, 1), 0x60u);
}

} // namespace
} // namespace board
