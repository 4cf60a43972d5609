// Boot application for the flash boot, where the firmware's own DXE
// dispatcher has already run QuarnDxe out of the firmware volume: it checks
// what the driver left behind (the Debug Mask protocol on an image handle
// whose paths name the driver's firmware file), signals the End-of-DXE group
// once more, and then either sets the CMOS level bytes and resets warm (the
// first boot, CMOS zero) or powers the machine off (the second boot).
// Output: "QUARN-FWTEST" lines on the console, below 80 columns.
#include <Guids.h>
#include <Machine.h>
#include <Protocol/DebugMask.h>
#include <Uefi.h>

namespace {

// Runs as a UEFI application that inspects the state left in the boot services database and
// reports each result as a console line. EfiMain stores the system table pointers first, because
// the console, CMOS and protocol helpers all go through them. It then reads the CMOS level, which
// serves both as the value the driver's mask must match and as the marker of which boot this is.
// The checks print their verdicts and return nothing, so a failed check does not change how the
// run ends.
constexpr EFI_GUID kLoadedImageDevicePathProtocolGuid = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};
// QuarnDxe's firmware file name, as quarn-fv writes it.
constexpr EFI_GUID kQuarnDxeFileGuid = {
    0x4A87BA4B, 0xE031, 0x4061, {0x9E, 0x94, 0xB1, 0x6F, 0xC4, 0x6B, 0xAA, 0x49}};

// Device-path nodes: firmware volume and firmware file (media type).
constexpr UINT8 kMediaDevicePath = 0x04;
constexpr UINT8 kMediaFvFile = 0x06;
constexpr UINT8 kMediaFv = 0x07;
constexpr UINT8 kEndDevicePathType = 0x7F;
// The 4-byte node header plus a 16-byte GUID, 20 bytes in all; the length is compared with this
// before a GUID is read from a node.
constexpr UINTN kGuidNodeLength = 4 + sizeof(EFI_GUID);
// Bounds the walk over a device path whose end node is missing.
constexpr UINTN kMaxDevicePathNodes = 64;

constexpr UINT16 kCmosIndexPort = 0x70;
constexpr UINT16 kCmosDataPort = 0x71;
constexpr UINT8 kCmosDebugLevelFirst = 0x7A; // 0x7A-0x7D, little-endian
// The level the second boot runs with: DEBUG_INFO and DEBUG_ERROR.
constexpr UINT8 kSecondBootLevel[4] = {0x40, 0x00, 0x00, 0x80};

EFI_HANDLE mImageHandle;
EFI_SYSTEM_TABLE* mSystemTable;
// Set at the start of EfiMain; the CMOS helpers and the checks call through it and do not test it
// for null.
EFI_BOOT_SERVICES* mBootServices;

class LINE {
public:
  LINE& Text(const char* Text) {
    while (*Text != '\0') {
      Put(*Text++);
    }
    return *this;
  }
  // Digits is a minimum width, not a limit: larger values print in full, up to 16 digits. The
  // digits come out lowest first and are then put in reverse. Hex(0x2A, 4) collects A, 2, 0, 0 and
  // prints 002A.
  LINE& Hex(UINT64 Value, UINTN Digits = 1) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char Reversed[16];
    UINTN Count = 0;
    // The body runs before the test, so a zero value still yields one digit.
    do {
      Reversed[Count++] = kDigits[Value & 0xF];
      Value >>= 4;
    } while ((Value != 0 || Count < Digits) && Count < sizeof(Reversed));
    while (Count != 0) {
      Put(Reversed[--Count]);
    }
    return *this;
  }
  // The first three GUID fields are stored little-endian and the last eight bytes print in memory
  // order. The driver's file GUID starts with the bytes 4B BA 87 4A, which print as 4A87BA4B. The
  // text always has 36 characters.
  LINE& Guid(const UINT8* Bytes) {
    const UINT32 Data1 =
        Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 | static_cast<UINT32>(Bytes[3]) << 24;
    Hex(Data1, 8).Text("-").Hex(Bytes[4] | Bytes[5] << 8, 4).Text("-");
    Hex(Bytes[6] | Bytes[7] << 8, 4).Text("-").Hex(Bytes[8], 2).Hex(Bytes[9], 2).Text("-");
    for (UINTN Index = 10; Index < 16; Index++) {
      Hex(Bytes[Index], 2);
    }
    return *this;
  }
  // Ends the line, sends it to the console and empties the buffer, so the same object can start a
  // new line.
  void Print() {
    mBuffer[mLength++] = u'\r';
    mBuffer[mLength++] = u'\n';
    mBuffer[mLength] = 0;
    mSystemTable->ConOut->OutputString(mSystemTable->ConOut, mBuffer);
    mLength = 0;
  }

private:
  static constexpr UINTN kColumns = 79;
  void Put(char Character) {
    // Excess characters are dropped silently, which keeps room for the line ending that Print adds
    // unchecked.
    if (mLength < kColumns) {
      mBuffer[mLength++] = static_cast<CHAR16>(Character);
    }
  }
  // 79 characters, then CR, LF and the terminator: Print's last write lands at index 81 at most.
  CHAR16 mBuffer[kColumns + 3];
  UINTN mLength = 0;
};

