// SPDX-License-Identifier: BSD-2-Clause
// Every public value of include/ once, as UEFI and PI fix it, written here as
// a literal: status codes, task priority levels, event types, table
// signatures and revisions, HOB types, GUIDs, and the offsets and sizes of
// the structures the driver and the firmware share. A value changed in a
// header, or a member that moved, fails here even where every other test
// derives its expectation from the same header.
#include <Base.h>
#include <Guids.h>
#include <PiHob.h>
#include <Protocol/DebugMask.h>
#include <Protocol/MessageSink.h>
#include <Uefi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Value {
  const char* name;
  uint64_t value;    // as the header has it
  uint64_t expected; // as UEFI or PI fixes it
};

void ExpectValues(std::initializer_list<Value> rows) {
  for (const Value& row : rows) {
    EXPECT_EQ(row.value, row.expected) << row.name;
  }
}

#define QUARN_VALUE(Name, Expected)                                                                \
  Value {                                                                                          \
#Name, static_cast < uint64_t>(Name), Expected                                                 \
  }

TEST(PublicValues, StatusCodes) {
  ExpectValues({
      QUARN_VALUE(RETURN_SUCCESS, 0),
      QUARN_VALUE(RETURN_LOAD_ERROR, 0x8000000000000001),
      QUARN_VALUE(RETURN_INVALID_PARAMETER, 0x8000000000000002),
      QUARN_VALUE(RETURN_UNSUPPORTED, 0x8000000000000003),
      QUARN_VALUE(RETURN_BAD_BUFFER_SIZE, 0x8000000000000004),
      QUARN_VALUE(RETURN_BUFFER_TOO_SMALL, 0x8000000000000005),
      QUARN_VALUE(RETURN_NOT_READY, 0x8000000000000006),
      QUARN_VALUE(RETURN_DEVICE_ERROR, 0x8000000000000007),
      QUARN_VALUE(RETURN_WRITE_PROTECTED, 0x8000000000000008),
      QUARN_VALUE(RETURN_OUT_OF_RESOURCES, 0x8000000000000009),
      QUARN_VALUE(RETURN_VOLUME_CORRUPTED, 0x800000000000000A),
      QUARN_VALUE(RETURN_VOLUME_FULL, 0x800000000000000B),
      QUARN_VALUE(RETURN_NO_MEDIA, 0x800000000000000C),
      QUARN_VALUE(RETURN_MEDIA_CHANGED, 0x800000000000000D),
      QUARN_VALUE(RETURN_NOT_FOUND, 0x800000000000000E),
      QUARN_VALUE(RETURN_ACCESS_DENIED, 0x800000000000000F),
      QUARN_VALUE(RETURN_NO_RESPONSE, 0x8000000000000010),
      QUARN_VALUE(RETURN_NO_MAPPING, 0x8000000000000011),
      QUARN_VALUE(RETURN_TIMEOUT, 0x8000000000000012),
      QUARN_VALUE(RETURN_NOT_STARTED, 0x8000000000000013),
      QUARN_VALUE(RETURN_ALREADY_STARTED, 0x8000000000000014),
      QUARN_VALUE(RETURN_ABORTED, 0x8000000000000015),
      QUARN_VALUE(RETURN_ICMP_ERROR, 0x8000000000000016),
      QUARN_VALUE(RETURN_TFTP_ERROR, 0x8000000000000017),
      QUARN_VALUE(RETURN_PROTOCOL_ERROR, 0x8000000000000018),
      QUARN_VALUE(RETURN_INCOMPATIBLE_VERSION, 0x8000000000000019),
      QUARN_VALUE(RETURN_SECURITY_VIOLATION, 0x800000000000001A),
      QUARN_VALUE(RETURN_CRC_ERROR, 0x800000000000001B),
      QUARN_VALUE(RETURN_END_OF_MEDIA, 0x800000000000001C),
      QUARN_VALUE(RETURN_END_OF_FILE, 0x800000000000001F),
      QUARN_VALUE(RETURN_INVALID_LANGUAGE, 0x8000000000000020),
      QUARN_VALUE(RETURN_COMPROMISED_DATA, 0x8000000000000021),
      QUARN_VALUE(RETURN_IP_ADDRESS_CONFLICT, 0x8000000000000022),
      QUARN_VALUE(RETURN_HTTP_ERROR, 0x8000000000000023),
      QUARN_VALUE(RETURN_WARN_UNKNOWN_GLYPH, 1),
      QUARN_VALUE(RETURN_WARN_DELETE_FAILURE, 2),
      QUARN_VALUE(RETURN_WARN_WRITE_FAILURE, 3),
      QUARN_VALUE(RETURN_WARN_BUFFER_TOO_SMALL, 4),
      QUARN_VALUE(RETURN_WARN_STALE_DATA, 5),
      QUARN_VALUE(RETURN_WARN_FILE_SYSTEM, 6),
      QUARN_VALUE(RETURN_WARN_RESET_REQUIRED, 7),
      // The EFI_ names are the same values.
      QUARN_VALUE(EFI_SUCCESS, 0),
      QUARN_VALUE(EFI_INVALID_PARAMETER, 0x8000000000000002),
      QUARN_VALUE(EFI_NOT_FOUND, 0x800000000000000E),
      QUARN_VALUE(EFI_INCOMPATIBLE_VERSION, 0x8000000000000019),
      QUARN_VALUE(EFI_END_OF_FILE, 0x800000000000001F),
      QUARN_VALUE(MAX_BIT, 0x8000000000000000),
  });
}

