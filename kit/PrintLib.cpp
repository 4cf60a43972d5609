// SPDX-License-Identifier: BSD-2-Clause
// The kit's ASCII formatter behind every debug message and assertion report.
// One pass over the format, no allocation, a 40-byte scratch on the stack;
// the same build in the image and on the host. Plain text goes through one
// tight copy loop; each directive is read once into a field, turned into a
// text by the function for its kind in the directive table, and written by
// one field writer that pads. Numbers and GUIDs share one digit writer.
// In the image a character of the format or of a text argument costs about
// seven instructions, a directive some sixty to ninety more around its text.
//
// Choices where callers may wonder:
// - Only the format's line feeds become CR LF; an argument's text is copied
//   as it is. A CR LF pair that does not fit whole is cut after its CR: a
//   cut text always fills the buffer, so a count of size - 1 tells a caller
//   that the text was cut, even when it ends in a lone CR.
// - %s and %c write CHAR16 characters above 0x7F as '?'.
// - A null %a, %s or %g argument prints "<null string>".
// - Anything after % that is not a directive is written as it stands, flags
//   and all, and takes no argument (but what a '*' in it reads): the % on
//   its own, and what follows as the format's own text, line feeds and all.
// - The 0 flag pads numbers with zeros after the sign (not grouped by ','),
//   other directives with blanks. A precision gives a number's minimum
//   digits (a number has at least one) and a text's maximum characters;
//   %c and %p ignore it.
// - Numbers never take more than the scratch: at most 28 digits of precision
//   and 38 characters of zero padding; blanks make up the rest of a width.
#include <Library/PrintLib.h>

#include "StatusNames.h"

