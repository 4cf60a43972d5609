// Host presentation of the simulated firmware: EFIAPI functions in every
// table slot that decode the driver's MS-ABI arguments and call the core of
// the one live HostFirmware. Nothing here may throw: these functions are
// called from driver code built without exceptions.
#include "simfw/HostFirmware.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "Guids.h"
#include "PiHob.h"

namespace simfw {

namespace {

// Turns calls made through UEFI service tables into calls on a firmware core that works with
// 64-bit words instead of pointers. The table functions are static and receive no object, so they
// find their instance through this pointer, which the constructor sets and the destructor clears.
// Implemented services convert arguments and copy results back on success, while the other slots
// hold generated stubs that report the call to the core. Changes to the revision, configuration
// table or HOB list pass through RefreshSystemTable, which rebuilds the dependent pointers and
// seals the headers again.
HostFirmware* sLive = nullptr;

// Gives the core one form for handles, pointers, enumerations and integers. The two branches need
// if constexpr because a static_cast from a pointer to an integer does not compile.
template <typename T>
uint64_t Word(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

// Prints the reason and aborts, since an exception must not pass through the driver's frames.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "simulated firmware: %s\n", what);
  std::abort();
}

// A slot without an implementation: records the call with its argument
// words and answers what the core says.
template <Service S, typename F>
struct Stub;
// Matches a slot's function pointer type and takes the return and argument types from it, so the
// generated function has exactly the signature of the slot it fills.
template <Service S, typename R, typename... A>
struct Stub<S, R(EFIAPI*)(A...)> {
  // S is a template argument, so each slot gets its own function and the core learns which service
  // was called without being told at run time.
  static R EFIAPI Call(A... args) {
    const std::array<uint64_t, sizeof...(A)> words{Word(args)...};
    const uint64_t answer = HostFirmware::Current().Core().Unsupported(S, words);
    // Some services return nothing; for these the core still records the call, but its answer has
    // nowhere to go.
    if constexpr (!std::is_void_v<R>) {
      return static_cast<R>(answer);
    } else {
      (void)answer;
    }
  }
};

// The Reserved slot of the boot services holds a callable stub as well.
using ReservedSlot = EFI_STATUS(EFIAPI*)();

using Pairs = std::vector<std::pair<EFI_GUID, uint64_t>>;

// Takes the list by reference and reads GUID and interface alternately until a null GUID. An
// interface may itself be null without ending the list.
Pairs ReadPairs(VA_LIST& args) {
  Pairs pairs;
  for (unsigned i = 0;; ++i) {
    const EFI_GUID* guid = VA_ARG(args, const EFI_GUID*);
    if (guid == nullptr) {
      return pairs;
    }
    // Tested after the null check, so a list of exactly kMaxInterfacePairs pairs with its
    // terminator is accepted. One more GUID ends the process instead of reading on through
    // arguments that were not passed.
    if (i == kMaxInterfacePairs) {
      Fatal("a multiple-interface list without its terminating null");
    }
    void* interface = VA_ARG(args, void*);
    pairs.emplace_back(*guid, Word(interface));
  }
}

} // namespace

// The implemented services, and the sink producer's entries.
struct HostServices {
  // Looks up the live instance on each call, so a service called after the firmware is gone ends
  // in Current's message.
  static Firmware& Core() { return HostFirmware::Current().core_; }

  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
    VA_LIST args;
    VA_START(args, Handle);
    // The variable arguments are turned into a vector first, so the core needs no knowledge of the
    // calling convention.
    const Pairs pairs = ReadPairs(args);
    VA_END(args);
    // The core works on a local copy of the handle. The caller's handle is written only on success
    // and keeps its value when the call fails.
    uint64_t handle = Handle != nullptr ? Word(*Handle) : 0;
    const EFI_STATUS status =
        Core().InstallMultipleProtocolInterfaces(Handle != nullptr ? &handle : nullptr, pairs);
    if (status == EFI_SUCCESS && Handle != nullptr) {
      *Handle = reinterpret_cast<EFI_HANDLE>(handle);
    }
    return status;
  }

  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
    VA_LIST args;
    VA_START(args, Handle);
    const Pairs pairs = ReadPairs(args);
    VA_END(args);
    return Core().UninstallMultipleProtocolInterfaces(Word(Handle), pairs);
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration,
                                          VOID** Interface) {
    // The result goes to a local word first. A null Interface is passed on as null, so the core
    // can judge the bad argument itself.
    uint64_t found = 0;
    const EFI_STATUS status = Core().LocateProtocol(Protocol, Word(Registration),
                                                    Interface != nullptr ? &found : nullptr);
    // The store does not test Interface again: it relies on the core answering a null result
    // pointer with an error.
    if (status == EFI_SUCCESS) {
      *Interface = reinterpret_cast<VOID*>(found);
    }
    return status;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID* Interface) {
    uint64_t handle = Handle != nullptr ? Word(*Handle) : 0;
    const EFI_STATUS status = Core().InstallProtocolInterface(
        Handle != nullptr ? &handle : nullptr, Protocol, Word(InterfaceType), Word(Interface));
    // Handle is not tested again here, so a null Handle has to be refused by the core.
    if (status == EFI_SUCCESS) {
      *Handle = reinterpret_cast<EFI_HANDLE>(handle);
    }
    return status;
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                      VOID* Interface) {
    return Core().UninstallProtocolInterface(Word(Handle), Protocol, Word(Interface));
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          VOID** Interface) {
    uint64_t found = 0;
    const EFI_STATUS status =
        Core().HandleProtocol(Word(Handle), Protocol, Interface != nullptr ? &found : nullptr);
    if (status == EFI_SUCCESS) {
      *Interface = reinterpret_cast<VOID*>(found);
    }
    return status;
  }

  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                        VOID** Interface, EFI_HANDLE AgentHandle,
                                        EFI_HANDLE ControllerHandle, UINT32 Attributes) {
    uint64_t found = 0;
    const EFI_STATUS status =
        Core().OpenProtocol(Word(Handle), Protocol, Interface != nullptr ? &found : nullptr,
                            Word(AgentHandle), Word(ControllerHandle), Attributes);
    // Unlike LocateProtocol, this tests Interface again, because a call with the TEST_PROTOCOL
    // attribute may succeed with a null Interface.
    if (status == EFI_SUCCESS && Interface != nullptr &&
        Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) { // a test writes nothing
      *Interface = reinterpret_cast<VOID*>(found);
    }
    return status;
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       EFI_EVENT* Event) {
    uint64_t event = 0;
    const EFI_STATUS status = Core().CreateEvent(Type, NotifyTpl, Word(NotifyFunction),
                                                 Word(NotifyContext), Event ? &event : nullptr);
    // As with the interface lookups, success is taken to mean that Event was not null, and a
    // failed call leaves the caller's variable alone.
    if (status == EFI_SUCCESS) {
      *Event = reinterpret_cast<EFI_EVENT>(event);
    }
    return status;
  }

  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                         EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                                         const EFI_GUID* EventGroup, EFI_EVENT* Event) {
    // Follows CreateEvent, with the group GUID handed on as a pointer, so a null group reaches the
    // core as null.
    uint64_t event = 0;
    const EFI_STATUS status =
        Core().CreateEventEx(Type, NotifyTpl, Word(NotifyFunction), Word(NotifyContext), EventGroup,
                             Event ? &event : nullptr);
    if (status == EFI_SUCCESS) {
      *Event = reinterpret_cast<EFI_EVENT>(event);
    }
    return status;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) { return Core().CloseEvent(Word(Event)); }

  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
    HostFirmware& live = HostFirmware::Current();
    // The core's status is kept before the pending notifications run, so the caller gets the
    // result of the signal and not of what the notifications did.
    const EFI_STATUS status = live.core_.SignalEvent(Word(Event));
    // Notifications above the caller's TPL run before SignalEvent returns.
    live.core_.DispatchPending(live.invoker_);
    return status;
  }

  // Reached from the sink table's functions, which a driver may call through a pointer it kept. A
  // missing sink therefore ends the process with a message instead of a null dereference.
  static MessageSink& Sink() {
    MessageSink* sink = HostFirmware::Current().sink_.get();
    if (sink == nullptr) {
      Fatal("a message sink entry was called but no sink is installed");
    }
    return *sink;
  }

  // The text is limited to kMaxRecordedText bytes while the full Length is passed beside it, so
  // the sink still sees the length the caller claimed. A null Text becomes an empty view, again
  // with the original Length.
  static VOID EFIAPI SinkWriteMessage(const CHAR8* Text, UINTN Length) {
    const std::size_t copied =
        Text == nullptr ? 0
                        : std::size_t(std::min<uint64_t>(Length, MessageSink::kMaxRecordedText));
    Sink().WriteMessage(std::string_view(Text, copied), Length);
  }
  static EFI_STATUS EFIAPI SinkReportCode(UINT8 Code, UINT64 Value) {
    return Sink().ReportCode(Code, Value);
  }
  static UINT32 EFIAPI SinkGetMessageMask(UINT8 Selector) {
    return Sink().GetMessageMask(Selector);
  }
  // The entry number is fixed at compile time, since a call through a reserved slot brings no
  // argument that would tell which slot it was.
  template <unsigned Entry>
  static VOID EFIAPI SinkUnexpected() {
    Sink().UnexpectedEntry(Entry);
  }
};