// A status added to the list gets its row above.
TEST(PublicValues, EveryListedStatusHasItsRow) {
#define QUARN_COUNT(Kind, Code, Symbol, Text) +1
  EXPECT_EQ(0 QUARN_STATUS_LIST(QUARN_COUNT), 41);
#undef QUARN_COUNT
}

TEST(PublicValues, TaskPriorityLevelsAndEventTypes) {
  ExpectValues({
      QUARN_VALUE(TPL_APPLICATION, 4),
      QUARN_VALUE(TPL_CALLBACK, 8),
      QUARN_VALUE(TPL_NOTIFY, 16),
      QUARN_VALUE(TPL_HIGH_LEVEL, 31),
      QUARN_VALUE(EVT_TIMER, 0x80000000),
      QUARN_VALUE(EVT_RUNTIME, 0x40000000),
      QUARN_VALUE(EVT_NOTIFY_WAIT, 0x00000100),
      QUARN_VALUE(EVT_NOTIFY_SIGNAL, 0x00000200),
      QUARN_VALUE(EVT_SIGNAL_EXIT_BOOT_SERVICES, 0x00000201),
      QUARN_VALUE(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, 0x60000202),
      QUARN_VALUE(EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, 0x00000001),
      QUARN_VALUE(EFI_OPEN_PROTOCOL_GET_PROTOCOL, 0x00000002),
      QUARN_VALUE(EFI_OPEN_PROTOCOL_TEST_PROTOCOL, 0x00000004),
  });
}

// Signatures as the eight ASCII bytes a table starts with.
std::string SignatureText(uint64_t signature) {
  char text[8];
  std::memcpy(text, &signature, sizeof text);
  return std::string(text, sizeof text);
}

TEST(PublicValues, TableSignaturesAndRevisions) {
  EXPECT_EQ(SignatureText(EFI_SYSTEM_TABLE_SIGNATURE), "IBI SYST");
  EXPECT_EQ(SignatureText(EFI_BOOT_SERVICES_SIGNATURE), "BOOTSERV");
  EXPECT_EQ(SignatureText(EFI_RUNTIME_SERVICES_SIGNATURE), "RUNTSERV");
  ExpectValues({
      QUARN_VALUE(EFI_SYSTEM_TABLE_SIGNATURE, 0x5453595320494249),
      QUARN_VALUE(EFI_BOOT_SERVICES_SIGNATURE, 0x56524553544F4F42),
      QUARN_VALUE(EFI_RUNTIME_SERVICES_SIGNATURE, 0x56524553544E5552),
      QUARN_VALUE(EFI_2_70_SYSTEM_TABLE_REVISION, 0x00020046),
      QUARN_VALUE(EFI_DEBUG_MASK_REVISION, 0x00010000),
  });
}

TEST(PublicValues, HobTypes) {
  ExpectValues({
      QUARN_VALUE(EFI_HOB_TYPE_HANDOFF, 0x0001),
      QUARN_VALUE(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x0002),
      QUARN_VALUE(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x0003),
      QUARN_VALUE(EFI_HOB_TYPE_GUID_EXTENSION, 0x0004),
      QUARN_VALUE(EFI_HOB_TYPE_FV, 0x0005),
      QUARN_VALUE(EFI_HOB_TYPE_CPU, 0x0006),
      QUARN_VALUE(EFI_HOB_TYPE_UNUSED, 0xFFFE),
      QUARN_VALUE(EFI_HOB_TYPE_END_OF_HOB_LIST, 0xFFFF),
  });
}

