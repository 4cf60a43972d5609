// SPDX-License-Identifier: BSD-2-Clause
// The firmware's tables, written into guest memory once before the first call.
#include "GuestTables.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "Guids.h"
#include "PiHob.h"
#include "Thunks.h"
#include "Uefi.h"

namespace runner {

namespace {

// A service table whose every slot is its service's thunk.
template <typename Table>
Table ThunkTable(uint64_t signature, uint32_t revision, bool boot) {
  // Zeroed first, so whatever no service fills reads as null in the guest.
  Table table{};
  table.Hdr.Signature = signature;
  table.Hdr.Revision = revision;
  auto* bytes = reinterpret_cast<uint8_t*>(&table);
  for (std::size_t i = 0; i < simfw::kServiceCount; ++i) {
    const auto service = simfw::Service(i);
    // A service belongs to one table or the other, so the two calls, with `boot` true and false,
    // place each thunk once.
    if (simfw::IsBootService(service) == boot) {
      const uint64_t address = thunk::ForService(service);
      // The thunk's guest address goes in as raw bytes at the slot's offset. It is no host
      // function, so host code must not call through this table.
      std::copy_n(reinterpret_cast<const uint8_t*>(&address), sizeof address,
                  bytes + simfw::SlotOffset(service));
    }
  }
  // A UEFI table header carries a CRC32 over the whole table, so sealing has to come after the
  // last slot is filled.
  simfw::SealHeader(table);
  return table;
}

} // namespace

GuestMemory::GuestMemory(Cpu& cpu, uint64_t base, uint64_t size)
    : cpu_(cpu), next_(base), end_(base + size) {}

uint64_t GuestMemory::Allocate(uint64_t size, uint64_t align) {
  // Rounds up to a multiple of `align`, which must be a power of two: 0x1009 with 16 gives 0x1018,
  // and clearing the low four bits gives 0x1010.
  const uint64_t at = (next_ + align - 1) & ~(align - 1);
  // A block may end exactly at end_. A refused request leaves next_ where it was.
  if (at + size > end_) {
    throw std::runtime_error("the firmware's tables do not fit in guest memory");
  }
  next_ = at + size;
  return at;
}

GuestTables::GuestTables(Cpu& cpu, simfw::Firmware& core, const LoadedImage& image,
                         simfw::FirmwareConfig& config) {
  // Mapped here and not in Build, which runs again on every reset over the same region.
  cpu.Map(guest::FirmwareBase, guest::FirmwareSize);
  Build(cpu, core, image, config);
}

void GuestTables::Build(Cpu& cpu, simfw::Firmware& core, const LoadedImage& image,
                        const simfw::FirmwareConfig& config) {
  // Each build allocates from the region's start again, so the same sizes in the same order give
  // the same addresses.
  GuestMemory memory(cpu, guest::FirmwareBase, guest::FirmwareSize);
  // Set below only when there is a sink; without this a rebuild would keep the former table's
  // address.
  sinkTable = 0;

  // The service tables depend on the revision alone; sealing them is most
  // of the cost of a rebuild.
  if (!services_ || services_->revision != config.revision) {
    services_ = ServiceTables{
        config.revision,
        ThunkTable<EFI_BOOT_SERVICES>(EFI_BOOT_SERVICES_SIGNATURE, config.revision, true),
        ThunkTable<EFI_RUNTIME_SERVICES>(EFI_RUNTIME_SERVICES_SIGNATURE, config.revision, false)};
  }
  bootServices = memory.Place(services_->boot);
  runtimeServices = memory.Place(services_->runtime);

  const uint64_t vendor = memory.Allocate(sizeof simfw::kFirmwareVendor);
  cpu.Write(vendor, {reinterpret_cast<const uint8_t*>(simfw::kFirmwareVendor),
                     sizeof simfw::kFirmwareVendor});

  // The system table's place is needed by the loaded-image record first.
  systemTable = memory.Allocate(sizeof(EFI_SYSTEM_TABLE));

  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  loaded.Revision = simfw::kLoadedImageRevision;
  // The pointers in this record and in the system table are guest addresses, cast to fit the
  // structures. The host must not follow them.
  loaded.SystemTable = reinterpret_cast<EFI_SYSTEM_TABLE*>(systemTable);
  loaded.ImageBase = reinterpret_cast<VOID*>(image.base);
  loaded.ImageSize = image.size;
  loaded.ImageCodeType = simfw::kImageCodeType;
  loaded.ImageDataType = simfw::kImageDataType;
  loadedImage = memory.Place(loaded);
  core.CreateImageHandle(loadedImage);

  for (const simfw::Fault& fault : config.faults) {
    core.FailService(fault);
  }
  // This destroys the former sink, so a raw pointer to it must be replaced after a build, as
  // ImageRunner's Reset does for the thunks.
  sink.reset();
  if (config.messageSink) {
    sink = std::make_unique<simfw::MessageSink>(*config.messageSink);
    std::array<uint64_t, simfw::kSinkEntryCount> entries;
    for (unsigned i = 0; i < simfw::kSinkEntryCount; ++i) {
      entries[i] = thunk::ForSinkEntry(i);
    }
    sinkTable = memory.Place(entries);
    core.InstallFirmwareProtocol(0, gDebugMessageSinkProtocolGuid, sinkTable);
  }

  hobList = memory.Allocate(config.hobList.Size() + sizeof(EFI_HOB_GENERIC_HEADER) + 8, 8);
  // The list is built for the address it will lie at, hence the allocation before it.
  cpu.Write(hobList, config.hobList.BuildGuarded(hobList));

  std::vector<EFI_CONFIGURATION_TABLE> entries;
  for (const simfw::ConfigTableEntry& entry : config.configurationTable) {
    // An entry marked as the HOB list gets the address just written, so the list has to be placed
    // before this loop. Others keep their configured value.
    entries.push_back(
        {entry.vendorGuid, reinterpret_cast<VOID*>(entry.hobList ? hobList : entry.vendorTable)});
  }
  // Room for at least one entry, so that an empty table still has an address of its own;
  // NumberOfTableEntries then says zero.
  configTable =
      memory.Allocate(std::max<std::size_t>(1, entries.size()) * sizeof(EFI_CONFIGURATION_TABLE));
  if (!entries.empty()) {
    cpu.Write(configTable, {reinterpret_cast<const uint8_t*>(entries.data()),
                            entries.size() * sizeof(EFI_CONFIGURATION_TABLE)});
  }

  // Filled last, because it points to the tables placed above.
  EFI_SYSTEM_TABLE st{};
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = config.revision;
  st.FirmwareVendor = reinterpret_cast<CHAR16*>(vendor);
  st.FirmwareRevision = simfw::kFirmwareRevision;
  st.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES*>(runtimeServices);
  st.BootServices = reinterpret_cast<EFI_BOOT_SERVICES*>(bootServices);
  st.NumberOfTableEntries = entries.size();
  st.ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE*>(configTable);
  simfw::SealHeader(st);
  cpu.Store(systemTable, st);

  scratch = memory.Allocate(64);
}

} // namespace runner
