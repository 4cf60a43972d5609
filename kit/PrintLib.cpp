// The kit's ASCII formatter behind every debug message and assertion report.
// One pass over the format, no allocation, a 40-byte scratch on the stack.
// It is the largest piece of the image, so every directive is reduced to a
// text that one field writer pads, and the status names share their words.
//
// Choices where callers may wonder:
// - Only the format's line feeds become CR LF; an argument's text is copied
//   as it is. A CR LF pair that does not fit whole ends the text, so a cut
//   text never ends in a lone CR.
// - %s and %c write CHAR16 characters outside ASCII as '?'.
// - A null %a, %s or %g argument prints "<null string>".
// - Anything after % that is not a directive is written as it stands, flags
//   and all, and takes no argument.
// - The 0 flag pads numbers with zeros after the sign (not grouped by ','),
//   other directives with blanks. A precision gives a number's minimum
//   digits (a number has at least one) and a text's maximum characters.
// - Numbers never take more than the scratch: at most 28 digits of precision
//   and 38 characters of zero padding; blanks make up the rest of a width.
#include <Library/PrintLib.h>

namespace {

// Flag bits, in the order of their characters in mFlagCharacters.
constexpr UINT32 FLAG_LEFT_JUSTIFY = 1u << 0;
constexpr UINT32 FLAG_PLUS_SIGN = 1u << 1;
constexpr UINT32 FLAG_SPACE_SIGN = 1u << 2;
constexpr UINT32 FLAG_ZERO_PAD = 1u << 3;
constexpr UINT32 FLAG_COMMA = 1u << 4;
// From the directive's traits: lower-case hexadecimal (the case bit of
// ASCII letters), decimal, signed. And the l modifier.
constexpr UINT32 FLAG_LOWER_CASE = 0x20;
constexpr UINT32 FLAG_DECIMAL = 0x40;
constexpr UINT32 FLAG_SIGNED = 0x80;
constexpr UINT32 FLAG_LONG = 0x100;

// What each directive of mDirectives needs, besides the flags above.
constexpr UINT8 TRAIT_ARGUMENT = 0x01; // takes a slot of the argument list
constexpr UINT8 TRAIT_TEXT = 0x02;     // the slot points to a text
constexpr UINT8 TRAIT_WIDE = 0x04;     // the text is CHAR16
constexpr UINT8 TRAIT_GUID = 0x08;     // the slot points to a GUID
constexpr UINT8 TRAIT_NUMBER = 0x10;

constexpr UINTN NO_LIMIT = ~static_cast<UINTN>(0);
// The scratch holds a GUID (36 characters), a status name (24) or a number
// (at most MAX_DIGITS digits and their commas, or MAX_PADDED characters of
// zero padding, and a sign).
constexpr UINTN SCRATCH_SIZE = 40;
constexpr UINTN MAX_DIGITS = 28;
constexpr UINTN MAX_PADDED = SCRATCH_SIZE - 2;
static_assert(MAX_DIGITS + (MAX_DIGITS - 1) / 3 + 1 < SCRATCH_SIZE &&
              MAX_PADDED + 1 < SCRATCH_SIZE);

} // namespace

// Padding loops run a few times: vector code would only add set-up and, in
// an EFIAPI function, the saving of every callee-saved vector register.
#define QUARN_SHORT_LOOP _Pragma("clang loop vectorize(disable) interleave(disable)")

static constexpr CHAR8 mFlagCharacters[] = "-+ 0,";
static constexpr CHAR8 mNullString[] = "<null string>";

// Most frequent first: the search is linear.
static constexpr CHAR8 mDirectives[] = "adrxuXpigcs%";
static constexpr UINT8 mDirectiveTraits[sizeof(mDirectives)] = {
    TRAIT_ARGUMENT | TRAIT_TEXT,                                // a
    TRAIT_ARGUMENT | TRAIT_NUMBER | FLAG_DECIMAL | FLAG_SIGNED, // d
    TRAIT_ARGUMENT | TRAIT_NUMBER,                              // r
    TRAIT_ARGUMENT | TRAIT_NUMBER | FLAG_LOWER_CASE,            // x
    TRAIT_ARGUMENT | TRAIT_NUMBER | FLAG_DECIMAL,               // u
    TRAIT_ARGUMENT | TRAIT_NUMBER,                              // X
    TRAIT_ARGUMENT | TRAIT_NUMBER,                              // p
    TRAIT_ARGUMENT | TRAIT_NUMBER | FLAG_DECIMAL | FLAG_SIGNED, // i
    TRAIT_ARGUMENT | TRAIT_TEXT | TRAIT_GUID,                   // g
    TRAIT_ARGUMENT | TRAIT_WIDE,                                // c
    TRAIT_ARGUMENT | TRAIT_TEXT | TRAIT_WIDE,                   // s
    0,                                                          // %
    0,                                                          // anything else
};

