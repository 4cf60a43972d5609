// SPDX-License-Identifier: BSD-2-Clause
// The UEFI boot and runtime services, once: every slot of EFI_BOOT_SERVICES
// and EFI_RUNTIME_SERVICES in table order (UEFI 2.10, chapters 4, 7 and 8).
// The tables' layout (Uefi.h), the simulated firmware's services, its
// dispatch and argument decoding, the image runner's thunks and every
// service name a tool prints or accepts come from these two lists.
//
// QUARN_BOOT_SERVICE_LIST(X) and QUARN_RUNTIME_SERVICE_LIST(X) expand
// X(Name, Type, Kinds) once per slot: the member's name, its type (a function
// in the UEFI calling convention; VOID* for the reserved slot) and, in
// parentheses, what each argument is to a firmware that decodes the call:
//   Word           a 64-bit value, or an address passed on as a value
//   Word32, Byte   a 32-bit or 8-bit value in the low bits of its slot
//   GuidIn         the address of a GUID the service reads (may be null)
//   WordOut        the address of a word written only on success (may be null)
//   WordInOut      the address of a word read, and written only on success
//   GuidWordPairs  the rest of a variadic call: (GUID address, word) pairs
//                  up to a null GUID address
#pragma once

#define QUARN_BOOT_SERVICE_LIST(X)                                                                 \
  /* Task priority services */                                                                     \
  X(RaiseTPL, EFI_TPL(EFIAPI*)(EFI_TPL NewTpl), (Word))                                            \
  X(RestoreTPL, VOID(EFIAPI*)(EFI_TPL OldTpl), (Word))                                             \
  /* Memory services */                                                                            \
  X(AllocatePages,                                                                                 \
    EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,           \
                        EFI_PHYSICAL_ADDRESS * Memory),                                            \
    (Word32, Word32, Word, Word))                                                                  \
  X(FreePages, EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages), (Word, Word))        \
  X(GetMemoryMap,                                                                                  \
    EFI_STATUS(EFIAPI*)(UINTN * MemoryMapSize, EFI_MEMORY_DESCRIPTOR * MemoryMap, UINTN * MapKey,  \
                        UINTN * DescriptorSize, UINT32 * DescriptorVersion),                       \
    (Word, Word, Word, Word, Word))                                                                \
  X(AllocatePool, EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID * *Buffer),       \
    (Word32, Word, Word))                                                                          \
  X(FreePool, EFI_STATUS(EFIAPI*)(VOID * Buffer), (Word))                                          \
  /* Event and timer services */                                                                   \
  X(CreateEvent,                                                                                   \
    EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,           \
                        VOID * NotifyContext, EFI_EVENT * Event),                                  \
    (Word32, Word, Word, Word, WordOut))                                                           \
  X(SetTimer, EFI_STATUS(EFIAPI*)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime),      \
    (Word, Word32, Word))                                                                          \
  X(WaitForEvent, EFI_STATUS(EFIAPI*)(UINTN NumberOfEvents, EFI_EVENT * Event, UINTN * Index),     \
    (Word, Word, Word))                                                                            \
  X(SignalEvent, EFI_STATUS(EFIAPI*)(EFI_EVENT Event), (Word))                                     \
  X(CloseEvent, EFI_STATUS(EFIAPI*)(EFI_EVENT Event), (Word))                                      \
  X(CheckEvent, EFI_STATUS(EFIAPI*)(EFI_EVENT Event), (Word))                                      \
  /* Protocol handler services */                                                                  \
  X(InstallProtocolInterface,                                                                      \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE * Handle, const EFI_GUID* Protocol,                             \
                        EFI_INTERFACE_TYPE InterfaceType, VOID* Interface),                        \
    (WordInOut, GuidIn, Word32, Word))                                                             \
  X(ReinstallProtocolInterface,                                                                    \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,           \
                        VOID* NewInterface),                                                       \
    (Word, Word, Word, Word))                                                                      \
  X(UninstallProtocolInterface,                                                                    \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface),             \
    (Word, GuidIn, Word))                                                                          \
  X(HandleProtocol,                                                                                \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface),            \
    (Word, GuidIn, WordOut))                                                                       \
  X(Reserved, VOID*, ())                                                                           \
  X(RegisterProtocolNotify,                                                                        \
    EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration),           \
    (Word, Word, Word))                                                                            \
  X(LocateHandle,                                                                                  \
    EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,               \
                        VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer),                   \
    (Word32, Word, Word, Word, Word))                                                              \
  X(LocateDevicePath,                                                                              \
    EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,           \
                        EFI_HANDLE* Device),                                                       \
    (Word, Word, Word))                                                                            \
  X(InstallConfigurationTable, EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, VOID* Table),             \
    (Word, Word))                                                                                  \
  /* Image services */                                                                             \
  X(LoadImage,                                                                                     \
    EFI_STATUS(EFIAPI*)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,                          \
                        EFI_DEVICE_PATH_PROTOCOL * DevicePath, VOID * SourceBuffer,                \
                        UINTN SourceSize, EFI_HANDLE * ImageHandle),                               \
    (Byte, Word, Word, Word, Word, Word))                                                          \
  X(StartImage,                                                                                    \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, UINTN * ExitDataSize, CHAR16 * *ExitData),         \
    (Word, Word, Word))                                                                            \
  X(Exit,                                                                                          \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,         \
                        CHAR16 * ExitData),                                                        \
    (Word, Word, Word, Word))                                                                      \
  X(UnloadImage, EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle), (Word))                              \
  X(ExitBootServices, EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, UINTN MapKey), (Word, Word))     \
  /* Miscellaneous services */                                                                     \
  X(GetNextMonotonicCount, EFI_STATUS(EFIAPI*)(UINT64 * Count), (Word))                            \
  X(Stall, EFI_STATUS(EFIAPI*)(UINTN Microseconds), (Word))                                        \
  X(SetWatchdogTimer,                                                                              \
    EFI_STATUS(EFIAPI*)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,                        \
                        CHAR16 * WatchdogData),                                                    \
    (Word, Word, Word, Word))                                                                      \
  /* Driver support services */                                                                    \
  X(ConnectController,                                                                             \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE ControllerHandle, EFI_HANDLE * DriverImageHandle,               \
                        EFI_DEVICE_PATH_PROTOCOL * RemainingDevicePath, BOOLEAN Recursive),        \
    (Word, Word, Word, Byte))                                                                      \
  X(DisconnectController,                                                                          \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,                 \
                        EFI_HANDLE ChildHandle),                                                   \
    (Word, Word, Word))                                                                            \
  /* Open and close protocol services */                                                           \
  X(OpenProtocol,                                                                                  \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,             \
                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes),   \
    (Word, GuidIn, WordOut, Word, Word, Word32))                                                   \
  X(CloseProtocol,                                                                                 \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,       \
                        EFI_HANDLE ControllerHandle),                                              \
    (Word, Word, Word, Word))                                                                      \
  X(OpenProtocolInformation,                                                                       \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,                               \
                        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount),     \
    (Word, Word, Word, Word))                                                                      \
  /* Library services */                                                                           \
  X(ProtocolsPerHandle,                                                                            \
    EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, EFI_GUID * **ProtocolBuffer,                            \
                        UINTN * ProtocolBufferCount),                                              \
    (Word, Word, Word))                                                                            \
  X(LocateHandleBuffer,                                                                            \
    EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,               \
                        VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer),                   \
    (Word32, Word, Word, Word, Word))                                                              \
  X(LocateProtocol,                                                                                \
    EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface),           \
    (GuidIn, Word, WordOut))                                                                       \
  X(InstallMultipleProtocolInterfaces, EFI_STATUS(EFIAPI*)(EFI_HANDLE * Handle, ...),              \
    (WordInOut, GuidWordPairs))                                                                    \
  X(UninstallMultipleProtocolInterfaces, EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, ...),              \
    (Word, GuidWordPairs))                                                                         \
  /* 32-bit CRC services */                                                                        \
  X(CalculateCrc32, EFI_STATUS(EFIAPI*)(VOID * Data, UINTN DataSize, UINT32 * Crc32),              \
    (Word, Word, Word))                                                                            \
  /* Miscellaneous services */                                                                     \
  X(CopyMem, VOID(EFIAPI*)(VOID * Destination, VOID * Source, UINTN Length), (Word, Word, Word))   \
  X(SetMem, VOID(EFIAPI*)(VOID * Buffer, UINTN Size, UINT8 Value), (Word, Word, Byte))             \
  X(CreateEventEx,                                                                                 \
    EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,           \
                        const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event),  \
    (Word32, Word, Word, Word, GuidIn, WordOut))