LINE Tagged(const char* Kind) {
  return LINE().Text("QUARN-FWTEST ").Text(Kind).Text(" ");
}

bool SameGuid(const UINT8* A, const EFI_GUID& B) {
  const UINT8* Right = reinterpret_cast<const UINT8*>(&B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (A[Index] != Right[Index]) {
      return false;
    }
  }
  return true;
}

UINT8 CmosRead(UINT8 Index) {
  // The index port selects the byte that the data port then accesses. At TPL_HIGH_LEVEL no event
  // notification can run between the two accesses and select another byte.
  EFI_TPL Old = mBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  MachineIoWrite8(kCmosIndexPort, Index);
  UINT8 Value = MachineIoRead8(kCmosDataPort);
  mBootServices->RestoreTPL(Old);
  return Value;
}

void CmosWrite(UINT8 Index, UINT8 Value) {
  // The same index and data pairing as in CmosRead, so it needs the same raised TPL.
  EFI_TPL Old = mBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  MachineIoWrite8(kCmosIndexPort, Index);
  MachineIoWrite8(kCmosDataPort, Value);
  mBootServices->RestoreTPL(Old);
}

// The length is a little-endian 16-bit value in bytes 2 and 3 and counts the header too: 0x14,
// 0x00 gives 20. It is put together from bytes because nodes need not be aligned.
UINTN NodeLength(const UINT8* Node) {
  return static_cast<UINTN>(Node[2]) | static_cast<UINTN>(Node[3]) << 8;
}

// The names in a device path's first firmware-volume node and the
// firmware-file node after it; null where there is none.
void FindVolumeAndFile(const EFI_DEVICE_PATH_PROTOCOL* Path, const UINT8** VolumeName,
                       const UINT8** FileName) {
  const UINT8* Node = reinterpret_cast<const UINT8*>(Path);
  *VolumeName = *FileName = nullptr;
  for (UINTN Count = 0; Node != nullptr && Count < kMaxDevicePathNodes; Count++) {
    // A length below 4 cannot cover the node's own header, and a length of 0 would keep the walk
    // on the same node. Stopping here keeps a volume name that was already found.
    if (Node[0] == kEndDevicePathType || NodeLength(Node) < 4) {
      return;
    }
    if (Node[0] == kMediaDevicePath && NodeLength(Node) == kGuidNodeLength) {
      // Only the first volume counts, and a file node is accepted only after it, so a non-null
      // FileName implies a non-null VolumeName. Both results point into the path itself and are
      // not copies.
      if (Node[1] == kMediaFv && *VolumeName == nullptr) {
        *VolumeName = Node + 4;
      } else if (Node[1] == kMediaFvFile && *VolumeName != nullptr) {
        *FileName = Node + 4;
        return;
      }
    }
    Node += NodeLength(Node);
  }
}

// Prints one verdict for each of four properties of the driver's handle. The handle is the one
// that carries the Debug Mask protocol, so the other three checks depend on the first.
void CheckDriver(UINT32 CmosLevel) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = mBootServices->LocateHandleBuffer(ByProtocol, &gEfiDebugMaskProtocolGuid,
                                                        nullptr, &Count, &Handles);
  Tagged("CHECK")
      .Text("debug-mask-handle ")
      .Text(Status == EFI_SUCCESS && Count == 1 ? "PASS " : "FAIL ")
      .Text("status=")
      .Hex(Status)
      .Text(" handles=")
      .Hex(Count)
      .Print();
  // Without exactly one handle there is no single driver to examine, so the remaining checks print
  // no line at all.
  if (Status != EFI_SUCCESS || Count != 1) {
    return;
  }
  // The handle is copied out before the buffer that holds it is freed.
  EFI_HANDLE Driver = Handles[0];
  mBootServices->FreePool(Handles);

  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  Status = mBootServices->HandleProtocol(Driver, &gEfiLoadedImageProtocolGuid,
                                         reinterpret_cast<VOID**>(&Loaded));
  bool FileIsOurs = false;
  if (Status == EFI_SUCCESS && Loaded != nullptr && Loaded->FilePath != nullptr) {
    const UINT8* File = reinterpret_cast<const UINT8*>(Loaded->FilePath);
    // Type, subtype and length are tested before the GUID, so the 16 bytes compared lie within the
    // node.
    FileIsOurs = File[0] == kMediaDevicePath && File[1] == kMediaFvFile &&
                 NodeLength(File) == kGuidNodeLength && SameGuid(File + 4, kQuarnDxeFileGuid);
  }
  Tagged("CHECK")
      .Text("image-handle ")
      .Text(FileIsOurs ? "PASS " : "FAIL ")
      .Text("base=")
      .Hex(Status == EFI_SUCCESS && Loaded ? reinterpret_cast<UINTN>(Loaded->ImageBase) : 0)
      .Text(" size=")
      .Hex(Status == EFI_SUCCESS && Loaded ? Loaded->ImageSize : 0)
      .Print();

  EFI_DEVICE_PATH_PROTOCOL* Full = nullptr;
  Status = mBootServices->HandleProtocol(Driver, &kLoadedImageDevicePathProtocolGuid,
                                         reinterpret_cast<VOID**>(&Full));
  const UINT8* VolumeName = nullptr;
  const UINT8* FileName = nullptr;
  if (Status == EFI_SUCCESS && Full != nullptr) {
    FindVolumeAndFile(Full, &VolumeName, &FileName);
  }
  // The verdict rests on the file name alone; the volume name is only printed, since no expected
  // value for it exists here.
  const bool Ours = FileName != nullptr && SameGuid(FileName, kQuarnDxeFileGuid);
  // The whole path is longer than a line: the volume here, the file below.
  LINE Path = Tagged("CHECK");
  // With the GUID and closing bracket this line takes 76 of the 79 columns, which leaves no room
  // for the file name.
  Path.Text("device-path ").Text(Ours ? "PASS Fv(" : "FAIL Fv(");
  if (VolumeName != nullptr) {
    Path.Guid(VolumeName);
  }
  Path.Text(")").Print();
  LINE File = Tagged("RECORD");
  File.Text("FvFile(");
  if (FileName != nullptr) {
    File.Guid(FileName);
  }
  File.Text(")").Print();

  EFI_DEBUG_MASK_PROTOCOL* Mask = nullptr;
  Status = mBootServices->HandleProtocol(Driver, &gEfiDebugMaskProtocolGuid,
                                         reinterpret_cast<VOID**>(&Mask));
  // All bits set serves as the value for a level that was not read. Where UINTN has 64 bits it
  // cannot equal the 32-bit CMOS level.
  UINTN Level = ~static_cast<UINTN>(0);
  if (Status == EFI_SUCCESS && Mask != nullptr) {
    // Status is reused here, so the verdict below needs both the protocol lookup and this call to
    // succeed.
    Status = Mask->GetDebugMask(Mask, &Level);
  }
  Tagged("CHECK")
      .Text("debug-mask-level ")
      .Text(Status == EFI_SUCCESS && Level == CmosLevel ? "PASS " : "FAIL ")
      .Text("level=")
      .Hex(Level)
      .Text(" cmos=")
      .Hex(CmosLevel)
      .Print();
}