namespace {

// What a directive's argument becomes. A row of the directive table holds
// the kind in its low bits and the form of the text above them.
enum : UINT32 {
  KIND_NONE,      // in no row: a letter not in the table, % among them, is no directive
  KIND_STRING,    // the argument points to a text (FLAG_WIDE: of CHAR16)
  KIND_CHARACTER, // the argument is one CHAR16
  KIND_GUID,      // the argument points to a GUID
  KIND_NUMBER,    // the argument is a number
  KIND_POINTER,   // ... written as 16 hexadecimal digits
  KIND_STATUS,    // ... written as its status name where it has one
};
constexpr UINT32 KIND_MASK = 0x07;
constexpr UINT32 FLAG_WIDE = 0x08;
constexpr UINT32 FLAG_LONG = 0x10;       // 64 bits: l, L, %p or %r
constexpr UINT32 FLAG_LOWER_CASE = 0x20; // the case bit of ASCII letters
constexpr UINT32 FLAG_DECIMAL = 0x40;
constexpr UINT32 FLAG_SIGNED = 0x80;
// A flag character's bit is its distance from the first of them, ' ', above
// the bits of the directive table; FLAG_CHARACTERS holds the distances.
constexpr UINT32 FlagBit(CHAR8 Character) {
  return 0x100u << (Character - ' ');
}
constexpr UINT32 FLAG_LEFT_JUSTIFY = FlagBit('-');
constexpr UINT32 FLAG_PLUS_SIGN = FlagBit('+');
constexpr UINT32 FLAG_SPACE_SIGN = FlagBit(' ');
constexpr UINT32 FLAG_ZERO_PAD = FlagBit('0');
constexpr UINT32 FLAG_COMMA = FlagBit(',');
constexpr UINT32 FLAG_CHARACTERS =
    (FLAG_LEFT_JUSTIFY | FLAG_PLUS_SIGN | FLAG_SPACE_SIGN | FLAG_ZERO_PAD | FLAG_COMMA) /
    FLAG_SPACE_SIGN;

constexpr UINTN NO_LIMIT = ~static_cast<UINTN>(0);
// The scratch holds a GUID (36 characters), a status name or a number (at
// most MAX_DIGITS digits and their commas, or MAX_PADDED characters of zero
// padding, and a sign).
constexpr UINTN SCRATCH_SIZE = 40;
constexpr UINTN MAX_DIGITS = 28;
constexpr UINTN MAX_PADDED = SCRATCH_SIZE - 2;
static_assert(MAX_DIGITS + (MAX_DIGITS - 1) / 3 + 1 < SCRATCH_SIZE &&
              MAX_PADDED + 1 < SCRATCH_SIZE);
static_assert(mPacked.Longest <= SCRATCH_SIZE, "every status name fits the scratch");
constexpr UINTN POINTER_DIGITS = 16;

// Where the digit writer puts separators: before the digits (counted from
// the right, the last one 0) whose bits are set. Thousands commas, and the
// dashes inside the two halves of a GUID.
constexpr UINT32 COMMA_POSITIONS = 0x09249248;         // digits 3, 6, ... 27
constexpr UINT32 GUID_LOW_DASHES = 1u << 12;           // 9694-99EA13251341
constexpr UINT32 GUID_HIGH_DASHES = 1u << 4 | 1u << 8; // 4C8A2451-C207-405B
static_assert(MAX_DIGITS < 32, "separator positions are bits of a 32-bit word");

// The directives, the common ones first: a directive's letter is looked up
// in this order. A letter that is not here is no directive.
struct DIRECTIVE {
  CHAR8 Letter;
  UINT8 Row;
};
static constexpr DIRECTIVE mDirectiveList[] = {
    {'a', KIND_STRING},
    {'d', KIND_NUMBER | FLAG_DECIMAL | FLAG_SIGNED},
    {'x', KIND_NUMBER | FLAG_LOWER_CASE},
    {'r', KIND_STATUS | FLAG_LONG},
    {'p', KIND_POINTER | FLAG_LONG},
    {'X', KIND_NUMBER},
    {'u', KIND_NUMBER | FLAG_DECIMAL},
    {'s', KIND_STRING | FLAG_WIDE},
    {'c', KIND_CHARACTER | FLAG_WIDE},
    {'g', KIND_GUID},
    {'i', KIND_NUMBER | FLAG_DECIMAL | FLAG_SIGNED},
};

// A directive on its way to the buffer: what the format says of its field,
// then the text it became (at most Limit characters of Text).
struct FIELD {
  UINT32 Flags;
  UINTN Width;
  UINTN Limit; // a precision until the text is made: a text's most characters, a number's fewest
               // digits
  const UINT8* Text;
  // SCRATCH_SIZE + 1 characters where numbers, GUIDs and status names are
  // made: outside the field, so that the field itself can live in registers.
  CHAR8* Scratch;
};

// Where the main loop stands: the format just after a %, the next argument.
struct FORMAT_CURSOR {
  const CHAR8* Format;
  VA_LIST Marker;
};

} // namespace

static constexpr UINT8 mNullString[] = "<null string>";

// On the host every function here is EFIAPI like its callers: a call across the two
// conventions would save ten vector registers.