#define QUARN_RUNTIME_SERVICE_LIST(X)                                                              \
  /* Time services */                                                                              \
  X(GetTime, EFI_STATUS(EFIAPI*)(EFI_TIME * Time, EFI_TIME_CAPABILITIES * Capabilities),           \
    (Word, Word))                                                                                  \
  X(SetTime, EFI_STATUS(EFIAPI*)(EFI_TIME * Time), (Word))                                         \
  X(GetWakeupTime, EFI_STATUS(EFIAPI*)(BOOLEAN * Enabled, BOOLEAN * Pending, EFI_TIME * Time),     \
    (Word, Word, Word))                                                                            \
  X(SetWakeupTime, EFI_STATUS(EFIAPI*)(BOOLEAN Enable, EFI_TIME * Time), (Byte, Word))             \
  /* Virtual memory services */                                                                    \
  X(SetVirtualAddressMap,                                                                          \
    EFI_STATUS(EFIAPI*)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,       \
                        EFI_MEMORY_DESCRIPTOR * VirtualMap),                                       \
    (Word, Word, Word32, Word))                                                                    \
  X(ConvertPointer, EFI_STATUS(EFIAPI*)(UINTN DebugDisposition, VOID * *Address), (Word, Word))    \
  /* Variable services */                                                                          \
  X(GetVariable,                                                                                   \
    EFI_STATUS(EFIAPI*)(CHAR16 * VariableName, EFI_GUID * VendorGuid, UINT32 * Attributes,         \
                        UINTN * DataSize, VOID * Data),                                            \
    (Word, Word, Word, Word, Word))                                                                \
  X(GetNextVariableName,                                                                           \
    EFI_STATUS(EFIAPI*)(UINTN * VariableNameSize, CHAR16 * VariableName, EFI_GUID * VendorGuid),   \
    (Word, Word, Word))                                                                            \
  X(SetVariable,                                                                                   \
    EFI_STATUS(EFIAPI*)(CHAR16 * VariableName, EFI_GUID * VendorGuid, UINT32 Attributes,           \
                        UINTN DataSize, VOID * Data),                                              \
    (Word, Word, Word32, Word, Word))                                                              \
  /* Miscellaneous services */                                                                     \
  X(GetNextHighMonotonicCount, EFI_STATUS(EFIAPI*)(UINT32 * HighCount), (Word))                    \
  X(ResetSystem,                                                                                   \
    VOID(EFIAPI*)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,                \
                  VOID * ResetData),                                                               \
    (Word32, Word, Word, Word))                                                                    \
  /* Capsule services */                                                                           \
  X(UpdateCapsule,                                                                                 \
    EFI_STATUS(EFIAPI*)(EFI_CAPSULE_HEADER * *CapsuleHeaderArray, UINTN CapsuleCount,              \
                        EFI_PHYSICAL_ADDRESS ScatterGatherList),                                   \
    (Word, Word, Word))                                                                            \
  X(QueryCapsuleCapabilities,                                                                      \
    EFI_STATUS(EFIAPI*)(EFI_CAPSULE_HEADER * *CapsuleHeaderArray, UINTN CapsuleCount,              \
                        UINT64 * MaximumCapsuleSize, EFI_RESET_TYPE * ResetType),                  \
    (Word, Word, Word, Word))                                                                      \
  /* Variable services */                                                                          \
  X(QueryVariableInfo,                                                                             \
    EFI_STATUS(EFIAPI*)(UINT32 Attributes, UINT64 * MaximumVariableStorageSize,                    \
                        UINT64 * RemainingVariableStorageSize, UINT64 * MaximumVariableSize),      \
    (Word32, Word, Word, Word))

// The boot services this driver calls, in the order by which the fuzz input
// and the benchmarks number them. X(Name) once per service.
#define QUARN_DRIVER_SERVICE_LIST(X)                                                               \
  X(CreateEventEx)                                                                                 \
  X(InstallMultipleProtocolInterfaces)                                                             \
  X(UninstallMultipleProtocolInterfaces)                                                           \
  X(LocateProtocol)                                                                                \
  X(CloseEvent)
