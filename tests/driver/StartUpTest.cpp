// SPDX-License-Identifier: BSD-2-Clause
// The entry frame: revision check, the fixed order of the start-up steps,
// status checks that report and go on, the tear-down after a failed module
// entry, and the End-of-DXE hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "board/Board.h"
#include "simfw/HostFirmware.h"
#include "support/HostBoot.h"

#include <Guids.h>
#include <Hardware/Cmos.h>
#include <Hardware/PmTimer.h>
#include <Hardware/SuperIo.h>
#include <Library/HobLib.h>
#include <Library/ServiceTableLib.h>
#include <driver/QuarnDxe.h>

namespace {

using simfw::Fault;
using simfw::FirmwareConfig;
using simfw::Service;
using support::DriverUnderTest;
using support::EnableUartsAsEarlierFirmware;
using support::HostBoot;

// The condition as the report has to print it, compared character by character, so a change to the
// casts or spacing of the checked expression must be repeated here.
constexpr const char* kStatusCheck = "!(((INTN)(RETURN_STATUS)(Status)) < 0)";

// The faults are part of the configuration and so are in place before the firmware is built. A
// test that already has a HostBoot injects one through Core().FailService instead.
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
  // The variant is chosen at construction because it decides which build of the driver is loaded;
  // the default one has no revision floor.
  HostBoot boot(FirmwareConfig::DefaultServerBoard(), board::Preset::Server,
                DriverUnderTest::Variant::MinimumRevision);
  // Must be set before Start, during which the driver reads it.
  boot.firmware.SetRevision(GetParam().revision);
  EFI_STATUS status = boot.Start();
  if (GetParam().accepted) {
    EXPECT_EQ(status, EFI_SUCCESS);
    // The debug mask is installed in the first step, so its presence shows that start-up went past
    // the revision check.
    EXPECT_NE(boot.firmware.DebugMask(), nullptr);
  } else {
    EXPECT_EQ(status, EFI_INCOMPATIBLE_VERSION);
    // A refused driver leaves no trace at all: no port access, no boot-service call and no
    // assertion.
    EXPECT_TRUE(boot.board.Trace().empty());
    EXPECT_TRUE(boot.firmware.Core().Calls().empty());
    EXPECT_TRUE(boot.board.Breakpoints().empty());
  }
}

// The major version is in the upper 16 bits and the minor in the lower, so 2.69 and 2.70 lie on
// either side of the floor. The last row needs an unsigned comparison: read as signed it would be
// -1 and be refused.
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
  // The driver registers no unload handler, so this field stays null even after a successful
  // start.
  EXPECT_EQ(boot.firmware.LoadedImage().Unload, nullptr);
}

// Boot-service calls stamped with the board's trace position at the call.
struct StampedCalls {
  // The state is static because boot services are plain function pointers with no room for a
  // context. Only one boot can therefore be stamped at a time, and it must outlive the use of
  // `board`.
  static inline board::Board* board;
  static inline EFI_BOOT_SERVICES original;
  static inline std::vector<std::pair<Service, std::size_t>> calls;

