// The host tables themselves: slot layout, every slot callable and recorded
// under its own name, the system table the scenario asks for, and injected
// faults.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <tuple>

#include "Guids.h"
#include "PiHob.h"
#include "TestGuids.h"
#include "simfw/HostFirmware.h"

using namespace fwtest;
using simfw::FirmwareConfig;
using simfw::HostFirmware;
using simfw::Service;

namespace {

uint64_t Word(const void* p) {
  return reinterpret_cast<uint64_t>(p);
}

// Reads 8 bytes at a byte offset instead of through a member, so a layout mistake in the struct
// declaration cannot hide itself. The offset must leave 8 bytes within the table.
template <typename T>
uint64_t RawWord(const T& table, std::size_t offset) {
  uint64_t word;
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(&table) + offset, sizeof word);
  return word;
}

// Recomputes the CRC the way UEFI defines it, over the header size with the CRC field itself taken
// as zero. The field is cleared in a copy, so the live table is not disturbed.
template <typename T>
bool HeaderCrcHolds(const T& table) {
  T copy;
  // Copied as raw bytes because the CRC covers padding too, which a member-wise copy need not
  // preserve.
  std::memcpy(&copy, &table, sizeof(T));
  copy.Hdr.CRC32 = 0;
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &copy, sizeof(T));
  return table.Hdr.HeaderSize == sizeof(T) && simfw::Crc32(bytes) == table.Hdr.CRC32;
}