// Registry format of a GUID, built right to left: which byte goes where
// (the first three fields are little-endian numbers, the last eight bytes
// go in memory order) and where a dash precedes it.
constexpr UINT8 GUID_DASH_BEFORE = 0x80;
constexpr UINTN GUID_LENGTH = 36;
// clang-format off
static constexpr UINT8 mGuidByteOrder[] = {
    3, 2, 1, 0,                // Data1
    5 | GUID_DASH_BEFORE, 4,   // Data2
    7 | GUID_DASH_BEFORE, 6,   // Data3
    8 | GUID_DASH_BEFORE, 9,   // Data4, first two bytes
    10 | GUID_DASH_BEFORE, 11,  // Data4, last six bytes
    12, 13, 14, 15,
};
// clang-format on

// Status names (UEFI 2.10 Appendix D). First the shared words, each of
// which a control byte k (1-31) inside a name stands for as entry k - 1;
// then the error codes 0-35 (0, 29 and 30 have no name), success and the
// warning codes 1-7, so that one addition finds a status.
#define W_ERROR "\1"
#define W_WARNING "\2"
#define W_TOO_SMALL "\3"
#define W_MEDIA "\4"
#define W_STARTED "\5"
#define W_INVALID "\6"
#define W_NOT "\7"
#define W_END_OF "\10"
#define W_VOLUME "\11"
#define W_FAILURE "\12"
constexpr UINT64 ERROR_ENTRY = 10; // error code 0, after the ten words
constexpr UINT64 LAST_ERROR_CODE = 35;
constexpr UINT64 SUCCESS_ENTRY = ERROR_ENTRY + LAST_ERROR_CODE + 1;
constexpr UINT64 LAST_WARNING_CODE = 7;
constexpr const CHAR8* mStatusNameList[] = {
    " Error",
    "Warning ",
    "Buffer Too Small",
    "Media",
    " started",
    "Invalid ",
    "Not ",
    "End of ",
    "Volume ",
    " Failure",
    "",
    "Load" W_ERROR,
    W_INVALID "Parameter",
    "Unsupported",
    "Bad Buffer Size",
    W_TOO_SMALL,
    W_NOT "Ready",
    "Device" W_ERROR,
    "Write Protected",
    "Out of Resources",
    W_VOLUME "Corrupt",
    W_VOLUME "Full",
    "No " W_MEDIA,
    W_MEDIA " changed",
    W_NOT "Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    W_NOT "started",
    "Already" W_STARTED,
    "Aborted",
    "ICMP" W_ERROR,
    "TFTP" W_ERROR,
    "Protocol" W_ERROR,
    "Incompatible Version",
    "Security Violation",
    "CRC" W_ERROR,
    W_END_OF W_MEDIA,
    "",
    "",
    W_END_OF "File",
    W_INVALID "Language",
    "Compromised Data",
    "IP Address Conflict",
    "HTTP" W_ERROR,
    "Success",
    W_WARNING "Unknown Glyph",
    W_WARNING "Delete" W_FAILURE,
    W_WARNING "Write" W_FAILURE,
    W_WARNING W_TOO_SMALL,
    W_WARNING "Stale Data",
    W_WARNING "File System",
    W_WARNING "Reset Required",
};
static_assert(sizeof(mStatusNameList) / sizeof(mStatusNameList[0]) ==
              SUCCESS_ENTRY + LAST_WARNING_CODE + 1);

// The image stores the list packed, each name behind its length, and the
// offset of every eighth name, so that a lookup steps over at most seven.
constexpr UINTN NAMES_PER_GROUP = 8;
constexpr UINTN NAME_COUNT = sizeof(mStatusNameList) / sizeof(mStatusNameList[0]);
constexpr UINTN NAME_GROUPS = (NAME_COUNT + NAMES_PER_GROUP - 1) / NAMES_PER_GROUP;
constexpr UINTN NameLength(const CHAR8* Name) {
  UINTN Length = 0;
  while (Name[Length] != '\0') {
    Length++;
  }
  return Length;
}
constexpr UINTN PackedNamesSize() {
  UINTN Size = 0;
  for (const CHAR8* Name : mStatusNameList) {
    Size += 1 + NameLength(Name);
  }
  return Size;
}
struct PACKED_NAMES {
  UINT16 GroupOffsets[NAME_GROUPS];
  UINT8 Bytes[PackedNamesSize()];
};
constexpr PACKED_NAMES PackNames() {
  PACKED_NAMES Packed = {};
  UINTN At = 0;
  for (UINTN Entry = 0; Entry < NAME_COUNT; Entry++) {
    if (Entry % NAMES_PER_GROUP == 0) {
      Packed.GroupOffsets[Entry / NAMES_PER_GROUP] = static_cast<UINT16>(At);
    }
    UINTN Length = NameLength(mStatusNameList[Entry]);
    Packed.Bytes[At++] = static_cast<UINT8>(Length);
    for (UINTN Index = 0; Index < Length; Index++) {
      Packed.Bytes[At++] = static_cast<UINT8>(mStatusNameList[Entry][Index]);
    }
  }
  return Packed;
}
static constexpr PACKED_NAMES mStatusNames = PackNames();

