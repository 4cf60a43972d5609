// SPDX-License-Identifier: BSD-2-Clause
// quarn-flash-plan as scripts/run.sh and the flash-boot watcher call it: the
// add-symbol-file line for a load address, and one line and a status for
// anything it cannot use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "runner/LinkerMap.h"
#include "runner/PeImage.h"
#include "support/CommandRun.h"

namespace {

namespace fs = std::filesystem;

using support::Outcome;

// Runs the command line built from QUARN_FLASH_PLAN_COMMAND and compares its exit status, standard
// output and standard error with exact expectations, then tests the linker-map reader by calling
// it directly. The fixture only hands the command to CommandTest; the tests pass an argument
// string to Run and read the Outcome. Good use must leave standard error empty, and bad use must
// leave standard output empty. Refusals and linker maps are tables of named rows, each table
// feeding one parameterized test.
class FlashPlan : public support::CommandTest {
protected:
  FlashPlan() : CommandTest(QUARN_FLASH_PLAN_COMMAND) {}
};

// Lower-case digits without padding, so 0xF02F000 becomes "0xf02f000". The symbol-line test
// compares whole output lines, so the command has to print addresses in this same form.
std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// Each section of the symbol file at the load address plus the RVA of the
// same section in the shipped image, read here from its headers.
TEST_F(FlashPlan, SymbolLinePutsTextAndDataAtTheLoadAddressPlusTheirOffsets) {
  const runner::PeImage image = runner::LoadPeFile(QUARN_DRIVER_IMAGE);
  uint64_t text = 0, data = 0;
  for (const runner::Section& section : image.sections) {
    if (section.name == ".text") {
      text = section.rva;
    } else if (section.name == ".data") {
      data = section.rva;
    }
  }
  // Both offsets start at 0, so these two checks also catch a section that was not found: without
  // .text the first fails, and without .data the second does.
  ASSERT_NE(text, 0u);
  ASSERT_GT(data, text);
  const fs::path symbols = fs::path(QUARN_DRIVER_IMAGE).replace_extension(".debug");
  // The last base needs more than 32 bits, so an address cut to 32 bits on the way in or out would
  // show.
  for (const uint64_t base : {0xF02F000ull, 0x1000000ull, 0x7FFF00000000ull}) {
    const Outcome o = Run("symbol-line " + std::string(QUARN_DRIVER_IMAGE) + " " + Hex(base));
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out, "add-symbol-file " + symbols.string() + " -s .text " + Hex(base + text) +
                         " -s .data " + Hex(base + data) + "\n");
    EXPECT_EQ(o.err, "");
  }
}

// What scripts/run.sh --firmware writes through QEMU's monitor: the CMOS
// index port 0x70, then the data port 0x71, for 0x7A-0x7D, lowest byte first.
TEST_F(FlashPlan, CmosWritesPutTheLevelIntoTheDebugLevelBytes) {
  const Outcome server = Run("server-level");
  EXPECT_EQ(server.exit, 0) << server.err;
  EXPECT_EQ(server.out, "0x80000040\n");
  // The second level is decimal on purpose: 305419896 is 0x12345678, whose four different bytes go
  // out as 0x78, 0x56, 0x34, 0x12. That shows a swapped or repeated byte, which the two equal
  // middle bytes of 0x80000040 could hide.
  const struct {
    const char* level;
    const char* writes;
  } cases[] = {
      {"0x80000040", "o /b 0x70 0x7a\no /b 0x71 0x40\no /b 0x70 0x7b\no /b 0x71 0x0\n"
                     "o /b 0x70 0x7c\no /b 0x71 0x0\no /b 0x70 0x7d\no /b 0x71 0x80\n"},
      {"305419896", "o /b 0x70 0x7a\no /b 0x71 0x78\no /b 0x70 0x7b\no /b 0x71 0x56\n"
                    "o /b 0x70 0x7c\no /b 0x71 0x34\no /b 0x70 0x7d\no /b 0x71 0x12\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = Run(std::string("cmos-writes ") + c.level);
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out, c.writes) << c.level;
    EXPECT_EQ(o.err, "");
  }
}

// Help for a person: the usage and what each command gives, exit status 0.
TEST_F(FlashPlan, HelpNamesEveryCommand) {
  const Outcome o = Run("--help");
  EXPECT_EQ(o.exit, 0) << o.err;
  for (const char* command : {"watch", "symbol-line", "server-level", "cmos-writes"}) {
    // The two spaces before the name and the colon after it tie the match to the command's own
    // help entry; the bare word elsewhere in the text is not enough.
    EXPECT_NE(o.out.find(std::string("  ") + command + ": "), std::string::npos) << command;
  }
  EXPECT_EQ(o.err, "");
}

