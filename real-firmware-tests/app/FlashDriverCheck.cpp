// SPDX-License-Identifier: BSD-2-Clause
#include "FlashDriverCheck.h"

#include <Guids.h>
#include <Library/ServiceTableLib.h>
#include <Protocol/DebugMask.h>

namespace {

// The level the second boot runs with: the server board's.
constexpr UINT32 kSecondBootLevel = Cmos::ServerBoardLevel;

// Handles carry the full path of a loaded image under this GUID, device part included, while the
// FilePath of the Loaded Image protocol holds only the part below the device.
constexpr EFI_GUID kLoadedImageDevicePathProtocolGuid = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

// Device-path nodes: firmware volume and firmware file (media type).
constexpr UINT8 kMediaFvFile = 0x06;
constexpr UINT8 kMediaFv = 0x07;
// The exact length of both node kinds, a header followed directly by the 16-byte GUID, so a node
// that matches it can be read as a GUID.
constexpr UINTN kGuidNodeLength = kDevicePathNodeHeader + sizeof(EFI_GUID);

// The names in a device path's first firmware-volume node and the
// firmware-file node after it; null where there is none.
void FindVolumeAndFile(const EFI_DEVICE_PATH_PROTOCOL* Path, const UINT8** VolumeName,
                       const UINT8** FileName) {
  const UINT8* Node = reinterpret_cast<const UINT8*>(Path);
  *VolumeName = *FileName = nullptr;
  // A null path leaves both names null, and the count bounds the walk over a path that has no end
  // node.
  for (UINTN Count = 0; Node != nullptr && Count < kMaxDevicePathNodes; Count++) {
    // A length below the header's size cannot be a real node, and a length of zero would keep the
    // walk on the same node.
    if (Node[0] == kEndDevicePathType || NodeLength(Node) < kDevicePathNodeHeader) {
      return;
    }
    if (Node[0] == kMediaDevicePath && NodeLength(Node) == kGuidNodeLength) {
      // The first volume is kept, and a file node counts only once a volume has been seen, so a
      // non-null file name implies a non-null volume name.
      if (Node[1] == kMediaFv && *VolumeName == nullptr) {
        *VolumeName = Node + kDevicePathNodeHeader;
      } else if (Node[1] == kMediaFvFile && *VolumeName != nullptr) {
        *FileName = Node + kDevicePathNodeHeader;
        return;
      }
    }
    Node += NodeLength(Node);
  }
}

} // namespace

void CheckFlashDriver(UINT32 CmosLevel) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiDebugMaskProtocolGuid, nullptr, &Count, &Handles);
  Check("debug-mask-handle", Status == EFI_SUCCESS && Count == 1,
        LINE().Text("status=").Hex(Status).Text(" handles=").Hex(Count));
  if (Status != EFI_SUCCESS || Count != 1) {
    return;
  }
  // The handle is copied out before the buffer that listed it is freed; the checks below all query
  // this one handle.
  EFI_HANDLE Driver = Handles[0];
  gBS->FreePool(Handles);

  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  Status =
      gBS->HandleProtocol(Driver, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Loaded));
  bool FileIsOurs = false;
  if (Status == EFI_SUCCESS && Loaded != nullptr && Loaded->FilePath != nullptr) {
    const UINT8* File = reinterpret_cast<const UINT8*>(Loaded->FilePath);
    // Only the first node is compared, and its type and length are tested before the GUID bytes
    // are read.
    FileIsOurs = File[0] == kMediaDevicePath && File[1] == kMediaFvFile &&
                 NodeLength(File) == kGuidNodeLength &&
                 SameGuid(File + kDevicePathNodeHeader, gQuarnDxeFileGuid);
  }
  Check("image-handle", FileIsOurs,
        LINE()
            .Text("base=")
            .Hex(Status == EFI_SUCCESS && Loaded ? reinterpret_cast<UINTN>(Loaded->ImageBase) : 0)
            .Text(" size=")
            .Hex(Status == EFI_SUCCESS && Loaded ? Loaded->ImageSize : 0));

  EFI_DEVICE_PATH_PROTOCOL* Full = nullptr;
  Status = gBS->HandleProtocol(Driver, &kLoadedImageDevicePathProtocolGuid,
                               reinterpret_cast<VOID**>(&Full));
  const UINT8* VolumeName = nullptr;
  const UINT8* FileName = nullptr;
  if (Status == EFI_SUCCESS && Full != nullptr) {
    // The names point into the firmware's own path and are not copies.
    FindVolumeAndFile(Full, &VolumeName, &FileName);
  }
  const bool Ours = FileName != nullptr && SameGuid(FileName, gQuarnDxeFileGuid);
  // The whole path is longer than a line: the volume here, the file below.
  LINE Volume;
  Volume.Text("Fv(");
  if (VolumeName != nullptr) {
    Volume.Guid(VolumeName);
  }
  Check("device-path", Ours, Volume.Text(")"));
  LINE File = Tagged("RECORD");
  File.Text("FvFile(");
  if (FileName != nullptr) {
    File.Guid(FileName);
  }
  File.Text(")").Print();

  EFI_DEBUG_MASK_PROTOCOL* Mask = nullptr;
  Status = gBS->HandleProtocol(Driver, &gEfiDebugMaskProtocolGuid, reinterpret_cast<VOID**>(&Mask));
  // All ones cannot equal a 32-bit CmosLevel in a 64-bit UINTN, so the check fails if a null
  // interface comes back with success and Level is never filled in.
  UINTN Level = ~static_cast<UINTN>(0);
  if (Status == EFI_SUCCESS && Mask != nullptr) {
    Status = Mask->GetDebugMask(Mask, &Level);
  }
  Check("debug-mask-level", Status == EFI_SUCCESS && Level == CmosLevel,
        LINE().Text("level=").Hex(Level).Text(" cmos=").Hex(CmosLevel));
}

EFI_STATUS EndFlashBoot(UINT32 CmosLevel) {
  // The nonzero level written here sends the next boot past this branch to the shutdown, which
  // ends the sequence after two boots.
  if (CmosLevel == 0) {
    WriteCmosLevel(kSecondBootLevel);
    return EndWith("RESET", EfiResetWarm, "RESET-FAILED");
  }
  return EndWith("END", EfiResetShutdown, "RESET-FAILED");
}