// Copies name Entry (its words expanded in place) and returns the end of
// the copy; at most two levels deep. EFIAPI like its caller: on the host a
// call across the two conventions would save ten vector registers.
static CHAR8* EFIAPI CopyStatusName(CHAR8* To, UINTN Entry) {
  const UINT8* Name = mStatusNames.Bytes + mStatusNames.GroupOffsets[Entry / NAMES_PER_GROUP];
  for (Entry %= NAMES_PER_GROUP; Entry != 0; Entry--) {
    Name += *Name + 1;
  }
  for (UINTN Length = *Name++; Length != 0; Length--, Name++) {
    if (*Name < ' ') {
      To = CopyStatusName(To, *Name - 1u);
    } else {
      *To++ = static_cast<CHAR8>(*Name);
    }
  }
  return To;
}

// Writes an integer right to left ending at End and returns where it
// begins: sign, zero padding up to Width (for FLAG_ZERO_PAD), at least
// MinimumDigits digits, commas only in decimal ones.
static CHAR8* FormatInteger(CHAR8* End, UINT64 Value, UINTN MinimumDigits, UINTN Width,
                            UINT32 Flags) {
  CHAR8* const Last = End;
  // Without l only the low 32 bits of the slot are the argument.
  BOOLEAN Signed = (Flags & FLAG_SIGNED) != 0;
  if ((Flags & FLAG_LONG) == 0) {
    Value = Signed ? static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Value)))
                   : static_cast<UINT32>(Value);
  }
  CHAR8 Sign = 0;
  if (Signed) {
    if (static_cast<INT64>(Value) < 0) {
      Sign = '-';
      Value = 0 - Value;
    } else if ((Flags & FLAG_PLUS_SIGN) != 0) {
      Sign = '+';
    } else if ((Flags & FLAG_SPACE_SIGN) != 0) {
      Sign = ' ';
    }
  }
  if (MinimumDigits > MAX_DIGITS) {
    MinimumDigits = MAX_DIGITS;
  }
  UINT32 Base = (Flags & FLAG_DECIMAL) != 0 ? 10 : 16;
  // Grouping counts down to the next comma; without ',' it never gets there.
  UINTN Group = (Flags & (FLAG_DECIMAL | FLAG_COMMA)) == (FLAG_DECIMAL | FLAG_COMMA) ? 3 : NO_LIMIT;
  UINTN Digits = 0;
  do {
    if (Group-- == 0) {
      *--End = ',';
      Group = 2;
    }
    UINT32 Digit = static_cast<UINT32>(Value % Base);
    // Decimal digits already have the case bit set.
    *--End = static_cast<CHAR8>((Digit < 10 ? '0' + Digit : 'A' - 10 + Digit) |
                                (Flags & FLAG_LOWER_CASE));
    Value /= Base;
    Digits++;
  } while (Value != 0 || Digits < MinimumDigits);
  if ((Flags & (FLAG_ZERO_PAD | FLAG_LEFT_JUSTIFY)) == FLAG_ZERO_PAD) {
    UINTN SignLength = Sign != 0 ? 1 : 0;
    QUARN_SHORT_LOOP
    while (static_cast<UINTN>(Last - End) + SignLength < Width &&
           static_cast<UINTN>(Last - End) < MAX_PADDED) {
      *--End = '0';
    }
  }
  if (Sign != 0) {
    *--End = Sign;
  }
  return End;
}

// One character of a CHAR8 (Stride 0 or 1) or CHAR16 (Stride 2) text;
// CHAR16 characters outside ASCII read as '?'.
static UINT32 ReadCharacter(const UINT8* Text, UINTN Stride) {
  UINT32 Character = Text[0];
  if (Stride == 2) {
    Character |= static_cast<UINT32>(Text[1]) << 8;
    if (Character > 0x7F) {
      Character = '?';
    }
  }
  return Character;
}