// Written by the notification and read after the signal; SignalEndOfDxeAgain clears it first.
UINTN mOwnNotifications;

VOID EFIAPI CountNotification(EFI_EVENT, VOID*) {
  mOwnNotifications++;
}

// Signals the End-of-DXE group once more from here; a notification that is
// still registered would run again (the watcher outside counts its calls).
void SignalEndOfDxeAgain() {
  EFI_EVENT Own = nullptr;
  mOwnNotifications = 0;
  EFI_STATUS Status =
      mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotification, nullptr,
                                   &gEfiEndOfDxeEventGroupGuid, &Own);
  if (Status == EFI_SUCCESS) {
    // Signalling one member of an event group signals the whole group. The application runs below
    // TPL_CALLBACK, so its own notification has run by the time this call returns and the count
    // can be checked at once.
    Status = mBootServices->SignalEvent(Own);
    mBootServices->CloseEvent(Own);
  }
  Tagged("CHECK")
      .Text("end-of-dxe-signalled-again ")
      .Text(Status == EFI_SUCCESS && mOwnNotifications == 1 ? "PASS " : "FAIL ")
      .Text("status=")
      .Hex(Status)
      .Text(" own-notifications=")
      .Hex(mOwnNotifications)
      .Print();
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // These assignments come before everything else because even printing a line uses mSystemTable.
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;

  UINT32 CmosLevel = 0;
  for (UINT8 Byte = 0; Byte < 4; Byte++) {
    CmosLevel |= static_cast<UINT32>(CmosRead(static_cast<UINT8>(kCmosDebugLevelFirst + Byte)))
                 << (8 * Byte);
  }
  // Any nonzero level counts as the second boot, whatever its value. The bytes written below must
  // therefore not all be zero, or each boot would be taken for the first and reset again.
  const bool FirstBoot = CmosLevel == 0;
  const char* Name = FirstBoot ? "cmos-zero" : "cmos-info-error";
  Tagged("BEGIN").Text(Name).Print();
  Tagged("RECORD").Text("cmos-level ").Hex(CmosLevel, 8).Print();
  CheckDriver(CmosLevel);
  SignalEndOfDxeAgain();
  Tagged("END").Text(Name).Print();

  if (FirstBoot) {
    for (UINT8 Byte = 0; Byte < 4; Byte++) {
      // The level has to be in CMOS before the reset, because it is what the next boot reads to
      // choose its branch. The four bytes together form 0x80000040.
      CmosWrite(static_cast<UINT8>(kCmosDebugLevelFirst + Byte), kSecondBootLevel[Byte]);
    }
    LINE().Text("QUARN-FWTEST RESET").Print();
    SystemTable->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  } else {
    LINE().Text("QUARN-FWTEST END").Print();
    SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
  // Reached only if ResetSystem returned, in either branch.
  LINE().Text("QUARN-FWTEST RESET-FAILED").Print();
  return EFI_DEVICE_ERROR;
}
