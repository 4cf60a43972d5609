// SPDX-License-Identifier: BSD-2-Clause
// Message sink client. The sink is taken once, in start-up step 3, through
// the system table given to that step (gBS is not captured yet), and used
// for the rest of the driver's life.
#include "MessageSinkLib.h"

#include <Guids.h>

// C linkage: plain names in the link map, the symbol file and the tests.
QUARN_EXTERN_C_BEGIN
DEBUG_MESSAGE_SINK_PROTOCOL* mMessageSink;
QUARN_EXTERN_C_END

EFI_STATUS EFIAPI MessageSinkLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  // Without a sink the pointer stays null; that is not an error.
  SystemTable->BootServices->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr,
                                            reinterpret_cast<VOID**>(&mMessageSink));
  return EFI_SUCCESS;
}

VOID EFIAPI MessageSinkWrite(const CHAR8* Text, UINTN Length) {
  DEBUG_MESSAGE_SINK_PROTOCOL* Sink = mMessageSink;
  if (Sink != nullptr) {
    Sink->WriteMessage(Text, Length);
  }
}

EFI_STATUS EFIAPI MessageSinkReport(UINT8 Code, UINT64 Value) {
  DEBUG_MESSAGE_SINK_PROTOCOL* Sink = mMessageSink;
  if (Sink == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Sink->ReportCode(Code, Value);
}

UINT32 EFIAPI MessageSinkGetMask(UINT8 Selector) {
  DEBUG_MESSAGE_SINK_PROTOCOL* Sink = mMessageSink;
  if (Sink == nullptr) {
    return 0;
  }
  return Sink->GetMessageMask(Selector);
}
