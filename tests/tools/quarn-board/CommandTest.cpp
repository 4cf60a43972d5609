// SPDX-License-Identifier: BSD-2-Clause
// The quarn-board command as a person or a script uses it: what it prints
// for a boot, its exit status, and a one-line reason on standard error for
// a damaged image or bad usage.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "CommandRun.h"
#include "support/ImageFile.h"

namespace {

using support::Command;
using support::OneLine;
using support::Outcome;
namespace fs = std::filesystem;
using support::Bytes;
using support::PeFields;

// With no options, both ports are expected to get the banner and both logical devices to be
// usable. The tests below change one condition at a time against this baseline. The report is
// streamed into the failure message wherever a mismatch would be hard to explain without it.
TEST_F(Command, DefaultBootShowsTheBannerOnBothUartsAndSucceeds) {
  const Outcome o = Run("run");
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The port's heading and the first line sent are matched as one string, so the banner has to
  // stand directly under this port. Two separate searches would also pass if only the other port
  // had printed it.
  EXPECT_NE(o.out.find("COM1 (0x3F8) at 115200 bit/s 8N1:\n  | QuarnDxe - Start\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("COM2 (0x2F8) at 115200 bit/s 8N1:\n  | QuarnDxe - Start\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Entry point: EFI_SUCCESS (0x0)"), std::string::npos);
  EXPECT_NE(o.out.find("EFI_DEBUG_MASK_PROTOCOL 4C8A2451-C207-405B-9694-99EA13251341"),
            std::string::npos);
  EXPECT_NE(o.out.find("EVT_NOTIFY_SIGNAL TPL_CALLBACK"), std::string::npos);
  // The default run never signals End-of-DXE, so the event is still open with a count of zero. The
  // next test passes --end-of-dxe and expects it closed after one notification.
  EXPECT_NE(o.out.find(": open, notified 0 times"), std::string::npos);
  EXPECT_NE(o.out.find("logical device 3: active, I/O base 0x3F8, IRQ 4"), std::string::npos);
  EXPECT_NE(o.out.find("Instructions: "), std::string::npos);
}

TEST_F(Command, OptionsChangeTheBoardAndTheFirmware) {
  // The rate comes from bits 1-2 of CMOS byte 0x6F: 0x06 is binary 110, so the field is 3, which
  // the help text lists as 9600 bit/s.
  const Outcome o = Run("run --cmos 0x6F=0x06 --sink 0x40 --end-of-dxe");
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(o.out.find("COM1 (0x3F8) at 9600 bit/s 8N1:"), std::string::npos) << o.out;
  // The count includes the line ending: 16 characters of text plus CR and LF make 18. The report
  // prints those two as escapes, hence the doubled backslashes here.
  EXPECT_NE(o.out.find("message (18 characters): \"QuarnDxe - Start\\r\\n\""), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(": closed, notified 1 time"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("End-of-DXE signalled: 1 notification(s) ran"), std::string::npos);
}

// Without a Super I/O the UART's registers read 0xFF: the trace decodes
// that LCR as the data sheet does, stick parity with bit 4 set (space).
TEST_F(Command, TraceReadsLineControlAsTheDataSheet) {
  const Outcome o = Run("run --sio-absent --uart-programmed com1 --trace=uart");
  EXPECT_NE(o.out.find("COM1     LCR read → 0xFF DLAB|BREAK|8S2\n"), std::string::npos) << o.out;
  // The write is the value just read with only bit 7 cleared: 0xFF without 0x80 is 0x7F. DLAB
  // therefore drops out of the decoded names while BREAK and 8S2 stay.
  EXPECT_NE(o.out.find("COM1     LCR ← 0x7F BREAK|8S2\n"), std::string::npos) << o.out;
}

// QEMU's q35: no Super I/O answers at 0x2E/0x4E, yet its UARTs decode at
// their bases. The command line sets that up as a scenario file does, and
// the report says both halves.
TEST_F(Command, AbsentSuperIoWithUartsDecodingAsOnQ35) {
  const Outcome o = Run("run --sio-absent --sio-active com1 --trace=sio");
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(o.out.find("COM1 (0x3F8) at 115200 bit/s 8N1:\n  | QuarnDxe - Start\n"),
            std::string::npos)
      << o.out;
  // Only com1 was named as active, so COM2 does not decode and receives nothing. The report must
  // still list the port and say so, not leave it out.
  EXPECT_NE(o.out.find("COM2 (0x2F8): nothing sent"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("SIO      COM1 Activate read → 0xFF (active)\n"), std::string::npos);
  // One literal spans three lines, so it also fixes their order: the note on the absent chip, then
  // device 3, then device 2.
  EXPECT_NE(o.out.find("Super I/O: absent (its ports read 0xFF); the UARTs decode as these say\n"
                       "  logical device 3: active, I/O base 0x3F8, IRQ 4\n"
                       "  logical device 2: inactive"),
            std::string::npos)
      << o.out;
  // The field is checked with both values: it must be present and false on an ordinary board, so a
  // script need not treat a missing key as false.
  const Outcome json = Run("run --json --sio-absent --sio-active com1");
  EXPECT_NE(json.out.find("\"superIoAbsent\":true"), std::string::npos) << json.out;
  EXPECT_NE(Run("run --json").out.find("\"superIoAbsent\":false"), std::string::npos);
}

TEST_F(Command, FailingServiceGivesItsStatusAndExitStatusOne) {
  // The named service is made to return the given status. Exit status 1 means the image ran and
  // ended badly; 2 is kept for input or usage that prevents a run, as the damaged-image and
  // bad-usage tests expect.
  const Outcome o = Run("run --fail CreateEventEx=EFI_OUT_OF_RESOURCES");
  EXPECT_EQ(o.exit, 1);
  // In 64-bit UEFI the top bit of a status marks an error, and the low part is the code, here 9.
  EXPECT_NE(o.out.find("Entry point: EFI_OUT_OF_RESOURCES (0x8000000000000009)"), std::string::npos)
      << o.out;
  // The same run reports a breakpoint, the assertion text and a returned status, so an INT3 must
  // not cut the run short.
  EXPECT_NE(o.out.find("INT3 at "), std::string::npos);
  EXPECT_NE(o.out.find("  ASSERT_EFI_ERROR (Status = Out of Resources)"), std::string::npos);
}

TEST_F(Command, JsonAndRawTraceForScripts) {
  const Outcome o = Run("run --json --trace=raw");
  EXPECT_EQ(o.exit, 0) << o.err;
  // This has to be an ASSERT, which leaves the test: on an empty string front() is undefined, and
  // size() - 2 would wrap round to a huge position and make substr throw.
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.front(), '{');
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "}\n");
  EXPECT_NE(o.out.find("\"entry\":{\"outcome\":\"returned\",\"status\":0,"
                       "\"statusName\":\"EFI_SUCCESS\""),
            std::string::npos);
  EXPECT_NE(o.out.find("\"text\":\"QuarnDxe - Start\\r\\n\""), std::string::npos);
  // 'Q' on its way to COM1's data port.
  EXPECT_NE(o.out.find("\"bus\":\"port\",\"dir\":\"write\",\"address\":1016,\"width\":1,"
                       "\"value\":81"),
            std::string::npos);
  // The text trace shows the same access in hexadecimal that the JSON gives in decimal: port 0x3F8
  // is 1016 and 0x51 is 81, the letter Q.
  const Outcome text = Run("run --trace=raw");
  EXPECT_NE(text.out.find("out8 0x3f8 <- 0x51"), std::string::npos);
}

// A path is bytes: a quote, a backslash and a byte that is no UTF-8 all
// come out as escapes of the same characters, and the JSON stays whole.
TEST_F(Command, JsonCarriesAnyByteOfAnImagePath) {
  // The hyphen after \xFF also ends the C++ hex escape, which would otherwise take in any hex
  // digits that followed. The name on disk holds one 0xFF byte, one quote and one backslash.
  const fs::path image = Write("q-\xFF-\"x\\.efi", support::ShippedImage());
  // Single quotes keep the shell from interpreting the double quote and the backslash in the name.
  const Outcome o = Run("run --json '" + image.string() + "'");
  EXPECT_EQ(o.exit, 0) << o.err;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". This
  // makes schema_version and image the first two keys. The folder's own path is inserted as it is,
  // so it must hold nothing that JSON would escape.
  EXPECT_EQ(o.out.rfind("{\"schema_version\":1,\"image\":\"" + dir_.string() +
                            "/q-\\u00ff-\\\"x\\\\.efi\",",
                        0),
            0u)
      << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "}\n");
}

TEST_F(Command, HelpDocumentsEveryOption) {
  const Outcome o = Run("--help");
  EXPECT_EQ(o.exit, 0);
  // The trailing space in "--cmos " and "--sink " matters: without it, --cmos-level and
  // --sink-report-status would satisfy the search even if the shorter option were undocumented.
  for (const char* option : {"--blank-board",
                             "--cmos ",
                             "--cmos-level",
                             "--pci-byte",
                             "--sio-active",
                             "--uart-programmed",
                             "--generic-level-hob",
                             "--platform-level-hob",
                             "--tsc-hob",
                             "--no-hob-list",
                             "--empty-config-table",
                             "--revision",
                             "--sink ",
                             "--sink-report-status",
                             "--fail",
                             "--end-of-dxe",
                             "--max-instructions",
                             "--trace",
                             "--trace=raw",
                             "--trace-out",
                             "--coverage",
                             "--json",
                             "--help",
                             "--version",
                             "--strict",
                             "--max-simulated-ms",
                             "--max-wall-ms",
                             "--scenario",
                             "--save-scenario",
                             "--uart-stuck",
                             "--sio-absent",
                             "--sio-activate-read",
                             "--set-debug-mask",
                             "--gdb",
                             "--stop-at-instruction",
                             "--vcd",
                             "--timeline",
                             "Exit status"}) {
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
  }
  // What the line-speed byte selects, in full (wrapped where the help wraps).
  std::string flat;
  // Spaces and line breaks are dropped so that rewrapping the help does not fail the test. The
  // expected string below must therefore contain neither.
  for (const char c : o.out) {
    if (c != ' ' && c != '\n') {
      flat += c;
    }
  }
  EXPECT_NE(flat.find("(0x6Fbits1-2pickbothUARTs'rate:0=115200,1=57600,2=19200,3=9600bit/s)"),
            std::string::npos);
}

struct BadImage {
  const char* name;
  // Receives a fresh copy of the shipped image and may patch it, resize it or replace it entirely.
  std::function<void(Bytes&)> damage;
  const char* reason;
};
// Test names carry the row's name; so do failure messages.
void PrintTo(const BadImage& row, std::ostream* out) {
  *out << row.name;
}

// Joins the command fixture, with its folder and Run, to gtest's parameter access, so each row
// runs as a test of its own.
class DamagedImageCommand : public Command, public testing::WithParamInterface<BadImage> {};

TEST_P(DamagedImageCommand, ExitsWithStatusTwoAndAOneLineReason) {
  Bytes file = support::ShippedImage();
  GetParam().damage(file);
  const fs::path path = Write("damaged.efi", file);
  const Outcome o = Run("run " + path.string());
  EXPECT_EQ(o.exit, 2);
  // Nothing may reach standard output, so a script never mistakes part of a report for a result.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find(GetParam().reason), std::string::npos) << o.err;
}

// Each row breaks a different stage of reading the image, and its reason is a fragment of the
// expected message, not the whole line. The lambda at the end turns the row's name into the test's
// name, so names must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Images, DamagedImageCommand,
    testing::Values(
        BadImage{"Truncated", [](Bytes& f) { f.resize(f.size() / 2); }, "section outside the file"},
        BadImage{"WrongSubsystem", [](Bytes& f) { support::Put16(f, PeFields(f).opt + 68, 10); },
                 "not a boot-service driver: subsystem 10"},
        // The shipped image has no relocations: a driver image that has.
        BadImage{"BrokenRelocations",
                 [](Bytes& f) {
                   f = support::RelocatedFixture();
                   // A base relocation block starts with its page address, followed at offset 4 by
                   // the block's size. A size of zero is smaller than the 8-byte block header and
                   // would never lead on to a next block.
                   support::Put32(f, PeFields(f).relocFile + 4, 0);
                 },
                 "malformed base relocations"},
        BadImage{"NotAnImageAtAll", [](Bytes& f) { f.assign(100, 'x'); }, "not a PE file"}),
    [](const testing::TestParamInfo<BadImage>& info) { return std::string(info.param.name); });

struct BadUsage {
  const char* name;
  // Everything after the program's name, as one string; an empty string is a call with no
  // arguments at all.
  const char* arguments;
  const char* reason;
};
// Test names carry the row's name; so do failure messages.
void PrintTo(const BadUsage& row, std::ostream* out) {
  *out << row.name;
}

class BadUsageCommand : public Command, public testing::WithParamInterface<BadUsage> {};

TEST_P(BadUsageCommand, ExitsWithStatusTwoAndAOneLineReason) {
  const Outcome o = Run(GetParam().arguments);
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find(GetParam().reason), std::string::npos) << o.err;
}