// Reads the flags, width, precision and l of the directive at the cursor
// and returns its letter, the cursor past it.
static CHAR8 EFIAPI ReadField(FIELD* Field, FORMAT_CURSOR* Cursor) {
  const CHAR8* Format = Cursor->Format;
  UINT32 Flags = 0;
  UINTN Width = 0;
  UINTN Limit = NO_LIMIT;
  // Flags, width and precision all sort before the directive letters.
  if (static_cast<UINT8>(*Format) < 'A') {
    for (;; Format++) {
      UINT32 Distance = static_cast<UINT8>(*Format - ' ');
      if (Distance >= 32 || ((FLAG_CHARACTERS >> Distance) & 1) == 0) {
        break;
      }
      Flags |= FLAG_SPACE_SIGN << Distance;
    }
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
        // A negative precision is a huge one: no limit.
        Limit = static_cast<UINTN>(Count);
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
  CHAR8 Letter = *Format;
  if (Letter != '\0') {
    Format++;
  }
  Cursor->Format = Format;
  Field->Flags = Flags;
  Field->Width = Width;
  Field->Limit = Limit;
  return Letter;
}

// Writes Value's digits right to left ending at End and returns where they
// begin: decimal or hexadecimal (upper case unless FLAG_LOWER_CASE) as Flags
// say, at least MinimumDigits, and a separator (',' in decimal, '-' in
// hexadecimal) before each digit whose bit is set in Separators.
static CHAR8* EFIAPI WriteDigits(CHAR8* End, UINT64 Value, UINT32 Flags, INTN MinimumDigits,
                                 UINT32 Separators) {
  UINT32 Base = 16;
  CHAR8 Separator = '-';
  if ((Flags & FLAG_DECIMAL) != 0) {
    Base = 10;
    Separator = ',';
  }
  UINT32 Lower = Flags & FLAG_LOWER_CASE;
  INTN DigitsLeft = MinimumDigits;
  do {
    if ((Separators & 1) != 0) {
      *--End = Separator;
    }
    Separators >>= 1;
    // Digits are computed, not looked up: smaller than a table. Decimal
    // digits already have the case bit set.
    UINT32 Digit = static_cast<UINT32>(Value % Base);
    *--End = static_cast<CHAR8>((Digit < 10 ? '0' + Digit : 'A' - 10 + Digit) | Lower);
    Value /= Base;
    DigitsLeft--;
    // One test for both ends of the loop, not a branch each.
  } while ((Value | static_cast<UINT64>(DigitsLeft > 0)) != 0);
  return End;
}

// %d %i %u %x %X %p, and %r of a status without a name: the sign, zero
// padding up to the width (0 flag), and the digits, at least the precision's.
static VOID EFIAPI NumberText(FIELD* Field, UINT64 Value) {
  UINT32 Flags = Field->Flags;
  // Without l only the low 32 bits of the slot are the argument.
  if ((Flags & FLAG_LONG) == 0) {
    Value = (Flags & FLAG_SIGNED) != 0
                ? static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Value)))
                : static_cast<UINT32>(Value);
  }
  CHAR8 Sign = 0;
  if ((Flags & FLAG_SIGNED) != 0) {
    // '+' wins over ' ', '-' over both.
    Sign = (Flags & FLAG_PLUS_SIGN) != 0 ? '+' : (Flags & FLAG_SPACE_SIGN) != 0 ? ' ' : 0;
    if (static_cast<INT64>(Value) < 0) {
      Sign = '-';
      Value = 0 - Value;
    }
  }
  // No precision (or a negative one) reads as a negative count: one digit.
  INTN MinimumDigits = static_cast<INTN>(Field->Limit);
  if ((Flags & KIND_MASK) == KIND_POINTER) {
    MinimumDigits = POINTER_DIGITS;
  } else if (MinimumDigits > static_cast<INTN>(MAX_DIGITS)) {
    MinimumDigits = MAX_DIGITS;
  }
  CHAR8* const End = Field->Scratch + SCRATCH_SIZE;
  CHAR8* Text = WriteDigits(
      End, Value, Flags, MinimumDigits,
      (Flags & (FLAG_DECIMAL | FLAG_COMMA)) == (FLAG_DECIMAL | FLAG_COMMA) ? COMMA_POSITIONS : 0);
  if ((Flags & (FLAG_ZERO_PAD | FLAG_LEFT_JUSTIFY)) == FLAG_ZERO_PAD) {
    // A width is below 2^32: the sign's place taken, it cannot wrap.
    INTN Padded = static_cast<INTN>(Field->Width) - (Sign != 0 ? 1 : 0);
    if (Padded > static_cast<INTN>(MAX_PADDED)) {
      Padded = MAX_PADDED;
    }
    while (End - Text < Padded) {
      *--Text = '0';
    }
  }
  if (Sign != 0) {
    *--Text = Sign;
  }
  Field->Text = reinterpret_cast<const UINT8*>(Text);
  Field->Limit = static_cast<UINTN>(End - Text);
}

// %a %s: the argument's text; a null one is "<null string>".
static VOID EFIAPI StringText(FIELD* Field, UINT64 Value) {
  Field->Text = reinterpret_cast<const UINT8*>(Value);
  if (Value == 0) {
    Field->Text = mNullString;
    Field->Flags &= ~FLAG_WIDE;
  }
}