// One refused command line. Status 2 goes with arguments that cannot be used, status 1 with a file
// that cannot be read or is of the wrong kind.
struct BadUse {
  const char* name;
  std::string arguments;
  int exit;
  const char* message; // part of the one line on standard error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadUse. Without it a failure would print the parameter as raw bytes.
void PrintTo(const BadUse& use, std::ostream* out) {
  *out << use.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one FlashPlan already has.
class FlashPlanRefuses : public FlashPlan, public testing::WithParamInterface<BadUse> {};

TEST_P(FlashPlanRefuses, WithOneLineAndItsStatus) {
  const Outcome o = Run(GetParam().arguments);
  EXPECT_EQ(o.exit, GetParam().exit) << o.err;
  EXPECT_EQ(o.out, "");
  // Has to stop the test here: on an empty string size() - 1 wraps to npos, which is also what
  // find returns, so the one-line check below would pass with no message at all.
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
}

const std::string kImage = QUARN_DRIVER_IMAGE;
const std::string kMap = QUARN_IMAGE_MAP;

// The too-wide numbers are the first that do not fit: 0x10000000000000000 is 2^64 and 0x100000000
// is 2^32. 0xFFFFFFFFFFFFF000 does parse, but leaves only 4096 bytes below 2^64 for the image.
// /dev/zero has no end, so a reader that did not refuse it by file type would never finish.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashPlanRefuses,
    testing::Values(
        BadUse{"NoArguments", "", 2, "usage:"},
        BadUse{"UnknownCommand", "plan a b", 2, "unknown command 'plan'"},
        BadUse{"AddressNotANumber", "symbol-line " + kImage + " f02f000z", 2, "not a load address"},
        BadUse{"NegativeAddress", "symbol-line " + kImage + " -1", 2, "not a load address"},
        BadUse{"AddressTooWide", "symbol-line " + kImage + " 0x10000000000000000", 2,
               "not a load address"},
        BadUse{"ImageWrapsPastTheTop", "symbol-line " + kImage + " 0xFFFFFFFFFFFFF000", 2,
               "does not fit"},
        BadUse{"NoImage", "symbol-line /nonexistent/QuarnDxe.efi 0x1000", 1, "quarn-flash-plan: "},
        BadUse{"NotAFirmwareImage", "watch " + kImage + " " + kImage, 1, "quarn-flash-plan: "},
        BadUse{"FirmwareImageFromADevice", "watch /dev/zero " + kMap, 1,
               "quarn-flash-plan: /dev/zero: is a character device, not a regular file"},
        BadUse{"LinkMapFromADevice", "watch " + kImage + " /dev/zero", 1,
               "quarn-flash-plan: /dev/zero: is a character device, not a regular file"},
        BadUse{"ImageFromADevice", "symbol-line /dev/zero 0x1000", 1,
               "quarn-flash-plan: /dev/zero: unreadable file: is a character device"},
        BadUse{"NoFirmwareImage", "watch /nonexistent.fd /nonexistent.map", 1,
               "/nonexistent.fd: cannot open the firmware image: No such file or directory"},
        BadUse{"LevelNotANumber", "cmos-writes 0x8000004z", 2, "not a 32-bit level"},
        BadUse{"LevelTooWide", "cmos-writes 0x100000000", 2, "not a 32-bit level"},
        BadUse{"LevelMissing", "cmos-writes", 2, "usage:"}),
    [](const testing::TestParamInfo<BadUse>& info) { return std::string(info.param.name); });

// The linker-map reader that places the watcher's breakpoints: a symbol row
// only counts with its section:offset and a whole hexadecimal address, in
// any order with the load-address line; anything less names the symbol.
struct MapCase {
  const char* name;
  std::string map;
  std::optional<uint64_t> rva; // none: refused
};

void PrintTo(const MapCase& c, std::ostream* out) {
  *out << c.name;
}

// With the entry row below this gives the expected offset: 0x180000200 - 0x180000000 = 0x200.
const std::string kPreferred = " Preferred load address is 0000000180000000\n";
const std::string kEntryRow =
    " 0001:00000000       DriverImageEntry           0000000180000200     QuarnDxe.efi.lto.obj\n";

class LinkerMapRva : public testing::TestWithParam<MapCase> {};

TEST_P(LinkerMapRva, OfDriverImageEntry) {
  const MapCase& c = GetParam();
  // Tests whether a value is present, not whether it is nonzero, so a row expecting offset 0 would
  // still be compared.
  if (c.rva) {
    EXPECT_EQ(runner::LinkedRva(c.map, "DriverImageEntry"), *c.rva);
  } else {
    try {
      runner::LinkedRva(c.map, "DriverImageEntry");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      // The whole message is compared, so a bad or absent load address must be reported by the
      // symbol's name too.
      EXPECT_STREQ(error.what(), "DriverImageEntry not in the linker map");
    }
  }
}

// Several rows would yield a plausible number if read loosely. Cut to 64 bits, 10000000180000200
// becomes 0x180000200 and would pass as offset 0x200; 18000000z read up to the z gives a load
// address of 0x18000000; and 0x80000200 minus the load address wraps below zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkerMapRva,
    testing::Values(
        MapCase{"AsLinked", " QuarnDxe\n\n" + kPreferred + "\n" + kEntryRow, 0x200},
        MapCase{"RowBeforeLoadAddress", kEntryRow + kPreferred, 0x200},
        MapCase{"NoLoadAddress", kEntryRow, std::nullopt},
        MapCase{"LoadAddressNotANumber", " Preferred load address is 18000000z\n" + kEntryRow,
                std::nullopt},
        MapCase{"NoRow", kPreferred, std::nullopt},
        MapCase{"LongerName", kPreferred + " 0001:00000000 DriverImageEntryX 0000000180000200 x\n",
                std::nullopt},
        MapCase{"HeadingNotARow", kPreferred + " Start Length DriverImageEntry Class\n",
                std::nullopt},
        MapCase{"AddressTooWide",
                kPreferred + " 0001:00000000 DriverImageEntry 10000000180000200 x\n", std::nullopt},
        MapCase{"BelowTheLoadAddress",
                kPreferred + " 0001:00000000 DriverImageEntry 0000000080000200 x\n", std::nullopt}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

} // namespace
