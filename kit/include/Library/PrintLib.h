// SPDX-License-Identifier: BSD-2-Clause
// ASCII formatting into a caller's buffer. Writes at most BufferSize - 1
// characters and a NUL, and returns the number written without the NUL
// (0, writing nothing, for a null buffer or format or a size of 0). Each
// line feed of the format becomes carriage return + line feed; a pair that
// does not fit is cut after its carriage return. Arguments are 64-bit
// slots; without l/L a number is the slot's low 32 bits.
// Directives: %a %s %c %d %i %u %x %X %p %g %r %%, flags - + space 0 ,
// width and precision (also *). PrintLib.cpp lists the finer choices.
#pragma once

#include <Base.h>

QUARN_EXTERN_C_BEGIN

UINTN EFIAPI AsciiSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, ...);
UINTN EFIAPI AsciiVSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString,
                          VA_LIST Marker);

QUARN_EXTERN_C_END
