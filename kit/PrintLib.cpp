// The kit's ASCII formatter behind every debug message and assertion report.
// One pass over the format, no allocation, a 40-byte scratch on the stack.
// In the image, which is built for size, it is the largest piece: every
// directive becomes a text that one field writer pads, numbers and GUIDs
// share one digit writer, and the status names share their words. Where
// speed counts (the host build) the same source adds fast ways: unrolled
// copies, plain directives written from the main loop, digits by words and
// pairs, status names kept expanded. Both give the same text.
//
// Choices where callers may wonder:
// - Only the format's line feeds become CR LF; an argument's text is copied
//   as it is. A CR LF pair that does not fit whole ends the text, so a cut
//   text never ends in a lone CR.
// - %s and %c write CHAR16 characters outside ASCII as '?'.
// - A null %a, %s or %g argument prints "<null string>".
// - Anything after % that is not a directive is written as it stands, flags
//   and all, and takes no argument (but what a '*' in it reads): the % on
//   its own, and what follows as the format's own text, line feeds and all.
// - The 0 flag pads numbers with zeros after the sign (not grouped by ','),
//   other directives with blanks. A precision gives a number's minimum
//   digits (a number has at least one) and a text's maximum characters.
// - Numbers never take more than the scratch: at most 28 digits of precision
//   and 38 characters of zero padding; blanks make up the rest of a width.
#include <Library/PrintLib.h>

#if defined(__OPTIMIZE_SIZE__)
#define QUARN_PRINT_FAST 0
#else
#define QUARN_PRINT_FAST 1
#endif

// Short loops: vector code would only add set-up and, in an EFIAPI
// function on the host, the saving of every callee-saved vector register.
#define QUARN_SHORT_LOOP _Pragma("clang loop vectorize(disable) interleave(disable)")

namespace {

// A directive's flags in one word. The low byte is what the directive
// letter says (mDirectives holds it as is), the next byte the flag
// characters; the l modifier adds FLAG_LONG.
constexpr UINT32 KIND_TEXT = 0x01;       // the slot points to a text
constexpr UINT32 FLAG_WIDE = 0x02;       // ... of CHAR16, or is one (%c)
constexpr UINT32 KIND_GUID = 0x04;       // the slot points to a GUID
constexpr UINT32 KIND_NUMBER = 0x08;     // the slot is a number or a status
constexpr UINT32 FLAG_LONG = 0x10;       // 64 bits: l, L, %p or %r
constexpr UINT32 FLAG_LOWER_CASE = 0x20; // the case bit of ASCII letters
constexpr UINT32 FLAG_DECIMAL = 0x40;
constexpr UINT32 FLAG_SIGNED = 0x80;
constexpr UINT32 FLAG_LEFT_JUSTIFY = 0x100;
constexpr UINT32 FLAG_PLUS_SIGN = 0x200;
constexpr UINT32 FLAG_SPACE_SIGN = 0x400;
constexpr UINT32 FLAG_ZERO_PAD = 0x800;
constexpr UINT32 FLAG_COMMA = 0x1000;
constexpr UINT32 FLAG_CHARACTER_SHIFT = 8;
static_assert(FLAG_PLUS_SIGN == FLAG_LEFT_JUSTIFY << 1 &&
                  FLAG_SPACE_SIGN == FLAG_LEFT_JUSTIFY << 2 &&
                  FLAG_ZERO_PAD == FLAG_LEFT_JUSTIFY << 3 && FLAG_COMMA == FLAG_LEFT_JUSTIFY << 4,
              "the flag bits follow the flag characters");

constexpr UINTN NO_LIMIT = ~static_cast<UINTN>(0);
// The scratch holds a GUID (36 characters), a status name (24) or a number
// (at most MAX_DIGITS digits and their commas, or MAX_PADDED characters of
// zero padding, and a sign).
constexpr UINTN SCRATCH_SIZE = 40;
constexpr UINTN MAX_DIGITS = 28;
constexpr UINTN MAX_PADDED = SCRATCH_SIZE - 2;
static_assert(MAX_DIGITS + (MAX_DIGITS - 1) / 3 + 1 < SCRATCH_SIZE &&
              MAX_PADDED + 1 < SCRATCH_SIZE);

// Where the digit writer puts separators: before the digits (counted from
// the right, the last one 0) whose bits are set. Thousands commas, and the
// dashes inside the two halves of a GUID.
constexpr UINT32 COMMA_POSITIONS = 0x09249248;         // digits 3, 6, ... 27
constexpr UINT32 GUID_LOW_DASHES = 1u << 12;           // 9694-99EA13251341
constexpr UINT32 GUID_HIGH_DASHES = 1u << 4 | 1u << 8; // 4C8A2451-C207-405B
// The digit writer's minimum digits travel in the top byte of its form.
constexpr UINT32 MINIMUM_DIGITS_SHIFT = 24;
static_assert(MAX_DIGITS < 32, "separator positions are bits of a 32-bit word");

} // namespace

