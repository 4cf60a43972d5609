// SPDX-License-Identifier: BSD-2-Clause
// UEFI system table, boot and runtime services and the configuration table,
// laid out member for member as the UEFI specification (2.x) defines them:
// firmware fills these tables, so every slot must sit at its architectural
// offset, including the services this driver never calls. The service slots
// come from ServiceList.h; the offsets are pinned below each structure.
#pragma once

#include "Base.h"
#include "ServiceList.h"

// Declares the binary interface through which the firmware and this image call each other. The
// firmware hands an entry point its image handle and the system table; from that table, pointers
// lead to the boot services, runtime services, consoles and configuration table, and calls go
// through the function pointers stored there. The static assertions assume 8-byte pointers and
// stop the build when a checked member moves, since a shifted slot would call the wrong service.
// Handles and events are both plain VOID pointers, so the compiler can't catch one passed for the
// other.
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// Priority levels are ordered by number, and a higher one interrupts work at a lower one. Code
// that raises the level must restore the old value afterwards, in reverse order when raises are
// nested.
#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// This value already contains EVT_NOTIFY_SIGNAL: 0x201 is 0x200 plus 1. Testing only the 0x200 bit
// therefore doesn't tell it from an ordinary signal event.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
// Includes both EVT_RUNTIME (0x40000000) and EVT_NOTIFY_SIGNAL (0x200), so neither has to be added
// by the caller.
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// Signatures are little-endian integers: the lowest byte, 0x49 or 'I', comes first in memory,
// which makes the text readable in a dump.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL  // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL
// The major version sits in the upper 16 bits and the minor in the lower, giving 0x00020046 for
// 2.70. Revisions can thus be compared as plain integers.
#define EFI_2_70_SYSTEM_TABLE_REVISION ((2u << 16) | 70u)

// Common start of the system, boot and runtime tables. HeaderSize covers the whole table, not just
// these 24 bytes, and CRC32 is calculated over that size with the CRC32 field itself taken as
// zero.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The enumerator order is part of the firmware interface, as the numbers 0 to 2 are what gets
// passed. MaxAllocateType is only the upper bound, not a valid request.
typedef enum {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
} EFI_ALLOCATE_TYPE;

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;

// TimerCancel is 0, TimerPeriodic 1 and TimerRelative 2; reordering them would change what the
// firmware is asked to do.
typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;

typedef enum {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
} EFI_RESET_TYPE;

// A fixed 32-bit integer instead of an enum, so values outside the standard list can be held and
// the width inside structures is certain.
typedef UINT32 EFI_MEMORY_TYPE;

// Four padding bytes follow Type, which puts PhysicalStart at offset 8. When walking a memory map,
// step by the descriptor size the firmware reports and not by sizeof, because the firmware may use
// larger descriptors.
typedef struct {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;

typedef struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

// The pad bytes are explicit: Pad1 brings Nanosecond to offset 8, and Pad2 fills the structure to
// 16 bytes.
typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;

typedef struct {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

// Left incomplete, which is enough to pass pointers to it; code that takes its size or reads a
// member won't compile.
typedef struct EFI_CAPSULE_HEADER EFI_CAPSULE_HEADER;

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
// Asks only whether the protocol is present, so the caller must not expect an interface pointer
// back.
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004u

// The firmware calls this function, so it must be declared EFIAPI; with another calling convention
// Event and Context would arrive in the wrong registers.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// A slot's member is declared from its type as the service list gives it.
template <typename T>
using QUARN_SLOT_TYPE = T;
// Going through the alias lets a function pointer type stand before the member name, where plain C
// syntax would need the name inside the type. Kinds is ignored here.
#define QUARN_DECLARE_SLOT(Name, Type, Kinds) QUARN_SLOT_TYPE<Type> Name;

// Slot order comes entirely from the list, so an entry inserted there moves every later one by 8
// bytes. CreateEvent at 80 means seven slots precede it: 24 + 7 * 8.
typedef struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  QUARN_BOOT_SERVICE_LIST(QUARN_DECLARE_SLOT)
} EFI_BOOT_SERVICES;
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
// A reserved slot still takes its 8 bytes; dropping it would shift all services after it.
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 160);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 208);
static_assert(offsetof(EFI_BOOT_SERVICES, UnloadImage) == 224);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 336);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);
// Catches entries added or lost after the last checked offset: 24 + 44 * 8 = 376.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// Built like the boot services table, with 14 slots after the header: 24 + 14 * 8 = 136.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  QUARN_RUNTIME_SERVICE_LIST(QUARN_DECLARE_SLOT)
} EFI_RUNTIME_SERVICES;
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

#undef QUARN_DECLARE_SLOT

// Element of the array that the system table's ConfigurationTable points to. Its 24-byte size is
// the array stride, so a wrong size would misread every entry after the first.
typedef struct {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
} EFI_CONFIGURATION_TABLE;
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// Console protocols: only the output string member is used (by the
// firmware test application); the rest are opaque slots.
typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)
  (struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // The string must be null-terminated, as no length is passed. This has to be the same protocol
  // pointer the function was read from.
  EFI_STATUS(EFIAPI* OutputString)
  (struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  // Untyped from here on, yet each slot keeps its pointer size, so the structure stays at ten
  // pointers, or 80 bytes.
  VOID* TestString;
  VOID* QueryMode;
  VOID* SetMode;
  VOID* SetAttribute;
  VOID* ClearScreen;
  VOID* SetCursorPosition;
  VOID* EnableCursor;
  VOID* Mode;
} EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

// FirmwareRevision is followed by four padding bytes, so ConsoleInHandle lands at 40 and not 36.
// After a successful ExitBootServices the boot services and console protocols must no longer be
// used, while RuntimeServices stays available.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Number of elements in ConfigurationTable, and the only bound for a search, as the array has no
  // end marker.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
} EFI_SYSTEM_TABLE;
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// EFI_LOADED_IMAGE_PROTOCOL, as firmware installs it on every image handle.
typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  // The two 32-bit memory types share one 8-byte unit at 80 and 84, which leaves Unload at 88
  // without padding.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Called by the firmware when the image is to be unloaded. An image that sets it must release
  // there whatever would still point into its code or data.
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE ImageHandle);
} EFI_LOADED_IMAGE_PROTOCOL;
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

// An error status returned from the entry point makes the firmware unload the image, so anything
// registered before the failure must be undone first.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE* SystemTable);
