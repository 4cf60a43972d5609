// ASCII formatting into a caller's buffer. Writes at most BufferSize - 1
// characters and a NUL, and returns the number written without the NUL;
// each line feed of the format becomes carriage return + line feed.
// Directives: %a %s %c %d %i %u %x %X %p %g %r %%, flags - 0 + space ,
// width and precision (also *), and l/L for 64-bit arguments.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

UINTN EFIAPI AsciiSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, ...);
UINTN EFIAPI AsciiVSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString,
                          VA_LIST Marker);

QUARN_EXTERN_C_END