// 0x80 is the first index past 0x7F, the largest that seven bits hold. The two images in TwoImages
// are never created, so the count must be refused before either is opened. UnknownService also
// fixes how the list of services begins.
INSTANTIATE_TEST_SUITE_P(
    Usage, BadUsageCommand,
    testing::Values(BadUsage{"NoCommand", "", "no command"},
                    BadUsage{"UnknownCommand", "boot", "unknown command"},
                    BadUsage{"UnknownOption", "run --frobnicate", "unknown option"},
                    BadUsage{"MissingValue", "run --sink", "needs a value"},
                    BadUsage{"CmosIndexOutOfRange", "run --cmos 0x80=1", "out of range"},
                    BadUsage{"NotANumber", "run --pci-byte four", "not a number"},
                    BadUsage{"UnknownService", "run --fail Frobnicate",
                             "no boot or runtime service is called 'Frobnicate'; the services are: "
                             "RaiseTPL RestoreTPL"},
                    BadUsage{"UnknownStatus", "run --fail Stall=EFI_BOGUS", "status name"},
                    BadUsage{"MissingImage", "run /nonexistent/QuarnDxe.efi", "cannot open"},
                    BadUsage{"TwoImages", "run a.efi b.efi", "more than one image"},
                    BadUsage{"StopWithoutGdb", "run --stop-at-instruction 100",
                             "--stop-at-instruction needs --gdb"}),
    [](const testing::TestParamInfo<BadUsage>& info) { return std::string(info.param.name); });

