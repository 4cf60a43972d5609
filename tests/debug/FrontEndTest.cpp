// SPDX-License-Identifier: BSD-2-Clause
// The debug message front end: which destinations take a message and in
// which order, what each is given, the assertion report and the halt routine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board/TraceMatch.h"
#include "simfw/HostFirmware.h"
#include "support/HostBoot.h"

#include <DebugLib.h>
#include <Hardware/SuperIo.h>
#include <Hardware/Uart16550.h>
#include <debug/DebugLevelLib.h>
#include <debug/MessageSinkLib.h>
#include <serial/SerialPortLib.h>

namespace {

constexpr uint16_t kCom1 = SuperIo::Com1.IoBase, kCom2 = SuperIo::Com2.IoBase;

using support::DriverUnderTest;
using support::EnableUartsAsEarlierFirmware;
using support::HostBoot;

// The front end's neighbours brought up as start-up leaves them (level
// service, sink lookup), on UARTs that earlier firmware left programmed.
struct FrontEnd {
  explicit FrontEnd(std::optional<uint32_t> sinkMask, uint32_t level,
                    DriverUnderTest::Variant variant = DriverUnderTest::Variant::Shipped)
      : boot(simfw::FirmwareConfig::DefaultServerBoard(), board::Preset::Server, variant) {
    EnableUartsAsEarlierFirmware(boot.board);
    if (sinkMask) {
      sink = &boot.firmware.InstallMessageSink({*sinkMask, EFI_SUCCESS});
      // Stamp each sink write with the board's trace position.
      auto* table = const_cast<DEBUG_MESSAGE_SINK_PROTOCOL*>(boot.firmware.SinkTable());
      forward = table->WriteMessage;
      table->WriteMessage = StampedWrite;
    }
    current = this;
    EFI_HANDLE image = boot.firmware.ImageHandle();
    EFI_SYSTEM_TABLE* system = boot.firmware.SystemTable();
    DRIVER_FUNCTION(boot.driver, DebugLevelLibConstructor)(image, system);
    DRIVER_FUNCTION(boot.driver, MessageSinkLibConstructor)(image, system);
    EFI_DEBUG_MASK_PROTOCOL* mask = boot.firmware.DebugMask();
    mask->SetDebugMask(mask, level);
    boot.board.ClearTrace();
  }
  ~FrontEnd() { current = nullptr; }

  static VOID EFIAPI StampedWrite(const CHAR8* text, UINTN length) {
    current->sinkWritePositions.push_back(current->boot.board.Trace().size());
    current->forward(text, length);
  }
  // Data bytes sent to one UART's transmit register, in order.
  std::string ThrBytes(uint16_t port) const {
    std::string bytes;
    for (uint64_t value : boot.board.PortWrites(port)) {
      bytes.push_back(char(value));
    }
    return bytes;
  }
  std::size_t FirstThrWrite() const {
    const auto& trace = boot.board.Trace();
    for (std::size_t i = 0; i < trace.size(); i++) {
      if (trace[i] == board::Out8(kCom1 + Uart16550::Thr, uint8_t(trace[i].value))) {
        return i;
      }
    }
    return trace.size();
  }
  std::vector<simfw::MessageSink::Write> SinkWrites() const {
    return sink ? sink->Writes() : std::vector<simfw::MessageSink::Write>{};
  }

