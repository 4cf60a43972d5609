// SPDX-License-Identifier: BSD-2-Clause
// Host presentation of the simulated firmware: an EFIAPI function of the
// slot's own type in every table slot and sink entry, made from the service
// list, that hands the driver's arguments and pointers to the shared decoder
// and the core of the one live HostFirmware. Nothing here may throw: these
// functions are called from driver code built without exceptions.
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
#include "simfw/CallDecoder.h"

namespace simfw {

namespace {

HostFirmware* sLive = nullptr;

template <typename T>
uint64_t Word(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "simulated firmware: %s\n", what);
  std::abort();
}

// The driver's call as the host received it: the named arguments as words,
// the variadic rest read from its list when the decoder asks, and memory
// through the driver's own pointers.
class HostFrame final : public CallFrame {
public:
  explicit HostFrame(std::span<const uint64_t> named, VA_LIST* rest = nullptr)
      : named_(named), rest_(rest) {}

  uint64_t Arg(unsigned index) override {
    if (index < named_.size()) {
      return named_[index];
    }
    if (rest_ == nullptr) {
      Fatal("an argument beyond a service's own was asked for");
    }
    while (variadic_.size() <= index - named_.size()) {
      variadic_.push_back(VA_ARG(*rest_, uint64_t));
    }
    return variadic_[index - named_.size()];
  }
  void Read(uint64_t address, std::span<uint8_t> bytes) override {
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), bytes.size());
  }
  void Write(uint64_t address, std::span<const uint8_t> bytes) override {
    std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
  }
  [[noreturn]] void Refuse(const char* why) override { Fatal(why); }

private:
  std::span<const uint64_t> named_;
  VA_LIST* rest_;
  std::vector<uint64_t> variadic_;
};

template <typename R>
R As(uint64_t answer) {
  if constexpr (!std::is_void_v<R>) {
    return static_cast<R>(answer);
  } else {
    (void)answer;
  }
}

// A slot's argument kinds agree with its type: widths, pointers, the
// variadic rest. Checked for every slot when the tables are built.
template <typename T>
constexpr bool Fits(ArgKind kind) {
  switch (kind) {
  case ArgKind::Word:
    return sizeof(T) == 8;
  case ArgKind::Word32:
    return sizeof(T) == 4 && !std::is_pointer_v<T>;
  case ArgKind::Byte:
    return sizeof(T) == 1;
  case ArgKind::GuidIn:
  case ArgKind::WordOut:
  case ArgKind::WordInOut:
    return std::is_pointer_v<T>;
  case ArgKind::GuidWordPairs:
    return false; // never a named argument
  }
  return false;
}
template <Service S, typename F>
struct KindsAgree;
template <Service S, typename R, typename... A>
struct KindsAgree<S, R(EFIAPI*)(A...)> {
  template <std::size_t... I>
  static constexpr bool Check(std::index_sequence<I...>) {
    return (Fits<A>(Info(S).kinds[I]) && ...);
  }
  static constexpr bool value =
      Info(S).arity == sizeof...(A) && Check(std::index_sequence_for<A...>{});
};
template <Service S, typename R, typename A0>
struct KindsAgree<S, R(EFIAPI*)(A0, ...)> {
  static constexpr bool value = Info(S).arity == 2 && Fits<A0>(Info(S).kinds[0]) &&
                                Info(S).kinds[1] == ArgKind::GuidWordPairs;
};
template <Service S>
struct KindsAgree<S, VOID*> {
  static constexpr bool value = Info(S).arity == 0;
};

