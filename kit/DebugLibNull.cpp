// SPDX-License-Identifier: BSD-2-Clause
// The debug interface with nothing behind it, for code that links the kit's
// libraries without the driver's message front end (the firmware test
// application): messages are dropped and assertions return at once. Costs
// one call and return per use.
#include <DebugLib.h>

VOID EFIAPI DebugPrint(UINTN, const CHAR8*, ...) {}

VOID EFIAPI DebugVPrint(UINTN, const CHAR8*, VA_LIST) {}

VOID EFIAPI DebugAssert(const CHAR8*, UINTN, const CHAR8*) {}

VOID EFIAPI DebugAssertStatus(RETURN_STATUS, const CHAR8*, const CHAR8*, UINTN) {}

RETURN_STATUS EFIAPI BaseDebugLibSerialPortConstructor(VOID) {
  return RETURN_SUCCESS;
}