  static inline FrontEnd* current;
  HostBoot boot;
  simfw::MessageSink* sink = nullptr;
  DEBUG_MESSAGE_SINK_WRITE_MESSAGE forward = nullptr;
  std::vector<std::size_t> sinkWritePositions;
};

// A message in its calling form: the caller's pre-test, then the front end.
struct DispatchCase {
  const char* name;
  std::optional<uint32_t> sinkMask; // nullopt: no sink installed
  uint32_t level;
  uint64_t messageLevel;
  bool preTest; // what DebugPrintLevelEnabled answers for the message's level
  bool toSink;
  bool toSerial;
};

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, DestinationsFollowSinkMaskAndCurrentLevel) {
  const DispatchCase& c = GetParam();
  FrontEnd front(c.sinkMask, c.level);
  // The pre-test looks at bits 0-31 only; the front end is called whatever it
  // says, to see that its own masks ignore bits 32-63 too.
  EXPECT_EQ(DebugPrintLevelEnabled(c.messageLevel), c.preTest);
  DRIVER_FUNCTION(front.boot.driver, DebugPrint)(c.messageLevel, "%a=%d\n", "x", -7);

  const std::string expected = "x=-7\r\n";
  auto writes = front.SinkWrites();
  if (c.toSink) {
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].text, expected);
    EXPECT_EQ(writes[0].length, expected.size());
  } else {
    EXPECT_TRUE(writes.empty());
  }
  if (c.toSerial) {
    EXPECT_EQ(front.ThrBytes(kCom1), expected);
    EXPECT_EQ(front.ThrBytes(kCom2), expected);
  } else {
    EXPECT_TRUE(front.boot.board.Trace().empty()) << "the serial console was touched";
  }
  if (c.toSink && c.toSerial) {
    ASSERT_EQ(front.sinkWritePositions.size(), 1u);
    EXPECT_LE(front.sinkWritePositions[0], front.FirstThrWrite()) << "the sink is served first";
  }
  // The sink is asked for its mask once per message, with selector 0.
  if (front.sink) {
    EXPECT_EQ(front.sink->MaskSelectors(), std::vector<uint8_t>{0});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Masks, Dispatch,
    testing::Values(
        DispatchCase{"NoSinkInfoLevel", std::nullopt, 0x40, DEBUG_INFO, true, false, true},
        DispatchCase{"NoSinkLevelWithout", std::nullopt, 0x80000000, DEBUG_INFO, true, false,
                     false},
        DispatchCase{"SinkErrorLevelInfoMessageInfo", 0x80000000, 0x40, DEBUG_INFO, true, false,
                     true},
        DispatchCase{"SinkErrorLevelInfoMessageError", 0x80000000, 0x40, DEBUG_ERROR, true, true,
                     false},
        DispatchCase{"BothBitsGoToBoth", 0x80000000, 0x40, DEBUG_ERROR | DEBUG_INFO, true, true,
                     true},
        DispatchCase{"SinkTakesAllLevelZero", 0xFFFFFFFF, 0, DEBUG_INFO, true, true, false},
        DispatchCase{"Bit32GoesNowhere", 0xFFFFFFFF, 0xFFFFFFFF, 1ull << 32, false, false, false},
        DispatchCase{"HighBitsOnlyGoNowhere", 0xFFFFFFFF, 0xFFFFFFFF, ~0ull << 32, false, false,
                     false},
        DispatchCase{"HighBitsBesideInfoCountAsInfo", 0xFFFFFFFF, 0x40, (1ull << 32) | DEBUG_INFO,
                     true, true, true},
        DispatchCase{"LevelZeroMessage", 0xFFFFFFFF, 0xFFFFFFFF, 0, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, LongTextIsCutAt255ForBothDestinations) {
  FrontEnd front(0xFFFFFFFF, 0xFFFFFFFF);
  std::string long_text(300, 'a');
  DRIVER_FUNCTION(front.boot.driver, DebugPrint)(DEBUG_INFO, "%a\n", long_text.c_str());
  auto writes = front.SinkWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].length, 255u);
  EXPECT_EQ(writes[0].text, std::string(255, 'a'));
  EXPECT_EQ(front.ThrBytes(kCom1), std::string(255, 'a'));
  EXPECT_EQ(front.ThrBytes(kCom2), std::string(255, 'a'));
}

// A cut at 255 wherever it falls in a line end: the sink's count and the
// bytes on both UARTs are exactly 255, a lone CR at the end included.
struct CutCase {
  const char* name;
  std::size_t letters; // "L" this many times, then "\n"
  const char* tail;    // what follows the letters in the cut text
};
void PrintTo(const CutCase& row, std::ostream* out) {
  *out << row.name;
}

class LineEndCut : public testing::TestWithParam<CutCase> {};

TEST_P(LineEndCut, BothDestinationsGet255Characters) {
  const CutCase& c = GetParam();
  FrontEnd front(0xFFFFFFFF, 0xFFFFFFFF);
  const std::string format = std::string(c.letters, 'L') + "\n";
  DRIVER_FUNCTION(front.boot.driver, DebugPrint)(DEBUG_INFO, format.c_str());
  const std::string expected = std::string(c.letters, 'L') + c.tail;
  auto writes = front.SinkWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].length, 255u);
  EXPECT_EQ(writes[0].text, expected);
  EXPECT_EQ(front.ThrBytes(kCom1).size(), 255u);
  EXPECT_EQ(front.ThrBytes(kCom1), expected);
  EXPECT_EQ(front.ThrBytes(kCom2), expected);
}

