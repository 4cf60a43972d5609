// SPDX-License-Identifier: BSD-2-Clause
// What the firmware test applications share: their console lines
// ("QUARN-FWTEST <kind> ..." on the firmware's console, which carries them
// to both serial ports), GUID comparison, device-path nodes, loading a file
// from their own volume and the CMOS debug-level bytes. The
// firmware's tables come from the kit's service-table library, so an
// application's entry hands them to UefiBootServicesTableLibConstructor
// before it prints anything.
#pragma once

#include <Hardware/Cmos.h>
#include <Uefi.h>

// One console line, built in place; text past the column limit is dropped
// so that the terminal never wraps a line the harness has to parse.
class LINE {
public:
  LINE& Text(const char* Text);
  // The kit's formatter, as the driver's messages use it.
  LINE& Format(const char* Format, ...);
  // Upper-case hexadecimal, at least Digits of them.
  LINE& Hex(UINT64 Value, UINTN Digits = 1);
  // Registry format, upper case: 8-4-4-4-12 digits.
  LINE& Guid(const VOID* Bytes);
  LINE& Append(const LINE& Other);
  void Print();

private:
  static constexpr UINTN kColumns = 79;
  void Put(char Character);
  CHAR16 mBuffer[kColumns + 3];
  UINTN mLength = 0;
};

// "QUARN-FWTEST <Kind> ", ready for the rest of the line.
LINE Tagged(const char* Kind);

// One verdict line: "QUARN-FWTEST CHECK <name> PASS|FAIL <detail>".
void Check(const char* Name, bool Passed, const LINE& Detail);

// Prints "QUARN-FWTEST <Last>", the application's last line, and resets the
// machine by Type. Only a firmware that cannot reset returns here: then
// "QUARN-FWTEST <Failed>" is printed and the harness's time limit ends the
// machine.
EFI_STATUS EndWith(const char* Last, EFI_RESET_TYPE Type, const char* Failed);

// Byte for byte: a GUID inside a device path need not be aligned.
bool SameGuid(const VOID* A, const EFI_GUID& B);

// Device-path nodes: a 4-byte header (type, subtype, little-endian length)
// and the node's data.
constexpr UINT8 kMediaDevicePath = 0x04;
constexpr UINT8 kEndDevicePathType = 0x7F;
constexpr UINTN kDevicePathNodeHeader = 4;
// A device path longer than this is taken as corrupt rather than walked on.
constexpr UINTN kMaxDevicePathNodes = 64;

UINTN NodeLength(const VOID* Node);

// Loads the image at Name (a path such as u"\\EFI\\BOOT\\QuarnDxe.efi") on
// the volume this application was loaded from, through the firmware's
// LoadImage: the firmware checks it as any image from that disk. The
// firmware's status; *ImageHandle as LoadImage left it.
EFI_STATUS LoadFromOwnVolume(const CHAR16* Name, EFI_HANDLE* ImageHandle);

// Raises the priority to TPL_HIGH_LEVEL for its lifetime: machine accesses
// in pairs (index, then data) must not be interleaved with firmware callbacks.
class HIGH_TPL {
public:
  HIGH_TPL();
  ~HIGH_TPL();
  HIGH_TPL(const HIGH_TPL&) = delete;
  HIGH_TPL& operator=(const HIGH_TPL&) = delete;

private:
  EFI_TPL mOldTpl;
};

UINT8 CmosRead(UINT8 Index);
void CmosWrite(UINT8 Index, UINT8 Value);

// The four CMOS debug-level bytes as one level, lowest byte first.
UINT32 ReadCmosLevel();
void WriteCmosLevel(UINT32 Level);