static constexpr UINT8 mNullString[] = "<null string>";

// The flag characters in the order of their bits; where speed counts, all
// of them (between ' ' and '0') map straight to their bits (shifted down a
// byte).
[[maybe_unused]] static constexpr CHAR8 mFlagCharacters[] = "-+ 0,";
constexpr CHAR8 FIRST_FLAG = ' ';
struct FLAG_TABLE {
  UINT8 Bits['0' - FIRST_FLAG + 1];
};
constexpr FLAG_TABLE MakeFlagTable() {
  FLAG_TABLE Table = {};
  Table.Bits['-' - FIRST_FLAG] = FLAG_LEFT_JUSTIFY >> FLAG_CHARACTER_SHIFT;
  Table.Bits['+' - FIRST_FLAG] = FLAG_PLUS_SIGN >> FLAG_CHARACTER_SHIFT;
  Table.Bits[' ' - FIRST_FLAG] = FLAG_SPACE_SIGN >> FLAG_CHARACTER_SHIFT;
  Table.Bits['0' - FIRST_FLAG] = FLAG_ZERO_PAD >> FLAG_CHARACTER_SHIFT;
  Table.Bits[',' - FIRST_FLAG] = FLAG_COMMA >> FLAG_CHARACTER_SHIFT;
  return Table;
}
[[maybe_unused]] static constexpr FLAG_TABLE mFlags = MakeFlagTable();

// Directive letters, all between 'X' and 'x', map straight to their flags;
// 0 is no directive (%% among them). Each directive with flags takes one
// argument.
constexpr CHAR8 FIRST_DIRECTIVE = 'X';
struct DIRECTIVE_TABLE {
  UINT8 Flags['x' - FIRST_DIRECTIVE + 1];
};
constexpr DIRECTIVE_TABLE MakeDirectiveTable() {
  DIRECTIVE_TABLE Table = {};
  Table.Flags['a' - FIRST_DIRECTIVE] = KIND_TEXT;
  Table.Flags['s' - FIRST_DIRECTIVE] = KIND_TEXT | FLAG_WIDE;
  Table.Flags['g' - FIRST_DIRECTIVE] = KIND_TEXT | KIND_GUID;
  Table.Flags['c' - FIRST_DIRECTIVE] = FLAG_WIDE;
  Table.Flags['d' - FIRST_DIRECTIVE] = KIND_NUMBER | FLAG_DECIMAL | FLAG_SIGNED;
  Table.Flags['i' - FIRST_DIRECTIVE] = KIND_NUMBER | FLAG_DECIMAL | FLAG_SIGNED;
  Table.Flags['u' - FIRST_DIRECTIVE] = KIND_NUMBER | FLAG_DECIMAL;
  Table.Flags['x' - FIRST_DIRECTIVE] = KIND_NUMBER | FLAG_LOWER_CASE;
  Table.Flags['X' - FIRST_DIRECTIVE] = KIND_NUMBER;
  Table.Flags['p' - FIRST_DIRECTIVE] = KIND_NUMBER | FLAG_LONG;
  Table.Flags['r' - FIRST_DIRECTIVE] = KIND_NUMBER | FLAG_LONG;
  return Table;
}
static constexpr DIRECTIVE_TABLE mDirectives = MakeDirectiveTable();

// Status names (UEFI 2.10 Appendix D). First the shared words, each of
// which a control byte k (1-31) inside a name stands for as entry k - 1;
// then the error codes 0-35 (0, 29 and 30 have no name), then success and
// the warning codes 1-7.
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
constexpr UINTN ERROR_ENTRY = 10; // error code 0, after the ten words
constexpr UINT64 LAST_ERROR_CODE = 35;
constexpr UINTN SUCCESS_ENTRY = ERROR_ENTRY + LAST_ERROR_CODE + 1;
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
constexpr UINTN NAME_COUNT = sizeof(mStatusNameList) / sizeof(mStatusNameList[0]);
static_assert(NAME_COUNT == SUCCESS_ENTRY + LAST_WARNING_CODE + 1);