TEST_F(Command, HaltedImageExitsWithStatusOneAndSaysWhere) {
  Bytes file = support::ShippedImage();
  const PeFields fields(file);
  // PE header offsets: 16 in the optional header is the entry point's RVA; 12 and 20 in a section
  // header are the section's RVA and the file offset of its data.
  const uint32_t entry = support::Get32(file, fields.opt + 16);
  const uint32_t textRva = support::Get32(file, fields.Section(0) + 12);
  const uint32_t textRaw = support::Get32(file, fields.Section(0) + 20);
  // Turns the entry's RVA into a file offset. For example, an entry at 0x1234 in a section at RVA
  // 0x1000 with data at 0x400 would give 0x634. This holds only while the entry point lies in the
  // first section.
  const std::size_t at = textRaw + (entry - textRva);
  // The jump's displacement 0xFC is -4, counted from the end of the four bytes, so it lands on the
  // pause again. The loop never leaves the entry point, which is why the reported place is +0x0.
  const uint8_t pauseLoop[] = {0xF3, 0x90, 0xEB, 0xFC}; // pause; jmp back
  std::copy(std::begin(pauseLoop), std::end(pauseLoop), file.begin() + std::ptrdiff_t(at));
  // With the link map beside it, the place has the function's name.
  fs::copy_file(fs::path(QUARN_IMAGE_PATH).replace_extension(".map"), dir_ / "halts.map");
  // The image is written as halts.efi to share its stem with halts.map, which must already be in
  // the folder when the command starts.
  const Outcome o = Run("run " + Write("halts.efi", file).string());
  EXPECT_EQ(o.exit, 1);
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find("halted at DriverImageEntry+0x0: board halted"), std::string::npos) << o.err;
  // Unlike a damaged image, a halted one has run, so the report still appears on standard output
  // beside the one-line reason on standard error.
  EXPECT_NE(o.out.find("Entry point: halted at DriverImageEntry+0x0"), std::string::npos) << o.out;
}

} // namespace