INSTANTIATE_TEST_SUITE_P(Cuts, LineEndCut,
                         testing::Values(CutCase{"PairFitsWhole", 253, "\r\n"},
                                         CutCase{"CutBetweenCrAndLf", 254, "\r"},
                                         CutCase{"CutBeforeThePair", 255, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, EmptyFormatGivesZeroCountAndAFlush) {
  FrontEnd front(0xFFFFFFFF, 0xFFFFFFFF);
  DRIVER_FUNCTION(front.boot.driver, DebugPrint)(DEBUG_INFO, "");
  auto writes = front.SinkWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].length, 0u);
  // A length of 0 is the serial console's flush: LSR waits on both UARTs, no data.
  EXPECT_TRUE(front.ThrBytes(kCom1).empty());
  EXPECT_GE(front.boot.board.PortReadCount(kCom1 + Uart16550::Lsr), 1u);
  EXPECT_GE(front.boot.board.PortReadCount(kCom2 + Uart16550::Lsr), 1u);
  EXPECT_EQ(front.boot.board.PortReadCount(kCom1 + Uart16550::Fcr), 0u);
}

TEST(Dispatch, VPrintFormatsTheGivenList) {
  FrontEnd front(std::nullopt, 0xFFFFFFFF);
  struct Caller {
    static VOID EFIAPI Print(DriverUnderTest& driver, const CHAR8* format, ...) {
      VA_LIST marker;
      VA_START(marker, format);
      DRIVER_FUNCTION(driver, DebugVPrint)(DEBUG_ERROR, format, marker);
      VA_END(marker);
    }
  };
  Caller::Print(front.boot.driver, "%r %x %a\n", EFI_NOT_FOUND, 0xBEEFu, "end");
  EXPECT_EQ(front.ThrBytes(kCom1), "Not Found beef end\r\n");
}

const std::string kNullFormatReportPrefix = "ASSERT [QuarnDxeTvo] DebugLib.cpp(";

TEST(Dispatch, NullFormatIsReportedAndNothingIsSent) {
  FrontEnd front(0xFFFFFFFF, 0xFFFFFFFF);
  DRIVER_FUNCTION(front.boot.driver, DebugPrint)(DEBUG_INFO, nullptr);
  std::string sent = front.ThrBytes(kCom1);
  EXPECT_EQ(sent.rfind(kNullFormatReportPrefix, 0), 0u) << sent;
  EXPECT_NE(sent.find("): Format != ((void *) 0)\r\n"), std::string::npos) << sent;
  EXPECT_EQ(front.boot.board.Breakpoints().size(), 1u);
  EXPECT_TRUE(front.SinkWrites().empty());
  // The report is all that reached the line.
  EXPECT_EQ(sent.find('\n'), sent.size() - 1);
}

TEST(Assert, ReportGoesToTheSerialConsoleOnlyThenOneBreakpoint) {
  // Neither the level nor the sink's mask filters a report.
  FrontEnd front(0xFFFFFFFF, 0);
  DRIVER_FUNCTION(front.boot.driver, DebugAssert)("pci/PciExpressLib.cpp", 42, "Condition");
  const std::string report = "ASSERT [QuarnDxeTvo] pci/PciExpressLib.cpp(42): Condition\r\n";
  EXPECT_EQ(front.ThrBytes(kCom1), report);
  EXPECT_EQ(front.ThrBytes(kCom2), report);
  EXPECT_TRUE(front.SinkWrites().empty());
  EXPECT_TRUE(front.sink->Calls().empty()) << "the sink is not even asked";
  ASSERT_EQ(front.boot.board.Breakpoints().size(), 1u);
  EXPECT_EQ(front.boot.board.Breakpoints()[0].tracePosition, front.boot.board.Trace().size())
      << "the breakpoint follows the report";
  EXPECT_EQ(front.boot.board.PortReadCount(0x84), 0u) << "no halt routine under 0x1F";
}