// The image stores the list packed, each name behind its length, a word
// inside a name as 0x80 plus the word's offset (the words come first and
// take less than 128 bytes): a lookup steps over the names before it, a
// word is found at once.
constexpr UINT8 WORD_MARK = 0x80;
constexpr UINTN NameLength(const CHAR8* Name) {
  UINTN Length = 0;
  while (Name[Length] != '\0') {
    Length++;
  }
  return Length;
}
constexpr UINTN PackedOffset(UINTN Entry) {
  UINTN Offset = 0;
  for (UINTN Index = 0; Index < Entry; Index++) {
    Offset += 1 + NameLength(mStatusNameList[Index]);
  }
  return Offset;
}
[[maybe_unused]] constexpr UINTN ERROR_OFFSET = PackedOffset(ERROR_ENTRY);
[[maybe_unused]] constexpr UINTN SUCCESS_OFFSET = PackedOffset(SUCCESS_ENTRY);
static_assert(ERROR_OFFSET <= WORD_MARK);
struct PACKED_NAMES {
  UINT8 Bytes[PackedOffset(NAME_COUNT)];
};
constexpr PACKED_NAMES PackNames() {
  PACKED_NAMES Packed = {};
  UINTN At = 0;
  for (const CHAR8* Name : mStatusNameList) {
    UINTN Length = NameLength(Name);
    Packed.Bytes[At++] = static_cast<UINT8>(Length);
    for (UINTN Index = 0; Index < Length; Index++) {
      UINT8 Character = static_cast<UINT8>(Name[Index]);
      if (Character < ' ') {
        Character = static_cast<UINT8>(WORD_MARK | PackedOffset(Character - 1u));
      }
      Packed.Bytes[At++] = Character;
    }
  }
  return Packed;
}
[[maybe_unused]] static constexpr PACKED_NAMES mStatusNames = PackNames();
constexpr UINTN ExpandedLength(const CHAR8* Name) {
  UINTN Length = 0;
  for (; *Name != '\0'; Name++) {
    Length += *Name < ' ' ? NameLength(mStatusNameList[*Name - 1]) : 1;
  }
  return Length;
}
constexpr UINTN LongestStatusName() {
  UINTN Longest = 0;
  for (const CHAR8* Name : mStatusNameList) {
    Longest = ExpandedLength(Name) > Longest ? ExpandedLength(Name) : Longest;
  }
  return Longest;
}
constexpr UINTN MAX_STATUS_NAME = LongestStatusName();
static_assert(MAX_STATUS_NAME <= SCRATCH_SIZE);

#if QUARN_PRINT_FAST
// Where speed counts, the names are also kept expanded, each behind its
// length and found at once through its offset.
constexpr UINTN ExpandedSize() {
  UINTN Size = 0;
  for (const CHAR8* Name : mStatusNameList) {
    Size += 1 + ExpandedLength(Name);
  }
  return Size;
}
// Looked up by the status's top bit and low six bits; the other codes below
// 64 find the empty name of error 0.
constexpr UINTN EXPANDED_CODES = 64;
struct EXPANDED_NAMES {
  UINT16 Offsets[2 * EXPANDED_CODES];
  CHAR8 Text[ExpandedSize()];
};
constexpr EXPANDED_NAMES ExpandNames() {
  EXPANDED_NAMES Expanded = {};
  UINTN At = 0;
  for (UINTN Entry = 0; Entry < NAME_COUNT; Entry++) {
    if (Entry >= ERROR_ENTRY && Entry < SUCCESS_ENTRY) {
      Expanded.Offsets[EXPANDED_CODES + Entry - ERROR_ENTRY] = static_cast<UINT16>(At);
    } else if (Entry >= SUCCESS_ENTRY) {
      Expanded.Offsets[Entry - SUCCESS_ENTRY] = static_cast<UINT16>(At);
    }
    Expanded.Text[At++] = static_cast<CHAR8>(ExpandedLength(mStatusNameList[Entry]));
    for (const CHAR8* Next = mStatusNameList[Entry]; *Next != '\0'; Next++) {
      if (*Next >= ' ') {
        Expanded.Text[At++] = *Next;
        continue;
      }
      for (const CHAR8* Word = mStatusNameList[*Next - 1]; *Word != '\0'; Word++) {
        Expanded.Text[At++] = *Word;
      }
    }
  }
  // Unnamed codes: error code 0's entry, empty.
  UINT16 Empty = Expanded.Offsets[EXPANDED_CODES];
  for (UINTN Code = LAST_WARNING_CODE + 1; Code < EXPANDED_CODES; Code++) {
    Expanded.Offsets[Code] = Empty;
  }
  for (UINTN Code = LAST_ERROR_CODE + 1; Code < EXPANDED_CODES; Code++) {
    Expanded.Offsets[EXPANDED_CODES + Code] = Empty;
  }
  return Expanded;
}
static constexpr EXPANDED_NAMES mExpandedNames = ExpandNames();
static_assert(LAST_ERROR_CODE < EXPANDED_CODES && LAST_WARNING_CODE < EXPANDED_CODES);