// One EFIAPI function per table entry, of the entry's own type, that hands
// the call to Serve (a service slot or a sink entry).
template <uint64_t (*Serve)(CallFrame&), typename F>
struct HostEntry;
template <uint64_t (*Serve)(CallFrame&), typename R, typename... A>
struct HostEntry<Serve, R(EFIAPI*)(A...)> {
  static R EFIAPI Call(A... args) {
    const std::array<uint64_t, sizeof...(A)> words{Word(args)...};
    HostFrame frame(words);
    return As<R>(Serve(frame));
  }
};
template <uint64_t (*Serve)(CallFrame&), typename R, typename A0>
struct HostEntry<Serve, R(EFIAPI*)(A0, ...)> {
  static R EFIAPI Call(A0 first, ...) {
    VA_LIST rest;
    VA_START(rest, first);
    const std::array<uint64_t, 1> words{Word(first)};
    HostFrame frame(words, &rest);
    const uint64_t answer = Serve(frame);
    VA_END(rest);
    return As<R>(answer);
  }
};
// An entry's value: the function of the entry's type, or for a reserved
// VOID* entry one of the type its callers use, as a VOID*.
template <uint64_t (*Serve)(CallFrame&), typename Slot, typename Reserved>
Slot EntryFor() {
  if constexpr (std::is_same_v<Slot, VOID*>) {
    return reinterpret_cast<VOID*>(&HostEntry<Serve, Reserved>::Call);
  } else {
    return &HostEntry<Serve, Slot>::Call;
  }
}

} // namespace

// What the entries reach: the one live instance's core and sink.
struct HostServices {
  template <Service S>
  static uint64_t ServeSlot(CallFrame& frame) {
    HostFirmware& live = HostFirmware::Current();
    const uint64_t answer = ServeCall(live.core_, S, frame);
    if constexpr (S == Service::SignalEvent) {
      // Notifications above the caller's TPL run before SignalEvent returns.
      live.core_.DispatchPending(live.invoker_);
    }
    return answer;
  }
  template <unsigned Entry>
  static uint64_t ServeSink(CallFrame& frame) {
    return ServeSinkEntry(HostFirmware::Current().sink_.get(), Entry, frame);
  }
};

