// SPDX-License-Identifier: BSD-2-Clause
// Events and event groups: creation checks, group signalling in TPL order,
// once per signal, closed events never running, and notifications that act
// on events while the group is being dispatched.
#include <gtest/gtest.h>

#include <functional>

#include "Guids.h"
#include "TestGuids.h"
#include "simfw/HostFirmware.h"

using namespace simfw_test;
using simfw::HostFirmware;
using simfw::Service;

namespace {

// The core keeps handles, functions and contexts as 64-bit words, so pointers from the host tables
// go through this before they are compared with a record or a logged argument.
uint64_t Word(const void* p) {
  return reinterpret_cast<uint64_t>(p);
}

// Runs notifications on the test's side: records each event's context (its
// label), then lets the test react.
struct RecordingInvoker : simfw::Invoker {
  // Contexts in the order the notifications ran, a rerun included, so comparing this vector checks
  // both the order and the number of runs.
  std::vector<uint64_t> labels;
  // May be left empty, and then notifications are only recorded. A test sets it to call back into
  // the core while the dispatch is still running.
  std::function<void(uint64_t event)> react;
  // The unnamed first argument is ignored and nothing is jumped to, which is why events can carry
  // a made-up function address.
  void Notify(uint64_t, uint64_t event, uint64_t context) override {
    // Recorded before the test reacts: inside `react`, `labels.back()` is the running event's own
    // label and `labels.size()` is 1 during the first notification.
    labels.push_back(context);
    if (react) {
      react(event);
    }
  }
};

// It has to be non-zero, because a notify-signal event without a function is refused with
// EFI_INVALID_PARAMETER.
constexpr uint64_t kFunction = 0x7000; // never called by a RecordingInvoker

// The label travels as the notify context, which is what RecordingInvoker records. A failed
// creation is reported but does not end the test; the caller then gets 0 if the core wrote no
// handle.
uint64_t MakeEvent(simfw::Firmware& core, uint64_t tpl, uint64_t label,
                   const EFI_GUID* group = &gEfiEndOfDxeEventGroupGuid) {
  uint64_t event = 0;
  EXPECT_EQ(core.CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, kFunction, label, group, &event),
            EFI_SUCCESS);
  return event;
}

struct CreateCase {
  const char* name;
  uint32_t type;
  uint64_t tpl;
  uint64_t function;
  // False passes a null group pointer instead of the end-of-DXE group.
  bool group;
  // False passes a null pointer for the returned handle, which must be refused.
  bool eventPointer;
  EFI_STATUS expected;
};

TEST(Events, CreateEventExChecksItsParametersAsUefiDoes) {
  // Each refused row differs from the first row in one parameter, so its EFI_INVALID_PARAMETER can
  // only come from that parameter.
  const CreateCase rows[] = {
      {"notify-signal at TPL_CALLBACK", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, kFunction, true, true,
       EFI_SUCCESS},
      {"notify-signal at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, kFunction, true, true,
       EFI_SUCCESS},
      {"plain event needs no function", 0, 0, 0, true, true, EFI_SUCCESS},
      {"null event pointer", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, kFunction, true, false,
       EFI_INVALID_PARAMETER},
      {"notify-signal without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 0, true, true,
       EFI_INVALID_PARAMETER},
      {"notify TPL at TPL_APPLICATION", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, kFunction, true, true,
       EFI_INVALID_PARAMETER},
      {"notify TPL above TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, kFunction, true,
       true, EFI_INVALID_PARAMETER},
      {"signal and wait together", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, kFunction,
       true, true, EFI_INVALID_PARAMETER},
      {"unknown type bit", EVT_NOTIFY_SIGNAL | 0x4, TPL_CALLBACK, kFunction, true, true,
       EFI_INVALID_PARAMETER},
      {"exit-boot-services type with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,
       kFunction, true, true, EFI_INVALID_PARAMETER},
  };
  for (const CreateCase& row : rows) {
    SCOPED_TRACE(row.name);
    // A new core for each row, so the counts of one event and one call below hold whatever the
    // earlier rows did.
    simfw::Firmware core;
    // A marker value: a refused creation must leave the caller's variable as it was.
    uint64_t event = 0x99;
    const EFI_STATUS status = core.CreateEventEx(row.type, row.tpl, row.function, 0x55,
                                                 row.group ? &gEfiEndOfDxeEventGroupGuid : nullptr,
                                                 row.eventPointer ? &event : nullptr);
    EXPECT_EQ(status, row.expected);
    if (row.expected == EFI_SUCCESS) {
      // Fatal on purpose, since the next line indexes the first record.
      ASSERT_EQ(core.Events().size(), 1u);
      const simfw::EventRecord& e = core.Events()[0];
      EXPECT_EQ(event, e.handle);
      EXPECT_NE(e.handle, 0u);
      EXPECT_EQ(e.type, row.type);
      EXPECT_EQ(e.tpl, row.tpl);
      EXPECT_EQ(e.notifyFunction, row.function);
      EXPECT_EQ(e.notifyContext, 0x55u);
      EXPECT_EQ(e.group, gEfiEndOfDxeEventGroupGuid);
      EXPECT_FALSE(e.closed);
    } else {
      EXPECT_TRUE(core.Events().empty());
      EXPECT_EQ(event, 0x99u);
    }
    // Refused calls are logged too, with the status they returned.
    ASSERT_EQ(core.Calls().size(), 1u);
    EXPECT_EQ(core.Calls()[0].status, row.expected);
  }
}