// A build whose property mask selects the halt routine instead of the breakpoint.
TEST(Assert, HaltRoutineWaitsReportsOnSinkAndPortsThenSpins) {
  FrontEnd front(0, 0, DriverUnderTest::Variant::DeadLoop);
  front.sink->SetReportStatus(EFI_INVALID_PARAMETER); // ignored
  auto assert_ = DRIVER_FUNCTION(front.boot.driver, DebugAssert);
  EXPECT_THROW(assert_("serial/SerialPortLib.cpp", 7, "Halt"), board::Halted);

  const auto& board = front.boot.board;
  EXPECT_TRUE(board.Breakpoints().empty());
  EXPECT_TRUE(board.HasHalted());
  // After the report: the delay, then the two ports, each once.
  std::vector<board::Access> afterReport;
  bool reportDone = false;
  for (const board::Access& access : board.Trace()) {
    if (access.address == 0x84 || access.address == 0xCB0 || access.address == 0xE8) {
      reportDone = true;
    }
    if (reportDone) {
      afterReport.push_back(access);
    }
  }
  ASSERT_EQ(afterReport.size(), 200000u + 2);
  for (std::size_t i = 0; i < 200000; i++) {
    ASSERT_EQ(afterReport[i], board::In8(0x84, uint8_t(afterReport[i].value))) << i;
  }
  EXPECT_EQ(afterReport[200000], board::Out8(0xCB0, 0xD2));
  EXPECT_EQ(afterReport[200001], board::Out32(0xE8, 0x4C6F6F70));
  EXPECT_EQ(front.ThrBytes(kCom1), "ASSERT [QuarnDxeTvo] serial/SerialPortLib.cpp(7): Halt\r\n");

  // The sink learned of the halt between the delay and the ports, with the
  // routine's return address: a code address inside DebugAssert.
  auto reports = front.sink->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 0xD4);
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(reports[0].value), &info), 0);
  ASSERT_NE(info.dli_sname, nullptr);
  EXPECT_STREQ(info.dli_sname, "DebugAssert");
  EXPECT_GT(reports[0].value, reinterpret_cast<uint64_t>(assert_));
  EXPECT_GE(board.PauseCount(), 100000u);
}

TEST(Assert, StatusCheckPrintsItsStatusAtErrorLevelThenReports) {
  FrontEnd front(std::nullopt, DEBUG_ERROR);
  DRIVER_FUNCTION(front.boot.driver, DebugAssertStatus)
  (EFI_DEVICE_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", "driver/QuarnDxe.cpp", 21);
  EXPECT_EQ(front.ThrBytes(kCom1), "\r\nASSERT_EFI_ERROR (Status = Device Error)\r\n"
                                   "ASSERT [QuarnDxeTvo] driver/QuarnDxe.cpp(21): "
                                   "!(((INTN)(RETURN_STATUS)(Status)) < 0)\r\n");
  EXPECT_EQ(front.boot.board.Breakpoints().size(), 1u);
}

// The shipped build, whose console comes up, and one without a serial port
// base, whose console start-up fails after the Super I/O hook.
TEST(FrontEnd, ConstructorReturnsTheSerialConsoleStatus) {
  const struct {
    DriverUnderTest::Variant variant;
    RETURN_STATUS status;
    bool uartsProgrammed;
  } cases[] = {{DriverUnderTest::Variant::Shipped, RETURN_SUCCESS, true},
               {DriverUnderTest::Variant::NoSerialPort, RETURN_DEVICE_ERROR, false}};
  for (const auto& c : cases) {
    HostBoot boot(simfw::FirmwareConfig::DefaultServerBoard(), board::Preset::Server, c.variant);
    EXPECT_EQ(DRIVER_FUNCTION(boot.driver, BaseDebugLibSerialPortConstructor)(), c.status);
    // It brought the console up, or tried to: the Super I/O was probed first.
    ASSERT_FALSE(boot.board.Trace().empty());
    EXPECT_EQ(boot.board.Trace().front(), board::Out8(SuperIo::IndexPort, 0x07));
    EXPECT_EQ(boot.board.PortWrites(SuperIo::Com1.IoBase + Uart16550::Lcr).empty(),
              !c.uartsProgrammed);
  }
}

} // namespace
