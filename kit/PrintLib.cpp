// The kit's ASCII formatter behind every debug message and assertion report.
// One pass over the format, no allocation, a 40-byte scratch on the stack.
// It is the largest piece of the image, so every directive is reduced to a
// text that one field writer pads, and the status names share their words.
#include <Library/PrintLib.h>

namespace {

// Flag bits, in the order of their characters in mFlagCharacters.
constexpr UINT32 FLAG_LEFT_JUSTIFY = 1u << 0;
constexpr UINT32 FLAG_PLUS_SIGN = 1u << 1;
constexpr UINT32 FLAG_SPACE_SIGN = 1u << 2;
constexpr UINT32 FLAG_ZERO_PAD = 1u << 3;
constexpr UINT32 FLAG_COMMA = 1u << 4;
// From the directive's traits: lower-case hexadecimal (the case bit of
// ASCII letters), decimal, signed.
constexpr UINT32 FLAG_LOWER_CASE = 0x20;
constexpr UINT32 FLAG_DECIMAL = 0x40;
constexpr UINT32 FLAG_SIGNED = 0x80;
constexpr UINT32 FLAG_LONG = 0x100; // l or L: a 64-bit argument

// What each directive of mDirectives needs, besides the flags above.
constexpr UINT8 TRAIT_ARGUMENT = 0x01; // takes a slot of the argument list
constexpr UINT8 TRAIT_TEXT = 0x02;     // the slot points to a text
constexpr UINT8 TRAIT_WIDE = 0x04;     // the text is CHAR16
constexpr UINT8 TRAIT_GUID = 0x08;     // the slot points to a GUID
constexpr UINT8 TRAIT_NUMBER = 0x10;

constexpr UINTN NO_LIMIT = ~static_cast<UINTN>(0);
// The scratch holds a GUID (36 characters), a status name (24) or a number
// (at most MAX_DIGITS digits with commas, or zero padding, and a sign), and a NUL.
constexpr UINTN SCRATCH_SIZE = 40;
constexpr UINTN MAX_DIGITS = 28;
constexpr UINTN MAX_PADDED = SCRATCH_SIZE - 2;
static_assert(MAX_DIGITS + (MAX_DIGITS - 1) / 3 + 1 < SCRATCH_SIZE);

struct PRINT_STATE {
  CHAR8* Out;
  UINTN Room; // characters still allowed before the NUL
};

} // namespace

static constexpr CHAR8 mFlagCharacters[] = "-+ 0,";
static constexpr CHAR8 mNullString[] = "<null string>";

static constexpr CHAR8 mDirectives[] = "asgcrpxXdiu%";
static constexpr UINT8 mDirectiveTraits[sizeof(mDirectives)] = {
    TRAIT_ARGUMENT | TRAIT_TEXT,                                // a
    TRAIT_ARGUMENT | TRAIT_TEXT | TRAIT_WIDE,                   // s
    TRAIT_ARGUMENT | TRAIT_TEXT | TRAIT_GUID,                   // g
    TRAIT_ARGUMENT | TRAIT_WIDE,                                // c
    TRAIT_ARGUMENT | TRAIT_NUMBER,                              // r
    TRAIT_ARGUMENT | TRAIT_NUMBER,                              // p
    TRAIT_ARGUMENT | TRAIT_NUMBER | FLAG_LOWER_CASE,            // x
    TRAIT_ARGUMENT | TRAIT_NUMBER,                              // X
    TRAIT_ARGUMENT | TRAIT_NUMBER | FLAG_DECIMAL | FLAG_SIGNED, // d
    TRAIT_ARGUMENT | TRAIT_NUMBER | FLAG_DECIMAL | FLAG_SIGNED, // i
    TRAIT_ARGUMENT | TRAIT_NUMBER | FLAG_DECIMAL,               // u
    0,                                                          // %
    0,                                                          // anything else
};

// Registry format of a GUID, built right to left: which byte goes where
// (the first three fields are little-endian numbers, the last eight bytes
// go in memory order) and where a dash precedes it.
constexpr UINT8 GUID_DASH_BEFORE = 0x80;
static constexpr UINT8 mGuidByteOrder[] = {3,
                                           2,
                                           1,
                                           0,
                                           5 | GUID_DASH_BEFORE,
                                           4,
                                           7 | GUID_DASH_BEFORE,
                                           6,
                                           8 | GUID_DASH_BEFORE,
                                           9,
                                           10 | GUID_DASH_BEFORE,
                                           11,
                                           12,
                                           13,
                                           14,
                                           15};