// A status's expanded name behind its length (0 for no name).
__attribute__((always_inline)) static const CHAR8* ExpandedName(UINT64 Status) {
  static_assert(EXPANDED_CODES == 64, "the top bit shifted down lands just above the code");
  if ((Status << 1) >= 2 * EXPANDED_CODES) {
    return mExpandedNames.Text + mExpandedNames.Offsets[EXPANDED_CODES];
  }
  return mExpandedNames.Text + mExpandedNames.Offsets[(Status >> 57 | Status) & 127];
}
#endif

// The characters that end a literal run of the format, as bits of a mask:
// NUL, LF and %, all below '&'.
constexpr UINT64 RUN_ENDS = 1ull << '\0' | 1ull << '\n' | 1ull << '%';

// On the host every helper is EFIAPI like its caller: a call across the two
// conventions would save ten vector registers. Where speed counts the copy
// loop is inlined where it is used.
#if QUARN_PRINT_FAST
#define QUARN_HOT_INLINE __attribute__((always_inline))
#define QUARN_OUT_OF_LINE
#else
#define QUARN_HOT_INLINE
#define QUARN_OUT_OF_LINE __attribute__((noinline))
#endif

#if !QUARN_PRINT_FAST
// The name Count entries after Name.
static const UINT8* EFIAPI SkipNames(const UINT8* Name, UINT64 Count) {
  for (; Count != 0; Count--) {
    Name += *Name + 1;
  }
  return Name;
}

// Expands a packed name (at most MAX_STATUS_NAME characters) at To and
// returns the end of the copy.
static CHAR8* EFIAPI ExpandStatusName(CHAR8* To, const UINT8* Name) {
  for (UINTN Length = *Name++; Length != 0; Length--) {
    UINT8 Character = *Name++;
    if (Character < WORD_MARK) {
      *To++ = static_cast<CHAR8>(Character);
      continue;
    }
    const UINT8* Word = mStatusNames.Bytes + (Character - WORD_MARK);
    QUARN_SHORT_LOOP
    for (UINTN WordLength = *Word++; WordLength != 0; WordLength--) {
      *To++ = static_cast<CHAR8>(*Word++);
    }
  }
  return To;
}
#endif

// Copies a text to Out until its NUL or Limit characters, and returns the
// count; with no Out it only counts. A FLAG_WIDE text is CHAR16, its
// characters outside ASCII become '?'.
QUARN_HOT_INLINE static UINTN EFIAPI CopyText(CHAR8* Out, const UINT8* Text, UINTN Limit,
                                              UINT32 Flags) {
  UINTN Count = 0;
#if QUARN_PRINT_FAST
  if ((Flags & FLAG_WIDE) == 0 && Out != nullptr) {
    // A NUL stored at the end of the copy is where the caller goes on.
    for (UINTN Whole = Limit & ~static_cast<UINTN>(7); Count != Whole; Count += 8) {
      for (UINTN Index = 0; Index < 8; Index++) {
        if ((Out[Count + Index] = static_cast<CHAR8>(Text[Count + Index])) == '\0') {
          return Count + Index;
        }
      }
    }
    for (; Count != Limit; Count++) {
      if ((Out[Count] = static_cast<CHAR8>(Text[Count])) == '\0') {
        break;
      }
    }
    return Count;
  }
#endif
  QUARN_SHORT_LOOP
  for (const UINT8* Next = Text; Count != Limit; Count++) {
    UINT32 Character = *Next++;
    if ((Flags & FLAG_WIDE) != 0) {
      Character |= static_cast<UINT32>(*Next++) << 8;
      if (Character > 0x7F) {
        Character = '?';
      }
    }
    if (Character == 0) {
      break;
    }
    if (Out != nullptr) {
      Out[Count] = static_cast<CHAR8>(Character);
    }
  }
  return Count;
}

#if QUARN_PRINT_FAST
// Copies Count characters (at most the scratch's) in a few word moves.
QUARN_HOT_INLINE static VOID CopyKnown(CHAR8* Out, const CHAR8* Text, UINTN Count) {
  if (Count >= 8) {
    for (UINTN At = 8; At < Count - 8; At += 8) {
      __builtin_memcpy(Out + At, Text + At, 8);
    }
    __builtin_memcpy(Out, Text, 8);
    __builtin_memcpy(Out + Count - 8, Text + Count - 8, 8);
  } else if (Count >= 4) {
    __builtin_memcpy(Out, Text, 4);
    __builtin_memcpy(Out + Count - 4, Text + Count - 4, 4);
  } else if (Count >= 2) {
    __builtin_memcpy(Out, Text, 2);
    __builtin_memcpy(Out + Count - 2, Text + Count - 2, 2);
  } else if (Count != 0) {
    Out[0] = Text[0];
  }
}
#endif

