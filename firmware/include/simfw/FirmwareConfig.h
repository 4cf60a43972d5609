// What a scenario's firmware looks like, independent of who runs the driver:
// the system table revision, the configuration table, the HOB list, an
// optional message sink and injected faults. The host presentation and the
// image runner build their tables from the same description.
#pragma once

#include <cstdint>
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

} // namespace simfw
