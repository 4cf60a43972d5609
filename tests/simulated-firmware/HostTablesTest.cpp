// SPDX-License-Identifier: BSD-2-Clause
// The host tables themselves: slot layout, every slot callable and recorded
// under its own name, the system table the scenario asks for, and injected
// faults.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Guids.h"
#include "PiHob.h"
#include "TestGuids.h"
#include "simfw/HostFirmware.h"

using namespace simfw_test;
using simfw::FirmwareConfig;
using simfw::HostFirmware;
using simfw::Service;

namespace {

uint64_t Word(const void* p) {
  return reinterpret_cast<uint64_t>(p);
}

// Reads by byte offset instead of member name, so a member at the wrong place shows up. There is
// no range check: `offset` plus 8 must stay within the table.
template <typename T>
uint64_t RawWord(const T& table, std::size_t offset) {
  uint64_t word;
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(&table) + offset, sizeof word);
  return word;
}

template <typename T>
bool HeaderCrcHolds(const T& table) {
  T copy;
  std::memcpy(&copy, &table, sizeof(T));
  // The UEFI header CRC is computed with its own field set to zero. That is done on a copy, so the
  // live table is not touched.
  copy.Hdr.CRC32 = 0;
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &copy, sizeof(T));
  return table.Hdr.HeaderSize == sizeof(T) && simfw::Crc32(bytes) == table.Hdr.CRC32;
}

// The function a table holds for a service.
uint64_t SlotFunction(HostFirmware& firmware, Service service) {
  // Slot offsets count from the start of their own table, so the service's table has to be picked
  // first.
  return simfw::IsBootService(service)
             ? RawWord(*firmware.BootServices(), simfw::SlotOffset(service))
             : RawWord(*firmware.RuntimeServices(), simfw::SlotOffset(service));
}

std::vector<Service> AllServices() {
  std::vector<Service> all;
  for (std::size_t i = 0; i < simfw::kServiceCount; ++i) {
    // Relies on the services being numbered from 0 to `kServiceCount` - 1 without gaps.
    all.push_back(Service(i));
  }
  return all;
}

TEST(HostTables, EveryServiceHasItsOwnNameAndSlot) {
  std::set<std::string_view> names;
  // Keyed by table and offset together, since the same offset may occur in both tables.
  std::set<std::pair<bool, std::size_t>> slots;
  for (Service service : AllServices()) {
    const std::string_view name = simfw::ServiceName(service);
    SCOPED_TRACE(name);
    // `insert` reports false for a value already present, which is how a duplicate name or slot is
    // caught.
    EXPECT_TRUE(names.insert(name).second);
    EXPECT_TRUE(slots.insert({simfw::IsBootService(service), simfw::SlotOffset(service)}).second);
    EXPECT_EQ(simfw::ServiceNamed(std::string(name)), service); // what --fail accepts
  }
  // A name differing only in the case of one letter is unknown, and the answer is empty, not an
  // error.
  EXPECT_EQ(simfw::ServiceNamed("CreateEventex"), std::nullopt);
  EXPECT_EQ(simfw::BootServiceAt(0), Service::RaiseTPL);
  EXPECT_EQ(simfw::RuntimeServiceAt(0), Service::GetTime);
  EXPECT_FALSE(simfw::IsBootService(simfw::RuntimeServiceAt(0)));
  EXPECT_TRUE(simfw::IsBootService(simfw::BootServiceAt(simfw::kBootServiceCount - 1)));
}

TEST(HostTables, EverySlotHoldsItsOwnFunction) {
  HostFirmware firmware;
  std::set<uint64_t> seen;
  for (Service service : AllServices()) {
    SCOPED_TRACE(simfw::ServiceName(service));
    const uint64_t function = SlotFunction(firmware, service);
    EXPECT_NE(function, 0u);
    // Two slots sharing one function would record their calls under the same service.
    EXPECT_TRUE(seen.insert(function).second);
  }
}

// The value passed as argument `index` of an unimplemented slot: a distinct
// pattern, so that a word recorded in the wrong place or cut to the wrong
// width shows. Enumerations get a small value they can hold.
template <typename T>
T ArgumentValue(std::size_t index) {
  // Index 0 gives 0x8877665544332211 and index 1 gives 0x9887766554433221. No two bytes within a
  // word are equal, so a value cut short or shifted is visible.
  const uint64_t pattern = 0x8877665544332211ull + 0x1010101010101010ull * index;
  if constexpr (std::is_pointer_v<T>) {
    // Points at nothing usable, so it may only go to slots that record their arguments without
    // following them.
    return reinterpret_cast<T>(pattern);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(1);
  } else {
    return static_cast<T>(pattern);
  }
}

