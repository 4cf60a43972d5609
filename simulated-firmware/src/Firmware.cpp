// SPDX-License-Identifier: BSD-2-Clause
// The simulated firmware's core: protocol database, events, notification
// queue, fault injection and call log. Linear searches throughout: a
// scenario holds a handful of handles and events.
#include "simfw/Firmware.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Guids.h"

namespace simfw {

namespace {

// UEFI event types: any mix of the four basic bits, or one of the two
// special notify-signal types.
constexpr uint32_t kBasicEventTypes = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

// Type 0 passes, as a plain event with no timer or notification. The two special types are
// compared whole because they carry bits beyond the basic four, so a mix such as one of them with
// EVT_TIMER added is rejected.
bool ValidEventType(uint32_t type) {
  return (type & ~kBasicEventTypes) == 0 || type == EVT_SIGNAL_EXIT_BOOT_SERVICES ||
         type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
}

// Compares GUIDs only: the same GUID twice counts as a duplicate even when the interfaces differ.
// An empty or single-pair list has none.
bool HasDuplicateGuids(std::span<const std::pair<EFI_GUID, uint64_t>> pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (std::size_t j = i + 1; j < pairs.size(); ++j) {
      if (pairs[i].first == pairs[j].first) {
        return true;
      }
    }
  }
  return false;
}

} // namespace

// The text is 36 characters (32 hex digits and 4 dashes) plus the terminating null, so it fits the
// 40-byte buffer.
std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Zero is reserved: the install services read a handle value of 0 as a request for a new handle,
// so no handle made here may have that value.
Firmware::Firmware(uint64_t handleBase, uint64_t eventBase)
    : handleBase_(handleBase), eventBase_(eventBase) {
  if (handleBase == 0 || eventBase == 0) {
    throw std::invalid_argument("handle and event values must be non-zero");
  }
}

// Returns to the state after construction, except that the two bases stay. Handle and event values
// therefore repeat from the start, and values kept from before a reset may name new objects.
void Firmware::Reset() {
  handlesMade_ = 0;
  imageHandle_ = 0;
  handles_.clear();
  events_.clear();
  queue_.clear();
  currentTpl_ = TPL_APPLICATION;
  overrun_ = false;
  faults_.clear();
  calls_.clear();
  callCounts_.fill(0);
}

// ---- Bookkeeping ------------------------------------------------------------

std::optional<EFI_STATUS> Firmware::Begin(Service service) {
  // The count goes up before the faults are compared, so calls are numbered from 1, and a call
  // that ends in a fault counts as well. A fault with onCall 2 hits the second call of its service
  // only; onCall 0 hits each call. When several faults match, the one added first decides the
  // status.
  const std::size_t n = ++callCounts_[std::size_t(service)];
  for (const Fault& fault : faults_) {
    if (fault.service == service && (fault.onCall == 0 || fault.onCall == n)) {
      return fault.status;
    }
  }
  return std::nullopt;
}

// An injected fault answers before any check and changes nothing; either way
// the call is logged. `answer` may fill in the call's out arguments.
template <typename Answer>
EFI_STATUS Firmware::Serve(ServiceCall& call, Answer answer) {
  // The answer runs before the call is moved into the log, so out values it stores in call.args
  // are recorded. After Serve returns, the caller's ServiceCall is moved from and must not be
  // read.
  const std::optional<EFI_STATUS> fault = Begin(call.service);
  call.status = fault ? *fault : answer();
  calls_.push_back(std::move(call));
  return calls_.back().status;
}

// Values step by 16 from the base: with base 0x1000 the first three are 0x1000, 0x1010 and 0x1020.
// The multiplier is the number ever made, not the number alive, so a removed handle's value is not
// given out again before Reset. The new record holds no protocols; callers add at least one
// straight away.
uint64_t Firmware::NewHandle() {
  const uint64_t handle = handleBase_ + 16 * handlesMade_++;
  handles_.push_back(HandleRecord{handle, {}});
  return handle;
}

// Returns null for an unknown value, including 0. The pointer is good only until handles_ changes,
// so look it up again after NewHandle or RemoveHandleIfEmpty.
HandleRecord* Firmware::Handle(uint64_t handle) {
  auto it = std::find_if(handles_.begin(), handles_.end(),
                         [&](const HandleRecord& h) { return h.handle == handle; });
  return it == handles_.end() ? nullptr : &*it;
}

const HandleRecord* Firmware::FindHandle(uint64_t handle) const {
  return const_cast<Firmware*>(this)->Handle(handle);
}