// The core holds six events, labelled 1 to 6 in creation order. Label 3 is in another group, 4 is
// closed and 6 has no notification, which leaves 2 at TPL_NOTIFY, then 1 and 5 at TPL_CALLBACK.
TEST(Events, GroupRunsHigherTplFirstThenSignalOrderAndOnlyOpenMembers) {
  simfw::Firmware core;
  MakeEvent(core, TPL_CALLBACK, 1);
  MakeEvent(core, TPL_NOTIFY, 2);
  MakeEvent(core, TPL_CALLBACK, 3, &kGuidA); // another group
  // Closed before the signal. If it still ran, its TPL would put label 4 right after label 2.
  const uint64_t closed = MakeEvent(core, TPL_NOTIFY, 4);
  MakeEvent(core, TPL_CALLBACK, 5);
  uint64_t plain = 0; // in the group, but without a notification
  ASSERT_EQ(core.CreateEventEx(0, 0, 0, 6, &gEfiEndOfDxeEventGroupGuid, &plain), EFI_SUCCESS);
  ASSERT_EQ(core.CloseEvent(closed), EFI_SUCCESS);

  RecordingInvoker invoker;
  EXPECT_EQ(core.SignalEventGroup(gEfiEndOfDxeEventGroupGuid, invoker), 3u);
  EXPECT_EQ(invoker.labels, (std::vector<uint64_t>{2, 1, 5}));
  // `Events()` keeps creation order and closed records stay in it: index 0 is label 1, index 2 the
  // other group's event, index 3 the closed one.
  EXPECT_EQ(core.Events()[0].notifications, 1u);
  EXPECT_EQ(core.Events()[2].notifications, 0u);
  EXPECT_EQ(core.Events()[3].notifications, 0u);

  // Each signal runs each member once more.
  EXPECT_EQ(core.SignalEventGroup(gEfiEndOfDxeEventGroupGuid, invoker), 3u);
  EXPECT_EQ(core.Events()[0].notifications, 2u);
  // Six creations and one close make seven; the two group signals add none.
  EXPECT_EQ(core.Calls().size(), 7u); // firmware-side signals are not driver calls
}

// Both events are queued by the same signal. The TPL_NOTIFY one runs first and closes the other
// while that one is still waiting, so the close must also cancel a notification already queued.
TEST(Events, EventClosedByAnEarlierNotificationDoesNotRun) {
  simfw::Firmware core;
  MakeEvent(core, TPL_NOTIFY, 1);
  const uint64_t victim = MakeEvent(core, TPL_CALLBACK, 2);
  RecordingInvoker invoker;
  invoker.react = [&](uint64_t) {
    if (invoker.labels.back() == 1) {
      EXPECT_EQ(core.CloseEvent(victim), EFI_SUCCESS);
    }
  };
  EXPECT_EQ(core.SignalEventGroup(gEfiEndOfDxeEventGroupGuid, invoker), 1u);
  EXPECT_EQ(invoker.labels, (std::vector<uint64_t>{1}));
  // A closed event keeps its record, so it can still be looked up by handle.
  EXPECT_TRUE(core.FindEvent(victim)->closed);
  EXPECT_EQ(core.FindEvent(victim)->notifications, 0u);
}

TEST(Events, SignallingTheGroupDuringDispatchQueuesNoMemberTwice) {
  // The TPL_NOTIFY member signals the group from its notification: it runs
  // again (it had left the queue), the TPL_CALLBACK member still once.
  simfw::Firmware core;
  // Its handle is kept because signalling any member signals the whole group again.
  const uint64_t high = MakeEvent(core, TPL_NOTIFY, 1);
  MakeEvent(core, TPL_CALLBACK, 2);
  RecordingInvoker invoker;
  invoker.react = [&](uint64_t event) {
    // Limited to the first run. Without the size check the event would signal itself on every run
    // until the core cut the dispatch.
    if (event == high && invoker.labels.size() == 1) {
      EXPECT_EQ(core.SignalEvent(high), EFI_SUCCESS);
      // Nothing is above TPL_NOTIFY, so nothing runs nested.
      EXPECT_EQ(core.DispatchPending(invoker), 0u);
    }
  };
  // The count includes the rerun: two runs of label 1 and one of label 2.
  EXPECT_EQ(core.SignalEventGroup(gEfiEndOfDxeEventGroupGuid, invoker), 3u);
  EXPECT_EQ(invoker.labels, (std::vector<uint64_t>{1, 1, 2}));
}