// Status names (UEFI 2.10 Appendix D), NUL-separated and indexed so that
// one subtraction finds them: the warnings 7 down to 1 (0-6), success (7),
// error code 0 (8, no name), the error codes 1-35 (9-43; 29 and 30 have no
// name); then the shared words, for which a control byte k (1-31) stands as
// entry FIRST_WORD_ENTRY + k.
constexpr UINT64 SUCCESS_ENTRY = 7;
constexpr UINT64 LAST_STATUS_ENTRY = 43;
constexpr UINTN FIRST_WORD_ENTRY = 43;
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
static constexpr CHAR8 mStatusNames[] =
    W_WARNING "Reset Required\0" W_WARNING "File System\0" W_WARNING
              "Stale Data\0" W_WARNING W_TOO_SMALL "\0" W_WARNING "Write" W_FAILURE "\0" W_WARNING
              "Delete" W_FAILURE "\0" W_WARNING "Unknown Glyph\0"
              "Success\0"
              "\0"
              "Load" W_ERROR "\0" W_INVALID "Parameter\0"
              "Unsupported\0"
              "Bad Buffer Size\0" W_TOO_SMALL "\0" W_NOT "Ready\0"
              "Device" W_ERROR "\0"
              "Write Protected\0"
              "Out of Resources\0" W_VOLUME "Corrupt\0" W_VOLUME "Full\0"
              "No " W_MEDIA "\0" W_MEDIA " changed\0" W_NOT "Found\0"
              "Access Denied\0"
              "No Response\0"
              "No mapping\0"
              "Time out\0" W_NOT "started\0"
              "Already" W_STARTED "\0"
              "Aborted\0"
              "ICMP" W_ERROR "\0"
              "TFTP" W_ERROR "\0"
              "Protocol" W_ERROR "\0"
              "Incompatible Version\0"
              "Security Violation\0"
              "CRC" W_ERROR "\0" W_END_OF W_MEDIA "\0"
              "\0"
              "\0" W_END_OF "File\0" W_INVALID "Language\0"
              "Compromised Data\0"
              "IP Address Conflict\0"
              "HTTP" W_ERROR "\0"
              // The shared words.
              " Error\0"
              "Warning \0"
              "Buffer Too Small\0"
              "Media\0"
              " started\0"
              "Invalid \0"
              "Not \0"
              "End of \0"
              "Volume \0"
              " Failure";

// Copies status name Index (a word inside a name expands in place) and
// returns the end of the copy; at most two levels deep.
static CHAR8* CopyStatusName(CHAR8* To, UINTN Index) {
  const CHAR8* Name = mStatusNames;
  while (Index-- != 0) {
    while (*Name++ != '\0') {
    }
  }
  for (; *Name != '\0'; Name++) {
    if (static_cast<UINT8>(*Name) < ' ') {
      To = CopyStatusName(To, FIRST_WORD_ENTRY + static_cast<UINT8>(*Name));
    } else {
      *To++ = *Name;
    }
  }
  return To;
}