// Blanks up to Count, as many as fit before End.
static CHAR8* EFIAPI Fill(CHAR8* Out, const CHAR8* End, UINTN Count) {
  QUARN_SHORT_LOOP
  for (; Count != 0 && Out != End; Count--) {
    *Out++ = ' ';
  }
  return Out;
}

#if QUARN_PRINT_FAST
// Where speed counts: "00" to "99", two decimal digits per division.
struct DIGIT_PAIRS {
  CHAR8 Text[200];
};
constexpr DIGIT_PAIRS MakeDigitPairs() {
  DIGIT_PAIRS Pairs = {};
  for (UINTN Pair = 0; Pair < 100; Pair++) {
    Pairs.Text[2 * Pair] = static_cast<CHAR8>('0' + Pair / 10);
    Pairs.Text[2 * Pair + 1] = static_cast<CHAR8>('0' + Pair % 10);
  }
  return Pairs;
}
static constexpr DIGIT_PAIRS mDigitPairs = MakeDigitPairs();
#endif

// Writes Value's digits right to left ending at End and returns where they
// begin: decimal or hexadecimal (upper case unless FLAG_LOWER_CASE) as Form
// says, at least the minimum digits in Form's top byte, and a separator
// (',' in decimal, '-' in hexadecimal) before each digit whose bit is set in
// Separators.
QUARN_HOT_INLINE static CHAR8* EFIAPI WriteDigits(CHAR8* End, UINT64 Value, UINT32 Form,
                                                  UINT32 Separators) {
  UINT32 Base = (Form & FLAG_DECIMAL) != 0 ? 10 : 16;
  UINTN MinimumDigits = Form >> MINIMUM_DIGITS_SHIFT;
#if QUARN_PRINT_FAST
  // Without separators: eight hexadecimal digits from one 32-bit word at a
  // time, decimal digits in pairs.
  if (Separators == 0) {
    if (Base == 16) {
      UINTN Count = (64 - static_cast<UINTN>(__builtin_clzll(Value | 1)) + 3) / 4;
      CHAR8* const Start = End - (Count > MinimumDigits ? Count : MinimumDigits);
      // Letters follow the digits at +7 (upper case) or +39 (lower case).
      UINT64 Letters = (Form & FLAG_LOWER_CASE) != 0 ? 39 : 7;
      static_assert((MAX_DIGITS + 7) / 8 * 8 <= SCRATCH_SIZE, "whole words fit the scratch");
      for (; End > Start; End -= 8, Value >>= 32) {
        // Each nibble of the low word into a byte of its own, lowest first.
        UINT64 Nibbles = Value & 0xFFFFFFFF;
        Nibbles = (Nibbles | Nibbles << 16) & 0x0000FFFF0000FFFF;
        Nibbles = (Nibbles | Nibbles << 8) & 0x00FF00FF00FF00FF;
        Nibbles = (Nibbles | Nibbles << 4) & 0x0F0F0F0F0F0F0F0F;
        UINT64 Tens = ((Nibbles + 0x0606060606060606) >> 4) & 0x0101010101010101;
        UINT64 Text = __builtin_bswap64(Nibbles + 0x3030303030303030 + Tens * Letters);
        __builtin_memcpy(End - 8, &Text, sizeof(Text));
      }
      return Start;
    }
    CHAR8* const Stop = End - MinimumDigits;
    for (; Value >= 100; Value /= 100) {
      End -= 2;
      __builtin_memcpy(End, &mDigitPairs.Text[2 * (Value % 100)], 2);
    }
    if (Value >= 10) {
      End -= 2;
      __builtin_memcpy(End, &mDigitPairs.Text[2 * Value], 2);
    } else {
      *--End = static_cast<CHAR8>('0' + Value);
    }
    while (End > Stop) {
      *--End = '0';
    }
    return End;
  }
#endif
  for (UINTN Digits = 1;; Digits++) {
    // Decimal digits already have the case bit set.
    UINT32 Digit = static_cast<UINT32>(Value % Base);
    *--End = static_cast<CHAR8>((Digit < 10 ? '0' + Digit : 'A' - 10 + Digit) |
                                (Form & FLAG_LOWER_CASE));
    Value /= Base;
    if (Value == 0 && Digits >= MinimumDigits) {
      return End;
    }
    if (((Separators >> Digits) & 1) != 0) {
      *--End = Base == 10 ? ',' : '-';
    }
  }
}

