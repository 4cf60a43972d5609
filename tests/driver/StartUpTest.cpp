// The entry frame: revision check, the fixed order of the start-up steps,
// status checks that report and go on, the tear-down after a failed module
// entry, and the End-of-DXE hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/Board.h"
#include "simfw/HostFirmware.h"
#include "tests/support/HostBoot.h"

#include <Guids.h>
#include <Hardware/Cmos.h>
#include <Hardware/PmTimer.h>
#include <Hardware/SuperIo.h>
#include <Library/HobLib.h>
#include <driver/QuarnDxe.h>

namespace {

using quarn::test::DriverUnderTest;
using quarn::test::EnableUartsAsEarlierFirmware;
using quarn::test::HostBoot;
using simfw::Fault;
using simfw::FirmwareConfig;
using simfw::Service;

constexpr const char* kStatusCheck = "!(((INTN)(RETURN_STATUS)(Status)) < 0)";

FirmwareConfig WithFaults(std::vector<Fault> faults) {
  FirmwareConfig config = FirmwareConfig::DefaultServerBoard();
  config.faults = std::move(faults);
  return config;
}

struct RevisionCase {
  uint32_t revision;
  bool accepted;
};

class RevisionFloor : public testing::TestWithParam<RevisionCase> {};

// Built with a floor of 2.70: below it nothing runs and nothing is printed.
TEST_P(RevisionFloor, RefusedBelowTheFloorWithoutAnyEffect) {
  HostBoot boot(FirmwareConfig::DefaultServerBoard(), board::Preset::Server,
                DriverUnderTest::Variant::MinimumRevision);
  boot.firmware.SetRevision(GetParam().revision);
  EFI_STATUS status = boot.Start();
  if (GetParam().accepted) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_NE(boot.firmware.DebugMask(), nullptr);
  } else {
    EXPECT_EQ(status, EFI_INCOMPATIBLE_VERSION);
    EXPECT_TRUE(boot.board.Trace().empty());
    EXPECT_TRUE(boot.firmware.Core().Calls().empty());
    EXPECT_TRUE(boot.board.Breakpoints().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Revisions, RevisionFloor,
                         testing::Values(RevisionCase{0, false},
                                         RevisionCase{(2u << 16) | 69, false},
                                         RevisionCase{(2u << 16) | 70, true},
                                         RevisionCase{(2u << 16) | 80, true},
                                         RevisionCase{0xFFFFFFFF, true}));

TEST(StartUp, ShippedImageAcceptsRevisionZero) {
  HostBoot boot;
  boot.firmware.SetRevision(0);
  EXPECT_EQ(boot.Start(), EFI_SUCCESS);
  EXPECT_NE(boot.firmware.DebugMask(), nullptr);
  EXPECT_EQ(boot.firmware.LoadedImage().Unload, nullptr);
}

// Where in the board's trace each start-up step shows first.
std::size_t FirstAccess(const std::vector<board::Access>& trace, board::Dir dir, uint64_t port,
                        std::size_t from = 0) {
  for (std::size_t i = from; i < trace.size(); i++) {
    if (trace[i].bus == board::Bus::Port && trace[i].dir == dir && trace[i].address == port) {
      return i;
    }
  }
  return trace.size();
}

// Boot-service calls stamped with the board's trace position at the call.
struct StampedCalls {
  static inline board::Board* board;
  static inline EFI_BOOT_SERVICES original;
  static inline std::vector<std::pair<Service, std::size_t>> calls;

  static void Stamp(Service service) { calls.emplace_back(service, board->Trace().size()); }
  static EFI_STATUS EFIAPI Install(EFI_HANDLE* handle, ...) {
    Stamp(Service::InstallMultipleProtocolInterfaces);
    VA_LIST marker;
    VA_START(marker, handle);
    auto* guid = VA_ARG(marker, const EFI_GUID*);
    auto* interface = VA_ARG(marker, VOID*);
    VA_END(marker);
    return original.InstallMultipleProtocolInterfaces(handle, guid, interface, nullptr);
  }
  static EFI_STATUS EFIAPI Locate(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
    Stamp(Service::LocateProtocol);
    return original.LocateProtocol(protocol, registration, interface);
  }
  static EFI_STATUS EFIAPI CreateEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY function,
                                    const VOID* context, const EFI_GUID* group, EFI_EVENT* event) {
    Stamp(Service::CreateEventEx);
    return original.CreateEventEx(type, tpl, function, context, group, event);
  }
  static void Attach(HostBoot& boot) {
    board = &boot.board;
    calls.clear();
    EFI_BOOT_SERVICES* services = boot.firmware.BootServices();
    original = *services;
    services->InstallMultipleProtocolInterfaces = Install;
    services->LocateProtocol = Locate;
    services->CreateEventEx = CreateEx;
  }
  static std::size_t At(Service service) {
    for (const auto& [called, position] : calls) {
      if (called == service) {
        return position;
      }
    }
    return SIZE_MAX;
  }
};

TEST(StartUp, StepsRunInTheirFixedOrder) {
  HostBoot boot;
  StampedCalls::Attach(boot);
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  const auto& trace = boot.board.Trace();

  // Step 1: the level from CMOS (no level HOB on this board), then the protocol.
  std::size_t cmosLevel = FirstAccess(trace, board::Dir::Write, Cmos::IndexPort);
  ASSERT_LT(cmosLevel, trace.size());
  EXPECT_EQ(trace[cmosLevel], board::Out8(Cmos::IndexPort, Cmos::DebugLevel));
  std::size_t install = StampedCalls::At(Service::InstallMultipleProtocolInterfaces);
  // Step 3: the sink lookup; step 4: the Super I/O, then the UARTs.
  std::size_t locate = StampedCalls::At(Service::LocateProtocol);
  std::size_t superIo = FirstAccess(trace, board::Dir::Write, SuperIo::IndexPort);
  std::size_t lineSpeed = FirstAccess(trace, board::Dir::Write, Cmos::IndexPort, superIo);
  // Step 9: the PM timer; then the module entry's banner and its event.
  std::size_t pmTimer = FirstAccess(trace, board::Dir::Read, PmTimer::Port);
  std::size_t banner = FirstAccess(trace, board::Dir::Write, SuperIo::Com1.IoBase, pmTimer);
  std::size_t event = StampedCalls::At(Service::CreateEventEx);

  EXPECT_LT(cmosLevel, install);
  EXPECT_LE(install, locate);
  EXPECT_LE(locate, superIo);
  EXPECT_LT(superIo, lineSpeed);
  ASSERT_LT(lineSpeed, trace.size());
  EXPECT_EQ(trace[lineSpeed], board::Out8(Cmos::IndexPort, Cmos::LineSpeed));
  EXPECT_LT(lineSpeed, pmTimer);
  EXPECT_LT(pmTimer, banner);
  EXPECT_LT(banner, trace.size());
  EXPECT_LE(banner, event);
  EXPECT_EQ(event, trace.size()) << "nothing after the event is created";
  // The HOB list was found through the configuration table, not through gST
  // (which did not exist yet): no boot service ran before step 1's install.
  EXPECT_EQ(StampedCalls::calls.front().first, Service::InstallMultipleProtocolInterfaces);
}

TEST(StartUp, FailedStepIsReportedAndStartUpGoesOn) {
  HostBoot boot(
      WithFaults({Fault{Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES}}));
  EnableUartsAsEarlierFirmware(boot.board);

  EXPECT_EQ(boot.Start(), EFI_SUCCESS) << "the module entry's status";

  std::string text = boot.Com1Text();
  std::string report = "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\nASSERT [QuarnDxeTvo] "
                       "AutoGen.cpp(";
  std::size_t at = text.find(report);
  ASSERT_NE(at, std::string::npos) << text;
  std::string tail = text.substr(at + report.size());
  EXPECT_NE(tail.find(std::string("): ") + kStatusCheck + "\r\n"), std::string::npos) << tail;
  EXPECT_EQ(boot.Com2Text(), text);
  // One breakpoint, right after the report; then steps 2 to 9 and the entry ran.
  ASSERT_EQ(boot.board.Breakpoints().size(), 1u);
  EXPECT_EQ(boot.firmware.Core().CallsTo(Service::LocateProtocol).size(), 1u);
  EXPECT_EQ(boot.firmware.Core().CallsTo(Service::CreateEventEx).size(), 1u);
  EXPECT_NE(text.find("QuarnDxe - Start\r\n"), std::string::npos);
  EXPECT_EQ(boot.firmware.DebugMask(), nullptr);
}

TEST(StartUp, FailedModuleEntryWithdrawsTheDebugMaskAndReturnsItsStatus) {
  HostBoot boot(WithFaults({Fault{Service::CreateEventEx, EFI_OUT_OF_RESOURCES}}));
  EXPECT_EQ(boot.Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(boot.firmware.DebugMask(), nullptr);
  auto uninstalls = boot.firmware.Core().CallsTo(Service::UninstallMultipleProtocolInterfaces);
  ASSERT_EQ(uninstalls.size(), 1u);
  EXPECT_EQ(uninstalls[0].args.at(0), reinterpret_cast<uint64_t>(boot.firmware.ImageHandle()));
  EXPECT_EQ(uninstalls[0].status, EFI_SUCCESS);
  // The module entry reports its own failure; the withdrawal succeeded.
  EXPECT_EQ(boot.board.Breakpoints().size(), 1u);
  EXPECT_NE(boot.Com1Text().find("] QuarnDxe.cpp("), std::string::npos);
}

TEST(StartUp, WithdrawalIsAttemptedEvenWhenTheProtocolNeverWasInstalled) {
  HostBoot boot(WithFaults({Fault{Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES},
                            Fault{Service::CreateEventEx, EFI_DEVICE_ERROR}}));
  EXPECT_EQ(boot.Start(), EFI_DEVICE_ERROR);
  auto uninstalls = boot.firmware.Core().CallsTo(Service::UninstallMultipleProtocolInterfaces);
  ASSERT_EQ(uninstalls.size(), 1u);
  EXPECT_TRUE(EFI_ERROR(uninstalls[0].status));
  // Step 1, the module entry and the tear-down each reported.
  EXPECT_EQ(boot.board.Breakpoints().size(), 3u);
  std::string text = boot.Com1Text();
  EXPECT_NE(text.find("ASSERT_EFI_ERROR (Status = Device Error)"), std::string::npos) << text;
  EXPECT_NE(text.find("ASSERT_EFI_ERROR (Status = Invalid Parameter)"), std::string::npos) << text;
}

TEST(StartUp, MissingHobListIsReportedOnceAndTheTimerIsMeasured) {
  HostBoot boot;
  boot.firmware.NoConfigurationTable();
  EXPECT_EQ(boot.Start(), EFI_SUCCESS);
  std::string text = boot.Com1Text();
  const std::string report = "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\nASSERT [QuarnDxeTvo] "
                             "HobLib.cpp(";
  ASSERT_NE(text.find(report), std::string::npos) << text;
  EXPECT_EQ(text.find(report, text.find(report) + 1), std::string::npos) << "reported once";
  EXPECT_EQ(boot.board.Breakpoints().size(), 1u);
  EXPECT_EQ(DRIVER_VARIABLE(boot.driver, mHobList), nullptr);
  EXPECT_GT(boot.board.PortReadCount(PmTimer::Port), 0u) << "no frequency HOB to take";
  EXPECT_NE(text.find("QuarnDxe - Start\r\n"), std::string::npos);
}

TEST(StartUp, BannerOnceOnEachUartBeforeTheEventIsCreated) {
  HostBoot boot;
  StampedCalls::Attach(boot);
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  std::size_t event = StampedCalls::At(Service::CreateEventEx);
  // Everything the UARTs were given was given before the event was created.
  EXPECT_EQ(event, boot.board.Trace().size());
  EXPECT_EQ(boot.Com1Text(), "QuarnDxe - Start\r\n");
  EXPECT_EQ(boot.Com2Text(), "QuarnDxe - Start\r\n");
}

TEST(StartUp, NoBannerWithoutInfoLevelYetTheEventIsCreated) {
  HostBoot boot;
  const uint8_t errorOnly[] = {0x00, 0x00, 0x00, 0x80};
  boot.board.SetCmos(errorOnly, Cmos::DebugLevel);
  EXPECT_EQ(boot.Start(), EFI_SUCCESS);
  EXPECT_EQ(boot.Com1Text(), "");
  EXPECT_EQ(boot.firmware.Core().CallsTo(Service::CreateEventEx).size(), 1u);
}

TEST(EndOfDxe, NotificationRunsOnceAndClosesItsOwnEvent) {
  HostBoot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  ASSERT_EQ(boot.firmware.Core().Events().size(), 1u);
  const simfw::EventRecord& created = boot.firmware.Core().Events()[0];
  EXPECT_EQ(created.type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(created.tpl, TPL_CALLBACK);
  EXPECT_EQ(created.notifyContext, 0u);
  ASSERT_TRUE(created.group.has_value());
  EXPECT_TRUE(*created.group == gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(reinterpret_cast<uint64_t>(DRIVER_VARIABLE(boot.driver, mEndOfDxeEvent)),
            created.handle);

  std::size_t traceBefore = boot.board.Trace().size();
  EXPECT_EQ(boot.firmware.SignalEndOfDxe(), 1u);
  auto closes = boot.firmware.Core().CallsTo(Service::CloseEvent);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].args.at(0), created.handle);
  EXPECT_EQ(closes[0].status, EFI_SUCCESS);
  EXPECT_TRUE(boot.firmware.Core().Events()[0].closed);
  EXPECT_EQ(boot.board.Trace().size(), traceBefore) << "no End-of-DXE work in this build";

  EXPECT_EQ(boot.firmware.SignalEndOfDxe(), 0u);
  EXPECT_EQ(boot.firmware.Core().CallsTo(Service::CloseEvent).size(), 1u);
}

} // namespace