struct Slot {
  Service service;
  std::size_t offset;
  const char* name;
};
#define BOOT_SLOT(name)                                                                            \
  { Service::name, offsetof(EFI_BOOT_SERVICES, name), #name }
#define RUNTIME_SLOT(name)                                                                         \
  { Service::name, offsetof(EFI_RUNTIME_SERVICES, name), #name }

const Slot kBootSlots[] = {
    BOOT_SLOT(RaiseTPL),
    BOOT_SLOT(RestoreTPL),
    BOOT_SLOT(AllocatePages),
    BOOT_SLOT(FreePages),
    BOOT_SLOT(GetMemoryMap),
    BOOT_SLOT(AllocatePool),
    BOOT_SLOT(FreePool),
    BOOT_SLOT(CreateEvent),
    BOOT_SLOT(SetTimer),
    BOOT_SLOT(WaitForEvent),
    BOOT_SLOT(SignalEvent),
    BOOT_SLOT(CloseEvent),
    BOOT_SLOT(CheckEvent),
    BOOT_SLOT(InstallProtocolInterface),
    BOOT_SLOT(ReinstallProtocolInterface),
    BOOT_SLOT(UninstallProtocolInterface),
    BOOT_SLOT(HandleProtocol),
    BOOT_SLOT(Reserved),
    BOOT_SLOT(RegisterProtocolNotify),
    BOOT_SLOT(LocateHandle),
    BOOT_SLOT(LocateDevicePath),
    BOOT_SLOT(InstallConfigurationTable),
    BOOT_SLOT(LoadImage),
    BOOT_SLOT(StartImage),
    BOOT_SLOT(Exit),
    BOOT_SLOT(UnloadImage),
    BOOT_SLOT(ExitBootServices),
    BOOT_SLOT(GetNextMonotonicCount),
    BOOT_SLOT(Stall),
    BOOT_SLOT(SetWatchdogTimer),
    BOOT_SLOT(ConnectController),
    BOOT_SLOT(DisconnectController),
    BOOT_SLOT(OpenProtocol),
    BOOT_SLOT(CloseProtocol),
    BOOT_SLOT(OpenProtocolInformation),
    BOOT_SLOT(ProtocolsPerHandle),
    BOOT_SLOT(LocateHandleBuffer),
    BOOT_SLOT(LocateProtocol),
    BOOT_SLOT(InstallMultipleProtocolInterfaces),
    BOOT_SLOT(UninstallMultipleProtocolInterfaces),
    BOOT_SLOT(CalculateCrc32),
    BOOT_SLOT(CopyMem),
    BOOT_SLOT(SetMem),
    BOOT_SLOT(CreateEventEx),
};
const Slot kRuntimeSlots[] = {
    RUNTIME_SLOT(GetTime),
    RUNTIME_SLOT(SetTime),
    RUNTIME_SLOT(GetWakeupTime),
    RUNTIME_SLOT(SetWakeupTime),
    RUNTIME_SLOT(SetVirtualAddressMap),
    RUNTIME_SLOT(ConvertPointer),
    RUNTIME_SLOT(GetVariable),
    RUNTIME_SLOT(GetNextVariableName),
    RUNTIME_SLOT(SetVariable),
    RUNTIME_SLOT(GetNextHighMonotonicCount),
    RUNTIME_SLOT(ResetSystem),
    RUNTIME_SLOT(UpdateCapsule),
    RUNTIME_SLOT(QueryCapsuleCapabilities),
    RUNTIME_SLOT(QueryVariableInfo),
};

TEST(HostTables, SlotOffsetsAndNamesMatchTheUefiTables) {
  static_assert(std::size(kBootSlots) == simfw::kBootServiceCount);
  static_assert(std::size(kRuntimeSlots) == simfw::kRuntimeServiceCount);
  for (std::size_t i = 0; i < std::size(kBootSlots); ++i) {
    SCOPED_TRACE(kBootSlots[i].name);
    EXPECT_EQ(simfw::BootServiceAt(i), kBootSlots[i].service);
    EXPECT_EQ(simfw::SlotOffset(kBootSlots[i].service), kBootSlots[i].offset);
    EXPECT_EQ(simfw::ServiceName(kBootSlots[i].service), kBootSlots[i].name);
    EXPECT_TRUE(simfw::IsBootService(kBootSlots[i].service));
  }
  for (std::size_t i = 0; i < std::size(kRuntimeSlots); ++i) {
    SCOPED_TRACE(kRuntimeSlots[i].name);
    EXPECT_EQ(simfw::RuntimeServiceAt(i), kRuntimeSlots[i].service);
    EXPECT_EQ(simfw::SlotOffset(kRuntimeSlots[i].service), kRuntimeSlots[i].offset);
    EXPECT_EQ(simfw::ServiceName(kRuntimeSlots[i].service), kRuntimeSlots[i].name);
    EXPECT_FALSE(simfw::IsBootService(kRuntimeSlots[i].service));
  }
}

TEST(HostTables, EverySlotHoldsItsOwnFunction) {
  HostFirmware firmware;
  std::set<uint64_t> seen;
  for (const Slot& slot : kBootSlots) {
    SCOPED_TRACE(slot.name);
    const uint64_t function = RawWord(*firmware.BootServices(), slot.offset);
    EXPECT_NE(function, 0u);
    EXPECT_TRUE(seen.insert(function).second);
  }
  for (const Slot& slot : kRuntimeSlots) {
    SCOPED_TRACE(slot.name);
    const uint64_t function = RawWord(*firmware.RuntimeServices(), slot.offset);
    EXPECT_NE(function, 0u);
    EXPECT_TRUE(seen.insert(function).second);
  }
}

// Calls a table slot through its own function type with zero arguments.
template <typename R, typename... A>
uint64_t CallWithZeros(R(EFIAPI* function)(A...)) {
  if constexpr (std::is_void_v<R>) {
    std::apply(function, std::tuple<A...>{});
    return 0;
  } else {
    return static_cast<uint64_t>(std::apply(function, std::tuple<A...>{}));
  }
}

TEST(HostTables, EveryUnimplementedSlotRecordsItsCallUnderItsNameAndAnswersUnsupported) {
  HostFirmware firmware;
  EFI_BOOT_SERVICES* bs = firmware.BootServices();
  EFI_RUNTIME_SERVICES* rt = firmware.RuntimeServices();
  std::vector<std::pair<Service, uint64_t>> answers;
#define CALL(table, name) answers.emplace_back(Service::name, CallWithZeros((table)->name))
  CALL(bs, RaiseTPL);
  CALL(bs, RestoreTPL);
  CALL(bs, AllocatePages);
  CALL(bs, FreePages);
  CALL(bs, GetMemoryMap);
  CALL(bs, AllocatePool);
  CALL(bs, FreePool);
  CALL(bs, SetTimer);
  CALL(bs, WaitForEvent);
  CALL(bs, CheckEvent);
  CALL(bs, ReinstallProtocolInterface);
  answers.emplace_back(Service::Reserved,
                       CallWithZeros(reinterpret_cast<EFI_STATUS(EFIAPI*)()>(bs->Reserved)));
  CALL(bs, RegisterProtocolNotify);
  CALL(bs, LocateHandle);
  CALL(bs, LocateDevicePath);
  CALL(bs, InstallConfigurationTable);
  CALL(bs, LoadImage);
  CALL(bs, StartImage);
  CALL(bs, Exit);
  CALL(bs, UnloadImage);
  CALL(bs, ExitBootServices);
  CALL(bs, GetNextMonotonicCount);
  CALL(bs, Stall);
  CALL(bs, SetWatchdogTimer);
  CALL(bs, ConnectController);
  CALL(bs, DisconnectController);
  CALL(bs, CloseProtocol);
  CALL(bs, OpenProtocolInformation);
  CALL(bs, ProtocolsPerHandle);
  CALL(bs, LocateHandleBuffer);
  CALL(bs, CalculateCrc32);
  CALL(bs, CopyMem);
  CALL(bs, SetMem);
  CALL(rt, GetTime);
  CALL(rt, SetTime);
  CALL(rt, GetWakeupTime);
  CALL(rt, SetWakeupTime);
  CALL(rt, SetVirtualAddressMap);
  CALL(rt, ConvertPointer);
  CALL(rt, GetVariable);
  CALL(rt, GetNextVariableName);
  CALL(rt, SetVariable);
  CALL(rt, GetNextHighMonotonicCount);
  CALL(rt, ResetSystem);
  CALL(rt, UpdateCapsule);
  CALL(rt, QueryCapsuleCapabilities);
  CALL(rt, QueryVariableInfo);
#undef CALL

  std::vector<Service> expected;
  for (const auto& [service, answer] : answers) {
    SCOPED_TRACE(simfw::ServiceName(service));
    EXPECT_FALSE(simfw::IsImplemented(service));
    expected.push_back(service);
    const bool returnsNothing = service == Service::RestoreTPL || service == Service::CopyMem ||
                                service == Service::SetMem || service == Service::ResetSystem;
    if (service == Service::RaiseTPL) {
      EXPECT_EQ(answer, TPL_APPLICATION);
    } else if (!returnsNothing) {
      EXPECT_EQ(answer, EFI_UNSUPPORTED);
    }
  }
  EXPECT_EQ(answers.size() + 11, simfw::kServiceCount); // the rest are implemented
  EXPECT_EQ(firmware.Core().UnsupportedCalls(), expected);
}

TEST(HostTables, UnimplementedSlotRecordsItsArgumentWords) {
  HostFirmware firmware;
  // A marker: the slot records the address of this variable but must not write through it.
  uint32_t crc = 0x77;
  uint8_t data[4] = {};
  EXPECT_EQ(firmware.BootServices()->CalculateCrc32(data, 4, &crc), EFI_UNSUPPORTED);
  EXPECT_EQ(crc, 0x77u);
  const simfw::ServiceCall& call = firmware.Core().Calls().at(0);
  EXPECT_EQ(call.service, Service::CalculateCrc32);
  // The pointers are logged as addresses and the size as a plain number, in parameter order.
  EXPECT_EQ(call.args, (std::vector<uint64_t>{Word(data), 4, Word(&crc)}));
  EXPECT_EQ(call.status, EFI_UNSUPPORTED);
}

TEST(HostTables, DefaultServerBoardSystemTable) {
  HostFirmware firmware;
  const EFI_SYSTEM_TABLE& st = *firmware.SystemTable();
  EXPECT_EQ(st.Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // Major version in the upper 16 bits, minor in the lower: 2 and 70 give 0x00020046.
  EXPECT_EQ(st.Hdr.Revision, (2u << 16) | 70u);
  EXPECT_TRUE(HeaderCrcHolds(st));
  EXPECT_TRUE(HeaderCrcHolds(*firmware.BootServices()));
  EXPECT_TRUE(HeaderCrcHolds(*firmware.RuntimeServices()));
  EXPECT_EQ(firmware.BootServices()->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(firmware.RuntimeServices()->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);

  // The members the driver reads, at their UEFI offsets.
  EXPECT_EQ(RawWord(st, 88), Word(firmware.RuntimeServices()));
  EXPECT_EQ(RawWord(st, 96), Word(firmware.BootServices()));
  EXPECT_EQ(RawWord(st, 104), 1u);
  // Taken from the raw offset as well, so the entries are reached by the same path as the other
  // members.
  const auto* table = reinterpret_cast<const EFI_CONFIGURATION_TABLE*>(RawWord(st, 112));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0].VendorGuid, gEfiHobListGuid);
  EXPECT_EQ(Word(table[0].VendorTable), firmware.HobListAddress());

  // The HOB list: a hand-off HOB pointing at the end HOB, then the end HOB.
  const auto hobs = firmware.HobListBytes();
  // A hand-off HOB of 56 bytes and an end HOB of 8.
  ASSERT_EQ(hobs.size(), 64u);
  const auto* handoff = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hobs.data());
  EXPECT_EQ(handoff->HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(handoff->HobLength, 56);
  uint64_t endOfList;
  std::memcpy(&endOfList, hobs.data() + 48, 8);
  // Compared with the list's real address, as the pointer is absolute: the end HOB starts right
  // after the 56-byte hand-off HOB.
  EXPECT_EQ(endOfList, firmware.HobListAddress() + 56);
  const auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hobs.data() + 56);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end->HobLength, 8);

  EXPECT_EQ(firmware.Sink(), nullptr);
  void* sink = nullptr;
  // Without a configured sink the protocol is installed nowhere, so the lookup must say so.
  EXPECT_EQ(firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &sink),
            EFI_NOT_FOUND);
}