TEST(Events, NotificationThatKeepsSignallingItselfIsCut) {
  simfw::Firmware core;
  const uint64_t event = MakeEvent(core, TPL_CALLBACK, 1);
  RecordingInvoker invoker;
  // No condition here, so every run queues the event again and the dispatch could never finish by
  // itself.
  invoker.react = [&](uint64_t) { core.SignalEvent(event); };
  EXPECT_EQ(core.SignalEventGroup(gEfiEndOfDxeEventGroupGuid, invoker),
            simfw::Firmware::kMaxNotificationsPerDispatch);
  EXPECT_TRUE(core.DispatchOverrun());
  // Whatever was still queued at the cut is dropped, not left for the next dispatch.
  EXPECT_FALSE(core.HasPendingNotifications());
}

TEST(Events, CloseAndSignalRefuseUnknownAndClosedEvents) {
  simfw::Firmware core;
  const uint64_t event = MakeEvent(core, TPL_CALLBACK, 1);
  EXPECT_EQ(core.CloseEvent(0x1234), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.SignalEvent(0x1234), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.CloseEvent(event), EFI_SUCCESS);
  // The record outlives the close but the handle does not: closing or signalling it again is
  // refused just like a handle that never existed.
  EXPECT_EQ(core.CloseEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.SignalEvent(event), EFI_INVALID_PARAMETER);
}

// ---- Through the host tables, with real EFIAPI notification functions ----

EFI_BOOT_SERVICES* gTestBootServices;
// Notification functions are plain function pointers and cannot capture a test's variables, so
// they report through this global, as handle and context.
std::vector<std::pair<EFI_EVENT, VOID*>> gNotified;

// Closes the event from inside its own notification, while the core is still dispatching it.
VOID EFIAPI CloseOwnEvent(EFI_EVENT Event, VOID* Context) {
  gNotified.emplace_back(Event, Context);
  gTestBootServices->CloseEvent(Event);
}

VOID EFIAPI RecordOnly(EFI_EVENT Event, VOID* Context) {
  gNotified.emplace_back(Event, Context);
}

class HostEvents : public testing::Test {
protected:
  // The members are already initialised when this body runs, so `bs` is valid. The vector is a
  // global that outlives each fixture and must be emptied for every test.
  HostEvents() {
    gTestBootServices = bs;
    gNotified.clear();
  }
  HostFirmware firmware;
  // Declared after `firmware` because its initialiser calls it; swapping the two would use the
  // firmware before it is constructed.
  EFI_BOOT_SERVICES* bs = firmware.BootServices();
};

TEST_F(HostEvents, NotificationClosingItsOwnEventRunsOnceAcrossSignals) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseOwnEvent, nullptr,
                              &gEfiEndOfDxeEventGroupGuid, &event),
            EFI_SUCCESS);
  ASSERT_NE(event, nullptr);

  EXPECT_EQ(firmware.SignalEndOfDxe(), 1u);
  // The event closed itself during the first signal, so the group has no open member left to run.
  EXPECT_EQ(firmware.SignalEndOfDxe(), 0u);

  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].first, event); // handed its own event
  EXPECT_EQ(gNotified[0].second, nullptr);
  const simfw::EventRecord* record = firmware.Core().FindEvent(Word(event));
  EXPECT_TRUE(record->closed);
  EXPECT_EQ(record->notifications, 1u);
  EXPECT_EQ(record->notifyFunction, Word(reinterpret_cast<void*>(&CloseOwnEvent)));
  const auto& calls = firmware.Core().Calls();
  // The creation and the close made by the notification. The two end-of-DXE signals come from the
  // firmware side and are not logged.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].service, Service::CloseEvent);
  EXPECT_EQ(calls[1].args, (std::vector<uint64_t>{Word(event)}));
  EXPECT_EQ(calls[1].status, EFI_SUCCESS);
}

TEST_F(HostEvents, SignalEventRunsTheNotificationBeforeItReturns) {
  int context = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordOnly, &context, &event),
            EFI_SUCCESS);
  // No separate dispatch follows: the record must be there as soon as this call returns.
  EXPECT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].second, &context);
  // An event outside any group is not reached through a group.
  EXPECT_EQ(firmware.SignalEndOfDxe(), 0u);
}

TEST_F(HostEvents, SignalEventOnAGroupMemberSignalsTheWholeGroup) {
  EFI_EVENT first = nullptr, second = nullptr;
  ASSERT_EQ(
      bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordOnly, nullptr, &kGuidA, &first),
      EFI_SUCCESS);
  ASSERT_EQ(
      bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordOnly, nullptr, &kGuidA, &second),
      EFI_SUCCESS);
  // Signals the later member, yet the earlier one still runs first, because equal TPLs follow
  // creation order and not which handle was signalled.
  EXPECT_EQ(bs->SignalEvent(second), EFI_SUCCESS);
  ASSERT_EQ(gNotified.size(), 2u);
  EXPECT_EQ(gNotified[0].first, first);
  EXPECT_EQ(gNotified[1].first, second);
}

} // namespace
