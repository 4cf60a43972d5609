// SPDX-License-Identifier: BSD-2-Clause
// The simulated UEFI firmware's core: the protocol database, events and event
// groups, fault injection and a log of every boot-service call. Handles,
// interfaces, events and functions are plain 64-bit addresses of whoever runs
// the driver; a presentation (host tables, or the image runner's guest tables)
// hands each call to the shared decoder (CallDecoder.h), which calls the
// operations below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Uefi.h"
#include "simfw/Services.h"

// GUIDs compare by value; declared beside EFI_GUID's namespace so that any
// code comparing two of them finds it.
inline bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
  return __builtin_memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

namespace simfw {

// The services this firmware implements, each a member function of Firmware
// of the same name whose parameters are the decoded arguments in order; every
// other slot is a recording stub that answers EFI_UNSUPPORTED (RaiseTPL
// answers TPL_APPLICATION).
#define SIMFW_IMPLEMENTED_SERVICES(X)                                                              \
  X(CreateEvent)                                                                                   \
  X(SignalEvent)                                                                                   \
  X(CloseEvent)                                                                                    \
  X(InstallProtocolInterface)                                                                      \
  X(UninstallProtocolInterface)                                                                    \
  X(HandleProtocol)                                                                                \
  X(OpenProtocol)                                                                                  \
  X(LocateProtocol)                                                                                \
  X(InstallMultipleProtocolInterfaces)                                                             \
  X(UninstallMultipleProtocolInterfaces)                                                           \
  X(CreateEventEx)

constexpr bool IsImplemented(Service s) {
#define SIMFW_IS(Name) s == Service::Name ||
  return SIMFW_IMPLEMENTED_SERVICES(SIMFW_IS) false;
#undef SIMFW_IS
}

// One call the driver made, in call order. `args` holds the arguments as the
// core saw them (see each operation for its layout), `guids` the GUIDs it
// was given, `status` what it answered.
struct ServiceCall {
  Service service;
  std::vector<uint64_t> args;
  std::vector<EFI_GUID> guids;
  EFI_STATUS status = EFI_SUCCESS;
};

struct ProtocolRecord {
  EFI_GUID guid;
  uint64_t interface = 0;
};
struct HandleRecord {
  uint64_t handle = 0;
  std::vector<ProtocolRecord> protocols; // in installation order
};

struct EventRecord {
  uint64_t handle = 0;
  uint32_t type = 0;
  uint64_t tpl = 0;
  uint64_t notifyFunction = 0;
  uint64_t notifyContext = 0;
  std::optional<EFI_GUID> group;
  bool closed = false;
  unsigned notifications = 0; // times its notification function ran
};

// Runs a notification function on the executing side.
class Invoker {
public:
  virtual ~Invoker() = default;
  virtual void Notify(uint64_t function, uint64_t event, uint64_t context) = 0;
};

// An injected failure: the service answers `status` and does nothing, on
// every call (onCall 0) or only on its onCall-th call (1 = the first).
struct Fault {
  Service service;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  unsigned onCall = 0;
};

// "02CE967A-DD7E-4FFC-9EE7-810CF0470880"
std::string GuidText(const EFI_GUID& guid);

class Firmware {
public:
  static constexpr uint64_t kDefaultHandleBase = 0x0000'4800'0000'1000;
  static constexpr uint64_t kDefaultEventBase = 0x0000'4E00'0000'1000;
  // A runaway chain of notifications that keep signalling each other is cut
  // here (see DispatchOverrun).
  static constexpr unsigned kMaxNotificationsPerDispatch = 1024;

  // Handle and event values are opaque: base + 16 * n, never reused.
  explicit Firmware(uint64_t handleBase = kDefaultHandleBase,
                    uint64_t eventBase = kDefaultEventBase);

  // ---- Boot services as the driver calls them -----------------------------
  // Rules shared by all of them:
  // - a null pointer argument of the driver arrives as a null pointer here;
  // - an out value (*handle, *interface, *event) is written only when the
  //   answer is EFI_SUCCESS, and left as it was otherwise;
  // - an injected fault answers first, before any check, and changes nothing;
  // - every call is logged.