// Writes a number's text right to left ending at End and returns where it
// begins: its sign, zero padding up to Width (FLAG_ZERO_PAD) and its digits,
// at least MinimumDigits of them (the precision; none is NO_LIMIT).
QUARN_OUT_OF_LINE QUARN_HOT_INLINE static CHAR8* EFIAPI FormatNumber(CHAR8* const End, UINT64 Value,
                                                                     UINTN MinimumDigits,
                                                                     UINTN Width, UINT32 Flags) {
  // Without l only the low 32 bits of the slot are the argument.
  if ((Flags & FLAG_LONG) == 0) {
    Value = (Flags & FLAG_SIGNED) != 0
                ? static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Value)))
                : static_cast<UINT32>(Value);
  }
  CHAR8 Sign = 0;
  if ((Flags & FLAG_SIGNED) != 0) {
    // '+' wins over ' ', '-' over both.
    Sign = "\0+ +"[(Flags / FLAG_PLUS_SIGN) & 3];
    if (static_cast<INT64>(Value) < 0) {
      Sign = '-';
      Value = 0 - Value;
    }
  }
  if (MinimumDigits > MAX_DIGITS) {
    MinimumDigits = MinimumDigits == NO_LIMIT ? 1 : MAX_DIGITS;
  }
  CHAR8* Digits = WriteDigits(
      End, Value,
      (Flags & (FLAG_DECIMAL | FLAG_LOWER_CASE)) | static_cast<UINT32>(MinimumDigits)
                                                       << MINIMUM_DIGITS_SHIFT,
      (Flags & (FLAG_DECIMAL | FLAG_COMMA)) == (FLAG_DECIMAL | FLAG_COMMA) ? COMMA_POSITIONS : 0);
  if ((Flags & (FLAG_ZERO_PAD | FLAG_LEFT_JUSTIFY)) == FLAG_ZERO_PAD) {
    UINTN SignLength = Sign != 0 ? 1 : 0;
    QUARN_SHORT_LOOP
    while (static_cast<UINTN>(End - Digits) + SignLength < Width &&
           static_cast<UINTN>(End - Digits) < MAX_PADDED) {
      *--Digits = '0';
    }
  }
  if (Sign != 0) {
    *--Digits = Sign;
  }
  return Digits;
}

// Where the main loop stands: the format just after a %, the next argument.
struct FORMAT_CURSOR {
  const CHAR8* Format;
  VA_LIST Marker;
};