// Writes an integer right to left ending at End and returns where it
// begins: sign, zero padding up to Width (for FLAG_ZERO_PAD), at least
// MinimumDigits digits (at most MAX_DIGITS), commas only in decimal ones.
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
  BOOLEAN Comma = (Flags & (FLAG_DECIMAL | FLAG_COMMA)) == (FLAG_DECIMAL | FLAG_COMMA);
  for (UINTN Digits = 0; Digits < MinimumDigits || Value != 0; Digits++) {
    if (Comma && Digits != 0 && Digits % 3 == 0) {
      *--End = ',';
    }
    UINT32 Digit = static_cast<UINT32>(Value % Base);
    // Decimal digits already have the case bit set.
    *--End = static_cast<CHAR8>((Digit < 10 ? '0' + Digit : 'A' - 10 + Digit) |
                                (Flags & FLAG_LOWER_CASE));
    Value /= Base;
  }
  // Zero padding goes between the sign and the digits, without commas, and
  // stops where the scratch does.
  if ((Flags & (FLAG_ZERO_PAD | FLAG_LEFT_JUSTIFY)) == FLAG_ZERO_PAD) {
    UINTN SignLength = Sign != 0 ? 1 : 0;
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

// Writes (or, without a state, only counts) up to Limit characters of a text
// of CHAR8 (Stride 1), CHAR16 (Stride 2; outside ASCII written as '?') or
// one repeated CHAR8 (Stride 0). Stops at a NUL.
static UINTN CopyText(PRINT_STATE* State, const void* Text, UINTN Limit, UINTN Stride) {
  const UINT8* Next = static_cast<const UINT8*>(Text);
  UINTN Count = 0;
  for (; Count < Limit; Count++, Next += Stride) {
    UINT32 Character = Next[0];
    if (Stride == 2) {
      Character |= static_cast<UINT32>(Next[1]) << 8;
      if (Character > 0x7F) {
        Character = '?';
      }
    }
    if (Character == 0) {
      break;
    }
    if (State != nullptr) {
      if (State->Room == 0) {
        break;
      }
      *State->Out++ = static_cast<CHAR8>(Character);
      State->Room--;
    }
  }
  return Count;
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
  PRINT_STATE State = {StartOfBuffer, BufferSize - 1}; // the last byte is the NUL's

  while (State.Room != 0 && *FormatString != '\0') {
    const CHAR8* Directive = FormatString;
    CHAR8 Character = *FormatString++;
    if (Character == '\n') {
      // The line end is a pair; a lone CR would confuse every terminal, so a
      // pair that does not fit whole ends the text.
      if (State.Room < 2) {
        break;
      }
      CopyText(&State, "\r\n", 2, 1);
      continue;
    }
    if (Character != '%') {
      *State.Out++ = Character;
      State.Room--;
      continue;
    }

    UINT32 Flags = 0;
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
    UINTN Width = static_cast<UINTN>(Count);
    UINTN Precision = NO_LIMIT;
    if (*FormatString == '.') {
      FormatString++;
      Count = ReadCount(&FormatString, &Marker);
      if (Count >= 0) {
        Precision = static_cast<UINTN>(Count);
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
    // characters, which the field writer below pads to Width.
    CHAR8 Scratch[SCRATCH_SIZE];
    CHAR8* const ScratchEnd = Scratch + SCRATCH_SIZE - 1; // numbers and GUIDs end here
    *ScratchEnd = '\0';
    UINT64 Value = 0;
    if ((Traits & TRAIT_ARGUMENT) != 0) {
      Value = VA_ARG(Marker, UINT64);
    }
    // %c: the slot's low 16 bits as a one-character CHAR16 text.
    const void* Text = &Value;
    UINTN Stride = (Traits & TRAIT_WIDE) != 0 ? 2 : 1;
    if ((Traits & TRAIT_TEXT) != 0) {
      Text = reinterpret_cast<const void*>(Value);
      if (Text == nullptr) {
        Text = mNullString;
        Stride = 1;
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
      }
    } else if ((Traits & TRAIT_NUMBER) != 0) {
      Flags |= Traits & (FLAG_LOWER_CASE | FLAG_DECIMAL | FLAG_SIGNED);
      BOOLEAN Named = FALSE;
      if (Type == 'r') {
        UINT64 Index = static_cast<INT64>(Value) < 0 ? (Value & ~MAX_BIT) + SUCCESS_ENTRY + 1
                                                     : SUCCESS_ENTRY - Value;
        if (Index <= LAST_STATUS_ENTRY) {
          *CopyStatusName(Scratch, Index) = '\0';
          Named = Scratch[0] != '\0';
          Text = Scratch;
        }
        // A status without a name: its value, as %lX would print it.
        Flags |= FLAG_LONG;
      }
      if (Type == 'p') {
        Flags |= FLAG_LONG;
        Precision = 16;
      }
      if (!Named) {
        Text =
            FormatInteger(ScratchEnd, Value, Precision == NO_LIMIT ? 1 : Precision, Width, Flags);
        Precision = NO_LIMIT;
      }
    } else if ((Traits & TRAIT_ARGUMENT) != 0) {
      Precision = 1;
    } else if (Type == '%') {
      Text = FormatString - 1;
      Precision = 1;
    } else {
      // Not a directive: written as it stands, unpadded.
      Text = Directive;
      Precision = static_cast<UINTN>(FormatString - Directive);
      Width = 0;
    }

    // The field: the text, padded with blanks to Width on the left or, when
    // left-justified, on the right.
    UINTN Length = Precision;
    UINTN Pad = 0;
    if (Width != 0) {
      Length = CopyText(nullptr, Text, Precision, Stride);
      Pad = Width > Length ? Width - Length : 0;
    }
    if ((Flags & FLAG_LEFT_JUSTIFY) == 0) {
      CopyText(&State, " ", Pad, 0);
    }
    CopyText(&State, Text, Length, Stride);
    if ((Flags & FLAG_LEFT_JUSTIFY) != 0) {
      CopyText(&State, " ", Pad, 0);
    }
  }

  *State.Out = '\0';
  return static_cast<UINTN>(State.Out - StartOfBuffer);
}

UINTN EFIAPI AsciiSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}