  static void Stamp(Service service) { calls.emplace_back(service, board->Trace().size()); }
  static EFI_STATUS EFIAPI Install(EFI_HANDLE* handle, ...) {
    // Each wrapper stamps before it forwards, so the position is that of the call itself, ahead of
    // any board access made inside the service.
    Stamp(Service::InstallMultipleProtocolInterfaces);
    VA_LIST marker;
    VA_START(marker, handle);
    // Variable arguments can't be passed on as they are, so one GUID and interface pair is taken
    // out and handed over with a new terminator. The wrapper thus expects calls with exactly one
    // pair.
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
  // Must run before Start, or the driver's first calls go unrecorded. It also clears what an
  // earlier test left behind.
  static void Attach(HostBoot& boot) {
    board = &boot.board;
    calls.clear();
    EFI_BOOT_SERVICES* services = boot.firmware.BootServices();
    // The table is copied before its entries are replaced; in the other order the wrappers would
    // forward to themselves without end.
    original = *services;
    services->InstallMultipleProtocolInterfaces = Install;
    services->LocateProtocol = Locate;
    services->CreateEventEx = CreateEx;
  }
  // Position of the first call to the service. SIZE_MAX stands for a call that never came and
  // can't equal a real trace length, so comparisons with one fail.
  static std::size_t At(Service service) {
    for (const auto& [called, position] : calls) {
      if (called == service) {
        return position;
      }
    }
    return SIZE_MAX;
  }
};

// The bytes written to the first UART's data port in trace[0, end).
std::string Com1Data(const std::vector<board::Access>& trace, std::size_t end) {
  std::string data;
  // A 16550 UART also takes the low byte of its baud divisor at this port, so the result can hold
  // bytes that were never text. Callers search in it rather than compare it whole.
  for (std::size_t i = 0; i < end && i < trace.size(); i++) {
    if (trace[i].bus == board::Bus::Port && trace[i].dir == board::Dir::Write &&
        trace[i].address == SuperIo::Com1.IoBase) {
      data.push_back(char(trace[i].value));
    }
  }
  return data;
}

// What a boot did, in order, from the board's trace, the boot-service calls
// and the assertion breakpoints: each step's first mark. A call or a
// breakpoint stamped with trace position p came before the access at p.
struct Timeline {
  struct Mark {
    std::size_t position;
    int beforeAccess; // 0: a call or breakpoint at `position`; 1: the access there
    std::size_t sequence;
    std::string what;
    // A call stamped 5 was made after accesses 0 to 4, so it sorts ahead of access 5. The sequence
    // number settles what is left: marks with the same position and kind keep the order in which
    // they were added, which std::sort alone would not promise.
    bool operator<(const Mark& o) const {
      return std::tie(position, beforeAccess, sequence) <
             std::tie(o.position, o.beforeAccess, o.sequence);
    }
  };
  std::vector<Mark> marks;