TEST(HostTables, ScenarioChangesReachTheTablesAndKeepTheirCrcs) {
  HostFirmware firmware;
  // The revision and the table entry count lie in the range the CRC covers, so each change has to
  // be followed by a new CRC. Checking after each step shows which one missed it.
  firmware.SetRevision(0);
  EXPECT_EQ(firmware.SystemTable()->Hdr.Revision, 0u);
  EXPECT_TRUE(HeaderCrcHolds(*firmware.SystemTable()));

  firmware.NoConfigurationTable();
  EXPECT_EQ(firmware.SystemTable()->NumberOfTableEntries, 0u);
  EXPECT_TRUE(HeaderCrcHolds(*firmware.SystemTable()));

  // The HOB list as the third entry, then a new list: the entry follows it.
  firmware.SetConfigurationTable(
      {{kGuidA, 0x1000, false}, {kGuidB, 0x2000, false}, simfw::ConfigTableEntry::HobList()});
  simfw::HobListBuilder list;
  list.AddGenericLevel(0x40).AddEnd();
  // Set after the table on purpose: the HOB list entry must take up the new list's address,
  // although it was added while the old list was in place.
  firmware.SetHobList(list);
  const EFI_SYSTEM_TABLE& st = *firmware.SystemTable();
  ASSERT_EQ(st.NumberOfTableEntries, 3u);
  EXPECT_EQ(st.ConfigurationTable[0].VendorGuid, kGuidA);
  EXPECT_EQ(Word(st.ConfigurationTable[1].VendorTable), 0x2000u);
  EXPECT_EQ(st.ConfigurationTable[2].VendorGuid, gEfiHobListGuid);
  EXPECT_EQ(Word(st.ConfigurationTable[2].VendorTable), firmware.HobListAddress());
  // 32 bytes for the level HOB and 8 for the end HOB.
  EXPECT_EQ(firmware.HobListBytes().size(), 40u);
  EXPECT_TRUE(HeaderCrcHolds(st));
}