// A GUID as its registry text, the form the UEFI and PI documents give.
std::string GuidText(const EFI_GUID& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

TEST(PublicValues, Guids) {
  const std::pair<const EFI_GUID*, const char*> rows[] = {
      {&gEfiEndOfDxeEventGroupGuid, "02CE967A-DD7E-4FFC-9EE7-810CF0470880"},
      {&gEfiDebugMaskProtocolGuid, "4C8A2451-C207-405B-9694-99EA13251341"},
      {&gEfiHobListGuid, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {&gEfiGenericVariableGuid, "59D1C24F-50F1-401A-B101-F33E0DAED443"},
      {&gPlatformDebugLevelHobGuid, "823A73E4-4D7E-4084-AFAD-E722C881B3A2"},
      {&gDebugMessageSinkProtocolGuid, "ABD42415-C454-4718-BE06-4123E143685A"},
      {&gPerformanceCounterFrequencyGuid, "9F4A7C21-36B8-4E0D-A15C-72E30B94D658"},
      {&gEfiLoadedImageProtocolGuid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
  };
  for (const auto& [guid, text] : rows) {
    EXPECT_EQ(GuidText(*guid), text);
  }
}

// Where each member lies and how wide it is.
struct Member {
  const char* name;
  std::size_t offset, size;
  std::size_t expectedOffset, expectedSize;
};
#define QUARN_MEMBER(Type, Name, Offset, Size)                                                     \
  Member {                                                                                         \
#Type "." #Name, offsetof(Type, Name), sizeof(Type::Name), Offset, Size                        \
  }
#define QUARN_SIZE(Type, Size)                                                                     \
  Member {                                                                                         \
#Type, 0, sizeof(Type), 0, Size                                                                \
  }

void ExpectLayout(std::initializer_list<Member> rows) {
  for (const Member& row : rows) {
    EXPECT_EQ(row.offset, row.expectedOffset) << row.name;
    EXPECT_EQ(row.size, row.expectedSize) << row.name;
  }
}

TEST(PublicLayouts, GuidAndTableHeader) {
  ExpectLayout({
      QUARN_MEMBER(EFI_GUID, Data1, 0, 4),
      QUARN_MEMBER(EFI_GUID, Data2, 4, 2),
      QUARN_MEMBER(EFI_GUID, Data3, 6, 2),
      QUARN_MEMBER(EFI_GUID, Data4, 8, 8),
      QUARN_SIZE(EFI_GUID, 16),
      QUARN_MEMBER(EFI_TABLE_HEADER, Signature, 0, 8),
      QUARN_MEMBER(EFI_TABLE_HEADER, Revision, 8, 4),
      QUARN_MEMBER(EFI_TABLE_HEADER, HeaderSize, 12, 4),
      QUARN_MEMBER(EFI_TABLE_HEADER, CRC32, 16, 4),
      QUARN_MEMBER(EFI_TABLE_HEADER, Reserved, 20, 4),
      QUARN_SIZE(EFI_TABLE_HEADER, 24),
  });
}

TEST(PublicLayouts, SystemTableAndConfigurationTable) {
  ExpectLayout({
      QUARN_MEMBER(EFI_SYSTEM_TABLE, Hdr, 0, 24),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, FirmwareVendor, 24, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, FirmwareRevision, 32, 4),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, ConsoleInHandle, 40, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, ConIn, 48, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, ConsoleOutHandle, 56, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, ConOut, 64, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, StandardErrorHandle, 72, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, StdErr, 80, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, RuntimeServices, 88, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, BootServices, 96, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, NumberOfTableEntries, 104, 8),
      QUARN_MEMBER(EFI_SYSTEM_TABLE, ConfigurationTable, 112, 8),
      QUARN_SIZE(EFI_SYSTEM_TABLE, 120),
      QUARN_MEMBER(EFI_CONFIGURATION_TABLE, VendorGuid, 0, 16),
      QUARN_MEMBER(EFI_CONFIGURATION_TABLE, VendorTable, 16, 8),
      QUARN_SIZE(EFI_CONFIGURATION_TABLE, 24),
      QUARN_MEMBER(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 8, 8),
      QUARN_SIZE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 80),
  });
}

