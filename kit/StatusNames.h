// SPDX-License-Identifier: BSD-2-Clause
// The status names of include/StatusList.h for the formatter's %r, packed at
// compile time: the names one after another in code order (first the error
// codes from 0, then success and the warning codes; a code without a name
// has the empty one), found through a table of where each begins. Fragments
// that several names share are kept once, ahead of the names (below).
// ExpandName writes name Index back out: a few instructions per character.
#pragma once

#include <Base.h>

namespace {

struct STATUS_ENTRY {
  UINT64 Status;
  const CHAR8* Name;
};
constexpr STATUS_ENTRY mStatusList[] = {
#define QUARN_STATUS_ENTRY(Kind, Code, Symbol, Text) {ENCODE_##Kind(Code), Text},
    QUARN_STATUS_LIST(QUARN_STATUS_ENTRY)
#undef QUARN_STATUS_ENTRY
};

constexpr UINT64 LastCode(BOOLEAN Error) {
  UINT64 Last = 0;
  for (const STATUS_ENTRY& Entry : mStatusList) {
    UINT64 Code = Entry.Status & ~MAX_BIT;
    if (((Entry.Status & MAX_BIT) != 0) == (Error != 0) && Code > Last) {
      Last = Code;
    }
  }
  return Last;
}
constexpr UINT64 LAST_ERROR_CODE = LastCode(TRUE);
constexpr UINT64 LAST_WARNING_CODE = LastCode(FALSE);

constexpr const CHAR8* StatusName(UINT64 Status) {
  for (const STATUS_ENTRY& Entry : mStatusList) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return "";
}

// The names in packing order.
constexpr UINTN NAME_COUNT = LAST_ERROR_CODE + 1 + LAST_WARNING_CODE + 1;
constexpr const CHAR8* PackedName(UINTN Index) {
  return Index <= LAST_ERROR_CODE ? StatusName(ENCODE_ERROR(Index))
                                  : StatusName(ENCODE_WARNING(Index - LAST_ERROR_CODE - 1));
}

// The fragments that several names share, each kept once ahead of the
// names; a name holds 0x80 plus a fragment's offset in its place, the
// longest fragment wherever one begins. A fragment that ends another one
// is that one's tail. Picked for the bytes they save; the names come out
// the same whatever the list holds.
constexpr const CHAR8* mSharedFragments[] = {
    // clang-format off
    " Too Small", "te Failure", " started", "TP Error", "Warning ", "oo Small", "End of ",
    "Invalid", "P Error", "Volume ", " Error", "Buffer", "nd of ", "nvalid", "tarted", " Data",
    "Media", "ccess", " of ", "File", "Prot", "edia", "t Re", "Res", "Wri", "all", "ang", "ati",
    "ess", "lid", "me ", "rot", "ted", "De", "No", "ad", "ed", "er", "es", "le", "ll", "ng", "om",
    "on", "or", "ou", "re", "ri", "ss", "ta",
    // clang-format on
};
constexpr UINTN FRAGMENT_COUNT = sizeof(mSharedFragments) / sizeof(mSharedFragments[0]);

constexpr UINTN FragmentLength(UINTN Index) {
  UINTN Length = 0;
  while (mSharedFragments[Index][Length] != '\0') {
    Length++;
  }
  return Length;
}

// How many characters of Text fragment Index matches: all of it, or 0.
constexpr UINTN FragmentMatch(UINTN Index, const CHAR8* Text) {
  const CHAR8* Fragment = mSharedFragments[Index];
  UINTN Length = 0;
  while (Fragment[Length] != '\0' && Fragment[Length] == Text[Length]) {
    Length++;
  }
  return Fragment[Length] == '\0' ? Length : 0;
}

// The longest fragment that ends in fragment Index: itself, or a longer one
// whose last bytes it shares.
constexpr UINTN Holder(UINTN Index) {
  UINTN Found = Index;
  for (UINTN Other = 0; Other < FRAGMENT_COUNT; Other++) {
    if (FragmentLength(Other) > FragmentLength(Found)) {
      const CHAR8* Tail = mSharedFragments[Other] + FragmentLength(Other) - FragmentLength(Index);
      Found = FragmentMatch(Index, Tail) != 0 ? Other : Found;
    }
  }
  return Found;
}
constexpr UINT8 FRAGMENT_MARK = 0x80;
constexpr UINT8 FRAGMENT_END = 0x80; // on a shared fragment's last character
constexpr UINTN MAX_PACKED = 1024;
struct PACKED {
  UINT8 Bytes[MAX_PACKED];
  UINTN Starts[NAME_COUNT + 1]; // where each name begins, and where the last ends
  UINTN Size;
  UINTN Dictionary; // the fragments' size
  UINTN Longest;
  BOOLEAN Ascii;
};
constexpr PACKED Pack() {
  PACKED Packed = {};
  Packed.Ascii = TRUE;
  UINTN Offsets[FRAGMENT_COUNT] = {};
  for (UINTN Index = 0; Index < FRAGMENT_COUNT; Index++) {
    if (Holder(Index) == Index) {
      Offsets[Index] = Packed.Size;
      for (const CHAR8* Next = mSharedFragments[Index]; *Next != '\0'; Next++) {
        Packed.Bytes[Packed.Size++] = static_cast<UINT8>(*Next);
      }
      Packed.Bytes[Packed.Size - 1] |= FRAGMENT_END;
    }
  }
  for (UINTN Index = 0; Index < FRAGMENT_COUNT; Index++) {
    UINTN Found = Holder(Index);
    Offsets[Index] = Offsets[Found] + FragmentLength(Found) - FragmentLength(Index);
  }
  Packed.Dictionary = Packed.Size;
  for (UINTN Index = 0; Index < NAME_COUNT; Index++) {
    Packed.Starts[Index] = Packed.Size;
    const CHAR8* Name = PackedName(Index);
    UINTN Length = 0;
    for (const CHAR8* Next = Name; *Next != '\0';) {
      Packed.Ascii = Packed.Ascii && static_cast<UINT8>(*Next) < FRAGMENT_MARK;
      UINTN Found = FRAGMENT_COUNT;
      UINTN FoundLength = 0;
      for (UINTN Fragment = 0; Fragment < FRAGMENT_COUNT; Fragment++) {
        UINTN Match = FragmentMatch(Fragment, Next);
        if (Match > FoundLength) {
          Found = Fragment;
          FoundLength = Match;
        }
      }
      if (Found != FRAGMENT_COUNT) {
        Packed.Bytes[Packed.Size++] = static_cast<UINT8>(FRAGMENT_MARK + Offsets[Found]);
        Next += FoundLength;
        Length += FoundLength;
      } else {
        Packed.Bytes[Packed.Size++] = static_cast<UINT8>(*Next++);
        Length++;
      }
    }
    Packed.Longest = Length > Packed.Longest ? Length : Packed.Longest;
  }
  Packed.Starts[NAME_COUNT] = Packed.Size;
  return Packed;
}
constexpr PACKED mPacked = Pack();
static_assert(mPacked.Dictionary <= FRAGMENT_MARK, "a fragment's offset fits beside the mark");
static_assert(mPacked.Ascii, "a name's characters leave the top bit to the fragments");
static_assert(mPacked.Size <= MAX_PACKED);

// Where name Index begins, in a byte: its distance from Index times the
// average name's length, plus the least bias that keeps every distance
// positive. A name is found by its index, not by walking the names before it.
constexpr UINTN START_STEP = (mPacked.Size - mPacked.Dictionary) / NAME_COUNT;
constexpr UINTN StartBias() {
  UINTN Bias = 0;
  for (UINTN Index = 0; Index <= NAME_COUNT; Index++) {
    if (START_STEP * Index > mPacked.Starts[Index] + Bias) {
      Bias = START_STEP * Index - mPacked.Starts[Index];
    }
  }
  return Bias;
}
constexpr UINTN START_BIAS = StartBias();
constexpr BOOLEAN StartsFit() {
  for (UINTN Index = 0; Index <= NAME_COUNT; Index++) {
    UINTN Start = mPacked.Starts[Index] + START_BIAS;
    if (Start < START_STEP * Index || Start - START_STEP * Index > 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}
static_assert(StartsFit(), "every name's start fits its byte");

// The bytes first: a fragment is then found at its offset from the table.
struct STATUS_NAMES {
  UINT8 Bytes[mPacked.Size];
  UINT8 Starts[NAME_COUNT + 1];
};
constexpr STATUS_NAMES MakeStatusNames() {
  STATUS_NAMES Names = {};
  for (UINTN Index = 0; Index <= NAME_COUNT; Index++) {
    Names.Starts[Index] =
        static_cast<UINT8>(mPacked.Starts[Index] + START_BIAS - START_STEP * Index);
  }
  for (UINTN Index = 0; Index < mPacked.Size; Index++) {
    Names.Bytes[Index] = mPacked.Bytes[Index];
  }
  return Names;
}

} // namespace

static constexpr STATUS_NAMES mStatusNames = MakeStatusNames();

// Where packed name Index begins.
static const UINT8* EFIAPI NameStart(UINTN Index) {
  return mStatusNames.Bytes + (START_STEP * Index + mStatusNames.Starts[Index] - START_BIAS);
}

// Expands packed name Index at To and returns the end of the copy.
static CHAR8* EFIAPI ExpandName(CHAR8* To, UINTN Index) {
  const UINT8* const NameEnd = NameStart(Index + 1);
  for (const UINT8* Name = NameStart(Index); Name != NameEnd;) {
    UINT8 Character = *Name++;
    if (Character < FRAGMENT_MARK) {
      *To++ = static_cast<CHAR8>(Character);
      continue;
    }
    const UINT8* Fragment = mStatusNames.Bytes + (Character - FRAGMENT_MARK);
    do {
      Character = *Fragment++;
      *To++ = static_cast<CHAR8>(Character & ~FRAGMENT_END);
    } while ((Character & FRAGMENT_END) == 0);
  }
  return To;
}
