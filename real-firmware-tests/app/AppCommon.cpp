// SPDX-License-Identifier: BSD-2-Clause
#include "AppCommon.h"

#include <Guids.h>
#include <Library/CmosLib.h>
#include <Library/PrintLib.h>
#include <Library/ServiceTableLib.h>

// Builds the tagged console lines, reaches the CMOS bytes and loads a file from the application's
// own volume. A line grows through chained calls that all end in Put, and Print sends it to the
// firmware's console and empties it. Printing, loading and the priority guard work through gST,
// gBS and gImageHandle, so these must be set before the first call. Loading first extends the
// volume's device path by a file node, then hands the result to the firmware.
LINE& LINE::Text(const char* Text) {
  while (*Text != '\0') {
    Put(*Text++);
  }
  return *this;
}

LINE& LINE::Format(const char* Format, ...) {
  CHAR8 Formatted[kColumns + 1];
  VA_LIST Marker;
  VA_START(Marker, Format);
  AsciiVSPrint(Formatted, sizeof(Formatted), Format, Marker);
  VA_END(Marker);
  return Text(Formatted);
}

// Digits is a minimum width, not a limit: Hex(5, 2) gives 05 and Hex(0x123, 2) gives 123.
LINE& LINE::Hex(UINT64 Value, UINTN Digits) {
  return Format("%0*lX", Digits, Value);
}

LINE& LINE::Guid(const VOID* Bytes) {
  return Format("%g", Bytes);
}

LINE& LINE::Append(const LINE& Other) {
  for (UINTN Index = 0; Index < Other.mLength; Index++) {
    Put(static_cast<char>(Other.mBuffer[Index]));
  }
  return *this;
}

void LINE::Print() {
  // Put stops at 79 characters, so on a full line CR, LF and the null take indexes 79 to 81, the
  // last of the 82 elements.
  mBuffer[mLength++] = u'\r';
  mBuffer[mLength++] = u'\n';
  mBuffer[mLength] = 0;
  gST->ConOut->OutputString(gST->ConOut, mBuffer);
  mLength = 0;
}

void LINE::Put(char Character) {
  if (mLength < kColumns) {
    mBuffer[mLength++] = static_cast<CHAR16>(Character);
  }
}

LINE Tagged(const char* Kind) {
  return LINE().Text("QUARN-FWTEST ").Text(Kind).Text(" ");
}

void Check(const char* Name, bool Passed, const LINE& Detail) {
  // The verdict goes before the detail, so the column limit cuts the detail first.
  Tagged("CHECK").Text(Name).Text(Passed ? " PASS " : " FAIL ").Append(Detail).Print();
}

EFI_STATUS EndWith(const char* Last, EFI_RESET_TYPE Type, const char* Failed) {
  LINE().Text("QUARN-FWTEST ").Text(Last).Print();
  gST->RuntimeServices->ResetSystem(Type, EFI_SUCCESS, 0, nullptr);
  LINE().Text("QUARN-FWTEST ").Text(Failed).Print();
  return EFI_DEVICE_ERROR;
}

bool SameGuid(const VOID* A, const EFI_GUID& B) {
  const UINT8* Left = static_cast<const UINT8*>(A);
  const UINT8* Right = reinterpret_cast<const UINT8*>(&B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return false;
    }
  }
  return true;
}

UINTN NodeLength(const VOID* Node) {
  const UINT8* Header = static_cast<const UINT8*>(Node);
  // Read by bytes because a node need not be aligned; the length includes the header. Bytes 0x32
  // 0x00 give 50.
  return static_cast<UINTN>(Header[2]) | static_cast<UINTN>(Header[3]) << 8;
}

