// SPDX-License-Identifier: BSD-2-Clause
// The slots of the simulated firmware's service tables, derived from the one
// service list (ServiceList.h): the Service enumeration in table order, and
// for each service its name, its table, its slot's offset and the kinds of
// its arguments. Adding a service to the list adds it here, to the tables,
// the dispatch and every name a tool prints or accepts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "Uefi.h"

namespace simfw {

// Every slot of EFI_BOOT_SERVICES (table order), then every slot of
// EFI_RUNTIME_SERVICES (table order).
enum class Service : uint8_t {
#define SIMFW_ENUMERATE(Name, Type, Kinds) Name,
  QUARN_BOOT_SERVICE_LIST(SIMFW_ENUMERATE) QUARN_RUNTIME_SERVICE_LIST(SIMFW_ENUMERATE)
#undef SIMFW_ENUMERATE
};

// What one argument is to the firmware that decodes it (see ServiceList.h).
enum class ArgKind : uint8_t { Word, Word32, Byte, GuidIn, WordOut, WordInOut, GuidWordPairs };

// The kind's name as the service list writes it: "WordOut".
constexpr std::string_view ArgKindName(ArgKind kind) {
  constexpr std::string_view names[] = {"Word",    "Word32",    "Byte",         "GuidIn",
                                        "WordOut", "WordInOut", "GuidWordPairs"};
  return std::size_t(kind) < std::size(names) ? names[std::size_t(kind)] : "?";
}

inline constexpr std::size_t kMaxServiceArgs = 6;

struct ServiceInfo {
  std::string_view name;
  bool boot = true;       // in EFI_BOOT_SERVICES, or else in EFI_RUNTIME_SERVICES
  std::size_t offset = 0; // of the slot's function pointer in its table
  std::size_t arity = 0;  // named arguments; GuidWordPairs stands for the variadic rest
  std::array<ArgKind, kMaxServiceArgs> kinds{};

  constexpr ServiceInfo(std::string_view n, bool b, std::size_t o, std::initializer_list<ArgKind> k)
      : name(n), boot(b), offset(o), arity(k.size()) {
    std::size_t i = 0;
    for (ArgKind kind : k) {
      kinds[i++] = kind;
    }
  }
};

#define SIMFW_COUNT(Name, Type, Kinds) +1
inline constexpr std::size_t kBootServiceCount = 0 QUARN_BOOT_SERVICE_LIST(SIMFW_COUNT);
inline constexpr std::size_t kRuntimeServiceCount = 0 QUARN_RUNTIME_SERVICE_LIST(SIMFW_COUNT);
#undef SIMFW_COUNT
inline constexpr std::size_t kServiceCount = kBootServiceCount + kRuntimeServiceCount;

// The boot services the driver calls, in the list's order.
#define SIMFW_DRIVER_SERVICE(Name) Service::Name,
inline constexpr Service kDriverServices[] = {QUARN_DRIVER_SERVICE_LIST(SIMFW_DRIVER_SERVICE)};
#undef SIMFW_DRIVER_SERVICE

namespace detail {
using enum ArgKind;
#define SIMFW_UNPAREN(...) __VA_ARGS__
#define SIMFW_BOOT_INFO(Name, Type, Kinds)                                                         \
  ServiceInfo(#Name, true, offsetof(EFI_BOOT_SERVICES, Name), {SIMFW_UNPAREN Kinds}),
#define SIMFW_RUNTIME_INFO(Name, Type, Kinds)                                                      \
  ServiceInfo(#Name, false, offsetof(EFI_RUNTIME_SERVICES, Name), {SIMFW_UNPAREN Kinds}),
inline constexpr std::array<ServiceInfo, kServiceCount> kServices = {
    QUARN_BOOT_SERVICE_LIST(SIMFW_BOOT_INFO) QUARN_RUNTIME_SERVICE_LIST(SIMFW_RUNTIME_INFO)};
#undef SIMFW_BOOT_INFO
#undef SIMFW_RUNTIME_INFO
#undef SIMFW_UNPAREN

// Each table is the header and then one pointer per listed slot, in order.
constexpr bool SlotsFollowTheHeader() {
  for (std::size_t i = 0; i < kServiceCount; ++i) {
    const std::size_t index = i < kBootServiceCount ? i : i - kBootServiceCount;
    if (kServices[i].offset != sizeof(EFI_TABLE_HEADER) + 8 * index) {
      return false;
    }
  }
  return true;
}
static_assert(SlotsFollowTheHeader());
static_assert(sizeof(EFI_BOOT_SERVICES) == sizeof(EFI_TABLE_HEADER) + 8 * kBootServiceCount);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == sizeof(EFI_TABLE_HEADER) + 8 * kRuntimeServiceCount);
} // namespace detail

constexpr const ServiceInfo& Info(Service s) {
  return detail::kServices[std::size_t(s)];
}
constexpr bool IsBootService(Service s) {
  return Info(s).boot;
}
// Byte offset of the service's function pointer in its table (boot or runtime).
constexpr std::size_t SlotOffset(Service s) {
  return Info(s).offset;
}
constexpr Service BootServiceAt(std::size_t index) {
  return Service(index);
}
constexpr Service RuntimeServiceAt(std::size_t index) {
  return Service(kBootServiceCount + index);
}
// "CreateEventEx"; "?" for a value outside the list.
constexpr std::string_view ServiceName(Service s) {
  return std::size_t(s) < kServiceCount ? Info(s).name : std::string_view("?");
}
// The service of that name, as a tool's options spell it.
constexpr std::optional<Service> ServiceNamed(std::string_view name) {
  for (std::size_t i = 0; i < kServiceCount; ++i) {
    if (detail::kServices[i].name == name) {
      return Service(i);
    }
  }
  return std::nullopt;
}

} // namespace simfw