  // UEFI semantics: all or nothing. *handle 0 creates a new handle; a
  // non-zero *handle must exist. A GUID already on the handle (or twice in
  // the list) makes the whole call fail with EFI_INVALID_PARAMETER, as the
  // UEFI specification says for this service; nothing is installed then. An
  // empty list succeeds and installs nothing (no handle is created).
  // Log: args {*handle before the call (0 when handle is null), interface...}.
  EFI_STATUS
  InstallMultipleProtocolInterfaces(uint64_t* handle,
                                    std::span<const std::pair<EFI_GUID, uint64_t>> pairs);
  // All or nothing; EFI_INVALID_PARAMETER for an unknown handle or when any
  // (GUID, interface) pair is not installed on it. A handle left without
  // protocols ceases to exist. Log: args {handle, interface...}.
  EFI_STATUS
  UninstallMultipleProtocolInterfaces(uint64_t handle,
                                      std::span<const std::pair<EFI_GUID, uint64_t>> pairs);
  // The protocol's interface on the oldest handle that carries it.
  // EFI_NOT_FOUND when there is none, and also for any non-zero registration key (this firmware
  // hands out none). Log: args {registration, interface found or 0}.
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, uint64_t registration, uint64_t* interface);
  // EFI_INVALID_PARAMETER for null pointers, an unknown handle or an
  // interface type other than EFI_NATIVE_INTERFACE; for a GUID already on
  // the handle too. Log: args {*handle before, interfaceType, interface}.
  EFI_STATUS InstallProtocolInterface(uint64_t* handle, const EFI_GUID* protocol,
                                      uint64_t interfaceType, uint64_t interface);
  // EFI_NOT_FOUND when the pair is not on the handle. Log: {handle, interface}.
  EFI_STATUS UninstallProtocolInterface(uint64_t handle, const EFI_GUID* protocol,
                                        uint64_t interface);
  // EFI_UNSUPPORTED when the handle lacks the protocol. Log: {handle, found}.
  EFI_STATUS HandleProtocol(uint64_t handle, const EFI_GUID* protocol, uint64_t* interface);
  // Only the attributes BY_HANDLE_PROTOCOL, GET_PROTOCOL and TEST_PROTOCOL
  // (interface may be null) are offered; others answer EFI_UNSUPPORTED.
  // Log: args {handle, found, agentHandle, controllerHandle, attributes}.
  EFI_STATUS OpenProtocol(uint64_t handle, const EFI_GUID* protocol, uint64_t* interface,
                          uint64_t agentHandle, uint64_t controllerHandle, uint32_t attributes);

  // UEFI parameter checks: a null event pointer, a type outside the UEFI
  // event types, NOTIFY_SIGNAL together with NOTIFY_WAIT, a notify type
  // without a function or with a TPL not above TPL_APPLICATION or above
  // TPL_HIGH_LEVEL, and (Ex only) a group with the exit-boot-services or
  // virtual-address-change types all answer EFI_INVALID_PARAMETER.
  // Log: args {type, tpl, function, context, event created or 0}, guids {group}.
  EFI_STATUS CreateEvent(uint32_t type, uint64_t notifyTpl, uint64_t notifyFunction,
                         uint64_t notifyContext, uint64_t* event);
  EFI_STATUS CreateEventEx(uint32_t type, uint64_t notifyTpl, uint64_t notifyFunction,
                           uint64_t notifyContext, const EFI_GUID* group, uint64_t* event);
  // EFI_INVALID_PARAMETER for an unknown or closed event. A closed event is
  // taken out of the notification queue and never runs again. Log: {event}.
  EFI_STATUS CloseEvent(uint64_t event);
  // Queues the notification of the event, or of its whole group when it
  // belongs to one; the presentation then calls DispatchPending (UEFI runs
  // notifications above the caller's TPL before SignalEvent returns).
  // EFI_INVALID_PARAMETER for an unknown or closed event. Log: {event}.
  EFI_STATUS SignalEvent(uint64_t event);