// The slot's own declared type selects the stub's signature, and the same name picks the Service
// value, so the two cannot drift apart.
#define SIMFW_STUB(table, name) (table).name = &Stub<Service::name, decltype((table).name)>::Call
// The plain assignment lets the compiler reject an implementation whose signature differs from its
// slot.
#define SIMFW_IMPLEMENTED(table, name) (table).name = &HostServices::name

// Fills the tables first, then applies the configuration. The tables hold addresses of this
// object's members, so they are valid only while the object stays alive at the same place.
HostFirmware::HostFirmware(FirmwareConfig config) {
  // Tested before sLive is assigned, so a refused second instance leaves the first one in service.
  if (sLive != nullptr) {
    throw std::logic_error("only one HostFirmware may be alive at a time");
  }
  sLive = this;
  // Clearing the whole tables gives fields that are not assigned below, such as reserved ones, a
  // defined zero value.
  std::memset(&systemTable_, 0, sizeof systemTable_);
  std::memset(&bootServices_, 0, sizeof bootServices_);
  std::memset(&runtimeServices_, 0, sizeof runtimeServices_);

  EFI_BOOT_SERVICES& bs = bootServices_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  SIMFW_STUB(bs, RaiseTPL);
  SIMFW_STUB(bs, RestoreTPL);
  SIMFW_STUB(bs, AllocatePages);
  SIMFW_STUB(bs, FreePages);
  SIMFW_STUB(bs, GetMemoryMap);
  SIMFW_STUB(bs, AllocatePool);
  SIMFW_STUB(bs, FreePool);
  SIMFW_IMPLEMENTED(bs, CreateEvent);
  SIMFW_STUB(bs, SetTimer);
  SIMFW_STUB(bs, WaitForEvent);
  SIMFW_IMPLEMENTED(bs, SignalEvent);
  SIMFW_IMPLEMENTED(bs, CloseEvent);
  SIMFW_STUB(bs, CheckEvent);
  SIMFW_IMPLEMENTED(bs, InstallProtocolInterface);
  SIMFW_STUB(bs, ReinstallProtocolInterface);
  SIMFW_IMPLEMENTED(bs, UninstallProtocolInterface);
  SIMFW_IMPLEMENTED(bs, HandleProtocol);
  // This slot is declared as a plain data pointer, so its type gives no signature for SIMFW_STUB
  // to use. The stub takes one without arguments instead and is cast.
  bs.Reserved = reinterpret_cast<VOID*>(&Stub<Service::Reserved, ReservedSlot>::Call);
  SIMFW_STUB(bs, RegisterProtocolNotify);
  SIMFW_STUB(bs, LocateHandle);
  SIMFW_STUB(bs, LocateDevicePath);
  SIMFW_STUB(bs, InstallConfigurationTable);
  SIMFW_STUB(bs, LoadImage);
  SIMFW_STUB(bs, StartImage);
  SIMFW_STUB(bs, Exit);
  SIMFW_STUB(bs, UnloadImage);
  SIMFW_STUB(bs, ExitBootServices);
  SIMFW_STUB(bs, GetNextMonotonicCount);
  SIMFW_STUB(bs, Stall);
  SIMFW_STUB(bs, SetWatchdogTimer);
  SIMFW_STUB(bs, ConnectController);
  SIMFW_STUB(bs, DisconnectController);
  SIMFW_IMPLEMENTED(bs, OpenProtocol);
  SIMFW_STUB(bs, CloseProtocol);
  SIMFW_STUB(bs, OpenProtocolInformation);
  SIMFW_STUB(bs, ProtocolsPerHandle);
  SIMFW_STUB(bs, LocateHandleBuffer);
  SIMFW_IMPLEMENTED(bs, LocateProtocol);
  SIMFW_IMPLEMENTED(bs, InstallMultipleProtocolInterfaces);
  SIMFW_IMPLEMENTED(bs, UninstallMultipleProtocolInterfaces);
  SIMFW_STUB(bs, CalculateCrc32);
  SIMFW_STUB(bs, CopyMem);
  SIMFW_STUB(bs, SetMem);
  SIMFW_IMPLEMENTED(bs, CreateEventEx);

  EFI_RUNTIME_SERVICES& rt = runtimeServices_;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  SIMFW_STUB(rt, GetTime);
  SIMFW_STUB(rt, SetTime);
  SIMFW_STUB(rt, GetWakeupTime);
  SIMFW_STUB(rt, SetWakeupTime);
  SIMFW_STUB(rt, SetVirtualAddressMap);
  SIMFW_STUB(rt, ConvertPointer);
  SIMFW_STUB(rt, GetVariable);
  SIMFW_STUB(rt, GetNextVariableName);
  SIMFW_STUB(rt, SetVariable);
  SIMFW_STUB(rt, GetNextHighMonotonicCount);
  SIMFW_STUB(rt, ResetSystem);
  SIMFW_STUB(rt, UpdateCapsule);
  SIMFW_STUB(rt, QueryCapsuleCapabilities);
  SIMFW_STUB(rt, QueryVariableInfo);

  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // The table field is not const while the vendor string is, so the const is cast away here.
  systemTable_.FirmwareVendor = const_cast<CHAR16*>(kFirmwareVendor);
  systemTable_.FirmwareRevision = kFirmwareRevision;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;

  loadedImage_.Revision = kLoadedImageRevision;
  loadedImage_.SystemTable = &systemTable_;
  loadedImage_.ImageCodeType = kImageCodeType;
  loadedImage_.ImageDataType = kImageDataType;
  loadedImage_.Unload = nullptr;
  // Creates the driver's image handle from the loaded image record. DebugMask later searches this
  // handle for the protocol.
  core_.CreateImageHandle(Word(&loadedImage_));

  for (const Fault& fault : config.faults) {
    core_.FailService(fault);
  }
  if (config.messageSink) {
    InstallMessageSink(*config.messageSink);
  }
  // The revision and the entries must be stored before SetHobList, whose refresh copies the
  // revision to the other headers, builds the table from the entries and seals the result.
  systemTable_.Hdr.Revision = config.revision;
  configEntries_ = std::move(config.configurationTable);
  SetHobList(std::move(config.hobList)); // refreshes the tables too
}