// %g of a GUID (a null one is a null text): registry format. The first
// three fields are little-endian numbers, the last eight bytes go in memory
// order.
static VOID EFIAPI GuidText(FIELD* Field, UINT64 Value) {
  GUID Guid;
  __builtin_memcpy(&Guid, reinterpret_cast<const VOID*>(Value), sizeof(Guid));
  UINT64 Low;
  __builtin_memcpy(&Low, Guid.Data4, sizeof(Low));
  // The text ends at the scratch's end, where its NUL goes.
  Field->Scratch[SCRATCH_SIZE] = '\0';
  CHAR8* Text =
      WriteDigits(Field->Scratch + SCRATCH_SIZE, __builtin_bswap64(Low), 0, 16, GUID_LOW_DASHES);
  *--Text = '-';
  Text = WriteDigits(Text,
                     static_cast<UINT64>(Guid.Data1) << 32 | static_cast<UINT32>(Guid.Data2) << 16 |
                         Guid.Data3,
                     0, 16, GUID_HIGH_DASHES);
  Field->Text = reinterpret_cast<const UINT8*>(Text);
}

// %c: the slot's low 16 bits as a one-character CHAR16 text.
static VOID EFIAPI CharacterText(FIELD* Field, UINT64 Value) {
  __builtin_memcpy(Field->Scratch, &Value, sizeof(CHAR16));
  Field->Text = reinterpret_cast<const UINT8*>(Field->Scratch);
  Field->Limit = 1;
}

// %r: the status's name; FALSE for a status without one, which is written
// as %lX would write it.
static BOOLEAN EFIAPI StatusText(FIELD* Field, UINT64 Value) {
  BOOLEAN Error = static_cast<INT64>(Value) < 0;
  UINT64 Code = Value & ~MAX_BIT;
  if (Code <= (Error ? LAST_ERROR_CODE : LAST_WARNING_CODE)) {
    CHAR8* NameEnd = ExpandName(Field->Scratch, Error ? Code : LAST_ERROR_CODE + 1 + Code);
    if (NameEnd != Field->Scratch) {
      *NameEnd = '\0';
      Field->Text = reinterpret_cast<const UINT8*>(Field->Scratch);
      return TRUE;
    }
  }
  return FALSE;
}

// The characters of a text up to its NUL, at most Limit.
static UINTN EFIAPI TextLength(const UINT8* Text, UINTN Limit, UINT32 Flags) {
  UINTN Step = (Flags & FLAG_WIDE) != 0 ? 2 : 1;
  UINTN Length = 0;
  for (; Length != Limit && (Text[0] | Text[Step - 1]) != 0; Text += Step) {
    Length++;
  }
  return Length;
}

// Copies a text until its NUL or Limit characters, as many as fit before
// End. A CHAR16 text's characters above 0x7F become '?'.
static CHAR8* EFIAPI CopyText(CHAR8* Out, const CHAR8* End, const UINT8* Text, UINTN Limit,
                              UINT32 Flags) {
  UINTN Room = static_cast<UINTN>(End - Out);
  if (Limit > Room) {
    Limit = Room;
  }
  UINTN Index = 0;
  if ((Flags & FLAG_WIDE) == 0) {
    for (; Index != Limit && (Out[Index] = static_cast<CHAR8>(Text[Index])) != '\0'; Index++) {
    }
    return Out + Index;
  }
  for (; Index != Limit; Index++) {
    UINT32 Character = Text[2 * Index] | static_cast<UINT32>(Text[2 * Index + 1]) << 8;
    if (Character == 0) {
      break;
    }
    Out[Index] = Character > 0x7F ? '?' : static_cast<CHAR8>(Character);
  }
  return Out + Index;
}

// Blanks up to Count, as many as fit before End. Inlined at both its uses:
// the loop is smaller than a call and its moves.
__attribute__((always_inline)) static CHAR8* EFIAPI Fill(CHAR8* Out, const CHAR8* End,
                                                         UINTN Count) {
  for (; Count != 0 && Out != End; Count--) {
    *Out++ = ' ';
  }
  return Out;
}

