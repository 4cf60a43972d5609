// SPDX-License-Identifier: BSD-2-Clause
// The kit's formatter (AsciiSPrint / AsciiVSPrint) as the host build of the
// driver runs it: every directive, flag, width and precision, the 32-bit
// reading of slots without l, line-end expansion and the buffer budget.
// Built a second time against the formatter compiled for size, as in the
// image (QUARN_PRINT_SIZE_FLAVOUR).
#include <Base.h>
#include <Library/PrintLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/DriverUnderTest.h"
#include "support/StubMachine.h"

namespace {

using support::DriverUnderTest;
using support::StubMachine;

// No row expects this byte in its output, and it is neither NUL, blank nor '0', so a stray
// character, pad or terminator shows up against it.
constexpr unsigned char kCanary = 0xA5;
// Print passes all the slots by hand, so raising this number also means extending the call there.
// The rows in the tables below need at most four; the rest stay zero.
constexpr size_t kSlots = 6;
using Slots = std::array<UINT64, kSlots>;

// Only the address is stored. What it points to must outlive the formatting call, as the literals
// and namespace-level arrays used in the tables do.
UINT64 Slot(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// A 64-bit slot whose low half is the 32-bit argument and whose high half
// is what a caller's register happened to hold.
UINT64 Garbage(uint32_t low) {
  // Garbage(5) is 0xDEADBEEF00000005: %d must print 5, and a formatter that read the whole slot
  // would print a far larger magnitude.
  return 0xDEAD'BEEF'0000'0000ULL | low;
}

// The first three fields are printed as numbers and the last eight bytes in memory order, with a
// dash after the second. A plain dump of the little-endian memory would begin 51248A4C instead of
// 4C8A2451.
const EFI_GUID kGuid = {
    0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};

// Loads the driver once per test process; the formatter keeps no state.
class Formatter : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
#if defined(QUARN_PRINT_SIZE_FLAVOUR)
    sprint_ = &AsciiSPrint;
    vsprint_ = &AsciiVSPrint;
#else
    // The formatter touches no hardware; every access reads as a floating bus.
    machine_ = std::make_unique<StubMachine>();
    driver_ = std::make_unique<DriverUnderTest>(*machine_);
    sprint_ = DRIVER_FUNCTION(*driver_, AsciiSPrint);
    vsprint_ = DRIVER_FUNCTION(*driver_, AsciiVSPrint);
#endif
  }
  static void TearDownTestSuite() {
    driver_.reset();
    machine_.reset();
  }

  // The text is cut from the buffer by the returned count and not by the first NUL, so the two can
  // be checked against each other.
  struct Result {
    std::string text;
    UINTN count;
  };

  // Formats into a canary-filled buffer of BufferSize bytes (inside a larger
  // one) and checks that nothing past the NUL was written.
  static Result Print(UINTN bufferSize, const char* format, const Slots& slots = {}) {
    // The 16 extra bytes catch a small overrun inside memory the test owns, where the scan below
    // can report it. They also keep the storage from being empty when bufferSize is 0.
    std::vector<unsigned char> storage(bufferSize + 16, kCanary);
    auto* buffer = reinterpret_cast<CHAR8*>(storage.data());
    // All slots are passed whatever the format asks for. A variadic callee ignores arguments it
    // does not read, so a row lists only those it needs.
    UINTN count = sprint_(buffer, bufferSize, format, slots[0], slots[1], slots[2], slots[3],
                          slots[4], slots[5]);
    // The count leaves out the NUL, hence the one more. For "42" in 256 bytes the count is 2,
    // three bytes may change, and bytes 3 to 271 must still be canaries. With size 0 there is no
    // room even for the NUL, so no byte may change.
    size_t written = bufferSize == 0 ? 0 : count + 1;
    EXPECT_LE(written, bufferSize) << "count beyond the buffer for \"" << format << "\"";
    // EXPECT_LE records a failure but lets the function go on, so the bound is tested again before
    // buffer[count] is read.
    if (written != 0 && written <= bufferSize) {
      EXPECT_EQ(buffer[count], '\0') << "no NUL after the text of \"" << format << "\"";
      EXPECT_EQ(std::strlen(buffer), count) << "NUL inside the text of \"" << format << "\"";
    }
    // The scan starts right after the NUL and not at the end of the buffer, so it also finds bytes
    // written inside the buffer but beyond the text.
    for (size_t index = written; index < storage.size(); index++) {
      if (storage[index] != kCanary) {
        ADD_FAILURE() << "byte " << index << " written beyond the text of \"" << format << "\"";
        // One report per call is enough; an overrun would otherwise repeat the message for each
        // byte.
        break;
      }
    }
    // If the count is wrong and too large, the clamp keeps the copy inside the storage, so the
    // test fails with a message instead of reading out of bounds.
    size_t shown = written == 0 ? 0 : std::min<size_t>(count, storage.size() - 1);
    return {std::string(buffer, shown), count};
  }