  void Event(std::size_t position, std::string what) {
    marks.push_back({position, 0, marks.size(), std::move(what)});
  }
  // The first access that matches, if any.
  void FirstAccess(const std::vector<board::Access>& trace, const board::Access& access,
                   std::string what) {
    // The whole access has to match, its value included. When nothing matches no mark is added,
    // and the step shows up as a missing entry in the timeline.
    for (std::size_t i = 0; i < trace.size(); i++) {
      if (trace[i] == access) {
        marks.push_back({i, 1, marks.size(), std::move(what)});
        return;
      }
    }
  }
  // Matches on direction and port alone, for steps that can be told by the port they use whatever
  // value passes through it.
  void FirstPortAccess(const std::vector<board::Access>& trace, board::Dir dir, uint64_t port,
                       std::string what) {
    for (std::size_t i = 0; i < trace.size(); i++) {
      if (trace[i].bus == board::Bus::Port && trace[i].dir == dir && trace[i].address == port) {
        marks.push_back({i, 1, marks.size(), std::move(what)});
        return;
      }
    }
  }
  std::vector<std::string> InOrder() const {
    std::vector<Mark> sorted = marks;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> order;
    for (const Mark& m : sorted) {
      order.push_back(m.what);
    }
    return order;
  }
};

// A board on which every step but the two empty ones leaves a mark: no
// runtime services table (step 5 reports) and no HOB list (step 8 reports;
// step 9 measures). At each report the test notes whether gST is captured
// yet, which places step 6. So any two of these steps, or a step and the
// module entry, run in swapped order shows as a different timeline.
TEST(StartUp, StepsRunInTheirFixedOrder) {
  HostBoot boot;
  // Both tables are taken away before Start, so that steps 5 and 8 have something to report and
  // become visible.
  boot.firmware.NoConfigurationTable();
  boot.firmware.SystemTable()->RuntimeServices = nullptr;
  StampedCalls::Attach(boot);
  std::vector<std::pair<std::size_t, std::string>> reports;
  // Runs at each assertion, while start-up is still under way. The report has just gone out on the
  // serial port, so the last "] " in the text precedes the name of the reporting file, and the
  // next '(' ends it: "] HobLib.cpp(" gives "HobLib.cpp".
  boot.board.OnBreakpoint([&](board::Board& board) {
    const std::string data = Com1Data(board.Trace(), board.Trace().size());
    const std::size_t name = data.rfind("] ");
    const std::size_t line = data.find('(', name);
    std::string file = name == std::string::npos || line == std::string::npos
                           ? "?"
                           : data.substr(name + 2, line - name - 2);
    // Has to be read at the moment of the breakpoint; once Start has returned, the variable no
    // longer tells which report came before the capture.
    bool captured = DRIVER_VARIABLE(boot.driver, gST) != nullptr;
    reports.emplace_back(board.Trace().size(),
                         "report from " + file + (captured ? ", gST captured" : ", no gST yet"));
  });
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  const auto& trace = boot.board.Trace();

  Timeline timeline;
  // Calls and reports come from separate lists and are merged by trace position. Within each list
  // the entries are added in the order they happened, which the sequence number relies on.
  for (const auto& [service, position] : StampedCalls::calls) {
    timeline.Event(position, std::string(simfw::ServiceName(service)));
  }
  for (const auto& [position, what] : reports) {
    timeline.Event(position, what);
  }
  // Both CMOS steps write to the same index port, and only the value written tells them apart, so
  // they are matched as whole accesses. The Super I/O and PM timer steps need just the port and
  // direction.
  timeline.FirstAccess(trace, board::Out8(Cmos::IndexPort, Cmos::DebugLevel), "CMOS level");
  timeline.FirstPortAccess(trace, board::Dir::Write, SuperIo::IndexPort, "Super I/O");
  timeline.FirstAccess(trace, board::Out8(Cmos::IndexPort, Cmos::LineSpeed), "CMOS line speed");
  timeline.FirstPortAccess(trace, board::Dir::Read, PmTimer::Port, "PM timer");
  const std::size_t banner = Com1Data(trace, trace.size()).find("QuarnDxe - Start");
  // Turns the banner's offset in the serial text back into a trace position by counting the writes
  // to the data port: an offset of 3 is the fourth such write. The filter must stay the same as in
  // Com1Data, or the count drifts. The counter comes last in the condition, so it advances on data
  // writes alone.
  for (std::size_t i = 0, written = 0; banner != std::string::npos && i < trace.size(); i++) {
    if (trace[i].bus == board::Bus::Port && trace[i].dir == board::Dir::Write &&
        trace[i].address == SuperIo::Com1.IoBase && written++ == banner) {
      timeline.marks.push_back({i, 1, timeline.marks.size(), "banner"});
      break;
    }
  }

  // Steps 2 and 7 are the empty ones and have no entry. The report of step 5 must find gST unset
  // and that of step 8 must find it set, which puts the capture between them.
  EXPECT_EQ(timeline.InOrder(), (std::vector<std::string>{
                                    "CMOS level",                                  // step 1
                                    "InstallMultipleProtocolInterfaces",           // step 1
                                    "LocateProtocol",                              // step 3
                                    "Super I/O",                                   // step 4
                                    "CMOS line speed",                             // step 4
                                    "report from ServiceTableLib.cpp, no gST yet", // step 5
                                    "report from HobLib.cpp, gST captured",        // steps 6, 8
                                    "PM timer",                                    // step 9
                                    "banner",                                      // module entry
                                    "CreateEventEx",                               // module entry
                                }));
  EXPECT_EQ(StampedCalls::At(Service::CreateEventEx), trace.size())
      << "nothing after the event is created";
}

// A failing start-up check is reported on the serial console, followed by
// one breakpoint, and the remaining steps and the module entry still run.
struct FailedCheckCase {
  const char* name;
  // Called on a finished HostBoot before Start, to break the one thing the row is about.
  std::function<void(HostBoot&)> setUp;
  // The report is split around the line number, so edits that move the check within its source
  // file don't break the test.
  std::string reportStart; // the report, up to the line of the check
  std::string reportEnd;   // after the line
  bool debugMaskInstalled;
};
void PrintTo(const FailedCheckCase& row, std::ostream* out) {
  *out << row.name;
}

class FailedCheck : public testing::TestWithParam<FailedCheckCase> {};

TEST_P(FailedCheck, IsReportedAndStartUpGoesOn) {
  const FailedCheckCase& c = GetParam();
  HostBoot boot;
  // The debug mask is installed before the driver sets up the Super I/O, so a report that early
  // can only come out if the UARTs already work.
  EnableUartsAsEarlierFirmware(boot.board);
  c.setUp(boot);

  EXPECT_EQ(boot.Start(), EFI_SUCCESS) << "the module entry's status";

  std::string text = boot.Com1Text();
  std::size_t at = text.find(c.reportStart);
  ASSERT_NE(at, std::string::npos) << text;
  // The tail starts at the line number; the search for "): " and the condition skips over it.
  std::string tail = text.substr(at + c.reportStart.size());
  EXPECT_NE(tail.find("): " + c.reportEnd + "\r\n"), std::string::npos) << tail;
  EXPECT_EQ(boot.Com2Text(), text);
  // One breakpoint, right after the report; then the later steps and the entry ran.
  ASSERT_EQ(boot.board.Breakpoints().size(), 1u);
  // One witness for each later stage: LocateProtocol for step 3, the PM timer read for step 9, and
  // CreateEventEx with the banner for the module entry.
  EXPECT_EQ(boot.firmware.Core().CallsTo(Service::LocateProtocol).size(), 1u);
  EXPECT_EQ(boot.firmware.Core().CallsTo(Service::CreateEventEx).size(), 1u);
  EXPECT_GT(boot.board.PortReadCount(PmTimer::Port), 0u);
  EXPECT_NE(text.find("QuarnDxe - Start\r\n"), std::string::npos);
  EXPECT_EQ(boot.firmware.DebugMask() != nullptr, c.debugMaskInstalled);
}

// The first row fails a status check, which prints the status on a line of its own before the
// assertion, and leaves no debug mask. The second fails a plain pointer check, which has no status
// to print, and the mask stays installed.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedCheck,
    testing::Values(
        FailedCheckCase{"DebugMaskNotInstalled",
                        [](HostBoot& boot) {
                          boot.firmware.Core().FailService(
                              {Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES});
                        },
                        "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\nASSERT [QuarnDxeTvo] "
                        "AutoGen.cpp(",
                        kStatusCheck, false},
        FailedCheckCase{
            "NoRuntimeServicesTable",
            [](HostBoot& boot) { boot.firmware.SystemTable()->RuntimeServices = nullptr; },
            "ASSERT [QuarnDxeTvo] ServiceTableLib.cpp(", "gRT != nullptr", true}),
    [](const testing::TestParamInfo<FailedCheckCase>& info) {
      return std::string(info.param.name);
    });