template <typename T>
uint64_t ExpectedWord(std::size_t index, simfw::ArgKind kind) {
  // Enumerations are sent as 1, so the pattern does not apply to them.
  const uint64_t value = std::is_enum_v<T> ? 1 : ArgumentValue<uint64_t>(index);
  // The kind says how much of the argument the log keeps. For index 0, Word32 leaves 0x44332211
  // and Byte leaves 0x11, while other kinds keep all 64 bits.
  switch (kind) {
  case simfw::ArgKind::Word32:
    return uint32_t(value);
  case simfw::ArgKind::Byte:
    return uint8_t(value);
  default:
    return value;
  }
}

struct SlotCall {
  std::optional<uint64_t> answer; // none for a slot that returns nothing
  // What the log should hold, in parameter order and already cut to each argument's recorded
  // width.
  std::vector<uint64_t> expectedArgs;
};

// Calls a slot through its own type with ArgumentValue arguments.
template <typename R, typename... A, std::size_t... I>
SlotCall CallSlot(R(EFIAPI* function)(A...), Service service, std::index_sequence<I...>) {
  SlotCall call;
  // The parameter types and the indices expand together, pairing each argument with the kind
  // listed at the same position for the service.
  call.expectedArgs = {ExpectedWord<A>(I, simfw::Info(service).kinds[I])...};
  // A void result cannot be cast or stored, so such slots leave `answer` empty.
  if constexpr (std::is_void_v<R>) {
    function(ArgumentValue<A>(I)...);
  } else {
    call.answer = static_cast<uint64_t>(function(ArgumentValue<A>(I)...));
  }
  return call;
}
template <typename R, typename... A>
SlotCall CallSlot(R(EFIAPI* function)(A...), Service service) {
  // Adds the index list, one index per parameter, that the overload above needs to number the
  // arguments.
  return CallSlot(function, service, std::index_sequence_for<A...>{});
}
// The variadic slots are implemented; they are never called with made-up lists.
template <typename R, typename A0>
SlotCall CallSlot(R(EFIAPI*)(A0, ...), Service) {
  // The overload must exist because the macro below is compiled for every slot, implemented ones
  // included. Reaching it at run time means a variadic slot is marked as unimplemented.
  ADD_FAILURE() << "a variadic slot is not implemented";
  return {};
}
// A reserved slot is declared as a bare pointer without a signature, so it is called as a function
// that takes nothing and returns a status.
SlotCall CallSlot(VOID* reserved, Service service) {
  return CallSlot(reinterpret_cast<EFI_STATUS(EFIAPI*)()>(reserved), service);
}