namespace {

// Standard UEFI device path pieces, needed only to name a file on a volume.
constexpr EFI_GUID kDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr UINT8 kMediaFilePathDp = 0x04;
constexpr UINT8 kEndEntireDevicePathSubtype = 0xFF;

constexpr EFI_MEMORY_TYPE kEfiLoaderData = 2;

// The device path of the volume followed by a file-path node naming the
// file; null when the volume has no usable device path.
EFI_DEVICE_PATH_PROTOCOL* FilePath(EFI_HANDLE Device, const CHAR16* Name) {
  EFI_DEVICE_PATH_PROTOCOL* Volume = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Device, &kDevicePathProtocolGuid,
                                    reinterpret_cast<VOID**>(&Volume))) ||
      Volume == nullptr) {
    return nullptr;
  }
  UINTN Prefix = 0;
  const UINT8* Walk = reinterpret_cast<const UINT8*>(Volume);
  for (UINTN Nodes = 0;; Nodes++) {
    const EFI_DEVICE_PATH_PROTOCOL* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Walk);
    if (Node->Type == kEndDevicePathType && Node->SubType == kEndEntireDevicePathSubtype) {
      break;
    }
    // A length below the header's would stall the walk (zero) or misread the next node, and the
    // node limit stops a path that has no end node.
    if (Nodes == kMaxDevicePathNodes || NodeLength(Node) < kDevicePathNodeHeader) {
      return nullptr;
    }
    Prefix += NodeLength(Node);
    Walk += NodeLength(Node);
  }

  UINTN NameBytes = sizeof(CHAR16); // the terminating null
  for (const CHAR16* Character = Name; *Character != 0; Character++) {
    NameBytes += sizeof(CHAR16);
  }
  // For \EFI\BOOT\QuarnDxe.efi, 22 characters and the null make 46 bytes, so the node is 50 long.
  const UINTN FileNode = kDevicePathNodeHeader + NameBytes;
  UINT8* Path = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(kEfiLoaderData, Prefix + FileNode + kDevicePathNodeHeader,
                                  reinterpret_cast<VOID**>(&Path)))) {
    return nullptr;
  }
  const UINT8* From = reinterpret_cast<const UINT8*>(Volume);
  UINTN At = 0;
  for (; At < Prefix; At++) {
    Path[At] = From[At];
  }
  Path[At++] = kMediaDevicePath;
  Path[At++] = kMediaFilePathDp;
  Path[At++] = static_cast<UINT8>(FileNode);
  Path[At++] = static_cast<UINT8>(FileNode >> 8);
  const UINT8* NameByte = reinterpret_cast<const UINT8*>(Name);
  for (UINTN Byte = 0; Byte < NameBytes; Byte++) {
    Path[At++] = NameByte[Byte];
  }
  // Prefix stops short of the volume's own end node, so the joined path needs a new one.
  Path[At++] = kEndDevicePathType;
  Path[At++] = kEndEntireDevicePathSubtype;
  Path[At++] = static_cast<UINT8>(kDevicePathNodeHeader);
  Path[At++] = 0;
  // The caller owns the pool buffer and must free it.
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
}

} // namespace

EFI_STATUS LoadFromOwnVolume(const CHAR16* Name, EFI_HANDLE* ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL* Self = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID**>(&Self));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL* Path = FilePath(Self->DeviceHandle, Name);
  if (Path == nullptr) {
    // Also the answer when the path's allocation failed.
    return EFI_NOT_FOUND;
  }
  // With no source buffer given, the firmware reads the file through Path.
  Status = gBS->LoadImage(FALSE, gImageHandle, Path, nullptr, 0, ImageHandle);
  gBS->FreePool(Path);
  return Status;
}

HIGH_TPL::HIGH_TPL() : mOldTpl(gBS->RaiseTPL(TPL_HIGH_LEVEL)) {}

HIGH_TPL::~HIGH_TPL() {
  gBS->RestoreTPL(mOldTpl);
}

UINT8 CmosRead(UINT8 Index) {
  // The guard outlives the return expression, so the priority drops only after the byte is read.
  HIGH_TPL Guard;
  return CmosRead8(Index);
}

void CmosWrite(UINT8 Index, UINT8 Value) {
  HIGH_TPL Guard;
  CmosWrite8(Index, Value);
}

UINT32 ReadCmosLevel() {
  UINT32 Level = 0;
  for (UINT32 Byte = 0; Byte < Cmos::DebugLevelBytes; Byte++) {
    // Bytes 42 00 00 80 (hexadecimal), in index order, give 0x80000042.
    Level |= static_cast<UINT32>(CmosRead(Cmos::DebugLevelIndex[Byte])) << (8 * Byte);
  }
  return Level;
}

void WriteCmosLevel(UINT32 Level) {
  // Each byte takes its own guard, so a firmware callback between two writes can see a level that
  // is part old, part new.
  for (UINT32 Byte = 0; Byte < Cmos::DebugLevelBytes; Byte++) {
    CmosWrite(Cmos::DebugLevelIndex[Byte], Cmos::DebugLevelByte(Level, Byte));
  }
}
