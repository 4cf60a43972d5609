// SPDX-License-Identifier: BSD-2-Clause
// Decoding by argument kind: each kind of the service list becomes one cell
// that reads its argument, hands the core the value it takes (a word, a GUID
// pointer, an out pointer, a list of pairs) and writes an out word back.
// The cells are built in argument order, so a variadic list is read last.
#include "simfw/CallDecoder.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "simfw/FirmwareConfig.h"

namespace simfw {

namespace {

uint64_t LoadWord(CallFrame& frame, uint64_t address) {
  uint64_t word = 0;
  frame.Read(address, {reinterpret_cast<uint8_t*>(&word), sizeof word});
  return word;
}

void StoreWord(CallFrame& frame, uint64_t address, uint64_t word) {
  frame.Write(address, {reinterpret_cast<const uint8_t*>(&word), sizeof word});
}

template <ArgKind K>
struct Cell;

template <>
struct Cell<ArgKind::Word> {
  uint64_t value;
  Cell(CallFrame& frame, unsigned& next) : value(frame.Arg(next++)) {}
  uint64_t Pass() const { return value; }
  void WriteBack(CallFrame&) const {}
};

template <>
struct Cell<ArgKind::Word32> {
  uint32_t value;
  Cell(CallFrame& frame, unsigned& next) : value(uint32_t(frame.Arg(next++))) {}
  uint32_t Pass() const { return value; }
  void WriteBack(CallFrame&) const {}
};

template <>
struct Cell<ArgKind::Byte> {
  uint8_t value;
  Cell(CallFrame& frame, unsigned& next) : value(uint8_t(frame.Arg(next++))) {}
  uint8_t Pass() const { return value; }
  void WriteBack(CallFrame&) const {}
};

template <>
struct Cell<ArgKind::GuidIn> {
  std::optional<EFI_GUID> guid;
  Cell(CallFrame& frame, unsigned& next) {
    if (const uint64_t address = frame.Arg(next++); address != 0) {
      EFI_GUID value;
      frame.Read(address, {reinterpret_cast<uint8_t*>(&value), sizeof value});
      guid = value;
    }
  }
  const EFI_GUID* Pass() const { return guid ? &*guid : nullptr; }
  void WriteBack(CallFrame&) const {}
};

template <>
struct Cell<ArgKind::WordOut> {
  uint64_t address;
  uint64_t value = 0;
  Cell(CallFrame& frame, unsigned& next) : address(frame.Arg(next++)) {}
  uint64_t* Pass() { return address != 0 ? &value : nullptr; }
  void WriteBack(CallFrame& frame) const {
    if (address != 0) {
      StoreWord(frame, address, value);
    }
  }
};

template <>
struct Cell<ArgKind::WordInOut> : Cell<ArgKind::WordOut> {
  Cell(CallFrame& frame, unsigned& next) : Cell<ArgKind::WordOut>(frame, next) {
    if (address != 0) {
      value = LoadWord(frame, address);
    }
  }
};

template <>
struct Cell<ArgKind::GuidWordPairs> {
  std::vector<std::pair<EFI_GUID, uint64_t>> pairs;
  Cell(CallFrame& frame, unsigned& next) {
    for (;;) {
      const uint64_t guid = frame.Arg(next++);
      if (guid == 0) {
        return;
      }
      if (pairs.size() == kMaxInterfacePairs) {
        frame.Refuse("a multiple-interface list without its terminating null");
      }
      const uint64_t word = frame.Arg(next++);
      EFI_GUID value;
      frame.Read(guid, {reinterpret_cast<uint8_t*>(&value), sizeof value});
      pairs.emplace_back(value, word);
    }
  }
  std::span<const std::pair<EFI_GUID, uint64_t>> Pass() const { return pairs; }
  void WriteBack(CallFrame&) const {}
};

// The core's member function for an implemented service.
template <Service S>
constexpr auto Member() {
#define SIMFW_MEMBER(Name)                                                                         \
  if constexpr (S == Service::Name) {                                                              \
    return &Firmware::Name;                                                                        \
  } else
  SIMFW_IMPLEMENTED_SERVICES(SIMFW_MEMBER) {
    return nullptr;
  }
#undef SIMFW_MEMBER
}

// Out words go back on success; OpenProtocol's test attribute only asks
// whether the protocol is there, and its interface pointer is left alone.
template <Service S, typename Cells>
bool WritesBack(const Cells& cells) {
  if constexpr (S == Service::OpenProtocol) {
    constexpr std::size_t kAttributes = 5;
    static_assert(Info(S).kinds[kAttributes] == ArgKind::Word32);
    return std::get<kAttributes>(cells).value != EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  } else {
    return true;
  }
}

template <Service S, std::size_t... I>
uint64_t Answer(Firmware& core, CallFrame& frame, std::index_sequence<I...>) {
  constexpr const ServiceInfo& info = Info(S);
  unsigned next = 0;
  // A braced list is evaluated left to right: the arguments are read in order.
  std::tuple<Cell<info.kinds[I]>...> cells{Cell<info.kinds[I]>(frame, next)...};
  const EFI_STATUS status =
      std::apply([&](auto&... cell) { return (core.*Member<S>())(cell.Pass()...); }, cells);
  if (status == EFI_SUCCESS && WritesBack<S>(cells)) {
    std::apply([&](const auto&... cell) { (cell.WriteBack(frame), ...); }, cells);
  }
  return status;
}

// An unimplemented slot records its argument words, each cut to its kind's width.
template <Service S>
uint64_t RecordUnsupported(Firmware& core, CallFrame& frame) {
  constexpr const ServiceInfo& info = Info(S);
  std::array<uint64_t, info.arity> words{};
  for (unsigned i = 0; i < info.arity; ++i) {
    const uint64_t word = frame.Arg(i);
    switch (info.kinds[i]) {
    case ArgKind::Word32:
      words[i] = uint32_t(word);
      break;
    case ArgKind::Byte:
      words[i] = uint8_t(word);
      break;
    default:
      words[i] = word;
    }
  }
  return core.Unsupported(S, words);
}

template <Service S>
uint64_t ServeOne(Firmware& core, CallFrame& frame) {
  if constexpr (IsImplemented(S)) {
    return Answer<S>(core, frame, std::make_index_sequence<Info(S).arity>{});
  } else {
    return RecordUnsupported<S>(core, frame);
  }
}

} // namespace

uint64_t ServeCall(Firmware& core, Service service, CallFrame& frame) {
  switch (service) {
#define SIMFW_CASE(Name, Type, Kinds)                                                              \
  case Service::Name:                                                                              \
    return ServeOne<Service::Name>(core, frame);
    QUARN_BOOT_SERVICE_LIST(SIMFW_CASE)
    QUARN_RUNTIME_SERVICE_LIST(SIMFW_CASE)
#undef SIMFW_CASE
  }
  frame.Refuse("a call of a slot outside the service tables");
}

uint64_t ServeSinkEntry(MessageSink* sink, unsigned entry, CallFrame& frame) {
  if (sink == nullptr) {
    frame.Refuse("a message sink entry was called but no sink is installed");
  }
  constexpr unsigned kWrite = offsetof(DEBUG_MESSAGE_SINK_PROTOCOL, WriteMessage) / 8;
  constexpr unsigned kReport = offsetof(DEBUG_MESSAGE_SINK_PROTOCOL, ReportCode) / 8;
  constexpr unsigned kMask = offsetof(DEBUG_MESSAGE_SINK_PROTOCOL, GetMessageMask) / 8;
  switch (entry) {
  case kWrite: {
    const uint64_t text = frame.Arg(0), length = frame.Arg(1);
    // A wild length cannot exhaust the host: only the recorded part is read.
    std::string copy(text == 0 ? 0 : std::min(length, MessageSink::kMaxRecordedText), '\0');
    if (!copy.empty()) {
      frame.Read(text, {reinterpret_cast<uint8_t*>(copy.data()), copy.size()});
    }
    sink->WriteMessage(copy, length);
    return 0;
  }
  case kReport:
    return sink->ReportCode(uint8_t(frame.Arg(0)), frame.Arg(1));
  case kMask:
    return sink->GetMessageMask(uint8_t(frame.Arg(0)));
  default:
    sink->UnexpectedEntry(entry + 1); // entries count from 1 in the records
    return 0;
  }
}

} // namespace simfw