TEST(HostTables, EveryUnimplementedSlotRecordsItsCallUnderItsNameAndAnswersUnsupported) {
  HostFirmware firmware;
  EFI_BOOT_SERVICES* bs = firmware.BootServices();
  EFI_RUNTIME_SERVICES* rt = firmware.RuntimeServices();
  // Filled in call order and compared at the end with the core's own list of unsupported calls, so
  // a missing, extra or misplaced entry fails.
  std::vector<Service> expected;
// A macro because each slot has its own function type and is reached by member name. RaiseTPL
// returns a TPL and not a status, so its caller gets TPL_APPLICATION while the log still says
// EFI_UNSUPPORTED.
#define CALL(table, Name)                                                                          \
  if (!simfw::IsImplemented(Service::Name)) {                                                      \
    SCOPED_TRACE(#Name);                                                                           \
    const std::size_t before = firmware.Core().Calls().size();                                     \
    const SlotCall call = CallSlot((table)->Name, Service::Name);                                  \
    expected.push_back(Service::Name);                                                             \
    ASSERT_EQ(firmware.Core().Calls().size(), before + 1);                                         \
    const simfw::ServiceCall& logged = firmware.Core().Calls().back();                             \
    EXPECT_EQ(logged.service, Service::Name);                                                      \
    EXPECT_EQ(logged.args, call.expectedArgs);                                                     \
    EXPECT_EQ(logged.status, EFI_UNSUPPORTED);                                                     \
    if (call.answer) {                                                                             \
      EXPECT_EQ(*call.answer,                                                                      \
                Service::Name == Service::RaiseTPL ? TPL_APPLICATION : EFI_UNSUPPORTED);           \
    }                                                                                              \
  }
// The service lists pass three values per entry; only the name is needed here, as the type is
// deduced from the table member.
#define CALL_BOOT(Name, Type, Kinds) CALL(bs, Name)
#define CALL_RUNTIME(Name, Type, Kinds) CALL(rt, Name)
  QUARN_BOOT_SERVICE_LIST(CALL_BOOT)
  QUARN_RUNTIME_SERVICE_LIST(CALL_RUNTIME)
#undef CALL_BOOT
#undef CALL_RUNTIME
#undef CALL
  EXPECT_EQ(firmware.Core().UnsupportedCalls(), expected);
}

TEST(HostTables, UnimplementedSlotRecordsItsArgumentWords) {
  HostFirmware firmware;
  uint32_t crc = 0x77;
  uint8_t data[4] = {};
  EXPECT_EQ(firmware.BootServices()->CalculateCrc32(data, 4, &crc), EFI_UNSUPPORTED);
  // An unimplemented slot records the pointer but does not write through it.
  EXPECT_EQ(crc, 0x77u);
  const simfw::ServiceCall& call = firmware.Core().Calls().at(0);
  EXPECT_EQ(call.service, Service::CalculateCrc32);
  EXPECT_EQ(call.args, (std::vector<uint64_t>{Word(data), 4, Word(&crc)}));
  EXPECT_EQ(call.status, EFI_UNSUPPORTED);
}

TEST(HostTables, DefaultServerBoardSystemTable) {
  HostFirmware firmware;
  const EFI_SYSTEM_TABLE& st = *firmware.SystemTable();
  EXPECT_EQ(st.Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // The major version sits in the upper 16 bits and the minor in the lower, so this is UEFI 2.70,
  // or 0x00020046.
  EXPECT_EQ(st.Hdr.Revision, (2u << 16) | 70u);
  EXPECT_TRUE(HeaderCrcHolds(st));
  EXPECT_TRUE(HeaderCrcHolds(*firmware.BootServices()));
  EXPECT_TRUE(HeaderCrcHolds(*firmware.RuntimeServices()));
  EXPECT_EQ(firmware.BootServices()->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(firmware.RuntimeServices()->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);

  // The members the driver reads, at their UEFI offsets.
  EXPECT_EQ(RawWord(st, 88), Word(firmware.RuntimeServices()));
  EXPECT_EQ(RawWord(st, 96), Word(firmware.BootServices()));
  // The number of configuration tables, followed at offset 112 by the pointer to the first of
  // them.
  EXPECT_EQ(RawWord(st, 104), 1u);
  const auto* table = reinterpret_cast<const EFI_CONFIGURATION_TABLE*>(RawWord(st, 112));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0].VendorGuid, gEfiHobListGuid);
  EXPECT_EQ(Word(table[0].VendorTable), firmware.HobListAddress());

  // The HOB list: a hand-off HOB pointing at the end HOB, then the end HOB.
  const auto hobs = firmware.HobListBytes();
  // 56 bytes of hand-off HOB and 8 of end HOB. Fatal, because the reads below go up to the last
  // byte.
  ASSERT_EQ(hobs.size(), 64u);
  const auto* handoff = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hobs.data());
  EXPECT_EQ(handoff->HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(handoff->HobLength, 56);
  uint64_t endOfList;
  std::memcpy(&endOfList, hobs.data() + 48, 8);
  EXPECT_EQ(endOfList, firmware.HobListAddress() + 56);
  const auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hobs.data() + 56);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end->HobLength, 8);

  // No message sink is installed unless the scenario asks for one, and the protocol lookup has to
  // agree.
  EXPECT_EQ(firmware.Sink(), nullptr);
  void* sink = nullptr;
  EXPECT_EQ(firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &sink),
            EFI_NOT_FOUND);
}

TEST(HostTables, ScenarioChangesReachTheTablesAndKeepTheirCrcs) {
  HostFirmware firmware;
  firmware.SetRevision(0);
  EXPECT_EQ(firmware.SystemTable()->Hdr.Revision, 0u);
  // Any change to the header or the members makes the stored CRC stale, so it is checked again
  // after each scenario call.
  EXPECT_TRUE(HeaderCrcHolds(*firmware.SystemTable()));

  firmware.NoConfigurationTable();
  EXPECT_EQ(firmware.SystemTable()->NumberOfTableEntries, 0u);
  EXPECT_TRUE(HeaderCrcHolds(*firmware.SystemTable()));

  // The HOB list as the third entry, then a new list: the entry follows it.
  firmware.SetConfigurationTable(
      {{kGuidA, 0x1000, false}, {kGuidB, 0x2000, false}, simfw::ConfigTableEntry::HobList()});
  simfw::HobListBuilder list;
  list.AddGenericLevel(0x40).AddEnd();
  // Replaces the list after the table was set. The third entry must then hold the new list's
  // address, while the first two keep what they were given.
  firmware.SetHobList(list);
  const EFI_SYSTEM_TABLE& st = *firmware.SystemTable();
  ASSERT_EQ(st.NumberOfTableEntries, 3u);
  EXPECT_EQ(st.ConfigurationTable[0].VendorGuid, kGuidA);
  EXPECT_EQ(Word(st.ConfigurationTable[1].VendorTable), 0x2000u);
  EXPECT_EQ(st.ConfigurationTable[2].VendorGuid, gEfiHobListGuid);
  EXPECT_EQ(Word(st.ConfigurationTable[2].VendorTable), firmware.HobListAddress());
  // A level HOB of 32 bytes and an end HOB of 8, showing that the new list replaced the default
  // one.
  EXPECT_EQ(firmware.HobListBytes().size(), 40u);
  EXPECT_TRUE(HeaderCrcHolds(st));
}