#undef SIMFW_STUB
#undef SIMFW_IMPLEMENTED

HostFirmware::~HostFirmware() {
  // Allows the next instance to be built and makes a late call through a kept table pointer end in
  // Current's message.
  sLive = nullptr;
}

// Returns the live instance or ends the process; callers need no null check.
HostFirmware& HostFirmware::Current() {
  if (sLive == nullptr) {
    Fatal("a firmware service was called with no HostFirmware alive");
  }
  return *sLive;
}

EFI_HANDLE HostFirmware::ImageHandle() const {
  return reinterpret_cast<EFI_HANDLE>(core_.ImageHandle());
}

// Must run after each change to the revision, the entries or the HOB storage, because the tables
// hold copies and addresses of them.
void HostFirmware::RefreshSystemTable() {
  configTable_.clear();
  // At least one element is reserved, so the table pointer has storage behind it even when there
  // are no entries.
  configTable_.reserve(std::max<std::size_t>(1, configEntries_.size()));
  for (const ConfigTableEntry& entry : configEntries_) {
    // An entry marked hobList takes the current address of the HOB storage and its vendorTable
    // value is ignored; other entries pass their value through unchanged.
    configTable_.push_back(EFI_CONFIGURATION_TABLE{
        entry.vendorGuid, entry.hobList ? static_cast<VOID*>(hobListStorage_.data())
                                        : reinterpret_cast<VOID*>(entry.vendorTable)});
  }
  systemTable_.NumberOfTableEntries = configTable_.size();
  systemTable_.ConfigurationTable = configTable_.data();
  // The system table's revision is the one that counts; both service tables follow it.
  bootServices_.Hdr.Revision = systemTable_.Hdr.Revision;
  runtimeServices_.Hdr.Revision = systemTable_.Hdr.Revision;
  // Sealing comes last, once the revisions, the entry count and the table pointer have their final
  // values.
  SealHeader(bootServices_);
  SealHeader(runtimeServices_);
  SealHeader(systemTable_);
}

