// SPDX-License-Identifier: BSD-2-Clause
#include "AppCommon.h"

#include <Library/CmosLib.h>
#include <Library/PrintLib.h>
#include <Library/ServiceTableLib.h>

// Builds and prints the harness's console lines and wraps CMOS access for the test applications.
// Characters reach a line through Put, which drops what exceeds kColumns, and stay in its buffer
// until Print sends them out. The CMOS helpers raise the TPL around each byte, and the level
// functions combine those bytes into one 32-bit value.
LINE& LINE::Text(const char* Text) {
  while (*Text != '\0') {
    Put(*Text++);
  }
  return *this;
}

// AsciiVSPrint cuts its output to the buffer and terminates it, so Text can read the result as a
// plain string.
LINE& LINE::Format(const char* Format, ...) {
  CHAR8 Formatted[kColumns + 1];
  VA_LIST Marker;
  VA_START(Marker, Format);
  AsciiVSPrint(Formatted, sizeof(Formatted), Format, Marker);
  VA_END(Marker);
  return Text(Formatted);
}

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
  // CR, LF and the terminator go in without Put's limit, so mBuffer needs three elements beyond
  // kColumns.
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

// Detail comes last, so a line that is too long loses detail before it loses the verdict.
void Check(const char* Name, bool Passed, const LINE& Detail) {
  Tagged("CHECK").Text(Name).Text(Passed ? " PASS " : " FAIL ").Append(Detail).Print();
}

EFI_STATUS EndWith(const char* Last, EFI_RESET_TYPE Type, const char* Failed) {
  LINE().Text("QUARN-FWTEST ").Text(Last).Print();
  // A reset that works does not return, so the Failed line and the error status are reached only
  // when it did not happen.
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
  return static_cast<UINTN>(Header[2]) | static_cast<UINTN>(Header[3]) << 8;
}

HIGH_TPL::HIGH_TPL() : mOldTpl(gBS->RaiseTPL(TPL_HIGH_LEVEL)) {}

HIGH_TPL::~HIGH_TPL() {
  gBS->RestoreTPL(mOldTpl);
}

UINT8 CmosRead(UINT8 Index) {
  // The guard needs a name: an unnamed temporary would restore the TPL before the access.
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
    // The byte at position 0 is the lowest, so 0x40, 0, 0, 0x80 reads as 0x80000040.
    Level |= static_cast<UINT32>(CmosRead(Cmos::DebugLevelIndex[Byte])) << (8 * Byte);
  }
  return Level;
}

void WriteCmosLevel(UINT32 Level) {
  for (UINT32 Byte = 0; Byte < Cmos::DebugLevelBytes; Byte++) {
    CmosWrite(Cmos::DebugLevelIndex[Byte], Cmos::DebugLevelByte(Level, Byte));
  }
}