// The field: the text, padded with blanks to the width on the left or, when
// left-justified, on the right. Only a padded text needs measuring.
static CHAR8* EFIAPI WriteField(CHAR8* Out, const CHAR8* End, const FIELD* Field) {
  UINTN Pad = 0;
  if (Field->Width != 0) {
    UINTN Length = TextLength(Field->Text, Field->Limit, Field->Flags);
    if (Field->Width > Length) {
      Pad = Field->Width - Length;
    }
    if ((Field->Flags & FLAG_LEFT_JUSTIFY) == 0) {
      Out = Fill(Out, End, Pad);
      Pad = 0;
    }
  }
  Out = CopyText(Out, End, Field->Text, Field->Limit, Field->Flags);
  return Pad != 0 ? Fill(Out, End, Pad) : Out;
}

// Writes the field of the directive at the cursor, whose % is just before
// it, and moves the cursor past it.
__attribute__((noinline)) static CHAR8* EFIAPI WriteDirective(CHAR8* Out, const CHAR8* End,
                                                              FORMAT_CURSOR* Cursor) {
  const CHAR8* const Percent = Cursor->Format - 1;
  FIELD Field;
  CHAR8 Scratch[SCRATCH_SIZE + 1];
  Field.Scratch = Scratch;
  CHAR8 Letter = ReadField(&Field, Cursor);
  const DIRECTIVE* Directive = mDirectiveList;
  while (Directive->Letter != Letter) {
    if (++Directive == mDirectiveList + sizeof(mDirectiveList) / sizeof(mDirectiveList[0])) {
      // No directive: %% is a one-character text. Anything else is written
      // as it stands: its % unpadded, and what follows it as the format's
      // own text.
      Field.Text = reinterpret_cast<const UINT8*>(Percent);
      Field.Limit = 1;
      if (Letter != '%') {
        Field.Width = 0;
        Cursor->Format = Percent + 1;
      }
      return WriteField(Out, End, &Field);
    }
  }
  UINT32 Row = Directive->Row;
  Field.Flags |= Row;
  UINT64 Value = VA_ARG(Cursor->Marker, UINT64);
  switch (Row & KIND_MASK) {
  case KIND_GUID:
    if (Value != 0) {
      GuidText(&Field, Value);
      break;
    }
    [[fallthrough]];
  case KIND_STRING:
    StringText(&Field, Value);
    break;
  case KIND_CHARACTER:
    CharacterText(&Field, Value);
    break;
  case KIND_STATUS:
    if (StatusText(&Field, Value)) {
      break;
    }
    [[fallthrough]];
  default:
    NumberText(&Field, Value);
    break;
  }
  return WriteField(Out, End, &Field);
}

// The characters that end a run of plain text, as bits of a mask: NUL, LF
// and %, all below '&'.
constexpr UINT64 RUN_ENDS = 1ull << '\0' | 1ull << '\n' | 1ull << '%';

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
  FORMAT_CURSOR Cursor;
  Cursor.Format = FormatString;
  VA_COPY(Cursor.Marker, Marker);

  for (;;) {
    // The run of plain characters up to the next NUL, LF or %: where most
    // texts spend most of their time, so it does nothing else.
    const CHAR8* Format = Cursor.Format;
    UINTN Left = static_cast<UINTN>(End - Out);
    if (Left == 0) {
      break;
    }
    UINTN Index = 0;
    UINT8 Character;
    do {
      Character = static_cast<UINT8>(Format[Index]);
      if (Character <= '%' && ((RUN_ENDS >> Character) & 1) != 0) {
        break;
      }
      Out[Index] = static_cast<CHAR8>(Character);
    } while (++Index != Left);
    Out += Index;
    Cursor.Format = Format + Index + 1;
    if (Index == Left || Character == '\0') {
      break;
    }
    if (Character == '\n') {
      // A pair that does not fit whole is cut after its CR, so that a cut
      // text is always as long as the buffer allows.
      *Out++ = '\r';
      if (Out == End) {
        break;
      }
      *Out++ = '\n';
      continue;
    }
    Out = WriteDirective(Out, End, &Cursor);
  }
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