void HostFirmware::SetRevision(uint32_t revision) {
  // Changes only the system table's header; the refresh carries the value to the service tables
  // and seals all three.
  systemTable_.Hdr.Revision = revision;
  RefreshSystemTable();
}

void HostFirmware::SetConfigurationTable(std::vector<ConfigTableEntry> entries) {
  configEntries_ = std::move(entries);
  RefreshSystemTable();
}

void HostFirmware::SetHobList(HobListBuilder hobList) {
  // The guard HOB after the list stops a walk past it before host memory.
  std::vector<uint8_t> storage(hobList.Size() + sizeof(EFI_HOB_GENERIC_HEADER) + 8, 0);
  // The list is built for the address it will occupy, so the storage has to be allocated before
  // the bytes exist.
  const std::vector<uint8_t> bytes = hobList.BuildGuarded(Word(storage.data()));
  std::copy(bytes.begin(), bytes.end(), storage.begin());
  // Moving a vector hands over its buffer, so the address the list was built for stays valid. A
  // copy would place the bytes elsewhere.
  hobListStorage_ = std::move(storage);
  // Holds the size of the list alone, without the guard space allocated behind it.
  hobListSize_ = hobList.Size();
  // The old storage is gone by now, so the configuration table must get the new address before the
  // driver looks at it.
  RefreshSystemTable();
}