// Characters of a text before its NUL, at most Limit.
static UINTN TextLength(const void* Text, UINTN Limit, UINTN Stride) {
  const UINT8* Next = static_cast<const UINT8*>(Text);
  UINTN Length = 0;
  for (; Length < Limit && ReadCharacter(Next, Stride) != 0; Length++, Next += Stride) {
  }
  return Length;
}

// Copies up to Limit characters of a text, or of one repeated character
// with Stride 0, stopping at a NUL or at End; returns the new end of output.
static CHAR8* CopyText(CHAR8* Out, const CHAR8* End, const void* Text, UINTN Limit, UINTN Stride) {
  UINTN Room = static_cast<UINTN>(End - Out);
  if (Limit > Room) {
    Limit = Room;
  }
  const UINT8* Next = static_cast<const UINT8*>(Text);
  if (Stride == 1) {
    // The common case (%a and numbers) in its own tight loop.
    for (; Limit != 0 && *Next != 0; Limit--) {
      *Out++ = static_cast<CHAR8>(*Next++);
    }
    return Out;
  }
  QUARN_SHORT_LOOP
  for (; Limit != 0; Limit--, Next += Stride) {
    UINT32 Character = ReadCharacter(Next, Stride);
    if (Character == 0) {
      break;
    }
    *Out++ = static_cast<CHAR8>(Character);
  }
  return Out;
}

// Where Character stands in Set, or the length of Set when absent (NUL included).
static UINTN IndexIn(const CHAR8* Set, CHAR8 Character) {
  UINTN Index = 0;
  while (Set[Index] != '\0' && Set[Index] != Character) {
    Index++;
  }
  return Index;
}

// A width or precision: digits, or '*' for a 32-bit int from the arguments.
static INT64 ReadCount(const CHAR8** Format, VA_LIST* Marker) {
  const CHAR8* Next = *Format;
  INT64 Count = 0;
  if (*Next == '*') {
    Next++;
    Count = static_cast<INT32>(VA_ARG(*Marker, UINT64));
  } else {
    UINT32 Digits = 0; // wraps on absurd digit strings, never undefined
    while (*Next >= '0' && *Next <= '9') {
      Digits = Digits * 10 + static_cast<UINT32>(*Next++ - '0');
    }
    Count = Digits;
  }
  *Format = Next;
  return Count;
}