TEST(HostTables, OnlyOneHostFirmwareLivesAtATime) {
  {
    HostFirmware first;
    // The failed construction must also leave the first instance as the current one, which the
    // next line checks.
    EXPECT_THROW(HostFirmware second, std::logic_error);
    EXPECT_EQ(&HostFirmware::Current(), &first);
  }
  HostFirmware again; // the slot is free once the first is gone
  EXPECT_EQ(&HostFirmware::Current(), &again);
}

TEST(HostTables, Crc32IsTheIeeeCrc) {
  const char text[] = "123456789";
  // 0xCBF43926 is the standard check value of CRC-32 for these nine digits. The length 9 leaves
  // out the string's terminating zero.
  EXPECT_EQ(simfw::Crc32({reinterpret_cast<const uint8_t*>(text), 9}), 0xCBF43926u);
}

// ---- Fault injection ----------------------------------------------------------

TEST(Faults, FaultAnswersBeforeAnyCheckAndChangesNothing) {
  HostFirmware firmware;
  // Without a call number the fault stays on: all three calls below get it.
  firmware.Core().FailService(Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES);
  EFI_BOOT_SERVICES* bs = firmware.BootServices();
  EFI_HANDLE image = firmware.ImageHandle(), fresh = nullptr;
  int interface = 0;

  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&image, &gEfiDebugMaskProtocolGuid, &interface,
                                                  nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, &kGuidA, &interface, nullptr),
            EFI_OUT_OF_RESOURCES);
  // The null handle pointer is not looked at, since the fault answers before any parameter check.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(nullptr, &kGuidA, &interface, nullptr),
            EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(image, firmware.ImageHandle());
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(firmware.DebugMask(), nullptr);
  // Only the image handle exists; the failed install with a null `fresh` created no new one.
  EXPECT_EQ(firmware.Core().Handles().size(), 1u);
  const auto calls = firmware.Core().CallsTo(Service::InstallMultipleProtocolInterfaces);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].status, EFI_OUT_OF_RESOURCES);
  // The GUIDs of a call are recorded even when a fault answers it.
  EXPECT_EQ(calls[0].guids, (std::vector<EFI_GUID>{gEfiDebugMaskProtocolGuid}));
}

TEST(Faults, FaultOnTheNthCallOnly) {
  simfw::Firmware core;
  // Calls are counted from 1, so 2 makes the middle one of the three fail.
  core.FailService(Service::CreateEventEx, EFI_DEVICE_ERROR, 2);
  // The middle marker is non-zero so that both a written handle and a cleared variable would be
  // noticed.
  uint64_t events[3] = {0, 0xAB, 0};
  for (uint64_t& event : events) {
    core.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 0x7000, 0, &kGuidA, &event);
  }
  std::vector<EFI_STATUS> statuses;
  for (const auto& call : core.Calls()) {
    statuses.push_back(call.status);
  }
  EXPECT_EQ(statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS}));
  EXPECT_EQ(events[1], 0xABu); // the failed call wrote nothing
  EXPECT_EQ(core.Events().size(), 2u);
  // The failed call counts as a call, though it left no event behind.
  EXPECT_EQ(core.CallCount(Service::CreateEventEx), 3u);
}

TEST(Faults, FaultsFromTheScenarioApplyToEveryKindOfSlot) {
  FirmwareConfig config;
  // Installs a sink, so the lookup below can fail only because of the fault.
  config.messageSink = simfw::MessageSinkConfig{};
  // The last field is the call number: Stall's 1 limits its fault to the first call.
  // LocateProtocol is implemented and Stall is not, which covers both kinds of slot.
  config.faults = {{Service::LocateProtocol, EFI_DEVICE_ERROR, 0},
                   {Service::Stall, EFI_SUCCESS, 1}};
  HostFirmware firmware(config);
  void* sink = nullptr;
  EXPECT_EQ(firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &sink),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(sink, nullptr); // although a sink is installed
  // A fault may also be EFI_SUCCESS, which makes an unimplemented slot succeed. The second call is
  // past the fault and gets the usual answer.
  EXPECT_EQ(firmware.BootServices()->Stall(1), EFI_SUCCESS);
  EXPECT_EQ(firmware.BootServices()->Stall(1), EFI_UNSUPPORTED);

  // With the faults gone the same lookup finds the sink, so the earlier error left the installed
  // protocol intact.
  firmware.Core().ClearFaults();
  EXPECT_EQ(firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &sink),
            EFI_SUCCESS);
  EXPECT_EQ(sink, firmware.SinkTable());
}

} // namespace