TEST(HostTables, OnlyOneHostFirmwareLivesAtATime) {
  {
    // The inner scope ends this object's life before `again` is built.
    HostFirmware first;
    // The failed construction must also leave the first instance registered, which the next line
    // checks.
    EXPECT_THROW(HostFirmware second, std::logic_error);
    EXPECT_EQ(&HostFirmware::Current(), &first);
  }
  HostFirmware again; // the slot is free once the first is gone
  EXPECT_EQ(&HostFirmware::Current(), &again);
}

TEST(HostTables, Crc32IsTheIeeeCrc) {
  const char text[] = "123456789";
  // The length 9 leaves out the string's terminating zero, which would change the CRC.
  EXPECT_EQ(simfw::Crc32({reinterpret_cast<const uint8_t*>(text), 9}), 0xCBF43926u);
}

// ---- Fault injection ----------------------------------------------------------

TEST(Faults, FaultAnswersBeforeAnyCheckAndChangesNothing) {
  HostFirmware firmware;
  // No call number is given, and all three calls below get the fault.
  firmware.Core().FailService(Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES);
  EFI_BOOT_SERVICES* bs = firmware.BootServices();
  EFI_HANDLE image = firmware.ImageHandle(), fresh = nullptr;
  int interface = 0;

  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&image, &gEfiDebugMaskProtocolGuid, &interface,
                                                  nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, &kGuidA, &interface, nullptr),
            EFI_OUT_OF_RESOURCES);
  // A null handle pointer would be a parameter error by itself; getting the injected status
  // instead shows that the fault is answered before the checks.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(nullptr, &kGuidA, &interface, nullptr),
            EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(image, firmware.ImageHandle());
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(firmware.DebugMask(), nullptr);
  // Just the image handle: the failed calls created none.
  EXPECT_EQ(firmware.Core().Handles().size(), 1u);
  const auto calls = firmware.Core().CallsTo(Service::InstallMultipleProtocolInterfaces);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].status, EFI_OUT_OF_RESOURCES);
  // The log keeps the GUIDs of a faulted call, so a test can still tell which protocol was being
  // installed.
  EXPECT_EQ(calls[0].guids, (std::vector<EFI_GUID>{gEfiDebugMaskProtocolGuid}));
}