UINTN EFIAPI AsciiVSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString,
                          VA_LIST Marker) {
  if (StartOfBuffer == nullptr || BufferSize == 0 || FormatString == nullptr) {
    return 0;
  }
  // The last byte is the NUL's; a size beyond the address space is no limit.
  UINTN Room = BufferSize - 1;
  UINTN AddressSpaceLeft = ~reinterpret_cast<UINTN>(StartOfBuffer);
  CHAR8* Out = StartOfBuffer;
  CHAR8* const End = StartOfBuffer + (Room < AddressSpaceLeft ? Room : AddressSpaceLeft);

  for (;;) {
    // The run of plain characters; NUL, LF and % all sort before '&'.
    UINTN Left = static_cast<UINTN>(End - Out);
    UINTN Run = 0;
    CHAR8 Character = '\0';
    for (; Run < Left; Run++) {
      Character = FormatString[Run];
      if (static_cast<UINT8>(Character) <= '%' &&
          (Character == '%' || Character == '\n' || Character == '\0')) {
        break;
      }
      Out[Run] = Character;
    }
    Out += Run;
    FormatString += Run;
    if (Run == Left || Character == '\0') {
      break;
    }
    const CHAR8* Directive = FormatString++;
    if (Character == '\n') {
      // A lone CR would confuse every terminal: a pair that does not fit
      // whole ends the text.
      if (static_cast<UINTN>(End - Out) < 2) {
        break;
      }
      *Out++ = '\r';
      *Out++ = '\n';
      continue;
    }

    UINT32 Flags = 0;
    UINTN Width = 0;
    UINTN Precision = NO_LIMIT;
    // Flags, width and precision all sort before the directive letters.
    if (static_cast<UINT8>(*FormatString) < 'A') {
      for (UINTN Bit; (Bit = IndexIn(mFlagCharacters, *FormatString)) < sizeof(mFlagCharacters) - 1;
           FormatString++) {
        Flags |= 1u << Bit;
      }
      // A negative width left-justifies, a negative precision is none.
      INT64 Count = ReadCount(&FormatString, &Marker);
      if (Count < 0) {
        Flags |= FLAG_LEFT_JUSTIFY;
        Count = -Count;
      }
      Width = static_cast<UINTN>(Count);
      if (*FormatString == '.') {
        FormatString++;
        Count = ReadCount(&FormatString, &Marker);
        if (Count >= 0) {
          Precision = static_cast<UINTN>(Count);
        }
      }
    }
    while (*FormatString == 'l' || *FormatString == 'L') {
      Flags |= FLAG_LONG;
      FormatString++;
    }
    CHAR8 Type = *FormatString;
    if (Type != '\0') {
      FormatString++;
    }
    UINT32 Traits = mDirectiveTraits[IndexIn(mDirectives, Type)];

    // Each directive becomes a text (CHAR8 or CHAR16) of at most Precision
    // characters, which the field writer below pads to Width. Only the
    // texts of arguments need measuring; the others come with their length.
    CHAR8 Scratch[SCRATCH_SIZE];
    CHAR8* const ScratchEnd = Scratch + SCRATCH_SIZE; // numbers and GUIDs end here
    UINT64 Value = 0;
    if ((Traits & TRAIT_ARGUMENT) != 0) {
      Value = VA_ARG(Marker, UINT64);
    }
    const void* Text = Scratch;
    UINTN Stride = 1;
    if ((Traits & TRAIT_NUMBER) != 0) {
      Flags |= Traits & (FLAG_LOWER_CASE | FLAG_DECIMAL | FLAG_SIGNED);
      UINTN NameLength = 0;
      if (Type == 'r') {
        BOOLEAN Error = static_cast<INT64>(Value) < 0;
        UINT64 Code = Value & ~MAX_BIT;
        if (Code <= (Error ? LAST_ERROR_CODE : LAST_WARNING_CODE)) {
          NameLength = static_cast<UINTN>(
              CopyStatusName(Scratch, Code + (Error ? ERROR_ENTRY : SUCCESS_ENTRY)) - Scratch);
        }
        // A status without a name: its value, as %lX would print it.
        Flags |= FLAG_LONG;
      } else if (Type == 'p') {
        Flags |= FLAG_LONG;
        Precision = 16;
      }
      if (NameLength != 0) {
        Precision = Precision < NameLength ? Precision : NameLength;
      } else {
        // A precision is the minimum number of digits here.
        Text =
            FormatInteger(ScratchEnd, Value, Precision == NO_LIMIT ? 1 : Precision, Width, Flags);
        Precision = static_cast<UINTN>(ScratchEnd - static_cast<const CHAR8*>(Text));
      }
    } else if ((Traits & TRAIT_TEXT) != 0) {
      Text = reinterpret_cast<const void*>(Value);
      if (Text == nullptr) {
        Text = mNullString;
      } else if ((Traits & TRAIT_WIDE) != 0) {
        Stride = 2;
      } else if ((Traits & TRAIT_GUID) != 0) {
        const UINT8* Guid = static_cast<const UINT8*>(Text);
        CHAR8* To = ScratchEnd;
        for (UINTN Index = sizeof(GUID); Index-- != 0;) {
          UINT8 Order = mGuidByteOrder[Index];
          To = FormatInteger(To, Guid[Order & 0xF], 2, 0, 0);
          if ((Order & GUID_DASH_BEFORE) != 0) {
            *--To = '-';
          }
        }
        Text = To;
        Precision = Precision < GUID_LENGTH ? Precision : GUID_LENGTH;
      }
      if (Width != 0) {
        Precision = TextLength(Text, Precision, Stride);
      }
    } else if ((Traits & TRAIT_ARGUMENT) != 0) {
      // %c: the slot's low 16 bits as a one-character CHAR16 text.
      Text = &Value;
      Stride = 2;
      Precision = 1;
    } else if (Type == '%') {
      Text = Directive;
      Precision = 1;
    } else {
      // Not a directive: written as it stands, unpadded.
      Text = Directive;
      Precision = static_cast<UINTN>(FormatString - Directive);
      Width = 0;
    }

    // The field: the text, padded with blanks to Width on the left or, when
    // left-justified, on the right.
    UINTN Pad = Width > Precision ? Width - Precision : 0;
    if ((Flags & FLAG_LEFT_JUSTIFY) == 0 && Pad != 0) {
      Out = CopyText(Out, End, " ", Pad, 0);
    }
    Out = CopyText(Out, End, Text, Precision, Stride);
    if ((Flags & FLAG_LEFT_JUSTIFY) != 0 && Pad != 0) {
      Out = CopyText(Out, End, " ", Pad, 0);
    }
  }

  *Out = '\0';
  return static_cast<UINTN>(Out - StartOfBuffer);
}

UINTN EFIAPI AsciiSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}
