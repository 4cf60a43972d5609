// SPDX-License-Identifier: BSD-2-Clause
// What a scenario's firmware looks like, independent of who runs the driver:
// the system table revision, the configuration table, the HOB list, an
// optional message sink and injected faults. The host presentation and the
// image runner build their tables from the same description.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "Uefi.h"
#include "simfw/Firmware.h"
#include "simfw/HobListBuilder.h"
#include "simfw/MessageSink.h"

namespace simfw {

struct ConfigTableEntry {
  EFI_GUID vendorGuid;
  uint64_t vendorTable = 0; // used as given, unless hobList is set
  bool hobList = false;     // vendorTable := where the presentation placed the HOB list

  static ConfigTableEntry HobList(); // gEfiHobListGuid, pointing at the HOB list
};

struct FirmwareConfig {
  uint32_t revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  std::vector<ConfigTableEntry> configurationTable{ConfigTableEntry::HobList()};
  HobListBuilder hobList = HobListBuilder::Minimal();
  std::optional<MessageSinkConfig> messageSink; // installed before the driver starts
  std::vector<Fault> faults;

  // The project's default server board: revision 2.70, one configuration
  // table entry (the HOB list: a hand-off HOB and the end HOB, no level HOB),
  // no message sink, no faults.
  static FirmwareConfig DefaultServerBoard() { return {}; }
};

// CRC-32 as UEFI table headers use it (IEEE 802.3, reflected, init and final
// XOR 0xFFFFFFFF).
uint32_t Crc32(std::span<const uint8_t> bytes);

// Sets a table's HeaderSize and CRC32; the rest of the table must be final.
template <typename T>
void SealHeader(T& table) {
  table.Hdr.HeaderSize = sizeof(T);
  table.Hdr.CRC32 = 0;
  std::array<uint8_t, sizeof(T)> bytes;
  std::memcpy(bytes.data(), &table, sizeof(T));
  table.Hdr.CRC32 = Crc32(bytes);
}

// What every scenario's tables hold, whoever presents them, so that the host
// build and the image meet the same firmware.
inline constexpr uint32_t kFirmwareRevision = 0x00010000;
inline constexpr char16_t kFirmwareVendor[] = u"Quarn simulated firmware";
inline constexpr uint32_t kLoadedImageRevision = 0x1000;
inline constexpr EFI_MEMORY_TYPE kImageCodeType = 3; // EfiBootServicesCode
inline constexpr EFI_MEMORY_TYPE kImageDataType = 4; // EfiBootServicesData
// A multiple-interface list without its null terminator would be read off
// the stack for ever; no caller passes anywhere near this many pairs.
inline constexpr unsigned kMaxInterfacePairs = 64;

} // namespace simfw