  // A slot without an implementation: logs the call with its argument words
  // (each cut to its argument's width) and answers EFI_UNSUPPORTED (RaiseTPL: TPL_APPLICATION), or
  // the injected fault's status. The call is also listed in UnsupportedCalls.
  uint64_t Unsupported(Service service, std::span<const uint64_t> args = {});

  // ---- The firmware's own actions (not logged, never faulted) -------------
  // Queues every open notify-signal event of the group and runs the queue:
  // higher TPL first, in signal order within a TPL, each event at most once
  // per signal. An event closed by an earlier notification does not run.
  // Returns the number of notifications run.
  unsigned SignalEventGroup(const EFI_GUID& group, Invoker& invoker);
  // Runs queued notifications whose TPL is above the current one (the TPL of
  // the notification running, or TPL_APPLICATION). Safe to call from inside
  // a notification. Returns the number run.
  unsigned DispatchPending(Invoker& invoker);
  bool HasPendingNotifications() const { return !queue_.empty(); }
  // Set once a dispatch was cut at kMaxNotificationsPerDispatch.
  bool DispatchOverrun() const { return overrun_; }

  // Creates the driver's image handle carrying EFI_LOADED_IMAGE_PROTOCOL at
  // the given interface address (the presentation fills that record, with
  // Unload = 0). One per firmware.
  uint64_t CreateImageHandle(uint64_t loadedImageInterface);
  uint64_t ImageHandle() const { return imageHandle_; }
  // Installs a protocol on behalf of another firmware component (handle 0:
  // a new handle). Returns the handle. Throws std::invalid_argument for an
  // unknown handle or a duplicate GUID.
  uint64_t InstallFirmwareProtocol(uint64_t handle, const EFI_GUID& guid, uint64_t interface);

  // Back to a new firmware with the same handle and event bases: no handles,
  // events, faults or calls. A member added below must be reset there.
  void Reset();

  // ---- Fault injection ----------------------------------------------------
  void FailService(Service service, EFI_STATUS status, unsigned onCall = 0);
  void FailService(const Fault& fault) { faults_.push_back(fault); }
  void ClearFaults() { faults_.clear(); }

  // ---- What happened ------------------------------------------------------
  const std::vector<ServiceCall>& Calls() const { return calls_; }
  std::vector<ServiceCall> CallsTo(Service service) const;
  std::size_t CallCount(Service service) const { return callCounts_[std::size_t(service)]; }
  std::vector<Service> UnsupportedCalls() const;
  const std::vector<HandleRecord>& Handles() const { return handles_; } // creation order
  const HandleRecord* FindHandle(uint64_t handle) const;
  std::optional<uint64_t> FindProtocol(uint64_t handle, const EFI_GUID& guid) const;
  const std::vector<EventRecord>& Events() const { return events_; } // creation order
  const EventRecord* FindEvent(uint64_t event) const;

private:
  HandleRecord* Handle(uint64_t handle);
  EventRecord* Event(uint64_t event);
  std::optional<EFI_STATUS> Begin(Service service);
  template <typename Answer>
  EFI_STATUS Serve(ServiceCall& call, Answer answer);
  uint64_t NewHandle();
  void Queue(EventRecord& event);
  void QueueGroup(const EFI_GUID& group);
  void RemoveHandleIfEmpty(uint64_t handle);
  EFI_STATUS NewEvent(Service service, uint32_t type, uint64_t tpl, uint64_t function,
                      uint64_t context, const EFI_GUID* group, uint64_t* event);

  uint64_t handleBase_, eventBase_;
  uint64_t handlesMade_ = 0;
  uint64_t imageHandle_ = 0;
  std::vector<HandleRecord> handles_;
  std::vector<EventRecord> events_;
  std::vector<uint64_t> queue_; // queued event handles, signal order
  uint64_t currentTpl_ = TPL_APPLICATION;
  bool overrun_ = false;
  std::vector<Fault> faults_;
  std::vector<ServiceCall> calls_;
  std::array<std::size_t, kServiceCount> callCounts_{};
};

} // namespace simfw