HostFirmware::HostFirmware(FirmwareConfig config) {
  if (sLive != nullptr) {
    throw std::logic_error("only one HostFirmware may be alive at a time");
  }
  sLive = this;
  std::memset(&systemTable_, 0, sizeof systemTable_);
  std::memset(&bootServices_, 0, sizeof bootServices_);
  std::memset(&runtimeServices_, 0, sizeof runtimeServices_);

#define SIMFW_HOST_SLOT(table, Name)                                                               \
  static_assert(KindsAgree<Service::Name, decltype((table).Name)>::value,                          \
                #Name ": the argument kinds do not match the slot's type");                        \
  (table).Name = EntryFor<&HostServices::ServeSlot<Service::Name>, decltype((table).Name),         \
                          EFI_STATUS(EFIAPI*)()>();
#define SIMFW_BOOT_SLOT(Name, Type, Kinds) SIMFW_HOST_SLOT(bootServices_, Name)
#define SIMFW_RUNTIME_SLOT(Name, Type, Kinds) SIMFW_HOST_SLOT(runtimeServices_, Name)
  bootServices_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  QUARN_BOOT_SERVICE_LIST(SIMFW_BOOT_SLOT)
  runtimeServices_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  QUARN_RUNTIME_SERVICE_LIST(SIMFW_RUNTIME_SLOT)
#undef SIMFW_BOOT_SLOT
#undef SIMFW_RUNTIME_SLOT
#undef SIMFW_HOST_SLOT

  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.FirmwareVendor = const_cast<CHAR16*>(kFirmwareVendor);
  systemTable_.FirmwareRevision = kFirmwareRevision;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;

  loadedImage_.Revision = kLoadedImageRevision;
  loadedImage_.SystemTable = &systemTable_;
  loadedImage_.ImageCodeType = kImageCodeType;
  loadedImage_.ImageDataType = kImageDataType;
  loadedImage_.Unload = nullptr;
  core_.CreateImageHandle(Word(&loadedImage_));

  for (const Fault& fault : config.faults) {
    core_.FailService(fault);
  }
  if (config.messageSink) {
    InstallMessageSink(*config.messageSink);
  }
  systemTable_.Hdr.Revision = config.revision;
  configEntries_ = std::move(config.configurationTable);
  SetHobList(std::move(config.hobList)); // refreshes the tables too
}

HostFirmware::~HostFirmware() {
  sLive = nullptr;
}

HostFirmware& HostFirmware::Current() {
  if (sLive == nullptr) {
    Fatal("a firmware service was called with no HostFirmware alive");
  }
  return *sLive;
}

EFI_HANDLE HostFirmware::ImageHandle() const {
  return reinterpret_cast<EFI_HANDLE>(core_.ImageHandle());
}

void HostFirmware::RefreshSystemTable() {
  configTable_.clear();
  configTable_.reserve(std::max<std::size_t>(1, configEntries_.size()));
  for (const ConfigTableEntry& entry : configEntries_) {
    configTable_.push_back(EFI_CONFIGURATION_TABLE{
        entry.vendorGuid, entry.hobList ? static_cast<VOID*>(hobListStorage_.data())
                                        : reinterpret_cast<VOID*>(entry.vendorTable)});
  }
  systemTable_.NumberOfTableEntries = configTable_.size();
  systemTable_.ConfigurationTable = configTable_.data();
  bootServices_.Hdr.Revision = systemTable_.Hdr.Revision;
  runtimeServices_.Hdr.Revision = systemTable_.Hdr.Revision;
  SealHeader(bootServices_);
  SealHeader(runtimeServices_);
  SealHeader(systemTable_);
}

void HostFirmware::SetRevision(uint32_t revision) {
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
  const std::vector<uint8_t> bytes = hobList.BuildGuarded(Word(storage.data()));
  std::copy(bytes.begin(), bytes.end(), storage.begin());
  hobListStorage_ = std::move(storage);
  hobListSize_ = hobList.Size();
  RefreshSystemTable();
}

MessageSink& HostFirmware::InstallMessageSink(MessageSinkConfig config) {
  if (sink_) {
    throw std::logic_error("a message sink is installed already");
  }
  sink_ = std::make_unique<MessageSink>(config);
#define SIMFW_SINK_ENTRY(Name)                                                                     \
  sinkTable_.Name =                                                                                \
      EntryFor<&HostServices::ServeSink<offsetof(DEBUG_MESSAGE_SINK_PROTOCOL, Name) / 8>,          \
               decltype(sinkTable_.Name), VOID(EFIAPI*)()>();
  SIMFW_SINK_ENTRY(WriteMessage);
  SIMFW_SINK_ENTRY(Reserved1);
  SIMFW_SINK_ENTRY(Reserved2);
  SIMFW_SINK_ENTRY(Reserved3);
  SIMFW_SINK_ENTRY(ReportCode);
  SIMFW_SINK_ENTRY(GetMessageMask);
#undef SIMFW_SINK_ENTRY
  core_.InstallFirmwareProtocol(0, gDebugMessageSinkProtocolGuid, Word(&sinkTable_));
  return *sink_;
}

EFI_DEBUG_MASK_PROTOCOL* HostFirmware::DebugMask() const {
  const auto found = core_.FindProtocol(core_.ImageHandle(), gEfiDebugMaskProtocolGuid);
  return found ? reinterpret_cast<EFI_DEBUG_MASK_PROTOCOL*>(*found) : nullptr;
}

void HostFirmware::DirectInvoker::Notify(uint64_t function, uint64_t event, uint64_t context) {
  reinterpret_cast<EFI_EVENT_NOTIFY>(function)(reinterpret_cast<EFI_EVENT>(event),
                                               reinterpret_cast<VOID*>(context));
}

unsigned HostFirmware::SignalEventGroup(const EFI_GUID& group) {
  return core_.SignalEventGroup(group, invoker_);
}

unsigned HostFirmware::SignalEndOfDxe() {
  return SignalEventGroup(gEfiEndOfDxeEventGroupGuid);
}

} // namespace simfw
