// SPDX-License-Identifier: BSD-2-Clause
// Debug message front end: each message is formatted at most once into a
// 256-byte stack buffer, offered to the message sink under the sink's mask
// and written to the serial console under the current debug level. The
// assertion report goes to the serial console only.
#include <DebugLib.h>
#include <Hardware/HaltPorts.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>

#include "DebugLevelLib.h"
#include "MessageSinkLib.h"
#include "serial/SerialPortLib.h"

static constexpr UINTN kMaxDebugMessageLength = 256; // 255 characters and the NUL
// The module's name in assertion reports; written into the report's format,
// it is neither passed nor formatted at run time.
#define QUARN_MODULE_BASE_NAME "QuarnDxeTvo"

// The halt routine, reached after an assertion report only in a build whose
// property mask asks for a dead loop instead of a breakpoint. It waits
// first, reading the delay port kHaltDelayReads times; then it reports the
// halt to the message sink and on the two ports a debug probe watches
// (Hardware/HaltPorts.h), and pauses until a debugger clears its loop
// variable. Each port access is a single instruction of its stated width,
// so that a probe on the bus sees exactly these cycles.
static constexpr UINT32 kHaltDelayReads = 200000;

QUARN_EXTERN_C_BEGIN
VOID EFIAPI DebugPrintDispatch(UINTN ErrorLevel, const CHAR8* Format, VA_LIST VaListMarker);
VOID EFIAPI AssertDeadLoop(VOID);
QUARN_EXTERN_C_END

RETURN_STATUS EFIAPI BaseDebugLibSerialPortConstructor(VOID) {
  return SerialPortInitialize();
}

// The part of a message that a destination takes: formatted once, to the
// sink first when SinkMask matches, then to the serial console when the
// current level does (asked here only after the sink, when the sink took it).
// Kept out of line, so that a message that nothing takes costs only the two
// queries.
__attribute__((noinline)) static VOID EFIAPI DebugPrintTaken(UINTN ErrorLevel, const CHAR8* Format,
                                                             VA_LIST VaListMarker,
                                                             UINT32 SinkMask) {
  CHAR8 Buffer[kMaxDebugMessageLength];
  // The formatter writes no NUL inside its text: its count is the length of
  // the text in the buffer.
  UINTN Length = AsciiVSPrint(Buffer, sizeof(Buffer), Format, VaListMarker);
  if ((ErrorLevel & SinkMask) != 0) {
    MessageSinkWrite(Buffer, Length);
    if ((ErrorLevel & GetDebugPrintErrorLevel()) == 0) {
      return;
    }
  }
  SerialPortWrite(reinterpret_cast<const UINT8*>(Buffer), Length);
}

VOID EFIAPI DebugPrintDispatch(UINTN ErrorLevel, const CHAR8* Format, VA_LIST VaListMarker) {
  ASSERT_DESCRIBED(Format != nullptr, "Format != ((void *) 0)");
  // Nothing was formatted and nothing can be: end the call rather than hand
  // an unwritten buffer to either destination.
  if (Format == nullptr) {
    return;
  }

  UINT32 SinkMask = MessageSinkGetMask(0);
  if ((ErrorLevel & SinkMask) != 0 || (ErrorLevel & GetDebugPrintErrorLevel()) != 0) {
    DebugPrintTaken(ErrorLevel, Format, VaListMarker, SinkMask);
  }
}

VOID EFIAPI DebugVPrint(UINTN ErrorLevel, const CHAR8* Format, VA_LIST VaListMarker) {
  DebugPrintDispatch(ErrorLevel, Format, VaListMarker);
}

VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8* Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  DebugVPrint(ErrorLevel, Format, Marker);
  VA_END(Marker);
}

// Never inlined: the address it reports is its return address in DebugAssert.
__attribute__((noinline)) VOID EFIAPI AssertDeadLoop(VOID) {
  for (UINT32 Read = 0; Read < kHaltDelayReads; Read++) {
    IoRead8(HaltPorts::DelayPort);
  }
  MessageSinkReport(HaltPorts::SinkCode, reinterpret_cast<UINT64>(__builtin_return_address(0)));
  IoWrite8(HaltPorts::CodePort, HaltPorts::Code);
  IoWrite32(HaltPorts::SignaturePort, HaltPorts::Signature);

  // A debugger ends the halt by setting this to a non-zero value.
  volatile UINTN Index = 0;
  while (Index == 0) {
    CpuPause();
  }
}

VOID EFIAPI DebugAssertStatus(RETURN_STATUS Status, const CHAR8* Text, const CHAR8* FileName,
                              UINTN LineNumber) {
  DEBUG_PRINT(DEBUG_ERROR, Text, Status);
  DebugAssert(FileName, LineNumber, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
}

VOID EFIAPI DebugAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description) {
  CHAR8 Buffer[kMaxDebugMessageLength];

  UINTN Length =
      AsciiSPrint(Buffer, sizeof(Buffer), "ASSERT [" QUARN_MODULE_BASE_NAME "] %a(%d): %a\n",
                  FileName, LineNumber, Description);
  SerialPortWrite(reinterpret_cast<const UINT8*>(Buffer), Length);

  if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    AssertDeadLoop();
  }
}
