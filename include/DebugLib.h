// SPDX-License-Identifier: BSD-2-Clause
// The debug interface every library of the driver prints and asserts
// through. Callers test the switches first (the macros below do), so a
// message that no build setting enables costs two constant tests.
#pragma once

#include "Base.h"
#include "BuildSettings.h"

#define DEBUG_INIT 0x00000001
#define DEBUG_WARN 0x00000002
#define DEBUG_LOAD 0x00000004
#define DEBUG_FS 0x00000008
#define DEBUG_POOL 0x00000010
#define DEBUG_PAGE 0x00000020
#define DEBUG_INFO 0x00000040
#define DEBUG_DISPATCH 0x00000080
#define DEBUG_VARIABLE 0x00000100
#define DEBUG_BM 0x00000400
#define DEBUG_BLKIO 0x00001000
#define DEBUG_NET 0x00004000
#define DEBUG_UNDI 0x00010000
#define DEBUG_LOADFILE 0x00020000
#define DEBUG_EVENT 0x00080000
#define DEBUG_GCD 0x00100000
#define DEBUG_CACHE 0x00200000
#define DEBUG_VERBOSE 0x00400000
#define DEBUG_ERROR 0x80000000

QUARN_EXTERN_C_BEGIN

VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8* Format, ...);
VOID EFIAPI DebugVPrint(UINTN ErrorLevel, const CHAR8* Format, VA_LIST VaListMarker);
VOID EFIAPI DebugAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description);
// Prints Text (which formats Status with %r) at DEBUG_ERROR, then reports
// the failed status check at FileName(LineNumber).
VOID EFIAPI DebugAssertStatus(RETURN_STATUS Status, const CHAR8* Text, const CHAR8* FileName,
                              UINTN LineNumber);

// Start-up step 4: the front end's constructor brings up the serial console.
RETURN_STATUS EFIAPI BaseDebugLibSerialPortConstructor(VOID);

QUARN_EXTERN_C_END

inline BOOLEAN DebugAssertEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}
inline BOOLEAN DebugPrintEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0;
}
inline BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel) {
  return (ErrorLevel & PcdFixedDebugPrintErrorLevel) != 0;
}

// DEBUG_PRINT (Level, Format, ...): the message form.
#define DEBUG_PRINT(Level, ...)                                                                    \
  do {                                                                                             \
    if (DebugPrintEnabled() && DebugPrintLevelEnabled(Level)) {                                    \
      DebugPrint((Level), __VA_ARGS__);                                                            \
    }                                                                                              \
  } while (FALSE)

// Reports name the source file without its folders ("AutoGen.cpp"): short
// in flash, and the same wherever the tree was built.
#define QUARN_SOURCE_FILE __FILE_NAME__

// ASSERT_DESCRIBED: the assertion form with the report's description given
// as text, for checks whose report must read exactly so.
#define ASSERT_DESCRIBED(Expression, Description)                                                  \
  do {                                                                                             \
    if (DebugAssertEnabled() && !(Expression)) {                                                   \
      DebugAssert(QUARN_SOURCE_FILE, __LINE__, (Description));                                     \
    }                                                                                              \
  } while (FALSE)

#define ASSERT(Expression) ASSERT_DESCRIBED(Expression, #Expression)

// The status-check forms. The sign test stays inline; the report is out of
// line, since every start-up step and boot-service call carries one.
#define QUARN_ASSERT_STATUS(StatusValue, Text)                                                     \
  do {                                                                                             \
    RETURN_STATUS QuarnCheckedStatus = (StatusValue);                                              \
    if (DebugAssertEnabled() && RETURN_ERROR(QuarnCheckedStatus)) {                                \
      DebugAssertStatus(QuarnCheckedStatus, (Text), QUARN_SOURCE_FILE, __LINE__);                  \
    }                                                                                              \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusValue)                                                              \
  QUARN_ASSERT_STATUS(StatusValue, "\nASSERT_EFI_ERROR (Status = %r)\n")
#define ASSERT_RETURN_ERROR(StatusValue)                                                           \
  QUARN_ASSERT_STATUS(StatusValue, "\nASSERT_RETURN_ERROR (Status = %r)\n")