  static std::unique_ptr<StubMachine> machine_;
  static std::unique_ptr<DriverUnderTest> driver_;
  // The types are taken from the declarations, so calling convention and variadic form follow the
  // header and suit both flavours.
  static decltype(&AsciiSPrint) sprint_;
  static decltype(&AsciiVSPrint) vsprint_;
};

std::unique_ptr<StubMachine> Formatter::machine_;
std::unique_ptr<DriverUnderTest> Formatter::driver_;
decltype(&AsciiSPrint) Formatter::sprint_;
decltype(&AsciiVSPrint) Formatter::vsprint_;

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters and digits. The expected text is measured with strlen and therefore cannot contain a
// NUL.
struct FormatCase {
  const char* name;
  const char* format;
  Slots slots;
  const char* expected;
};

// Without this overload googletest would print the row as raw bytes. It is found through the
// namespace of FormatCase, so it must stay beside that type.
void PrintTo(const FormatCase& row, std::ostream* out) {
  *out << row.name;
}

// Formatter is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class FormatTable : public Formatter, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTable, WritesExpectedTextAndCount) {
  const FormatCase& row = GetParam();
  // 256 bytes leave room for 255 characters, more than any row expects, so cutting plays no part
  // here and is left to BudgetTable.
  Result result = Print(256, row.format, row.slots);
  EXPECT_EQ(result.text, row.expected) << "format \"" << row.format << "\"";
  EXPECT_EQ(result.count, std::strlen(row.expected));
}

const char16_t kWide[] = u"Wide text";
// Each of the two characters outside ASCII is a single 16-bit unit, so each gives exactly one
// question mark: "caf? ?!".
const char16_t kNonAscii[] = u"caf\u00e9 \u263a!";
// The last ASCII characters and the first one past them.
const char16_t kAsciiEdge[] = u"\u007e\u007f\u0080";

