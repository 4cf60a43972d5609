// SPDX-License-Identifier: BSD-2-Clause
// Boot application for the Secure Boot firmware (Debian's OVMF with its test
// key enrolled and Secure Boot enforced), signed with that key so that the
// firmware starts it. Per boot it records the firmware's Secure Boot state,
// checks the driver the firmware dispatched from flash, and asks the
// firmware to load QuarnDxe.efi from this application's volume twice: an
// unsigned copy, which it must refuse, and the signed image, which must
// start and install its Debug Mask protocol. Then, as the flash boot's
// application does, it either sets the CMOS level bytes and resets warm (the
// first boot, CMOS zero) or powers the machine off.
// Output: "QUARN-FWTEST" lines on the console, below 80 columns.
#include <Guids.h>
#include <Library/ServiceTableLib.h>
#include <Protocol/DebugMask.h>
#include <Uefi.h>

#include "AppCommon.h"
#include "FlashDriverCheck.h"

namespace {

// The UEFI global variables' vendor GUID (SecureBoot, SetupMode).
constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

constexpr CHAR16 kSignedDriver[] = u"\\EFI\\BOOT\\QuarnDxe.efi";
constexpr CHAR16 kUnsignedDriver[] = u"\\EFI\\BOOT\\QuarnDxe.unsigned.efi";

// A one-byte global variable: its value, or its status with "status=" when
// it cannot be read as one byte.
LINE ByteVariable(const CHAR16* Name) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  // GetVariable reads both names and writes neither.
  EFI_STATUS Status = gST->RuntimeServices->GetVariable(const_cast<CHAR16*>(Name),
                                                        const_cast<EFI_GUID*>(&kGlobalVariableGuid),
                                                        nullptr, &Size, &Value);
  if (Status != EFI_SUCCESS || Size != sizeof(Value)) {
    return LINE().Text("status=").Hex(Status);
  }
  return LINE().Hex(Value, 2);
}

UINTN DebugMaskHandles() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiDebugMaskProtocolGuid, nullptr, &Count, &Handles) !=
      EFI_SUCCESS) {
    return 0;
  }
  gBS->FreePool(Handles);
  return Count;
}

// The firmware must refuse the unsigned copy with its security status. An
// image handle that comes back with the refusal (LoadImage may hand one out
// with EFI_SECURITY_VIOLATION) is unloaded, and no Debug Mask handle may
// have been added.
void LoadUnsigned() {
  Tagged("BEGIN").Text("unsigned-driver").Print();
  const UINTN Before = DebugMaskHandles();
  EFI_HANDLE Image = nullptr;
  const EFI_STATUS Status = LoadFromOwnVolume(kUnsignedDriver, &Image);
  Tagged("RECORD")
      .Text("load-image ")
      .Hex(Status, 16)
      .Text(Image != nullptr ? " handle" : " no-handle")
      .Print();
  Check("load-refused", Status == EFI_SECURITY_VIOLATION || Status == EFI_ACCESS_DENIED,
        LINE().Text("status=").Hex(Status));
  if (Image != nullptr) {
    const EFI_STATUS Unload = gBS->UnloadImage(Image);
    Check("refused-image-unloaded", Unload == EFI_SUCCESS, LINE().Text("status=").Hex(Unload));
  }
  const UINTN After = DebugMaskHandles();
  Check("no-new-debug-mask-handle", After == Before,
        LINE().Text("before=").Hex(Before).Text(" after=").Hex(After));
  Tagged("END").Text("unsigned-driver").Print();
}

// The signed image loads and starts as the firmware's dispatcher would start
// it, and leaves one more Debug Mask handle: its own, reporting the level
// CMOS gives.
void LoadSigned(UINT32 CmosLevel) {
  Tagged("BEGIN").Text("signed-driver").Print();
  const UINTN Before = DebugMaskHandles();
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadFromOwnVolume(kSignedDriver, &Image);
  Check("load-image", Status == EFI_SUCCESS, LINE().Text("status=").Hex(Status));
  if (Status == EFI_SUCCESS) {
    Status = gBS->StartImage(Image, nullptr, nullptr);
    Check("start-image", Status == EFI_SUCCESS, LINE().Text("status=").Hex(Status));
  }
  EFI_DEBUG_MASK_PROTOCOL* Mask = nullptr;
  UINTN Level = ~static_cast<UINTN>(0);
  if (Status == EFI_SUCCESS) {
    Status =
        gBS->HandleProtocol(Image, &gEfiDebugMaskProtocolGuid, reinterpret_cast<VOID**>(&Mask));
  }
  if (Status == EFI_SUCCESS && Mask != nullptr) {
    Status = Mask->GetDebugMask(Mask, &Level);
  }
  Check(
      "debug-mask-level", Status == EFI_SUCCESS && Level == CmosLevel,
      LINE().Text("status=").Hex(Status).Text(" level=").Hex(Level).Text(" cmos=").Hex(CmosLevel));
  const UINTN After = DebugMaskHandles();
  Check("one-new-debug-mask-handle", After == Before + 1,
        LINE().Text("before=").Hex(Before).Text(" after=").Hex(After));
  Tagged("END").Text("signed-driver").Print();
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);

  const UINT32 CmosLevel = ReadCmosLevel();
  Tagged("RECORD")
      .Text("secure-boot ")
      .Append(ByteVariable(u"SecureBoot"))
      .Text(" setup-mode ")
      .Append(ByteVariable(u"SetupMode"))
      .Print();
  Tagged("BEGIN").Text("flash-driver").Print();
  Tagged("RECORD").Text("cmos-level ").Hex(CmosLevel, 8).Print();
  CheckFlashDriver(CmosLevel);
  Tagged("END").Text("flash-driver").Print();
  LoadUnsigned();
  LoadSigned(CmosLevel);

  return EndFlashBoot(CmosLevel);
}