TEST(PublicLayouts, BootServices) {
  ExpectLayout({
      QUARN_MEMBER(EFI_BOOT_SERVICES, Hdr, 0, 24),
      QUARN_MEMBER(EFI_BOOT_SERVICES, RaiseTPL, 24, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, RestoreTPL, 32, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, AllocatePages, 40, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, FreePages, 48, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, GetMemoryMap, 56, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, AllocatePool, 64, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, FreePool, 72, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, CreateEvent, 80, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, SetTimer, 88, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, WaitForEvent, 96, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, SignalEvent, 104, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, CloseEvent, 112, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, CheckEvent, 120, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, InstallProtocolInterface, 128, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, ReinstallProtocolInterface, 136, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, UninstallProtocolInterface, 144, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, HandleProtocol, 152, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, Reserved, 160, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, RegisterProtocolNotify, 168, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, LocateHandle, 176, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, LocateDevicePath, 184, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, InstallConfigurationTable, 192, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, LoadImage, 200, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, StartImage, 208, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, Exit, 216, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, UnloadImage, 224, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, ExitBootServices, 232, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, GetNextMonotonicCount, 240, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, Stall, 248, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, SetWatchdogTimer, 256, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, ConnectController, 264, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, DisconnectController, 272, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, OpenProtocol, 280, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, CloseProtocol, 288, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, OpenProtocolInformation, 296, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, ProtocolsPerHandle, 304, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, LocateHandleBuffer, 312, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, LocateProtocol, 320, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, 328, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, 336, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, CalculateCrc32, 344, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, CopyMem, 352, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, SetMem, 360, 8),
      QUARN_MEMBER(EFI_BOOT_SERVICES, CreateEventEx, 368, 8),
      QUARN_SIZE(EFI_BOOT_SERVICES, 376),
  });
}

TEST(PublicLayouts, RuntimeServices) {
  ExpectLayout({
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, Hdr, 0, 24),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, GetTime, 24, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, SetTime, 32, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, GetWakeupTime, 40, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, SetWakeupTime, 48, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 56, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, ConvertPointer, 64, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, GetVariable, 72, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, GetNextVariableName, 80, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, SetVariable, 88, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount, 96, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, ResetSystem, 104, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, UpdateCapsule, 112, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities, 120, 8),
      QUARN_MEMBER(EFI_RUNTIME_SERVICES, QueryVariableInfo, 128, 8),
      QUARN_SIZE(EFI_RUNTIME_SERVICES, 136),
  });
}

TEST(PublicLayouts, LoadedImageAndDevicePath) {
  ExpectLayout({
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, Revision, 0, 4),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, 8, 8),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, 16, 8),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 24, 8),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 32, 8),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, Reserved, 40, 8),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 48, 4),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 56, 8),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 64, 8),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 72, 8),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 80, 4),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, 84, 4),
      QUARN_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, Unload, 88, 8),
      QUARN_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 96),
      QUARN_MEMBER(EFI_DEVICE_PATH_PROTOCOL, Type, 0, 1),
      QUARN_MEMBER(EFI_DEVICE_PATH_PROTOCOL, SubType, 1, 1),
      QUARN_MEMBER(EFI_DEVICE_PATH_PROTOCOL, Length, 2, 2),
      QUARN_SIZE(EFI_DEVICE_PATH_PROTOCOL, 4),
  });
}

TEST(PublicLayouts, Hobs) {
  ExpectLayout({
      QUARN_MEMBER(EFI_HOB_GENERIC_HEADER, HobType, 0, 2),
      QUARN_MEMBER(EFI_HOB_GENERIC_HEADER, HobLength, 2, 2),
      QUARN_MEMBER(EFI_HOB_GENERIC_HEADER, Reserved, 4, 4),
      QUARN_SIZE(EFI_HOB_GENERIC_HEADER, 8),
      QUARN_MEMBER(EFI_HOB_GUID_TYPE, Header, 0, 8),
      QUARN_MEMBER(EFI_HOB_GUID_TYPE, Name, 8, 16),
      QUARN_SIZE(EFI_HOB_GUID_TYPE, 24),
  });
}

TEST(PublicLayouts, DebugMaskAndMessageSinkProtocols) {
  ExpectLayout({
      QUARN_MEMBER(EFI_DEBUG_MASK_PROTOCOL, Revision, 0, 8),
      QUARN_MEMBER(EFI_DEBUG_MASK_PROTOCOL, GetDebugMask, 8, 8),
      QUARN_MEMBER(EFI_DEBUG_MASK_PROTOCOL, SetDebugMask, 16, 8),
      QUARN_SIZE(EFI_DEBUG_MASK_PROTOCOL, 24),
      QUARN_MEMBER(DEBUG_MESSAGE_SINK_PROTOCOL, WriteMessage, 0, 8),
      QUARN_MEMBER(DEBUG_MESSAGE_SINK_PROTOCOL, Reserved1, 8, 8),
      QUARN_MEMBER(DEBUG_MESSAGE_SINK_PROTOCOL, Reserved2, 16, 8),
      QUARN_MEMBER(DEBUG_MESSAGE_SINK_PROTOCOL, Reserved3, 24, 8),
      QUARN_MEMBER(DEBUG_MESSAGE_SINK_PROTOCOL, ReportCode, 32, 8),
      QUARN_MEMBER(DEBUG_MESSAGE_SINK_PROTOCOL, GetMessageMask, 40, 8),
      QUARN_SIZE(DEBUG_MESSAGE_SINK_PROTOCOL, 48),
  });
}

} // namespace
