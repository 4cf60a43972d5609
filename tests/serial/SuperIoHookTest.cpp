// SPDX-License-Identifier: BSD-2-Clause
// The serial console's platform hook: the probe of both UART logical devices
// and the enable table, against the whole port trace on 0x4E/0x4F.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "SerialTraces.h"
#include "serial/PlatformHookLib.h"
#include "support/DriverUnderTest.h"

namespace {

using namespace serial_test;
using support::DriverUnderTest;

struct ProbeCase {
  const char* name;
  uint8_t device3; // what register 0x30 of logical device 3 reads
  uint8_t device2;
  bool enables;
};
void PrintTo(const ProbeCase& c, std::ostream* out) {
  *out << c.name;
}

class SuperIoProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(SuperIoProbe, WritesTheTableOnlyWhenNeitherDeviceReadsExactlyActive) {
  const ProbeCase& c = GetParam();
  board::Board board;
  board.Sio().ForceActivateRead(::SuperIo::Com1.LogicalDevice, c.device3);
  board.Sio().ForceActivateRead(::SuperIo::Com2.LogicalDevice, c.device2);
  RETURN_STATUS status;
  {
    DriverUnderTest driver(board);
    status = DRIVER_FUNCTION(driver, PlatformHookSerialPortInitialize)();
  }

  EXPECT_EQ(status, RETURN_SUCCESS);
  Trace expected = c.enables ? Cat({SioProbe(c.device3, c.device2), SioEnable()})
                             : SioProbe(c.device3, c.device2);
  EXPECT_TRUE(board::TraceEquals(board.Trace(), expected));
  // Whichever way it ends, logical device 2 is left selected.
  EXPECT_EQ(board.Sio().SelectedDevice(), ::SuperIo::Com2.LogicalDevice);
  EXPECT_EQ(board.Sio().DeviceActive(::SuperIo::Com1.LogicalDevice), c.enables);
  EXPECT_EQ(board.Sio().DeviceActive(::SuperIo::Com2.LogicalDevice), c.enables);
  if (c.enables) {
    EXPECT_EQ(board.Sio().DecodedBase(::SuperIo::Com1.LogicalDevice), kCom1);
    EXPECT_EQ(board.Sio().DeviceIrq(::SuperIo::Com1.LogicalDevice), 4);
    EXPECT_EQ(board.Sio().DecodedBase(::SuperIo::Com2.LogicalDevice), kCom2);
    EXPECT_EQ(board.Sio().DeviceIrq(::SuperIo::Com2.LogicalDevice), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SuperIoProbe,
                         testing::Values(ProbeCase{"BothInactive", 0x00, 0x00, true},
                                         ProbeCase{"FirstActive", 0x01, 0x00, false},
                                         ProbeCase{"SecondActive", 0x00, 0x01, false},
                                         ProbeCase{"BothActive", 0x01, 0x01, false},
                                         ProbeCase{"FloatingBus", 0xFF, 0xFF, true},
                                         ProbeCase{"StrayBitOnFirst", 0x03, 0x00, true},
                                         ProbeCase{"StrayBitOnSecond", 0x00, 0x03, true},
                                         ProbeCase{"HighBitOnFirst", 0x81, 0x00, true},
                                         ProbeCase{"HighBitOnSecond", 0x00, 0x81, true}),
                         [](const testing::TestParamInfo<ProbeCase>& info) {
                           return info.param.name;
                         });

// Earlier firmware switched on only the first UART: the hook leaves the
// second one off rather than second-guess it.
TEST(SuperIoHook, OneActiveUartKeepsTheOtherOff) {
  board::Board board;
  board.Sio().SetDeviceActive(::SuperIo::Com1.LogicalDevice, kCom1, 4);
  {
    DriverUnderTest driver(board);
    DRIVER_FUNCTION(driver, SioUartEnable)();
  }
  EXPECT_TRUE(board::TraceEquals(board.Trace(), SioProbe(kSioActive, 0x00)));
  EXPECT_FALSE(board.Sio().DecodedBase(::SuperIo::Com2.LogicalDevice).has_value());
  EXPECT_EQ(board.PortRead(kCom2 + 5, 1), 0xFFu); // nothing answers at 0x2F8
}

// A board without a Super I/O (reads float high, writes vanish) gets the
// whole table and the hook still succeeds.
TEST(SuperIoHook, AbsentSuperIoGetsTheTableAndSucceeds) {
  board::Board board;
  board.Sio().SetAbsent(true);
  RETURN_STATUS status;
  {
    DriverUnderTest driver(board);
    status = DRIVER_FUNCTION(driver, PlatformHookSerialPortInitialize)();
  }
  EXPECT_EQ(status, RETURN_SUCCESS);
  EXPECT_TRUE(board::TraceEquals(board.Trace(), Cat({SioProbe(0xFF, 0xFF), SioEnable()})));
}

} // namespace