MessageSink& HostFirmware::InstallMessageSink(MessageSinkConfig config) {
  // A second sink would replace the object behind the reference that the first call returned.
  if (sink_) {
    throw std::logic_error("a message sink is installed already");
  }
  sink_ = std::make_unique<MessageSink>(config);
  sinkTable_.WriteMessage = &HostServices::SinkWriteMessage;
  // The reserved slots hold callable functions, so a driver that calls one by mistake is reported
  // to the sink with the entry's number.
  sinkTable_.Reserved1 = reinterpret_cast<VOID*>(&HostServices::SinkUnexpected<2>);
  sinkTable_.Reserved2 = reinterpret_cast<VOID*>(&HostServices::SinkUnexpected<3>);
  sinkTable_.Reserved3 = reinterpret_cast<VOID*>(&HostServices::SinkUnexpected<4>);
  sinkTable_.ReportCode = &HostServices::SinkReportCode;
  sinkTable_.GetMessageMask = &HostServices::SinkGetMessageMask;
  // The protocol is published after the sink exists and its table is filled, so whoever finds it
  // can call each of these entries.
  core_.InstallFirmwareProtocol(0, gDebugMessageSinkProtocolGuid, Word(&sinkTable_));
  return *sink_;
}

// Searches the image handle only, so a mask protocol installed on another handle is not found. The
// result is null while the driver has none installed there.
EFI_DEBUG_MASK_PROTOCOL* HostFirmware::DebugMask() const {
  const auto found = core_.FindProtocol(core_.ImageHandle(), gEfiDebugMaskProtocolGuid);
  return found ? reinterpret_cast<EFI_DEBUG_MASK_PROTOCOL*>(*found) : nullptr;
}

// The core keeps the function, event and context as plain words. They become pointers again here,
// and the EFI_EVENT_NOTIFY type makes the call use the driver's calling convention.
void HostFirmware::DirectInvoker::Notify(uint64_t function, uint64_t event, uint64_t context) {
  reinterpret_cast<EFI_EVENT_NOTIFY>(function)(reinterpret_cast<EFI_EVENT>(event),
                                               reinterpret_cast<VOID*>(context));
}

// Passes the invoker along, so the core can run the driver's notifications as direct calls in this
// process.
unsigned HostFirmware::SignalEventGroup(const EFI_GUID& group) {
  return core_.SignalEventGroup(group, invoker_);
}

// Shorthand for the one group GUID that marks the end of the DXE phase.
unsigned HostFirmware::SignalEndOfDxe() {
  return SignalEventGroup(gEfiEndOfDxeEventGroupGuid);
}

} // namespace simfw