// Closed events are found too, as their records stay in events_; callers that care must test
// `closed` themselves.
EventRecord* Firmware::Event(uint64_t event) {
  auto it = std::find_if(events_.begin(), events_.end(),
                         [&](const EventRecord& e) { return e.handle == event; });
  return it == events_.end() ? nullptr : &*it;
}

const EventRecord* Firmware::FindEvent(uint64_t event) const {
  return const_cast<Firmware*>(this)->Event(event);
}

// A handle exists only while it carries a protocol. Once its last one is removed, the value is
// unknown to the services and they reject it as an invalid parameter.
void Firmware::RemoveHandleIfEmpty(uint64_t handle) {
  std::erase_if(handles_,
                [&](const HandleRecord& h) { return h.handle == handle && h.protocols.empty(); });
}

// An unknown handle and a missing protocol both give nullopt. An interface value of 0 is still a
// found protocol, so callers test the optional and not the number in it.
std::optional<uint64_t> Firmware::FindProtocol(uint64_t handle, const EFI_GUID& guid) const {
  if (const HandleRecord* h = FindHandle(handle)) {
    for (const ProtocolRecord& p : h->protocols) {
      if (p.guid == guid) {
        return p.interface;
      }
    }
  }
  return std::nullopt;
}

std::vector<ServiceCall> Firmware::CallsTo(Service service) const {
  std::vector<ServiceCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&](const ServiceCall& c) { return c.service == service; });
  return out;
}

// In call order, with one entry per call, so a slot called twice appears twice.
std::vector<Service> Firmware::UnsupportedCalls() const {
  std::vector<Service> out;
  for (const ServiceCall& c : calls_) {
    if (!IsImplemented(c.service)) {
      out.push_back(c.service);
    }
  }
  return out;
}

void Firmware::FailService(Service service, EFI_STATUS status, unsigned onCall) {
  faults_.push_back(Fault{service, status, onCall});
}

// ---- Protocol services ------------------------------------------------------