// Writes the field of the directive at the cursor and moves the cursor past
// it. Out of the main loop in the image, so that neither carries the
// other's registers through its calls.
#if QUARN_PRINT_FAST
QUARN_HOT_INLINE
#else
__attribute__((noinline))
#endif
static CHAR8* EFIAPI WriteDirective(CHAR8* Out, const CHAR8* End, FORMAT_CURSOR* Cursor) {
  const CHAR8* Format = Cursor->Format;
  const CHAR8* const Directive = Format - 1;
  UINT32 Flags = 0;
  UINTN Width = 0;
  UINTN Limit = NO_LIMIT; // a precision: a text's most characters, a number's fewest digits
  // Flags, width and precision all sort before the directive letters.
  if (static_cast<UINT8>(*Format) < 'A') {
#if QUARN_PRINT_FAST
    for (UINT32 Index; (Index = static_cast<UINT8>(*Format - FIRST_FLAG)) < sizeof(mFlags.Bits) &&
                       mFlags.Bits[Index] != 0;
         Format++) {
      Flags |= static_cast<UINT32>(mFlags.Bits[Index]) << FLAG_CHARACTER_SHIFT;
    }
#else
    // The image looks the flag characters up in their string, in bit order.
    for (;; Format++) {
      UINT32 Bit = FLAG_LEFT_JUSTIFY;
      const CHAR8* Flag = mFlagCharacters;
      while (*Flag != '\0' && *Flag != *Format) {
        Flag++;
        Bit <<= 1;
      }
      if (*Flag == '\0') {
        break;
      }
      Flags |= Bit;
    }
#endif
    // Width, then precision after a dot: digits, or '*' for a 32-bit int
    // from the arguments. A negative width left-justifies, a negative
    // precision is none.
    for (BOOLEAN Dot = FALSE;; Dot = TRUE) {
      INT64 Count;
      if (*Format == '*') {
        Format++;
        Count = static_cast<INT32>(VA_ARG(Cursor->Marker, UINT64));
      } else {
        UINT32 Digits = 0; // wraps on absurd digit strings, never undefined
        while (*Format >= '0' && *Format <= '9') {
          Digits = Digits * 10 + static_cast<UINT32>(*Format++ - '0');
        }
        Count = Digits;
      }
      if (Dot) {
        if (Count >= 0) {
          Limit = static_cast<UINTN>(Count);
        }
        break;
      }
      if (Count < 0) {
        Flags |= FLAG_LEFT_JUSTIFY;
        Count = -Count;
      }
      Width = static_cast<UINTN>(Count);
      if (*Format != '.') {
        break;
      }
      Format++;
    }
  }
  while ((*Format | 0x20) == 'l') {
    Flags |= FLAG_LONG;
    Format++;
  }
  CHAR8 Type = *Format;
  if (Type != '\0') {
    Format++;
  }
  Cursor->Format = Format;
  UINT32 Index = static_cast<UINT8>(Type - FIRST_DIRECTIVE);
  UINT32 Kind = Index < sizeof(mDirectives.Flags) ? mDirectives.Flags[Index] : 0;
  Flags |= Kind;

  // Each directive becomes a text of at most Limit characters.
  CHAR8 Scratch[SCRATCH_SIZE + 1];
  CHAR8* const ScratchEnd = Scratch + SCRATCH_SIZE; // numbers end here
  *ScratchEnd = '\0';
  const UINT8* Text = reinterpret_cast<const UINT8*>(Scratch);
  UINT64 Value = 0;
  if (Kind != 0) {
    Value = VA_ARG(Cursor->Marker, UINT64);
  }
  if ((Kind & KIND_NUMBER) != 0) {
    UINTN NameLength = 0;
    if (Type == 'r') {
      // A status without a name: its value, as %lX would print it.
#if QUARN_PRINT_FAST
      const CHAR8* Name = ExpandedName(Value);
      NameLength = static_cast<UINT8>(*Name);
      Text = reinterpret_cast<const UINT8*>(Name + 1);
#else
      BOOLEAN Error = static_cast<INT64>(Value) < 0;
      UINT64 Code = Value & ~MAX_BIT;
      if (Code <= (Error ? LAST_ERROR_CODE : LAST_WARNING_CODE)) {
        const UINT8* Name =
            SkipNames(mStatusNames.Bytes + (Error ? ERROR_OFFSET : SUCCESS_OFFSET), Code);
        NameLength = static_cast<UINTN>(ExpandStatusName(Scratch, Name) - Scratch);
      }
#endif
    }
    if (NameLength != 0) {
      if (Limit > NameLength) {
        Limit = NameLength;
      }
    } else {
      Text = reinterpret_cast<const UINT8*>(
          FormatNumber(ScratchEnd, Value, Type == 'p' ? 16 : Limit, Width, Flags));
      Limit = static_cast<UINTN>(reinterpret_cast<const UINT8*>(ScratchEnd) - Text);
    }
  } else if ((Kind & KIND_TEXT) != 0) {
    Text = reinterpret_cast<const UINT8*>(Value);
    if (Text == nullptr) {
      Text = mNullString;
      Flags &= ~FLAG_WIDE;
    } else if ((Kind & KIND_GUID) != 0) {
      // Registry format: the first three fields are little-endian
      // numbers, the last eight bytes go in memory order.
      GUID Guid;
      __builtin_memcpy(&Guid, Text, sizeof(Guid));
      UINT64 Low;
      __builtin_memcpy(&Low, Guid.Data4, sizeof(Low));
      constexpr UINT32 FORM = 16u << MINIMUM_DIGITS_SHIFT;
      CHAR8* To = WriteDigits(ScratchEnd, __builtin_bswap64(Low), FORM, GUID_LOW_DASHES);
      *--To = '-';
      To = WriteDigits(To,
                       static_cast<UINT64>(Guid.Data1) << 32 |
                           static_cast<UINT32>(Guid.Data2) << 16 | Guid.Data3,
                       FORM, GUID_HIGH_DASHES);
      Text = reinterpret_cast<const UINT8*>(To);
    }
  } else if (Kind != 0) {
    // %c: the slot's low 16 bits as a one-character CHAR16 text.
    __builtin_memcpy(Scratch, &Value, sizeof(CHAR16));
    Limit = 1;
  } else {
    // %% is a one-character text. Anything else is written as it stands:
    // its % unpadded, and what follows it as the format's own text.
    Text = reinterpret_cast<const UINT8*>(Directive);
    Limit = 1;
    if (Type != '%') {
      Width = 0;
      Cursor->Format = Directive + 1;
    }
  }

  // The field: the text, padded with blanks to Width on the left or, when
  // left-justified, on the right. Only a padded text needs measuring.
  UINTN Pad = 0;
  if (Width != 0) {
    UINTN Length = CopyText(nullptr, Text, Limit, Flags);
    if (Width > Length) {
      Pad = Width - Length;
    }
    if ((Flags & FLAG_LEFT_JUSTIFY) == 0) {
      Out = Fill(Out, End, Pad);
      Pad = 0;
    }
  }
  UINTN Fits = static_cast<UINTN>(End - Out);
  Out += CopyText(Out, Text, Limit < Fits ? Limit : Fits, Flags);
  return Fill(Out, End, Pad);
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
  const CHAR8* Format = FormatString;
  // Where speed counts the main loop keeps the argument list to itself and
  // hands it to the general way through the cursor; the image keeps it there.
  FORMAT_CURSOR Cursor;
  VA_COPY(Cursor.Marker, Marker);

  for (;;) {
    // The run of plain characters up to the next NUL, LF or %.
    CHAR8 Character;
#define QUARN_ENDS_RUN(Character)                                                                  \
  (static_cast<UINT8>(Character) <= '%' && ((RUN_ENDS >> static_cast<UINT8>(Character)) & 1) != 0)
#if QUARN_PRINT_FAST
    for (; static_cast<UINTN>(End - Out) >= 8; Format += 8, Out += 8) {
      for (UINTN Index = 0; Index < 8; Index++) {
        Character = Format[Index];
        if (QUARN_ENDS_RUN(Character)) {
          Format += Index;
          Out += Index;
          goto RunEnded;
        }
        Out[Index] = Character;
      }
    }
#endif
    QUARN_SHORT_LOOP
    for (;; Format++) {
      if (Out == End) {
        goto Done;
      }
      Character = *Format;
      if (QUARN_ENDS_RUN(Character)) {
        break;
      }
      *Out++ = Character;
    }
#undef QUARN_ENDS_RUN
#if QUARN_PRINT_FAST
  RunEnded:
#endif
    Format++;
    if (Character == '\0') {
      break;
    }
    if (Character == '\n') {
      // A lone CR would confuse every terminal: a pair that does not fit
      // whole ends the text.
      if (static_cast<UINTN>(End - Out) < 2) {
        break;
      }
      Out[0] = '\r';
      Out[1] = '\n';
      Out += 2;
      continue;
    }

#if QUARN_PRINT_FAST
    // The plain texts, numbers and statuses of most debug messages (no
    // flags, width or precision) go straight to the buffer.
    {
      const CHAR8* Next = Format;
      CHAR8 Type = *Next;
      UINT32 Index = static_cast<UINT8>(Type - FIRST_DIRECTIVE);
      UINT32 Kind = Index < sizeof(mDirectives.Flags) ? mDirectives.Flags[Index] : 0;
      UINT32 Long = 0;
      if (Kind == 0 && (Type | 0x20) == 'l') {
        Long = FLAG_LONG;
        Type = *++Next;
        Index = static_cast<UINT8>(Type - FIRST_DIRECTIVE);
        Kind = Index < sizeof(mDirectives.Flags) ? mDirectives.Flags[Index] : 0;
      }
      if (Kind == KIND_TEXT) {
        Format = Next + 1;
        const UINT8* Text = reinterpret_cast<const UINT8*>(VA_ARG(Marker, UINT64));
        Out +=
            CopyText(Out, Text != nullptr ? Text : mNullString, static_cast<UINTN>(End - Out), 0);
        continue;
      }
      if ((Kind & KIND_NUMBER) != 0) {
        Format = Next + 1;
        UINT64 Value = VA_ARG(Marker, UINT64);
        if (Type == 'r') {
          const CHAR8* Name = ExpandedName(Value);
          UINTN Length = static_cast<UINT8>(*Name);
          if (Length != 0) {
            if (Length > static_cast<UINTN>(End - Out)) {
              Length = static_cast<UINTN>(End - Out);
            }
            CopyKnown(Out, Name + 1, Length);
            Out += Length;
            continue;
          }
        }
        CHAR8 Digits[SCRATCH_SIZE];
        CHAR8* const DigitsEnd = Digits + SCRATCH_SIZE;
        CHAR8* Number = FormatNumber(DigitsEnd, Value, Type == 'p' ? 16 : NO_LIMIT, 0, Kind | Long);
        UINTN Length = static_cast<UINTN>(DigitsEnd - Number);
        if (Length > static_cast<UINTN>(End - Out)) {
          Length = static_cast<UINTN>(End - Out);
        }
        CopyKnown(Out, Number, Length);
        Out += Length;
        continue;
      }
    }
#endif

    Cursor.Format = Format;
#if QUARN_PRINT_FAST
    VA_COPY(Cursor.Marker, Marker);
    Out = WriteDirective(Out, End, &Cursor);
    VA_COPY(Marker, Cursor.Marker);
#else
    Out = WriteDirective(Out, End, &Cursor);
#endif
    Format = Cursor.Format;
  }

Done:
  VA_END(Cursor.Marker);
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
