// Placeholder formatter (copies the format); replaced by the full formatter.
#include <Library/PrintLib.h>

UINTN EFIAPI AsciiVSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString,
                          VA_LIST) {
  UINTN Count = 0;
  if (BufferSize == 0) {
    return 0;
  }
  while (FormatString[Count] != '\0' && Count + 1 < BufferSize) {
    StartOfBuffer[Count] = FormatString[Count];
    Count++;
  }
  StartOfBuffer[Count] = '\0';
  return Count;
}

UINTN EFIAPI AsciiSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}
