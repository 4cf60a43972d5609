// SPDX-License-Identifier: BSD-2-Clause
// Routines the compiler may emit calls to in a freestanding image (large
// initialisations and copies). Plain loops: compiled with -fno-builtin they
// do not turn back into calls to themselves.
#include <Base.h>

extern "C" void* memset(void* Destination, int Value, size_t Length) {
  volatile UINT8* Bytes = static_cast<volatile UINT8*>(Destination);
  while (Length-- != 0) {
    *Bytes++ = static_cast<UINT8>(Value);
  }
  return Destination;
}

extern "C" void* memcpy(void* Destination, const void* Source, size_t Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  while (Length-- != 0) {
    *To++ = *From++;
  }
  return Destination;
}