TEST(Faults, FaultOnTheNthCallOnly) {
  simfw::Firmware core;
  // The last argument picks the second call; the first and third go through normally.
  core.FailService(Service::CreateEventEx, EFI_DEVICE_ERROR, 2);
  // The middle slot starts with a marker, because a zero could not be told from a handle that was
  // cleared by the failed call.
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
  // Three calls are counted but only two created an event.
  EXPECT_EQ(core.Events().size(), 2u);
  EXPECT_EQ(core.CallCount(Service::CreateEventEx), 3u);
}

TEST(Faults, FaultsFromTheScenarioApplyToEveryKindOfSlot) {
  FirmwareConfig config;
  config.messageSink = simfw::MessageSinkConfig{};
  // One fault hits an implemented service, the other an unimplemented one. A fault may also force
  // success: Stall answers EFI_SUCCESS on its first call only and then falls back to
  // EFI_UNSUPPORTED.
  config.faults = {{Service::LocateProtocol, EFI_DEVICE_ERROR, 0},
                   {Service::Stall, EFI_SUCCESS, 1}};
  HostFirmware firmware(config);
  void* sink = nullptr;
  EXPECT_EQ(firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &sink),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(sink, nullptr); // although a sink is installed
  EXPECT_EQ(firmware.BootServices()->Stall(1), EFI_SUCCESS);
  EXPECT_EQ(firmware.BootServices()->Stall(1), EFI_UNSUPPORTED);

  firmware.Core().ClearFaults();
  // The same lookup now succeeds, so the sink was in place all along and only the fault had hidden
  // it.
  EXPECT_EQ(firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &sink),
            EFI_SUCCESS);
  EXPECT_EQ(sink, firmware.SinkTable());
}

} // namespace