EFI_STATUS
Firmware::InstallMultipleProtocolInterfaces(uint64_t* handle,
                                            std::span<const std::pair<EFI_GUID, uint64_t>> pairs) {
  // The log keeps the handle value as passed in, 0 when a new one is asked for. Interfaces follow
  // it, so args[i + 1] belongs to guids[i].
  ServiceCall call{Service::InstallMultipleProtocolInterfaces, {handle ? *handle : 0}, {}};
  for (const auto& [guid, interface] : pairs) {
    call.args.push_back(interface);
    call.guids.push_back(guid);
  }
  // All checks come before the first change, so a rejected list leaves both the database and
  // *handle as they were.
  return Serve(call, [&]() -> EFI_STATUS {
    if (handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (*handle != 0 && Handle(*handle) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (HasDuplicateGuids(pairs)) {
      return EFI_INVALID_PARAMETER;
    }
    if (*handle != 0) {
      for (const auto& pair : pairs) {
        if (FindProtocol(*handle, pair.first)) {
          return EFI_INVALID_PARAMETER;
        }
      }
    }
    // With nothing to install, no handle is made and *handle keeps its value; otherwise a handle
    // without protocols would be left in the database.
    if (pairs.empty()) {
      return EFI_SUCCESS;
    }
    const uint64_t target = *handle != 0 ? *handle : NewHandle();
    // Looked up only now because NewHandle may just have added to handles_.
    HandleRecord* h = Handle(target);
    for (const auto& [guid, interface] : pairs) {
      h->protocols.push_back(ProtocolRecord{guid, interface});
    }
    *handle = target;
    return EFI_SUCCESS;
  });
}

EFI_STATUS Firmware::UninstallMultipleProtocolInterfaces(
    uint64_t handle, std::span<const std::pair<EFI_GUID, uint64_t>> pairs) {
  ServiceCall call{Service::UninstallMultipleProtocolInterfaces, {handle}, {}};
  for (const auto& [guid, interface] : pairs) {
    call.args.push_back(interface);
    call.guids.push_back(guid);
  }
  return Serve(call, [&]() -> EFI_STATUS {
    HandleRecord* h = Handle(handle);
    if (h == nullptr || HasDuplicateGuids(pairs)) {
      return EFI_INVALID_PARAMETER;
    }
    // The whole list is checked before anything is erased, so one bad pair leaves every protocol
    // in place. The comparison is between an optional and a value: a missing protocol differs from
    // any interface, even 0, and is refused here as well.
    for (const auto& [guid, interface] : pairs) {
      if (FindProtocol(handle, guid) != interface) {
        return EFI_INVALID_PARAMETER;
      }
    }
    for (const auto& pair : pairs) {
      std::erase_if(h->protocols, [&](const ProtocolRecord& p) { return p.guid == pair.first; });
    }
    // This may erase the record h points to, so h must not be used afterwards.
    RemoveHandleIfEmpty(handle);
    return EFI_SUCCESS;
  });
}

EFI_STATUS Firmware::LocateProtocol(const EFI_GUID* protocol, uint64_t registration,
                                    uint64_t* interface) {
  ServiceCall call{Service::LocateProtocol, {registration, 0}, {}};
  if (protocol != nullptr) {
    call.guids.push_back(*protocol);
  }
  return Serve(call, [&]() -> EFI_STATUS {
    if (protocol == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Registration keys are not modelled, so a search by key finds nothing.
    if (registration != 0) {
      return EFI_NOT_FOUND;
    }
    // Handles are searched in the order they were made, so the oldest handle with the protocol
    // wins. On failure *interface is not written and the logged args[1] stays 0.
    for (const HandleRecord& h : handles_) {
      if (auto found = FindProtocol(h.handle, *protocol)) {
        *interface = *found;
        call.args[1] = *found;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  });
}

EFI_STATUS Firmware::InstallProtocolInterface(uint64_t* handle, const EFI_GUID* protocol,
                                              uint64_t interfaceType, uint64_t interface) {
  ServiceCall call{
      Service::InstallProtocolInterface, {handle ? *handle : 0, interfaceType, interface}, {}};
  if (protocol != nullptr) {
    call.guids.push_back(*protocol);
  }
  return Serve(call, [&]() -> EFI_STATUS {
    if (handle == nullptr || protocol == nullptr || interfaceType != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    // The order matters: an unknown handle is caught first, then a second copy of a protocol on a
    // known one. With *handle 0 neither applies, and the same GUID may go on a new handle.
    if (*handle != 0 && (Handle(*handle) == nullptr || FindProtocol(*handle, *protocol))) {
      return EFI_INVALID_PARAMETER;
    }
    const uint64_t target = *handle != 0 ? *handle : NewHandle();
    Handle(target)->protocols.push_back(ProtocolRecord{*protocol, interface});
    *handle = target;
    return EFI_SUCCESS;
  });
}

EFI_STATUS Firmware::UninstallProtocolInterface(uint64_t handle, const EFI_GUID* protocol,
                                                uint64_t interface) {
  ServiceCall call{Service::UninstallProtocolInterface, {handle, interface}, {}};
  if (protocol != nullptr) {
    call.guids.push_back(*protocol);
  }
  return Serve(call, [&]() -> EFI_STATUS {
    HandleRecord* h = Handle(handle);
    if (h == nullptr || protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Unlike the multiple-interface form, a missing protocol or a different interface answers
    // EFI_NOT_FOUND here, not EFI_INVALID_PARAMETER.
    if (FindProtocol(handle, *protocol) != interface) {
      return EFI_NOT_FOUND;
    }
    std::erase_if(h->protocols, [&](const ProtocolRecord& p) { return p.guid == *protocol; });
    RemoveHandleIfEmpty(handle);
    return EFI_SUCCESS;
  });
}

EFI_STATUS Firmware::HandleProtocol(uint64_t handle, const EFI_GUID* protocol,
                                    uint64_t* interface) {
  ServiceCall call{Service::HandleProtocol, {handle, 0}, {}};
  if (protocol != nullptr) {
    call.guids.push_back(*protocol);
  }
  return Serve(call, [&]() -> EFI_STATUS {
    // An unknown handle is an invalid parameter, while a known handle without the protocol is
    // EFI_UNSUPPORTED below.
    if (protocol == nullptr || interface == nullptr || Handle(handle) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto found = FindProtocol(handle, *protocol);
    if (!found) {
      return EFI_UNSUPPORTED;
    }
    *interface = *found;
    call.args[1] = *found;
    return EFI_SUCCESS;
  });
}

EFI_STATUS Firmware::OpenProtocol(uint64_t handle, const EFI_GUID* protocol, uint64_t* interface,
                                  uint64_t agentHandle, uint64_t controllerHandle,
                                  uint32_t attributes) {
  ServiceCall call{
      Service::OpenProtocol, {handle, 0, agentHandle, controllerHandle, attributes}, {}};
  if (protocol != nullptr) {
    call.guids.push_back(*protocol);
  }
  return Serve(call, [&]() -> EFI_STATUS {
    // Attributes are compared as whole values, not bit by bit, so a combination of two supported
    // ones is refused. This check precedes the null checks, so an unsupported attribute gives
    // EFI_UNSUPPORTED even with a null protocol. The agent and controller handles are logged but
    // not checked.
    const bool test = attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    if (attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL &&
        attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL && !test) {
      return EFI_UNSUPPORTED; // opening by driver or exclusively is not modelled
    }
    if (protocol == nullptr || (!test && interface == nullptr) || Handle(handle) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto found = FindProtocol(handle, *protocol);
    if (!found) {
      return EFI_UNSUPPORTED;
    }
    // A test open reports presence through the status alone: it accepts a null interface pointer,
    // writes nothing and leaves args[1] at 0 in the log.
    if (!test) {
      *interface = *found;
      call.args[1] = *found;
    }
    return EFI_SUCCESS;
  });
}

// ---- Event services ---------------------------------------------------------

EFI_STATUS Firmware::NewEvent(Service service, uint32_t type, uint64_t tpl, uint64_t function,
                              uint64_t context, const EFI_GUID* group, uint64_t* event) {
  // The last argument is a placeholder for the new event's value, filled in on success; it stays 0
  // when the call fails.
  ServiceCall call{service, {type, tpl, function, context, 0}, {}};
  if (group != nullptr) {
    call.guids.push_back(*group);
  }
  return Serve(call, [&]() -> EFI_STATUS {
    if (event == nullptr || !ValidEventType(type)) {
      return EFI_INVALID_PARAMETER;
    }
    const bool signal = (type & EVT_NOTIFY_SIGNAL) != 0, wait = (type & EVT_NOTIFY_WAIT) != 0;
    if (signal && wait) {
      return EFI_INVALID_PARAMETER;
    }
    // Only events with a notification need a function and a level. The level must lie above
    // TPL_APPLICATION, since DispatchPending runs only what is strictly above the current level.
    // The special types include the notify-signal bit, so they are checked here too.
    if ((signal || wait) && (function == 0 || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL)) {
      return EFI_INVALID_PARAMETER;
    }
    if (group != nullptr &&
        (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
      return EFI_INVALID_PARAMETER;
    }
    EventRecord record;
    // events_ shrinks only in Reset, so its size gives a fresh value each time: with base 0x2000
    // the third event is 0x2020, even if the first two were closed.
    record.handle = eventBase_ + 16 * events_.size();
    record.type = type;
    record.tpl = tpl;
    record.notifyFunction = function;
    record.notifyContext = context;
    if (group != nullptr) {
      record.group = *group;
    }
    events_.push_back(record);
    *event = record.handle;
    call.args[4] = record.handle;
    return EFI_SUCCESS;
  });
}

EFI_STATUS Firmware::CreateEvent(uint32_t type, uint64_t notifyTpl, uint64_t notifyFunction,
                                 uint64_t notifyContext, uint64_t* event) {
  return NewEvent(Service::CreateEvent, type, notifyTpl, notifyFunction, notifyContext, nullptr,
                  event);
}

EFI_STATUS Firmware::CreateEventEx(uint32_t type, uint64_t notifyTpl, uint64_t notifyFunction,
                                   uint64_t notifyContext, const EFI_GUID* group, uint64_t* event) {
  return NewEvent(Service::CreateEventEx, type, notifyTpl, notifyFunction, notifyContext, group,
                  event);
}

EFI_STATUS Firmware::CloseEvent(uint64_t event) {
  ServiceCall call{Service::CloseEvent, {event}, {}};
  return Serve(call, [&]() -> EFI_STATUS {
    EventRecord* record = Event(event);
    if (record == nullptr || record->closed) {
      return EFI_INVALID_PARAMETER;
    }
    // The record is marked and kept, which stops its value from being reused and makes a second
    // close fail. Dropping it from the queue cancels a notification that was signalled but has not
    // run.
    record->closed = true;
    std::erase(queue_, event);
    return EFI_SUCCESS;
  });
}

// Events that are closed or have no notify-signal bit are skipped silently. An event already
// waiting is not queued twice, so two signals before a dispatch give one notification.
void Firmware::Queue(EventRecord& event) {
  if (!event.closed && (event.type & EVT_NOTIFY_SIGNAL) != 0 &&
      std::find(queue_.begin(), queue_.end(), event.handle) == queue_.end()) {
    queue_.push_back(event.handle);
  }
}

EFI_STATUS Firmware::SignalEvent(uint64_t event) {
  ServiceCall call{Service::SignalEvent, {event}, {}};
  return Serve(call, [&]() -> EFI_STATUS {
    EventRecord* record = Event(event);
    if (record == nullptr || record->closed) {
      return EFI_INVALID_PARAMETER;
    }
    // Signalling one member signals its whole group. Either way this only queues: notifications
    // run when DispatchPending is called.
    if (record->group) {
      QueueGroup(*record->group);
    } else {
      Queue(*record);
    }
    return EFI_SUCCESS;
  });
}

void Firmware::QueueGroup(const EFI_GUID& group) {
  for (EventRecord& e : events_) {
    if (e.group && *e.group == group) {
      Queue(e);
    }
  }
}

// A firmware action, not a service call: it is not logged and no fault applies. The count returned
// covers everything dispatched, including events queued earlier outside the group.
unsigned Firmware::SignalEventGroup(const EFI_GUID& group, Invoker& invoker) {
  QueueGroup(group);
  return DispatchPending(invoker);
}

unsigned Firmware::DispatchPending(Invoker& invoker) {
  unsigned run = 0;
  for (;;) {
    // The highest TPL queued, first signalled among equals.
    auto next = queue_.end();
    // Starting from the current level with a strict comparison keeps equal and lower events
    // waiting, also when a notification leads to a nested dispatch. From TPL_APPLICATION, a queue
    // of levels 8, 16, 16 runs the first 16, the second 16, then the 8.
    uint64_t nextTpl = currentTpl_;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      const uint64_t tpl = Event(*it)->tpl;
      if (tpl > nextTpl) {
        next = it;
        nextTpl = tpl;
      }
    }
    if (next == queue_.end()) {
      return run;
    }
    // Stops events that keep signalling each other from looping for ever. The flag is set only
    // when one more notification is due after the limit was reached, and the whole queue is
    // dropped, including events too low to run now.
    if (run == kMaxNotificationsPerDispatch) {
      overrun_ = true;
      queue_.clear();
      return run;
    }
    const uint64_t handle = *next;
    // Removed before the notification runs, so an event that signals itself from its own function
    // is queued again.
    queue_.erase(next);
    EventRecord& e = *Event(handle);
    ++e.notifications;
    ++run;
    // Copied out first because Notify may create events and so change events_; `e` is not used
    // after that call.
    const uint64_t function = e.notifyFunction, context = e.notifyContext;
    const uint64_t savedTpl = currentTpl_;
    currentTpl_ = nextTpl;
    // The destructor puts the level back even if Notify throws, so a failed notification does not
    // leave later dispatches blocked at its level.
    struct Restore {
      uint64_t& tpl;
      uint64_t saved;
      ~Restore() { tpl = saved; }
    } restore{currentTpl_, savedTpl};
    invoker.Notify(function, handle, context); // may create, signal or close events
  }
}

// ---- Unsupported slots and the firmware's own actions ------------------------

uint64_t Firmware::Unsupported(Service service, std::span<const uint64_t> args) {
  ServiceCall call{service, {args.begin(), args.end()}, {}};
  const EFI_STATUS status = Serve(call, [] { return EFI_UNSUPPORTED; });
  // RaiseTPL returns a level, not a status, so the caller gets one even when a fault was injected;
  // the log still holds the status.
  if (service == Service::RaiseTPL) {
    return TPL_APPLICATION; // the previous TPL, as RaiseTPL answers
  }
  return status;
}

// Allowed once until Reset clears imageHandle_.
uint64_t Firmware::CreateImageHandle(uint64_t loadedImageInterface) {
  if (imageHandle_ != 0) {
    throw std::logic_error("the image handle exists already");
  }
  imageHandle_ = InstallFirmwareProtocol(0, gEfiLoadedImageProtocolGuid, loadedImageInterface);
  return imageHandle_;
}

// Goes straight to the database, without a log entry, call count or fault, so the firmware's own
// protocols do not mix with the driver's calls. Misuse throws instead of returning a status.
// Handle 0 asks for a new handle.
uint64_t Firmware::InstallFirmwareProtocol(uint64_t handle, const EFI_GUID& guid,
                                           uint64_t interface) {
  if (handle != 0 && Handle(handle) == nullptr) {
    throw std::invalid_argument("no such handle");
  }
  if (handle != 0 && FindProtocol(handle, guid)) {
    throw std::invalid_argument("protocol already on the handle");
  }
  const uint64_t target = handle != 0 ? handle : NewHandle();
  Handle(target)->protocols.push_back(ProtocolRecord{guid, interface});
  return target;
}

} // namespace simfw