TEST(StartUp, FailedModuleEntryWithdrawsTheDebugMaskAndReturnsItsStatus) {
  // CreateEventEx is called by the module entry, so failing it makes the entry itself fail after
  // all start-up steps have passed.
  HostBoot boot(WithFaults({Fault{Service::CreateEventEx, EFI_OUT_OF_RESOURCES}}));
  EXPECT_EQ(boot.Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(boot.firmware.DebugMask(), nullptr);
  auto uninstalls = boot.firmware.Core().CallsTo(Service::UninstallMultipleProtocolInterfaces);
  ASSERT_EQ(uninstalls.size(), 1u);
  // The first argument is the handle the protocol is removed from, which has to be the driver's
  // own image handle.
  EXPECT_EQ(uninstalls[0].args.at(0), reinterpret_cast<uint64_t>(boot.firmware.ImageHandle()));
  EXPECT_EQ(uninstalls[0].status, EFI_SUCCESS);
  // The module entry reports its own failure; the withdrawal succeeded.
  EXPECT_EQ(boot.board.Breakpoints().size(), 1u);
  EXPECT_NE(boot.Com1Text().find("] QuarnDxe.cpp("), std::string::npos);
}

TEST(StartUp, WithdrawalIsAttemptedEvenWhenTheProtocolNeverWasInstalled) {
  // The two faults use different codes, so the status returned can be traced: it must be the
  // module entry's Device Error, not the Out of Resources that step 1 reported and passed over.
  HostBoot boot(WithFaults({Fault{Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES},
                            Fault{Service::CreateEventEx, EFI_DEVICE_ERROR}}));
  EXPECT_EQ(boot.Start(), EFI_DEVICE_ERROR);
  auto uninstalls = boot.firmware.Core().CallsTo(Service::UninstallMultipleProtocolInterfaces);
  ASSERT_EQ(uninstalls.size(), 1u);
  // With nothing installed there is nothing to remove, so the call fails with Invalid Parameter,
  // and that is reported without replacing the returned status.
  EXPECT_TRUE(EFI_ERROR(uninstalls[0].status));
  // Step 1, the module entry and the tear-down each reported.
  EXPECT_EQ(boot.board.Breakpoints().size(), 3u);
  std::string text = boot.Com1Text();
  EXPECT_NE(text.find("ASSERT_EFI_ERROR (Status = Device Error)"), std::string::npos) << text;
  EXPECT_NE(text.find("ASSERT_EFI_ERROR (Status = Invalid Parameter)"), std::string::npos) << text;
}

TEST(StartUp, MissingHobListIsReportedOnceAndTheTimerIsMeasured) {
  HostBoot boot;
  // Without a configuration table the search for the HOB list ends in Not Found.
  boot.firmware.NoConfigurationTable();
  EXPECT_EQ(boot.Start(), EFI_SUCCESS);
  std::string text = boot.Com1Text();
  const std::string report = "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\nASSERT [QuarnDxeTvo] "
                             "HobLib.cpp(";
  ASSERT_NE(text.find(report), std::string::npos) << text;
  // Starts one character after the first match, so any second report, even one directly behind it,
  // would be found.
  EXPECT_EQ(text.find(report, text.find(report) + 1), std::string::npos) << "reported once";
  EXPECT_EQ(boot.board.Breakpoints().size(), 1u);
  EXPECT_EQ(boot.driver.ModuleGlobal<VOID*>("mHobList"), nullptr);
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
  // Compared whole, so this also shows that a normal start prints no assertion report and nothing
  // else beside the banner.
  EXPECT_EQ(boot.Com1Text(), "QuarnDxe - Start\r\n");
  EXPECT_EQ(boot.Com2Text(), "QuarnDxe - Start\r\n");
}

TEST(StartUp, NoBannerWithoutInfoLevelYetTheEventIsCreated) {
  HostBoot boot;
  // Stored low byte first, this is 0x80000000, the error bit alone. It must be in CMOS before
  // Start, since the level is read in the first step.
  const uint8_t errorOnly[] = {0x00, 0x00, 0x00, 0x80};
  boot.board.SetCmos(errorOnly, Cmos::DebugLevel);
  EXPECT_EQ(boot.Start(), EFI_SUCCESS);
  EXPECT_EQ(boot.Com1Text(), "");
  EXPECT_EQ(boot.firmware.Core().CallsTo(Service::CreateEventEx).size(), 1u);
}

TEST(EndOfDxe, NotificationRunsOnceAndClosesItsOwnEvent) {
  HostBoot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  // Exactly one event may exist, which also makes it valid to take element 0 below.
  ASSERT_EQ(boot.firmware.Core().Events().size(), 1u);
  const simfw::EventRecord& created = boot.firmware.Core().Events()[0];
  EXPECT_EQ(created.type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(created.tpl, TPL_CALLBACK);
  EXPECT_EQ(created.notifyContext, 0u);
  ASSERT_TRUE(created.group.has_value());
  // The event is tied to the End-of-DXE group by GUID, so it fires when the group is signalled,
  // with no need for anyone to know its handle.
  EXPECT_TRUE(*created.group == gEfiEndOfDxeEventGroupGuid);
  // The driver keeps the handle in a global, and the notification must close this same event; the
  // CloseEvent argument is checked against it below.
  EXPECT_EQ(reinterpret_cast<uint64_t>(boot.driver.ModuleGlobal<EFI_EVENT>("mEndOfDxeEvent")),
            created.handle);

  std::size_t traceBefore = boot.board.Trace().size();
  // The result counts the notifications that ran: one now, and none on the second signal, because
  // the event has closed itself.
  EXPECT_EQ(boot.firmware.SignalEndOfDxe(), 1u);
  auto closes = boot.firmware.Core().CallsTo(Service::CloseEvent);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].args.at(0), created.handle);
  EXPECT_EQ(closes[0].status, EFI_SUCCESS);
  // A closed event stays in the record, marked as closed, so its handle can still be compared.
  EXPECT_TRUE(boot.firmware.Core().Events()[0].closed);
  EXPECT_EQ(boot.board.Trace().size(), traceBefore) << "no End-of-DXE work in this build";

  EXPECT_EQ(boot.firmware.SignalEndOfDxe(), 0u);
  // The count stays at one: the second signal must not lead to the same handle being closed twice.
  EXPECT_EQ(boot.firmware.Core().CallsTo(Service::CloseEvent).size(), 1u);
}

} // namespace