// Without l, numbers come from the low half of a slot: Garbage(-42) is 0xDEADBEEFFFFFFFD6, whose
// low 32 bits read as signed are -42. %r takes all 64 bits, since the error flag is the top one:
// ENCODE_ERROR(29) is 0x800000000000001D, and as code 29 has no name the number itself is printed.
// An unknown directive consumes no slot, so in "%q%d" the 9 goes to %d.
const FormatCase kDirectives[] = {
    {"PlainText", "QuarnDxe - Start", {}, "QuarnDxe - Start"},
    {"EmptyFormat", "", {}, ""},
    {"AsciiString", "[%a]", {Slot("QuarnDxeTvo")}, "[QuarnDxeTvo]"},
    {"WideString", "[%s]", {Slot(kWide)}, "[Wide text]"},
    {"WideOutsideAsciiBecomesQuestionMark", "%s", {Slot(kNonAscii)}, "caf? ?!"},
    {"Character", "<%c>", {'Q'}, "<Q>"},
    {"CharacterOutsideAscii", "<%c>", {0x263A}, "<?>"},
    {"CharacterReadsLow16Bits", "<%c>", {Garbage('z')}, "<z>"},
    // 0x7F is still ASCII and kept as it is; 0x80 is the first '?'.
    {"WideAtTheEndOfAscii", "<%s>", {Slot(kAsciiEdge)}, "<~\x7f?>"},
    {"CharacterAtTheEndOfAscii", "<%c%c%c>", {0x7E, 0x7F, 0x80}, "<~\x7f?>"},
    {"Percent", "100%% sure", {}, "100% sure"},
    {"Decimal", "%d %i", {42, 7}, "42 7"},
    {"NegativeDecimalFromLow32Bits", "%d", {Garbage(static_cast<uint32_t>(-42))}, "-42"},
    {"Int32Minimum", "%d", {0x80000000u}, "-2147483648"},
    {"DecimalIgnoresHigh32Bits", "%d|%i", {Garbage(5), Garbage(6)}, "5|6"},
    {"Unsigned", "%u", {Garbage(0xFFFFFFFF)}, "4294967295"},
    {"HexLowerAndUpper", "%x %X", {0xABCDEF, 0xABCDEF}, "abcdef ABCDEF"},
    {"HexIgnoresHigh32Bits", "%x", {0x12345678'0000BEEFULL}, "beef"},
    {"Zero", "%d %u %x", {0, 0, 0}, "0 0 0"},
    {"LongHex",
     "%lx %LX",
     {0x123456789ABCDEF0ULL, 0xFEDCBA9876543210ULL},
     "123456789abcdef0 FEDCBA9876543210"},
    {"LongDecimalInt64Minimum", "%ld", {0x8000000000000000ULL}, "-9223372036854775808"},
    {"LongDecimalInt64Maximum", "%ld", {0x7FFFFFFFFFFFFFFFULL}, "9223372036854775807"},
    {"LongUnsignedMaximum", "%lu", {~0ULL}, "18446744073709551615"},
    {"LongNegativeOne", "%ld", {~0ULL}, "-1"},
    {"DoubleLongModifier", "%llx", {0x123456789ULL}, "123456789"},
    {"PointerIs16UpperCaseDigits", "%p", {0x1234}, "0000000000001234"},
    {"PointerFullWidth", "%p", {0xFFFF8000DEADBEEFULL}, "FFFF8000DEADBEEF"},
    {"Guid", "%g", {Slot(&kGuid)}, "4C8A2451-C207-405B-9694-99EA13251341"},
    {"NullAsciiString", "%a", {0}, "<null string>"},
    {"NullWideString", "%s", {0}, "<null string>"},
    {"NullGuid", "%g", {0}, "<null string>"},
    {"StatusName", "%r", {EFI_NOT_FOUND}, "Not Found"},
    {"StatusSuccess", "%r", {EFI_SUCCESS}, "Success"},
    {"StatusWarning", "%r", {RETURN_WARN_BUFFER_TOO_SMALL}, "Warning Buffer Too Small"},
    {"StatusUnknownErrorInHex", "%r", {0x8000000000000064ULL}, "8000000000000064"},
    {"StatusErrorCodeZeroInHex", "%r", {0x8000000000000000ULL}, "8000000000000000"},
    {"StatusUnassignedCodeInHex", "%r", {ENCODE_ERROR(29)}, "800000000000001D"},
    {"StatusCodeAfterLastErrorInHex", "%r", {ENCODE_ERROR(36)}, "8000000000000024"},
    {"StatusUnknownWarningInHex", "%r", {8}, "8"},
    {"StatusOemRangeInHex", "%r", {0xC000000000000001ULL}, "C000000000000001"},
    {"UnknownDirectiveWrittenLiterally", "a%qb", {}, "a%qb"},
    {"UnknownDirectiveKeepsItsFlags", "%-08.3lq!", {}, "%-08.3lq!"},
    {"UnknownDirectiveTakesNoArgument", "%q%d", {9}, "%q9"},
    {"PercentAtEnd", "end%", {}, "end%"},
    {"ArgumentsInOrder", "%a=%d,%a=%x", {Slot("a"), 1, Slot("b"), 0xF}, "a=1,b=f"},
    {"AssertionReport",
     "ASSERT [%a] %a(%d): %a\n",
     {Slot("QuarnDxeTvo"), Slot("debug/DebugLib.cpp"), Garbage(47), Slot("Format != ((void *) 0)")},
     "ASSERT [QuarnDxeTvo] debug/DebugLib.cpp(47): Format != ((void *) 0)\r\n"},
    {"StatusCheckReport",
     "\nASSERT_EFI_ERROR (Status = %r)\n",
     {EFI_INCOMPATIBLE_VERSION},
     "\r\nASSERT_EFI_ERROR (Status = Incompatible Version)\r\n"},
};
// The last argument names each test after its row instead of its index, so inserting a row does
// not rename the others.
INSTANTIATE_TEST_SUITE_P(Directives, FormatTable, ::testing::ValuesIn(kDirectives),
                         [](const auto& info) { return std::string(info.param.name); });

// The width counts the whole field: "%05d" of -42 is one sign, two zeros and two digits. Commas
// are placed before zero padding: 1234567 becomes the nine characters 1,234,567, and "%0,12u" puts
// three bare zeros in front. Precision means fewest digits for a number but most characters for a
// text. A star takes its own slot ahead of the value, and a negative one turns into the minus
// flag, so -6 gives a left-justified field of 6.
const FormatCase kFieldShaping[] = {
    {"WidthRightJustifies", "[%5d]", {42}, "[   42]"},
    {"MinusLeftJustifies", "[%-5d]", {42}, "[42   ]"},
    {"ZeroPads", "[%05d]", {42}, "[00042]"},
    {"ZeroPadsAfterSign", "[%05d]", {static_cast<uint32_t>(-42)}, "[-0042]"},
    {"MinusOverridesZero", "[%-05d]", {42}, "[42   ]"},
    {"PlusSign", "%+d %+d", {42, static_cast<uint32_t>(-42)}, "+42 -42"},
    {"SpaceSign", "[% d]", {42}, "[ 42]"},
    {"PlusOverridesSpace", "[%+ d]", {42}, "[+42]"},
    {"SignOnlyForSigned", "%+u %+x", {42, 42}, "42 2a"},
    {"WidthCountsSign", "[%+5d]", {42}, "[  +42]"},
    {"Commas", "%,d %,d %,d", {999, 1000, 1234567}, "999 1,000 1,234,567"},
    {"CommasNegativeInt64Minimum", "%,ld", {0x8000000000000000ULL}, "-9,223,372,036,854,775,808"},
    {"CommasOnlyInDecimal", "%,x", {0x123456}, "123456"},
    {"CommasWithWidth", "[%,10u]", {1234567}, "[ 1,234,567]"},
    {"ZeroPaddingIsNotGrouped", "[%0,12u]", {1234567}, "[0001,234,567]"},
    {"PrecisionIsMinimumDigits", "[%.3d] [%8.3d]", {7, 7}, "[007] [     007]"},
    {"PrecisionZeroStillPrintsOneDigit", "[%.0d] [%.0x]", {0, 0}, "[0] [0]"},
    {"HexPrecisionBeyondSixteenDigits", "%.20lx", {0x123456789ABCDEF0ULL}, "0000123456789abcdef0"},
    {"HexZeroPadded", "%08X %08x", {0xBEEF, 0xBEEF}, "0000BEEF 0000beef"},
    {"PrecisionCutsAsciiString", "[%.3a]", {Slot("abcdef")}, "[abc]"},
    {"PrecisionCutsWideString", "[%.4s]", {Slot(kWide)}, "[Wide]"},
    {"PrecisionLongerThanString", "[%.10a]", {Slot("abc")}, "[abc]"},
    {"PrecisionZeroWritesNoText",
     "[%.0a] [%.0s] [%.0r] [%.0a]",
     {Slot("abc"), Slot(kWide), EFI_NOT_FOUND, 0},
     "[] [] [] []"},
    {"PrecisionZeroPadsAnEmptyText", "[%3.0a] [%-3.0s]", {Slot("abc"), Slot(kWide)}, "[   ] [   ]"},
    // An unnamed status is a number, whose precision is its fewest digits.
    {"PrecisionZeroKeepsAnUnnamedStatus", "[%.0r]", {0x8000000000000064ULL}, "[8000000000000064]"},
    {"StringWidth", "[%6a] [%-6a]", {Slot("abc"), Slot("abc")}, "[   abc] [abc   ]"},
    {"WidthNarrowerThanText", "[%2a]", {Slot("abcdef")}, "[abcdef]"},
    {"CharacterWidth", "[%3c]", {'x'}, "[  x]"},
    {"StatusNameWidth",
     "[%12r] [%-12r]",
     {EFI_NOT_FOUND, EFI_NOT_FOUND},
     "[   Not Found] [Not Found   ]"},
    {"StatusNamePrecision", "[%.3r]", {EFI_NOT_FOUND}, "[Not]"},
    {"GuidWidth", "[%38g]", {Slot(&kGuid)}, "[  4C8A2451-C207-405B-9694-99EA13251341]"},
    {"PointerWidth", "[%18p]", {0xABC}, "[  0000000000000ABC]"},
    {"NullStringWidth", "[%15a]", {0}, "[  <null string>]"},
    {"PercentWidth", "[%3%]", {}, "[  %]"},
    {"StarWidth", "[%*d]", {6, 42}, "[    42]"},
    {"StarWidthFromLow32Bits", "[%*d]", {Garbage(6), 42}, "[    42]"},
    {"NegativeStarWidthLeftJustifies", "[%*d]", {static_cast<uint32_t>(-6), 42}, "[42    ]"},
    {"StarPrecision", "[%.*a]", {2, Slot("abcdef")}, "[ab]"},
    {"StarWidthAndPrecision", "[%*.*a]", {6, 2, Slot("abcdef")}, "[    ab]"},
    {"NegativeStarPrecisionIsNone", "[%.*a]", {static_cast<uint32_t>(-1), Slot("abc")}, "[abc]"},
};
// The same test body runs over another table; the prefix keeps its tests apart from those of the
// other instantiations.
INSTANTIATE_TEST_SUITE_P(FieldShaping, FormatTable, ::testing::ValuesIn(kFieldShaping),
                         [](const auto& info) { return std::string(info.param.name); });

// Only line feeds that stand in the format are expanded; those that arrive through an argument
// pass unchanged. In "50%\n" the percent sign is written as it is and must not swallow the line
// feed after it.
const FormatCase kLineEnds[] = {
    {"LineFeedBecomesCarriageReturnLineFeed", "line\n", {}, "line\r\n"},
    {"EveryLineFeed", "\n\na\n", {}, "\r\n\r\na\r\n"},
    {"CarriageReturnKeptAsIs", "a\rb", {}, "a\rb"},
    {"ArgumentLineFeedsKeptAsIs", "%a", {Slot("x\ny")}, "x\ny"},
    // After a % that starts no directive the format goes on as the format.
    {"LineFeedAfterAPercentIsALineEnd", "50%\n", {}, "50%\r\n"},
};
INSTANTIATE_TEST_SUITE_P(LineEnds, FormatTable, ::testing::ValuesIn(kLineEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// Widths and precisions larger than the number scratch: blanks still pad
// to the width; zeros stop at 38 characters and digits at 28.
TEST_F(Formatter, OversizedFieldsStayDefined) {
  // 44 blanks and the digit make the full 45.
  EXPECT_EQ(Print(256, "[%45d]", {1}).text, "[" + std::string(44, ' ') + "1]");
  // The zeros and the digit end at 38 characters, so the remaining 22 of the 60 are blanks in
  // front of them.
  EXPECT_EQ(Print(256, "[%060d]", {1}).text,
            "[" + std::string(22, ' ') + std::string(37, '0') + "1]");
  // No width is given here, so nothing makes up for the digits cut at 28: 27 zeros and the 1.
  EXPECT_EQ(Print(256, "[%.60d]", {1}).text, "[" + std::string(27, '0') + "1]");
  // The bracket and 254 blanks fill the 255 places, so the text itself is never reached.
  EXPECT_EQ(Print(256, "[%300a]", {Slot("x")}).text, "[" + std::string(254, ' '));
  // This width does not fit in 64 bits. It must still act as a very large one and fill the buffer,
  // not wrap to something small.
  EXPECT_EQ(Print(256, "[%99999999999999999999d]", {1}).count, 255u);
}

// Every named status by its code as UEFI fixes it, so that an entry shifted
// or renumbered in the status list shows at once.
TEST_F(Formatter, EveryStandardStatusHasItsName) {
  const std::pair<UINT64, const char*> names[] = {
      {0x0, "Success"},
      {0x8000000000000001ULL, "Load Error"},
      {0x8000000000000002ULL, "Invalid Parameter"},
      {0x8000000000000003ULL, "Unsupported"},
      {0x8000000000000004ULL, "Bad Buffer Size"},
      {0x8000000000000005ULL, "Buffer Too Small"},
      {0x8000000000000006ULL, "Not Ready"},
      {0x8000000000000007ULL, "Device Error"},
      {0x8000000000000008ULL, "Write Protected"},
      {0x8000000000000009ULL, "Out of Resources"},
      {0x800000000000000AULL, "Volume Corrupt"},
      {0x800000000000000BULL, "Volume Full"},
      {0x800000000000000CULL, "No Media"},
      {0x800000000000000DULL, "Media changed"},
      {0x800000000000000EULL, "Not Found"},
      {0x800000000000000FULL, "Access Denied"},
      {0x8000000000000010ULL, "No Response"},
      {0x8000000000000011ULL, "No mapping"},
      {0x8000000000000012ULL, "Time out"},
      {0x8000000000000013ULL, "Not started"},
      {0x8000000000000014ULL, "Already started"},
      {0x8000000000000015ULL, "Aborted"},
      {0x8000000000000016ULL, "ICMP Error"},
      {0x8000000000000017ULL, "TFTP Error"},
      {0x8000000000000018ULL, "Protocol Error"},
      {0x8000000000000019ULL, "Incompatible Version"},
      {0x800000000000001AULL, "Security Violation"},
      {0x800000000000001BULL, "CRC Error"},
      {0x800000000000001CULL, "End of Media"},
      {0x800000000000001FULL, "End of File"},
      {0x8000000000000020ULL, "Invalid Language"},
      {0x8000000000000021ULL, "Compromised Data"},
      {0x8000000000000022ULL, "IP Address Conflict"},
      {0x8000000000000023ULL, "HTTP Error"},
      {0x1, "Warning Unknown Glyph"},
      {0x2, "Warning Delete Failure"},
      {0x3, "Warning Write Failure"},
      {0x4, "Warning Buffer Too Small"},
      {0x5, "Warning Stale Data"},
      {0x6, "Warning File System"},
      {0x7, "Warning Reset Required"},
  };
  for (const auto& [status, name] : names) {
    EXPECT_EQ(Print(256, "%r", {status}).text, name) << "status 0x" << std::hex << status;
  }
}

// Round trip over the status list itself: each listed status formats back
// to its text, every other code of either kind (up to 63) as %lX writes it.
TEST_F(Formatter, EveryCodeFormatsAsItsListedNameOrAsANumber) {
  struct Listed {
    UINT64 status;
    const char* text;
  };
  const Listed listed[] = {
#define QUARN_LISTED(Kind, Code, Symbol, Text) {ENCODE_##Kind(Code), Text},
      QUARN_STATUS_LIST(QUARN_LISTED)
#undef QUARN_LISTED
  };
  for (UINT64 kind : {0ULL, 0x8000000000000000ULL}) {
    for (UINT64 code = 0; code < 64; code++) {
      const UINT64 status = kind | code;
      char number[17];
      std::snprintf(number, sizeof number, "%llX", static_cast<unsigned long long>(status));
      std::string expected = number;
      for (const Listed& row : listed) {
        expected = row.status == status ? row.text : expected;
      }
      EXPECT_EQ(Print(256, "%r", {status}).text, expected) << "status 0x" << std::hex << status;
    }
  }
}

// The budget: BufferSize - 1 characters and the NUL, a line end split after its CR.
struct BudgetCase {
  const char* name;
  UINTN bufferSize;
  const char* format;
  Slots slots;
  const char* expected;
};

void PrintTo(const BudgetCase& row, std::ostream* out) {
  *out << row.name;
}

// Separate from FormatTable because here the buffer size belongs to the row.
class BudgetTable : public Formatter, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTable, CutsAtTheLimit) {
  const BudgetCase& row = GetParam();
  // Print also checks the bytes behind the cut text, so a row fails if the formatter writes past
  // the limit even when the text is right.
  Result result = Print(row.bufferSize, row.format, row.slots);
  EXPECT_EQ(result.text, row.expected);
  // The count is what was stored, not what the full text would have needed: "%a" with "abcdef" in
  // 4 bytes gives 3, where snprintf would return 6.
  EXPECT_EQ(result.count, std::strlen(row.expected));
}

const BudgetCase kBudgets[] = {
    {"SizeOneHoldsOnlyTheNul", 1, "abc", {}, ""},
    {"SizeTwoHoldsOneCharacter", 2, "abc", {}, "a"},
    {"SizeThreeHoldsTwoCharacters", 3, "abc", {}, "ab"},
    {"LineEndCutAfterItsCr", 2, "\n", {}, "\r"},
    {"LineEndFitsInSizeThree", 3, "\n", {}, "\r\n"},
    {"SplitLineEndKeepsItsCr", 3, "a\nb", {}, "a\r"},
    {"TextStopsAtASplitLineEnd", 4, "ab\ncd", {}, "ab\r"},
    {"DirectiveCutAtTheLimit", 4, "%a", {Slot("abcdef")}, "abc"},
    {"NumberCutAtTheLimit", 4, "%d", {static_cast<uint32_t>(-12345)}, "-12"},
    {"PaddingCutAtTheLimit", 4, "%8d", {42}, "   "},
    {"LeftJustifiedPaddingCutAtTheLimit", 4, "%-8d", {42}, "42 "},
    {"WideStringCutAtTheLimit", 3, "%s", {Slot(kWide)}, "Wi"},
    {"DirectiveAfterAFullBufferWritesNothing", 3, "ab%d", {1}, "ab"},
    {"StatusNameCutAtTheLimit", 5, "%r", {EFI_NOT_FOUND}, "Not "},
    {"LongHexCutAtTheLimit", 5, "%lx", {0x123456789ULL}, "1234"},
    {"PointerCutAtTheLimit", 4, "%p", {0x1234}, "000"},
};
INSTANTIATE_TEST_SUITE_P(Budgets, BudgetTable, ::testing::ValuesIn(kBudgets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Formatter, MessageBufferHolds255Characters) {
  // Here the long text is the format itself; it holds no percent sign, so it is copied as plain
  // characters.
  std::string longText(300, 'x');
  Result result = Print(256, longText.c_str());
  EXPECT_EQ(result.count, 255u);
  EXPECT_EQ(result.text, std::string(255, 'x'));

  // A long argument is cut the same way.
  result = Print(256, "[%a]", {Slot(longText.c_str())});
  EXPECT_EQ(result.count, 255u);
  // The opening bracket takes one of the 255 places, and the closing one is lost with the rest.
  EXPECT_EQ(result.text, "[" + std::string(254, 'x'));
}

// The cut falls at exactly 255 characters wherever it lands: before the
// pair, between its CR and LF (a lone CR ends the text), or just after it.
struct CutCase {
  const char* name;
  size_t letters; // "L" this many times, then "\n"
  UINTN count;
  const char* tail; // what follows the letters
};

void PrintTo(const CutCase& row, std::ostream* out) {
  *out << row.name;
}

class LineEndCut : public Formatter, public ::testing::WithParamInterface<CutCase> {};

TEST_P(LineEndCut, CutsAtExactly255Characters) {
  const CutCase& row = GetParam();
  Result result = Print(256, (std::string(row.letters, 'L') + "\n").c_str());
  EXPECT_EQ(result.count, row.count);
  EXPECT_EQ(result.text, std::string(row.letters, 'L') + row.tail);
}

const CutCase kCuts[] = {
    {"PairFitsWhole", 253, 255, "\r\n"},
    {"CutBetweenCrAndLf", 254, 255, "\r"},
    {"CutBeforeThePair", 255, 255, ""},
};
INSTANTIATE_TEST_SUITE_P(Cuts, LineEndCut, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Formatter, SizeZeroWritesNothing) {
  // With size 0 Print starts its scan at the first byte, so even a lone NUL would be reported.
  Result result = Print(0, "abc");
  EXPECT_EQ(result.count, 0u); // Print checks that no byte was written
}

TEST_F(Formatter, NullBufferOrFormatWritesNothing) {
  // Called directly, because Print supplies a buffer of its own and could not pass a null one.
  auto print = sprint_;
  EXPECT_EQ(print(nullptr, 256, "abc %d", 1), 0u);

  CHAR8 buffer[8];
  std::memset(buffer, kCanary, sizeof(buffer));
  // The buffer has room, yet not even a NUL may be stored. That differs from an empty format,
  // which leaves an empty string.
  EXPECT_EQ(print(buffer, sizeof(buffer), nullptr), 0u);
  for (CHAR8 byte : buffer) {
    // Where CHAR8 is signed, the byte 0xA5 reads as -91 and would not equal 165 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(byte), kCanary);
  }
}

TEST_F(Formatter, SizeBeyondAnyBufferIsBoundedByTheText) {
  CHAR8 buffer[16];
  // An end computed as buffer plus this size would wrap to just below the buffer, so it must not
  // be taken for a full one. The count is four letters plus the pair; with the NUL, seven of the
  // 16 bytes are used.
  EXPECT_EQ(sprint_(buffer, ~0ULL, "%a\n", "fits"), 6u);
  EXPECT_STREQ(buffer, "fits\r\n");
}

// AsciiVSPrint is what the message front end calls, with its own list.
UINTN EFIAPI PrintThroughList(decltype(&AsciiVSPrint) vsprint, CHAR8* buffer, UINTN size,
                              const CHAR8* format, ...) {
  // The function pointer comes in as a parameter because this function is outside the fixture,
  // whose members are protected.
  VA_LIST marker;
  VA_START(marker, format);
  UINTN count = vsprint(buffer, size, format, marker);
  // The list must be ended in the function that started it, and only after vsprint has read from
  // it.
  VA_END(marker);
  return count;
}

TEST_F(Formatter, ListFormReadsTheCallersArguments) {
  CHAR8 buffer[64];
  // The mix moves the list through a pointer, a slot with a dirty high half, a status and a full
  // 64-bit value. If one were read with the wrong size, those after it would come out wrong.
  UINTN count = PrintThroughList(vsprint_, buffer, sizeof(buffer), "%a(%d): %r|%lx\n", "file.c",
                                 Garbage(12), EFI_DEVICE_ERROR, 0x1122334455667788ULL);
  EXPECT_STREQ(buffer, "file.c(12): Device Error|1122334455667788\r\n");
  // The 43 characters, line end included, fit in the 64 bytes, so nothing is cut and the count is
  // the whole length.
  EXPECT_EQ(count, std::strlen(buffer));
}

} // namespace
