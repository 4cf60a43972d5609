// SPDX-License-Identifier: BSD-2-Clause
// quarn-board as a script uses it: exit statuses it can trust (--strict,
// halts, faults that never applied), options checked before anything runs,
// the JSON schema, scenario files and their round trip, readable traces and
// output that cannot be written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "CommandRun.h"
#include "support/ImageFile.h"

namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::Command;
using support::OneLine;
using support::Outcome;
using support::PeFields;
using Json = nlohmann::json;

// Points into the source tree, so the tests run the example scenarios kept there and not copies in
// the fresh folder of a test. A change to one of those files can therefore break a test here.
const fs::path kScenarios = fs::path(QUARN_SOURCE_DIR) / "scenarios";

// Takes the file name with its extension, such as "level-hob.toml", and gives the full path as
// text, ready to be joined into a command line.
std::string Scenario(const char* name) {
  return (kScenarios / name).string();
}

// The image with `code` at its entry point, and the link map beside it.
fs::path PatchedImage(Command& test, const fs::path& dir, std::initializer_list<uint8_t> code) {
  // Works on a copy of the image in memory. The file keeps its length because the code bytes
  // overwrite what is at the entry point and nothing is inserted, so headers and section offsets
  // stay valid.
  Bytes file = support::ShippedImage();
  const PeFields fields(file);
  // In a PE file the entry point is a relative virtual address, 16 bytes into the optional header.
  const uint32_t entry = support::Get32(file, fields.opt + 16);
  // The section header holds the section's address in memory at offset 12 and its position in the
  // file at offset 20. Both are needed because the two layouts differ.
  const uint32_t textRva = support::Get32(file, fields.Section(0) + 12);
  const uint32_t textRaw = support::Get32(file, fields.Section(0) + 20);
  // Turns the entry's address in memory into a file offset. With an entry of 0x1400, a section
  // address of 0x1000 and a file position of 0x400, the code lands at 0x400 + 0x400 = 0x800. This
  // holds only while the entry point lies in section 0.
  std::copy(code.begin(), code.end(), file.begin() + std::ptrdiff_t(textRaw + (entry - textRva)));
  // The map takes the patched image's base name, so that places in the patched run can still be
  // reported by function name. The tests that expect DriverImageEntry+0x1 depend on it. The map
  // stays correct because patching moves no function.
  fs::copy_file(fs::path(QUARN_IMAGE_PATH).replace_extension(".map"), dir / "patched.map",
                fs::copy_options::overwrite_existing);
  (void)test;
  // Written into the folder the caller passes, here the test's own, so the shipped image is left
  // untouched and tests do not see each other's patches.
  support::WriteFile(dir / "patched.efi", file);
  return dir / "patched.efi";
}

// ---- Exit statuses ---------------------------------------------------------

struct StrictCase {
  // Doubles as the last part of the gtest test name, so it must be unique in the table and hold
  // letters and digits.
  const char* name;
  std::string arguments;
  int plain, strict;  // exit status without and with --strict
  const char* reason; // on standard error under --strict; "" for none
};
// gtest finds this by argument-dependent lookup when it prints a parameter, so it has to stay in
// the same namespace as the struct. Without it a failing row would be shown as a dump of its
// bytes.
void PrintTo(const StrictCase& row, std::ostream* out) {
  *out << row.name;
}

// TEST_P needs a fixture with both halves: Command brings Run and the test's folder, and
// WithParamInterface brings GetParam.
class StrictCommand : public Command, public testing::WithParamInterface<StrictCase> {};

// Runs the same arguments twice, so a row shows what --strict changes and what it leaves alone.
// The plain run is checked for its exit status; the strict run also has to give its verdict on
// standard output and its reason on standard error.
TEST_P(StrictCommand, ExitStatusAndReason) {
  const StrictCase& row = GetParam();
  const Outcome plain = Run("run " + row.arguments);
  EXPECT_EQ(plain.exit, row.plain) << plain.err;
  const Outcome strict = Run("run --strict " + row.arguments);
  EXPECT_EQ(strict.exit, row.strict) << strict.err;
  // An empty reason marks a row that passes under --strict, and then standard error must be empty
  // as well. Otherwise the reason has to fit on one line, so that a script can log it as it is.
  if (*row.reason == '\0') {
    EXPECT_EQ(strict.err, "");
    EXPECT_NE(strict.out.find("Strict: passed"), std::string::npos);
  } else {
    EXPECT_TRUE(OneLine(strict.err)) << strict.err;
    EXPECT_NE(strict.err.find(row.reason), std::string::npos) << strict.err;
    EXPECT_NE(strict.out.find("Strict: failed"), std::string::npos);
  }
}

// The rows separate what already fails a plain run (exit 1 both times) from what --strict alone
// turns into a failure (0, then 1): a breakpoint without a reported assertion, and a fault that
// did not apply. CreateEventEx@2 asks for the second call, but the boot makes just one, so the
// fault stays unused and the reason gives the count.
INSTANTIATE_TEST_SUITE_P(
    Runs, StrictCommand,
    testing::Values(
        StrictCase{"DefaultBoot", "", 0, 0, ""},
        StrictCase{"AssertAndBreakpoint", "--fail CreateEventEx=EFI_OUT_OF_RESOURCES", 1, 1,
                   "ASSERT report: ASSERT_EFI_ERROR (Status = Out of Resources)"},
        StrictCase{"BreakpointOnlyIsAFailure", "--fail InstallMultipleProtocolInterfaces", 0, 1,
                   "breakpoint at DebugAssert+0x"},
        // Neither UART took the report: the breakpoint names it from its buffer.
        StrictCase{"BreakpointNamesAnUnsentAssertion",
                   "--fail CreateEventEx=EFI_OUT_OF_RESOURCES --uart-stuck both", 1, 1,
                   "after ASSERT [QuarnDxeTvo] QuarnDxe.cpp("},
        StrictCase{"FaultOnAServiceNeverCalled", "--fail Stall", 0, 1,
                   "--fail Stall never applied: the service was never called"},
        StrictCase{"FaultOnACallThatNeverCame", "--fail CreateEventEx@2", 0, 1,
                   "--fail CreateEventEx never applied: the service was called only 1 time"}),
    [](const testing::TestParamInfo<StrictCase>& info) { return std::string(info.param.name); });

// A HLT with interrupts off never wakes up on this board: the run ends at
// once, with the place, instead of waiting for the wall clock.
TEST_F(Command, HltWithInterruptsOffIsAHaltAtItsFunction) {
  // The one-byte cli sits at offset 0 and hlt at offset 1, which is why the place is expected as
  // DriverImageEntry+0x1.
  const fs::path image = PatchedImage(*this, dir_, {0xFA, 0xF4}); // cli; hlt
  // The limit of 600000 ms is ten minutes. If the halt were not recognised, the test would hang
  // visibly instead of passing after a short wait.
  const Outcome o = Run("run --max-wall-ms 600000 " + image.string());
  EXPECT_EQ(o.exit, 1);
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find("halted at DriverImageEntry+0x1: hlt with interrupts off"),
            std::string::npos)
      << o.err;
  // The same halt as structured data: function, offset and reason are separate fields, and the
  // offset is the number 1 where the text has "+0x1".
  const Outcome j = Run("run --json " + image.string());
  const Json entry = Json::parse(j.out)["entry"];
  EXPECT_EQ(entry["outcome"], "halted");
  EXPECT_EQ(entry["where"]["function"], "DriverImageEntry");
  EXPECT_EQ(entry["where"]["offset"], 1);
  EXPECT_EQ(entry["reason"], "hlt with interrupts off");
}

// The bounds are options; a spent one says which.
TEST_F(Command, RunBoundsAreOptions) {
  // A two-byte short jump with displacement 0xFE, that is -2, counted from the next instruction.
  // It lands on itself and loops for good, so the run can end only by one of its bounds.
  const fs::path image = PatchedImage(*this, dir_, {0xEB, 0xFE}); // jmp $
  const Outcome budget = Run("run --max-instructions 1000 " + image.string());
  EXPECT_EQ(budget.exit, 1);
  EXPECT_NE(budget.err.find("instruction budget of 1000 spent"), std::string::npos) << budget.err;
  EXPECT_NE(budget.err.find("(--max-instructions sets it)"), std::string::npos) << budget.err;
  // The instruction budget is raised to 100000000000 so that it cannot run out within 50 ms. Under
  // the default of 50000000 it might be spent first, and the message would name the wrong bound.
  const Outcome wall =
      Run("run --max-wall-ms 50 --max-instructions 100000000000 " + image.string());
  EXPECT_EQ(wall.exit, 1);
  EXPECT_NE(wall.err.find("wall-clock limit of 50 ms"), std::string::npos) << wall.err;
  EXPECT_NE(wall.err.find("(--max-wall-ms sets it)"), std::string::npos) << wall.err;
  // Uses the shipped image and not the endless jump: the ordinary boot needs more than 1 ms of
  // simulated time, so this bound is reached by real driver code.
  const Outcome simulated = Run("run --max-simulated-ms 1");
  EXPECT_EQ(simulated.exit, 1);
  EXPECT_NE(simulated.err.find("simulated-time budget of 1 ms spent"), std::string::npos)
      << simulated.err;
  const Outcome help = Run("--help");
  // The help text has to state the same defaults the command applies. The first string also fixes
  // the column spacing, so realigning the help breaks this check.
  for (const char* line : {"--max-instructions N       instruction budget per call (default "
                           "50000000)",
                           "(default 60000)", "(default 10000)"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

// ---- Option checks -----------------------------------------------------------

struct Refused {
  const char* name;
  const char* arguments;
  // Looked for in both standard error and the JSON message, so it must be a piece of text the two
  // have in common.
  const char* reason;
};
void PrintTo(const Refused& row, std::ostream* out) {
  *out << row.name;
}

// Kept apart from StrictCommand because gtest ties a fixture to one parameter type, and these rows
// carry a reason but no exit statuses.
class RefusedCommand : public Command, public testing::WithParamInterface<Refused> {};

// Refused before anything runs: exit 2, one line on standard error and,
// with --json, the error object alone on standard output.
TEST_P(RefusedCommand, ExitTwoWithReasonAndErrorObject) {
  // --json comes after the bad option on purpose: the error must take the JSON form even when the
  // switch stands later on the line than what is refused.
  const Outcome o = Run(std::string(GetParam().arguments) + " --json");
  EXPECT_EQ(o.exit, 2);
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find(GetParam().reason), std::string::npos) << o.err;
  // The parser throws if other text stands around the object, so a stray report line on standard
  // output fails the test here.
  const Json j = Json::parse(o.out);
  EXPECT_EQ(j["schema_version"], 1);
  // Just schema_version and error. A reader can tell a refusal from a result by the error key, and
  // no half-filled result fields come with it.
  EXPECT_EQ(j.size(), 2u);
  EXPECT_NE(j["error"]["message"].get<std::string>().find(GetParam().reason), std::string::npos);
}

// Most rows are contradictions, refused so that neither value silently wins. CmosByteTwice works
// across two options: --cmos-level 0x40 sets byte 0x7A to 0x40, and --cmos asks for 0x41 in the
// same byte. SwitchOnAndOff treats --end-of-dxe and --no-end-of-dxe as one option with the values
// on and off. SameFaultTwoStatuses spells the service in two letter cases, and both must count as
// the same service. The remaining rows are unknown names, values out of range and files that
// cannot be opened or written.
INSTANTIATE_TEST_SUITE_P(
    Options, RefusedCommand,
    testing::Values(Refused{"HobsWithoutHobList", "run --no-hob-list --tsc-hob 5",
                            "contradict --no-hob-list"},
                    Refused{"TwoConfigurationTables", "run --no-hob-list --empty-config-table",
                            "given twice with different values"},
                    Refused{"TwoPciBytes", "run --pci-byte 1 --pci-byte 2",
                            "--pci-byte given twice with different values ('1', '2')"},
                    Refused{"CmosByteTwice", "run --cmos-level 0x40 --cmos 0x7A=0x41",
                            "CMOS byte 0x7A given twice"},
                    Refused{"CmosLevelTwice", "run --cmos-level 1 --cmos-level 2",
                            "--cmos-level given twice with different values ('1', '2')"},
                    Refused{"SwitchOnAndOff", "run --end-of-dxe --no-end-of-dxe",
                            "--end-of-dxe given twice with different values ('on', 'off')"},
                    Refused{"SwitchWithValue", "run --no-strict=1", "--no-strict takes no value"},
                    Refused{"SameFaultTwoStatuses", "run --fail Stall@1 --fail stall=EFI_ABORTED@1",
                            "--fail Stall on call 1 given twice"},
                    Refused{"UnknownServiceListsNames", "run --fail CreateEventExx",
                            "the services are: RaiseTPL RestoreTPL"},
                    Refused{"UnknownTraceDevice", "run --trace=usb", "no trace device 'usb'"},
                    Refused{"ZeroWallClock", "run --max-wall-ms 0", "at least 1"},
                    Refused{"UnknownOption", "run --frobnicate", "unknown option"},
                    Refused{"DamagedImage", "run /nonexistent/QuarnDxe.efi", "cannot open"},
                    Refused{"MissingScenario", "run --scenario /nonexistent.toml",
                            "/nonexistent.toml: cannot open the scenario file"},
                    Refused{"GdbPortZero", "run --gdb 0", "--gdb: the port must be from 1"},
                    Refused{"UnwritableTimeline", "run --timeline /nonexistent/dir/boot.json",
                            "--timeline: cannot write '/nonexistent/dir/boot.json'"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST_F(Command, NamesAreTakenInAnyLetterCase) {
  // The status also goes without its EFI_ prefix. The output must show the full spelling of both
  // names, whatever was typed.
  const Outcome o = Run("run --fail createeventex=out_of_resources");
  EXPECT_EQ(o.exit, 1) << o.err;
  // Two different lines are checked: the service call as it happened in the run, and the summary
  // of the fault, which says it was applied.
  EXPECT_NE(o.out.find("CreateEventEx -> EFI_OUT_OF_RESOURCES"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("CreateEventEx = EFI_OUT_OF_RESOURCES on every call: applied"),
            std::string::npos)
      << o.out;
}

// ---- JSON ------------------------------------------------------------------

TEST_F(Command, JsonSchemaHasNumbersAndOneFieldPerFact) {
  // The fault on Stall is there to fill the faults array. The boot does not call Stall, so the
  // entry shows 0 calls and applied as false, and without --strict the exit status remains 0.
  const Outcome o = Run("run --json --sink 0x40 --fail Stall");
  ASSERT_EQ(o.exit, 0) << o.err;
  const Json j = Json::parse(o.out);
  EXPECT_EQ(j["schema_version"], 1);
  // No image is named on the command line, so the shipped one runs and its size on disk is the
  // expected value.
  EXPECT_EQ(j["fileSize"], fs::file_size(QUARN_IMAGE_PATH));
  EXPECT_GE(j["imageSize"].get<uint64_t>(), j["fileSize"].get<uint64_t>());
  EXPECT_EQ(j["loadBase"], 0x1000000);
  EXPECT_EQ(j["entry"]["status"], 0);
  EXPECT_EQ(j["uarts"][0]["base"], 0x3F8);
  EXPECT_EQ(j["sink"]["mask"], 0x40);
  EXPECT_EQ(j["events"][0]["notifyFunction"]["function"], "OnEndOfDxe");
  EXPECT_EQ(j["events"][0]["notifyFunction"]["offset"], 0);
  EXPECT_EQ(j["faults"][0]["service"], "Stall");
  EXPECT_EQ(j["faults"][0]["calls"], 0);
  EXPECT_EQ(j["faults"][0]["applied"], false);
  EXPECT_EQ(j["strict"]["enabled"], false);
  // The verdict is worked out even when --strict is off: the unused Stall fault makes it false,
  // while enabled tells the reader that it had no effect on the exit status.
  EXPECT_EQ(j["strict"]["passed"], false);
  // Statuses are given as numbers, so a script can compare them without a table of names.
  EXPECT_TRUE(j["calls"][0]["status"].is_number());
  // The fields the README documents for schema 1, no more and no fewer: a
  // change here is a change of the schema.
  std::vector<std::string> keys;
  // Gathers the top-level names only; nested fields are outside this check. Parts that come on
  // request, such as trace and coverage, are absent from the list because this run does not ask
  // for them.
  for (const auto& item : j.items()) {
    keys.push_back(item.key());
  }
  std::sort(keys.begin(), keys.end());
  const std::vector<std::string> documented = {
      "assertions",     "breakpoints",       "calls",    "entry",         "events",
      "faults",         "fileSize",          "image",    "imageHandle",   "imageSize",
      "instructions",   "interruptsEnabled", "loadBase", "preferredBase", "protocols",
      "schema_version", "simulatedNs",       "sink",     "strict",        "superIo",
      "superIoAbsent",  "symbols",           "uarts"};
  // Both lists are sorted before the comparison, so the documented one can be kept in whatever
  // order reads best.
  std::vector<std::string> sorted = documented;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
}

TEST_F(Command, TextGivesTheFileSizeAndTheSizeInMemory) {
  const Outcome o = Run("run");
  // The comma before and the bracket after pin down the whole number, so a longer number that
  // merely contains these digits does not match.
  EXPECT_NE(o.out.find(", " + std::to_string(fs::file_size(QUARN_IMAGE_PATH)) + " bytes ("),
            std::string::npos)
      << o.out.substr(0, 200);
}

// Gives bare file names without going into subfolders. A set makes two listings comparable, since
// a directory iterator promises no order.
std::set<std::string> FolderNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_F(Command, OutputThatCannotBeWrittenIsExitTwo) {
  // Writing to /dev/full fails with "no space left on device", which stands in for a full disk.
  // All four forms are tried because a lost --help or --version text must be noticed too.
  for (const char* arguments : {"run", "run --json", "--help", "--version"}) {
    // Calls the shell directly, because standard output has to go to /dev/full here and is not to
    // be captured.
    const std::string line = std::string(QUARN_BOARD_COMMAND) + " " + arguments + " >/dev/full 2>" +
                             (dir_ / "err").string();
    const int status = std::system(line.c_str());
    // std::system returns a wait status and not the exit code, so the code has to be extracted
    // before it is compared.
    EXPECT_EQ(WEXITSTATUS(status), 2) << arguments;
  }
  // Here standard output works and the named file is what fails. The exit status is the same 2, so
  // the message is what tells a script which output was lost.
  const Outcome trace = Run("run --trace-out /nonexistent/dir/trace.txt");
  EXPECT_EQ(trace.exit, 2);
  EXPECT_NE(trace.err.find("cannot write the trace file"), std::string::npos);
  const Outcome save = Run("run --save-scenario /nonexistent/dir/s.toml");
  EXPECT_EQ(save.exit, 2);
  EXPECT_NE(save.err.find("cannot write the scenario file"), std::string::npos);
  // A view whose run could not report appears not at all, not half-written.
  const fs::path vcd = dir_ / "wires.vcd", timeline = dir_ / "boot.json";
  const std::string views = std::string(QUARN_BOARD_COMMAND) + " run --vcd " + vcd.string() +
                            " --timeline " + timeline.string() + " >/dev/full 2>/dev/null";
  // Taken just before the run, because the folder already holds files from the runs above. The
  // command below sends its standard error to /dev/null, so a name that appears afterwards can
  // come only from a view.
  const auto before = FolderNames(dir_);
  EXPECT_EQ(WEXITSTATUS(std::system(views.c_str())), 2);
  EXPECT_EQ(FolderNames(dir_), before) << "neither view nor a temporary file of one is left";
}

TEST_F(Command, VersionNamesTheSchema) {
  const Outcome o = Run("--version");
  EXPECT_EQ(o.exit, 0);
  // Searching backwards from position 0 can match only at the start of the text, so this reads as
  // "begins with".
  EXPECT_EQ(o.out.rfind("quarn-board ", 0), 0u);
  EXPECT_NE(o.out.find("JSON schema 1"), std::string::npos);
}

// ---- Scenario files ------------------------------------------------------------

Json WithoutClocks(Json j) {
  // Wall-clock times differ from run to run even when the results agree, so they are dropped
  // before two results are compared. Simulated times stay in, as a replay has to repeat them. The
  // parameter is a copy, so the caller's object keeps its fields.
  j["entry"].erase("wallNs");
  // The section is there only if the scenario signals End-of-DXE. Indexing a missing key would
  // insert a null, and erasing from a null throws.
  if (j.contains("endOfDxe")) {
    j["endOfDxe"].erase("wallNs");
  }
  return j;
}

class ScenarioRoundTrip : public Command, public testing::WithParamInterface<const char*> {};

// Saved, then replayed: the same result, and the same file again.
TEST_P(ScenarioRoundTrip, SavedScenarioReplaysTheSameResult) {
  // Two files, so that the second save can be compared with the first without overwriting it.
  const fs::path saved = dir_ / "saved.toml", again = dir_ / "again.toml";
  const Outcome first =
      Run("run --json --scenario " + Scenario(GetParam()) + " --save-scenario " + saved.string());
  const Outcome replay =
      Run("run --json --scenario " + saved.string() + " --save-scenario " + again.string());
  // Compares the two statuses with each other and not with 0, because failing-install.toml is
  // expected to end with 1.
  EXPECT_EQ(first.exit, replay.exit);
  // The output's form is the command line's: a plain replay prints text.
  const Outcome plain = Run("run --scenario " + saved.string());
  EXPECT_EQ(plain.out.find("{\"schema_version\""), std::string::npos) << plain.out.substr(0, 80);
  EXPECT_EQ(WithoutClocks(Json::parse(first.out)), WithoutClocks(Json::parse(replay.out)));
  // Compared byte for byte: loading a saved file and saving it again must change nothing, neither
  // the order of the keys nor the way numbers are written.
  const Bytes a = support::ReadFile(saved), b = support::ReadFile(again);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Examples, ScenarioRoundTrip,
                         testing::Values("stuck-second-uart.toml", "level-hob.toml",
                                         "failing-install.toml", "qemu-q35.toml"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::string out;
                           // gtest allows neither dots nor hyphens in a test name, so the
                           // extension is cut at the first dot and the hyphens are dropped:
                           // "stuck-second-uart.toml" becomes "stuckseconduart".
                           for (char c : name.substr(0, name.find('.'))) {
                             if (c != '-') {
                               out += c;
                             }
                           }
                           return out;
                         });

// Options over a file: a scalar replaces, a list option replaces the list,
// and the saved scenario is the combination.
TEST_F(Command, OptionsOverrideTheScenarioFile) {
  // The saved file serves as the witness, because it holds the scenario after file and command
  // line have been combined.
  const fs::path saved = dir_ / "saved.toml";
  const Outcome o = Run("run --json --scenario " + Scenario("level-hob.toml") +
                        " --generic-level-hob 0x40 --save-scenario " + saved.string());
  ASSERT_EQ(o.exit, 0) << o.err;
  const Bytes text = support::ReadFile(saved);
  const std::string toml(text.begin(), text.end());
  // 0x80000002 is the level the example file brings along. Its absence shows that the HOB from the
  // option replaced the list and was not appended to it, while end_of_dxe, which no option
  // touches, survives from the file.
  EXPECT_NE(toml.find("level = 0x40"), std::string::npos) << toml;
  EXPECT_EQ(toml.find("0x80000002"), std::string::npos) << toml;
  EXPECT_NE(toml.find("end_of_dxe = true"), std::string::npos) << toml;
}

// What the file switches on, --no-NAME switches off, and the run follows.
TEST_F(Command, NoOptionsSwitchOffWhatTheFileSwitchedOn) {
  // Switches on one key in each of three sections, so that the three --no- options below have
  // something to undo.
  const fs::path file = WriteText("on.toml", "[board]\nsio_absent = true\n[firmware]\n"
                                             "end_of_dxe = true\n[run]\nstrict = true\n");
  const fs::path saved = dir_ / "off.toml";
  const Outcome o =
      Run("run --json --scenario " + file.string() +
          " --no-sio-absent --no-end-of-dxe --no-strict --save-scenario " + saved.string());
  ASSERT_EQ(o.exit, 0) << o.err;
  const Bytes bytes = support::ReadFile(saved);
  const std::string toml(bytes.begin(), bytes.end());
  // The switches must be saved as an explicit false. This shows that the value from the command
  // line went into the combined scenario.
  for (const char* line : {"sio_absent = false", "end_of_dxe = false", "strict = false"}) {
    EXPECT_NE(toml.find(line), std::string::npos) << line << "\n" << toml;
  }
  // With the Super I/O back, the banner reaches COM1; absent, it cannot.
  const auto com1 = [](const Outcome& run) {
    return Json::parse(run.out)["uarts"][0]["text"].get<std::string>();
  };
  EXPECT_NE(com1(o).find("QuarnDxe - Start"), std::string::npos) << o.out;
  // Runs the file without the options as a counter-check. If the banner came through here too, the
  // check before it would prove nothing.
  EXPECT_EQ(com1(Run("run --json --scenario " + file.string())), "");
}

// A file that asks for JSON gets the error object for a bad option too.
TEST_F(Command, ScenarioAskingForJsonGetsTheErrorObject) {
  const fs::path file = WriteText("json.toml", "[output]\njson = true\n");
  // The request for JSON stands in the file and the fault on the command line, so the form of the
  // error can be settled only once the scenario has been read.
  const Outcome o = Run("run --scenario " + file.string() + " --pci-byte x");
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(Json::parse(o.out)["error"]["message"], "--pci-byte: 'x' is not a number");
}

TEST_F(Command, ExampleScenariosShowWhatTheyAreNamedFor) {
  // The trace is narrowed to the UARTs to show the cause: COM2's line status reads 0x00, so its
  // transmitter never reports empty and the driver polls in a WaitFor function. The boot must
  // still end with 0.
  const Outcome stuck =
      Run("run --scenario " + Scenario("stuck-second-uart.toml") + " --trace=uart");
  EXPECT_EQ(stuck.exit, 0) << stuck.err;
  EXPECT_NE(stuck.out.find("COM2     LSR read → 0x00 none  ×"), std::string::npos);
  EXPECT_NE(stuck.out.find("WaitFor"), std::string::npos);
  const Outcome level = Run("run --scenario " + Scenario("level-hob.toml"));
  EXPECT_EQ(level.exit, 0) << level.err;
  EXPECT_NE(level.out.find("End-of-DXE signalled: 1 notification(s) ran"), std::string::npos);
  // This example is a failing boot by design, so exit 1 is the expected result and the trace of
  // the failed install gives the reason.
  const Outcome install = Run("run --scenario " + Scenario("failing-install.toml"));
  EXPECT_EQ(install.exit, 1);
  EXPECT_NE(install.out.find("InstallMultipleProtocolInterfaces -> EFI_OUT_OF_RESOURCES"),
            std::string::npos);
  // QEMU's q35: no Super I/O, no PM timer at 0x508, UARTs out of reset at
  // divisor 12 with LCR 0, which the driver programs for 115200 bit/s.
  const Outcome q35 = Run("run --scenario " + Scenario("qemu-q35.toml") + " --trace=raw");
  EXPECT_EQ(q35.exit, 0) << q35.err;
  // Ports with nothing behind them read as ones: 0xff for a byte, 0xffffffff for 32 bits. A UART
  // at divisor 12 runs at 115200 / 12 = 9600 bit/s; writing 0x01 as the low divisor byte gives
  // 115200 / 1, which is what the COM1 line then reports.
  for (const char* line : {"in8 0x4f -> 0xff", "in32 0x508 -> 0xffffffff", "in8 0x3fb -> 0x00",
                           "in8 0x3f8 -> 0x0c", "in8 0x2f8 -> 0x0c", "out8 0x3f8 <- 0x01",
                           "mmio-read8 0x800000fc -> 0x00", "COM1 (0x3F8) at 115200 bit/s 8N1"}) {
    EXPECT_NE(q35.out.find(line), std::string::npos) << line << "\n" << q35.out.substr(0, 3000);
  }
  // The readable trace shows the timer port's value as read, all 32 bits.
  const Outcome timer = Run("run --scenario " + Scenario("qemu-q35.toml") + " --trace=timer");
  // The value does not change between reads, so 65536 identical reads fold into one line with a
  // count.
  EXPECT_NE(timer.out.find("PM timer counter read → 0xFFFFFFFF  ×65536"), std::string::npos)
      << timer.out.substr(0, 3000);
}

struct BadFile {
  const char* name;
  std::string text;
  // Starts with the line number, counted from 1, so "3: unknown key" is matched as "bad.toml:3:
  // unknown key". A problem with no line of its own, such as the missing length of a raw HOB, is
  // placed at the header of its table.
  const char* reason; // after "FILE:"
};
void PrintTo(const BadFile& row, std::ostream* out) {
  *out << row.name;
}

// Builds the deeply nested inputs of the table below, which would be unreadable written out. Zero
// times gives an empty string.
std::string Repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

class BadScenarioFile : public Command, public testing::WithParamInterface<BadFile> {};

TEST_P(BadScenarioFile, GivesFileLineAndReason) {
  const fs::path file = WriteText("bad.toml", GetParam().text);
  const Outcome o = Run("run --scenario " + file.string());
  EXPECT_EQ(o.exit, 2);
  // Nothing here asks for JSON, so standard output stays empty and the reason goes to standard
  // error alone.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find(file.string() + ":" + GetParam().reason), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadScenarioFile,
    testing::Values(
        BadFile{"NotToml", "[board\n", "1: "},
        BadFile{"UnknownKey", "[board]\npreset = \"server\"\nfrobnicate = 1\n",
                "3: unknown key 'frobnicate' in [board]"},
        BadFile{"WrongType", "[firmware]\nrevision = \"two\"\n", "2: revision: 'two' is not"},
        BadFile{"ByteOutOfRange", "[board]\npci_byte = 256\n", "2: pci_byte is out of range"},
        BadFile{"UnknownService", "[[firmware.fail]]\nservice = \"Frob\"\n",
                "2: service: no boot or runtime service is called 'Frob'"},
        BadFile{"UnknownHobKind", "[[firmware.hob]]\nkind = \"level\"\n", "2: no HOB kind 'level'"},
        BadFile{"RawHobWithoutLength", "[[firmware.hob]]\nkind = \"raw\"\ntype = 4\n",
                "1: a raw HOB needs length"},
        BadFile{"NegativeNumber", "[run]\nmax_instructions = -5\n", "2: max_instructions must not"},
        BadFile{"CmosIndexOutOfRange", "[board.cmos]\n0x80 = 1\n", "2: CMOS index '0x80'"},
        BadFile{"DebugMaskNotANumber", "[firmware]\nset_debug_mask = \"x\"\n",
                "2: set_debug_mask: 'x' is not a number"},
        // The gdb stub waits for a person: a replayed file must never do that.
        BadFile{"UnknownUartRegister", "[board.com1]\nprogrammed = { divisor = 1, dlab = 1 }\n",
                "2: unknown key 'dlab' in [board.com1] programmed"},
        BadFile{"UartRegisterOutOfRange", "[board.com2]\nprogrammed = { lcr = 0x100 }\n",
                "2: lcr is out of range"},
        BadFile{"GdbIsNoKey", "[output]\ngdb = 1234\n", "2: unknown key 'gdb' in [output]"},
        // What would take the TOML parser past its stack is refused before it.
        BadFile{"DottedKeyOfManyParts", "# deep\n" + Repeated("a.", 200000) + "a = 1\n",
                "2: a key of more than 16 dotted parts (the most a scenario file may have)"},
        BadFile{"TableHeaderOfManyParts", "[" + Repeated("a.", 200000) + "a]\n",
                "1: a key of more than 16 dotted parts"},
        BadFile{"HeaderAndKeyTogetherTooDeep",
                "[" + Repeated("a.", 15) + "a]\n" + Repeated("b.", 15) + "b = [1]\n",
                "2: tables and values nested more than 32 deep (the most a scenario file may "
                "have)"},
        BadFile{"InlineTablesTooDeep",
                "x = " + Repeated("{a.b = ", 20) + "1" + Repeated("}", 20) + "\n",
                "1: tables and values nested more than 32 deep"},
        BadFile{"ArraysTooDeep", "x = [\n" + Repeated("[", 40) + Repeated("]", 40) + "]\n",
                "2: tables and values nested more than 32 deep"},
        // Past a bound-checked prefix, toml++ still names the fault.
        BadFile{"UnclosedHeaderAfterGoodLines", "[board]\npreset = \"server\"\n[run\n", "3: "},
        // The fault named as on the line, not as the end of a cut text.
        BadFile{"SyntaxErrorNamedAsOnTheLine", "[board]\npci_byte = = 4\n\n[firmware]\n",
                "2: Error while parsing value: could not determine value type"},
        BadFile{"UnclosedHeaderNamedAsOnTheLine", "[board\nx = 1\n",
                "1: Error while parsing table header: expected ']', saw '\\n'"}),
    [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// A raw HOB of any length, for fault cases: a HOB list whose second HOB
// claims zero length must not hang the driver's walk.
// Messages back to back on environment 4, where every write opens with a
// FIFO reset of the first UART: the image's COM1 carries each one whole, as
// COM2 (never reset) does.
TEST_F(Command, Environment4KeepsBackToBackMessagesWholeOnTheFirstUart) {
  const Outcome o = Run("run --json --pci-byte 4 --empty-config-table");
  const Json uarts = Json::parse(o.out)["uarts"];
  const std::string com1 = uarts[0]["text"];
  // Two empty texts would be equal as well, so the next checks also ask for known content.
  EXPECT_EQ(com1, uarts[1]["text"].get<std::string>());
  // Spans the end of one message and the start of the next. Characters lost to a FIFO reset
  // between two writes would be missing exactly at this seam.
  EXPECT_NE(com1.find("(Status = Not Found)\r\nASSERT [QuarnDxeTvo] HobLib.cpp"), std::string::npos)
      << com1;
  EXPECT_NE(com1.find("QuarnDxe - Start\r\n"), std::string::npos) << com1;
}

TEST_F(Command, RawHobOfAnyLengthRuns) {
  // A walk that steps on by the length of each HOB would stay on the second one for good, since
  // its length is 0. The end marker behind it is then never reached.
  const fs::path file = WriteText("raw.toml", "[[firmware.hob]]\nkind = \"handoff\"\n"
                                              "[[firmware.hob]]\nkind = \"raw\"\ntype = 4\n"
                                              "length = 0\n[[firmware.hob]]\nkind = \"end\"\n");
  const Outcome o = Run("run --scenario " + file.string());
  // Exit 2 would mean the file was refused. Whether the boot then succeeds or fails is left open;
  // what counts is that it ran and that the report was printed.
  EXPECT_NE(o.exit, 2) << o.err;
  EXPECT_NE(o.out.find("Entry point: "), std::string::npos);
}

// Every option lands in the saved scenario under its key, and the file
// replays to itself.
TEST_F(Command, EveryOptionHasItsScenarioKey) {
  // Pairs an option as typed with the text the saved scenario must hold for it. Both go through
  // inDir, so a placeholder for a file name turns into the same path on the two sides.
  struct Row {
    const char* option;
    const char* line; // in the saved file
  };
  // These options have to work together, since they go into a single run. The saved spelling may
  // differ from the typed one: 0x06 is written as 0x6. The platform level is saved as a string
  // because 0x8000000000000000 is one more than the largest signed 64-bit integer, the range of a
  // TOML number. The --json row looks for a comment line, as that option is not stored.
  const Row rows[] = {
      {"--blank-board", "preset = 'blank'"},
      {"--cmos 0x6F=0x06", "0x6F = 0x6"},
      {"--cmos-level 0x40", "cmos_level = 0x40"},
      {"--pci-byte 4", "pci_byte = 0x4"},
      {"--sio-active com1", "sio_active = true"},
      {"--sio-activate-read com2=0xFF", "activate_read = 0xFF"},
      {"--uart-programmed com1:12", "programmed = 12"},
      {"--pm-timer-absent", "pm_timer_absent = true"},
      {"--uart-stuck com2:after-first-write", "stuck = 'after-first-write'"},
      {"--generic-level-hob 0x40:7", "trailing = 0x7"},
      {"--platform-level-hob 0x8000000000000000", "value = '0x8000000000000000'"},
      {"--tsc-hob 1000", "hz = 1000"},
      {"--revision 0x20028", "revision = 0x20028"},
      {"--sink 0x40", "mask = 0x40"},
      {"--sink-report-status EFI_ABORTED", "report_status = 'EFI_ABORTED'"},
      {"--fail Stall=EFI_ABORTED@3", "on_call = 3"},
      {"--end-of-dxe", "end_of_dxe = true"},
      {"--max-instructions 9999999", "max_instructions = 9999999"},
      {"--max-simulated-ms 777", "max_simulated_ms = 777"},
      {"--max-wall-ms 8888", "max_wall_ms = 8888"},
      {"--strict", "strict = true"},
      {"--trace=uart,cmos", "trace = 'uart,cmos'"},
      {"--trace-out TRACE", "trace_out = 'TRACE'"},
      {"--json", "# json is never saved"},
      {"--coverage COVERAGE", "coverage = 'COVERAGE'"},
      {"--set-debug-mask 0x80000046", "set_debug_mask = 0x80000046"},
      {"--vcd WIRES", "vcd = 'WIRES'"},
      {"--timeline TIMELINE", "timeline = 'TIMELINE'"},
  };
  const auto inDir = [&](std::string text) {
    for (const char* name : {"TRACE", "COVERAGE", "WIRES", "TIMELINE"}) {
      // The search respects letter case, so "--trace-out TRACE" has its value replaced and the
      // option's own name left alone. Text without a placeholder comes back unchanged.
      if (const std::size_t at = text.find(name); at != std::string::npos) {
        text.replace(at, std::strlen(name), (dir_ / name).string());
      }
    }
    return text;
  };
  std::string arguments;
  for (const Row& row : rows) {
    arguments += " " + inDir(row.option);
  }
  const fs::path saved = dir_ / "all.toml", again = dir_ / "again.toml";
  // The exit status is not checked: the subject is the saved file, and several of these options
  // disturb the boot.
  Run("run" + arguments + " --save-scenario " + saved.string());
  const Bytes bytes = support::ReadFile(saved);
  const std::string toml(bytes.begin(), bytes.end());
  for (const Row& row : rows) {
    EXPECT_NE(toml.find(inDir(row.line)), std::string::npos) << row.option << "\n" << toml;
  }
  Run("run --scenario " + saved.string() + " --save-scenario " + again.string());
  // The second run gets nothing but the file, so a key that is written but not read back would be
  // missing from the second save and show up here.
  EXPECT_EQ(support::ReadFile(again), bytes);
  // The configuration-table and Super I/O options that the run above could
  // not take together.
  for (const Row& row : {Row{"--no-hob-list", "config_table = [ 'acpi-20' ]"},
                         Row{"--empty-config-table", "config_table = []"},
                         Row{"--sio-absent", "sio_absent = true"}}) {
    // Reuses the same path, so each run replaces the file of the one before. That is possible
    // because the comparison above has already been made.
    Run(std::string("run ") + row.option + " --save-scenario " + saved.string());
    const Bytes one = support::ReadFile(saved);
    EXPECT_NE(std::string(one.begin(), one.end()).find(row.line), std::string::npos) << row.option;
  }
}

// The bench keys of a scenario file act as their options do: the Debug
// Mask call runs after the entry point and the views are written.
TEST_F(Command, ScenarioFileCallsSetDebugMaskAndWritesTheViews) {
  const fs::path vcd = dir_ / "wires.vcd", timeline = dir_ / "boot.json";
  // The paths stand in single quotes, which TOML takes literally, so nothing in them is read as an
  // escape.
  const fs::path file =
      WriteText("bench.toml", "[firmware]\nset_debug_mask = 0x80000046\n"
                              "[output]\nvcd = '" +
                                  vcd.string() + "'\ntimeline = '" + timeline.string() + "'\n");
  const Outcome o = Run("run --scenario " + file.string());
  ASSERT_EQ(o.exit, 0) << o.err;
  std::ifstream wires(vcd);
  std::stringstream wiresText;
  wiresText << wires.rdbuf();
  EXPECT_NE(wiresText.str().find("com1_tx"), std::string::npos);
  std::ifstream in(timeline);
  std::vector<std::pair<std::string, std::string>> phases;
  const Json events = Json::parse(in)["traceEvents"];
  for (const auto& event : events) {
    // Events without a category get an empty string here and are skipped, where plain indexing
    // would fail on a constant object.
    if (event.value("cat", "") == "call") {
      phases.emplace_back(event["name"], event["args"]["result"]);
    }
  }
  // Compares the whole list in order: the entry point comes first, the Debug Mask call second, and
  // no further call is on the timeline.
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, std::string>>{
                        {"entry point", "EFI_SUCCESS"}, {"SetDebugMask", "EFI_SUCCESS"}}));
}

// ---- Coverage of the image -------------------------------------------------

TEST_F(Command, CoverageIsAnLcovTracefileOverTheImagesFunctions) {
  const fs::path info = dir_ / "boot.info";
  const Outcome o = Run("run --coverage " + info.string());
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(o.out.find("Coverage: "), std::string::npos);
  const Bytes bytes = support::ReadFile(info);
  const std::string text(bytes.begin(), bytes.end());
  const fs::path listing = dir_ / "boot.s";
  // The tracefile needs a source file to point to, so the command writes a listing next to it
  // under the same base name, boot.s for boot.info.
  EXPECT_EQ(text.rfind("TN:quarn_board\nSF:" + listing.string() + "\n", 0), 0u) << text;
  // The entry point ran once; the Debug Mask's SetDebugMask never ran in this boot.
  EXPECT_NE(text.find("FNDA:1,DriverImageEntry\n"), std::string::npos);
  // A function that did not run still has to be listed with 0; if it were left out, the share of
  // functions run would look too high.
  EXPECT_NE(text.find("FNDA:0,SetDebugMask\n"), std::string::npos);
  EXPECT_NE(text.find("\nDA:4,1\n"), std::string::npos); // the first instruction of the entry
  EXPECT_NE(text.find("end_of_record\n"), std::string::npos);
  // Instructions only: source lines, another measure, have a tracefile of their own.
  EXPECT_EQ(text.find("SF:", 16), std::string::npos) << text;
  // The listing gives the entry at its load address.
  const Bytes image = support::ShippedImage();
  // Read from the image itself, so the expected row follows a rebuilt image without a change to
  // the test.
  const uint32_t entry = support::Get32(image, PeFields(image).opt + 16);
  std::ostringstream row;
  // The listing shows load addresses, so the load base is added: an entry at 0x1400 would be
  // listed as 0x1001400.
  row << "\nDriverImageEntry:\n  0x" << std::hex << 0x1000000 + entry << "  +0x0  ";
  const Bytes code = support::ReadFile(listing);
  EXPECT_NE(std::string(code.begin(), code.end()).find(row.str()), std::string::npos);
  const Json j = Json::parse(Run("run --json --coverage " + info.string()).out);
  EXPECT_GT(j["coverage"]["instructionsRun"].get<uint64_t>(), 0u);
  // Strictly less, because this boot leaves code such as SetDebugMask unrun. Equal figures would
  // mean that unrun instructions were missing from the total.
  EXPECT_LT(j["coverage"]["instructionsRun"], j["coverage"]["instructions"]);
  const Outcome bad = Run("run --coverage /nonexistent/dir/boot.info");
  EXPECT_EQ(bad.exit, 2);
  EXPECT_NE(bad.err.find("cannot write the coverage file"), std::string::npos);
}

// Per source line through the symbol file, in a tracefile of its own: one
// record per source file, each naming a file of the source tree by its full
// path, its line counts adding up, the functions at their first lines, and
// the lines of a function the run calls only when asked counted only then.
TEST_F(Command, CoverageCountsSourceLinesThroughTheSymbolFile) {
  using Lines = std::map<std::string, std::map<unsigned, uint64_t>>;
  // Shared with the lambda below, which clears and refills it on each call. The checks on it must
  // therefore come before the next call of lines().
  std::map<std::string, std::string> functions; // name -> FNDA count, of the last run
  // Runs the command with coverage, reads the source tracefile and returns the run count for each
  // line of each file. On the way it adds up the lines itself and compares them with the totals
  // the tracefile states.
  const auto lines = [&](const std::string& arguments) {
    const fs::path info = dir_ / "boot.info";
    const Outcome o = Run("run --coverage " + info.string() + arguments);
    EXPECT_EQ(o.exit, 0) << o.err;
    // This name is derived by the command: asked for boot.info, it puts the source-line records
    // into boot.source.info beside it.
    std::ifstream in(dir_ / "boot.source.info");
    Lines counted;
    functions.clear();
    std::string line, file;
    uint64_t found = 0, hit = 0;
    while (std::getline(in, line)) {
      if (line.rfind("SF:", 0) == 0) {
        EXPECT_TRUE(fs::path(line.substr(3)).is_absolute()) << line;
        EXPECT_TRUE(fs::is_regular_file(line.substr(3))) << line;
        // Keys are relative to the source tree, so the checks below can name files without knowing
        // where the tree lies.
        file = fs::relative(line.substr(3), QUARN_SOURCE_DIR).string();
        // A new record begins, so its totals start from zero.
        found = hit = 0;
      } else if (line.rfind("FNDA:", 0) == 0) {
        const std::size_t comma = line.find(',');
        // For "FNDA:1,DriverImageEntry" the comma is at 6, so the count is the one character from
        // position 5 and the name is everything after the comma.
        functions[line.substr(comma + 1)] = line.substr(5, comma - 5);
      } else if (line.rfind("DA:", 0) == 0) {
        const std::size_t comma = line.find(',');
        const uint64_t count = std::stoull(line.substr(comma + 1));
        counted[file][unsigned(std::stoul(line.substr(3, comma - 3)))] = count;
        ++found;
        hit += count != 0 ? 1 : 0;
      } else if (line.rfind("LF:", 0) == 0 && counted.count(file) != 0) {
        // LF: and LH: follow the DA: lines of their record, so found and hit are complete by now.
        // A record without line data has no entry in the map and is passed over.
        EXPECT_EQ(std::stoull(line.substr(3)), found) << file;
      } else if (line.rfind("LH:", 0) == 0 && counted.count(file) != 0) {
        EXPECT_EQ(std::stoull(line.substr(3)), hit) << file;
      }
    }
    return counted;
  };
  const auto linesRun = [](const Lines& counted, const std::string& file) {
    unsigned run = 0;
    // at() throws for a file that is not in the tracefile, so the entry-point file is asserted to
    // be present before it is asked for.
    for (const auto& [number, count] : counted.at(file)) {
      run += count != 0 ? 1 : 0;
    }
    return run;
  };
  const Lines plain = lines("");
  EXPECT_EQ(functions["DriverImageEntry"], "1");
  EXPECT_EQ(functions["SetDebugMask"], "0");
  ASSERT_EQ(plain.count("driver/DriverEntryPoint.cpp"), 1u);
  EXPECT_GT(linesRun(plain, "driver/DriverEntryPoint.cpp"), 0u);
  const Lines masked = lines(" --set-debug-mask 0x80000046");
  // The extra call must raise the number of lines run in this file, while the number of lines
  // listed stays the same: what can be counted depends on the symbol file and not on the run.
  EXPECT_GT(linesRun(masked, "debug/DebugLevelLib.cpp"),
            linesRun(plain, "debug/DebugLevelLib.cpp"));
  EXPECT_EQ(masked.at("debug/DebugLevelLib.cpp").size(),
            plain.at("debug/DebugLevelLib.cpp").size());
  EXPECT_EQ(functions["SetDebugMask"], "1");
  const Json j = Json::parse(Run("run --json --coverage " + (dir_ / "boot.info").string()).out);
  // Compared with the run without the Debug Mask call, since this one is made without it too.
  EXPECT_EQ(j["coverage"]["sourceFiles"], plain.size());
  EXPECT_EQ(j["coverage"]["sourceTracefile"], (dir_ / "boot.source.info").string());
  EXPECT_GT(j["coverage"]["sourceLinesRun"].get<uint64_t>(), 0u);
  EXPECT_LT(j["coverage"]["sourceLinesRun"], j["coverage"]["sourceLines"]);
}

// genhtml, run away from the source tree, totals each tracefile to the
// figures quarn-board gives for it.
TEST_F(Command, GenhtmlTotalsAgreeWithTheReport) {
  // genhtml is an outside tool, so a machine without it skips the test instead of failing it.
  if (std::system("genhtml --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no genhtml (Debian package lcov)";
  }
  const Json j = Json::parse(Run("run --json --coverage " + (dir_ / "boot.info").string()).out);
  // Called once per tracefile, reusing the log and the output folder. The log is read inside the
  // call, before the next one overwrites it.
  const auto totals = [&](const std::string& tracefile) {
    const fs::path log = dir_ / "genhtml.log";
    const std::string command = "cd / && genhtml " + tracefile + " -o " + (dir_ / "html").string() +
                                " >" + log.string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes bytes = support::ReadFile(log);
    const std::string text(bytes.begin(), bytes.end());
    // The matches point into the text and do not copy it, so the text has to be a named variable
    // that outlives them.
    std::smatch lines, functions;
    EXPECT_TRUE(std::regex_search(text, lines,
                                  std::regex(R"(lines\.+: [0-9.]+% \((\d+) of (\d+) lines\))")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, functions, std::regex(R"(functions\.+: [0-9.]+% \((\d+) of (\d+) functions\))")))
        << text;
    // Order: lines run, lines in total, functions run, functions in total. The expected lists
    // below follow it.
    return std::vector<uint64_t>{std::stoull(lines[1]), std::stoull(lines[2]),
                                 std::stoull(functions[1]), std::stoull(functions[2])};
  };
  const Json& c = j["coverage"];
  // In this tracefile one line stands for one instruction of the listing, so genhtml's line
  // figures are compared with the instruction counts.
  EXPECT_EQ(totals(c["tracefile"]), (std::vector<uint64_t>{c["instructionsRun"], c["instructions"],
                                                           c["functionsRun"], c["functions"]}));
  EXPECT_EQ(totals(c["sourceTracefile"]),
            (std::vector<uint64_t>{c["sourceLinesRun"], c["sourceLines"], c["functionsRun"],
                                   c["functions"]}));
}

// ---- Traces ----------------------------------------------------------------

TEST_F(Command, TraceNamesFoldsAndFilters) {
  // Without a value --trace covers the devices together. The narrower run below shows that a name
  // in the value filters the others out.
  const Outcome all = Run("run --trace");
  ASSERT_EQ(all.exit, 0) << all.err;
  // 0x51 is 'Q', the first letter of the banner. LCR 0x80 sets just the divisor latch bit; the low
  // bits are 0, which stands for 5 data bits, no parity and 1 stop bit, hence "DLAB|5N1".
  for (const char* line :
       {"WaitForBothLineStatus+0x", "COM1     LSR read → 0x00 none  ×", "COM1     THR ← 0x51 'Q'",
        "COM1     LCR ← 0x80 DLAB|5N1", "CMOS     index ← ", "(0x7A debug level byte 0",
        "SIO      index ← 0x07 (LogicalDeviceSelect)", "services CreateEventEx → EFI_SUCCESS"}) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line;
  }
  const Outcome cmos = Run("run --trace=cmos");
  EXPECT_NE(cmos.out.find("CMOS     "), std::string::npos);
  EXPECT_EQ(cmos.out.find("COM1     "), std::string::npos);
  EXPECT_EQ(cmos.out.find("services CreateEventEx"), std::string::npos);
  // Folding: far fewer lines than accesses.
  const std::size_t lines = std::size_t(std::count(all.out.begin(), all.out.end(), '\n'));
  const Outcome raw = Run("run --trace=raw");
  const std::size_t rawLines = std::size_t(std::count(raw.out.begin(), raw.out.end(), '\n'));
  // The raw trace has one line per access, so more than three times as many lines shows that
  // repeated polls really are folded.
  EXPECT_LT(lines * 3, rawLines);
}

// Boot-service and message-sink calls sit between the accesses, each with
// the place it returns to; port accesses name the IN or OUT that made them.
TEST_F(Command, TraceShowsCallsAndMessagesOnTheSameTimeline) {
  const Outcome o = Run("run --sink 0x40 --trace=services,uart");
  ASSERT_EQ(o.exit, 0) << o.err;
  const std::size_t install =
      o.out.find("services InstallMultipleProtocolInterfaces → EFI_SUCCESS");
  const std::size_t message =
      o.out.find("sink     message \"QuarnDxe - Start\\r\\n\" (18 characters)");
  // The first character of the banner stands for the whole message on the UART, because the trace
  // shows one line per byte sent.
  const std::size_t banner = o.out.find("COM1     THR ← 0x51 'Q'");
  const std::size_t event = o.out.find("services CreateEventEx → EFI_SUCCESS");
  // These must stop the test: npos is the largest value of its type, so a missing event line would
  // pass the last order check below.
  ASSERT_NE(install, std::string::npos) << o.out;
  ASSERT_NE(message, std::string::npos) << o.out;
  ASSERT_NE(banner, std::string::npos) << o.out;
  ASSERT_NE(event, std::string::npos) << o.out;
  // The expected order is protocol install, message to the sink, banner on COM1, then creation of
  // the event.
  EXPECT_LT(install, message);
  EXPECT_LT(message, banner);
  EXPECT_LT(banner, event);
  EXPECT_NE(o.out.find("DriverImageEntry+0x"), std::string::npos);
  const Json trace = Json::parse(Run("run --json --trace=uart").out)["trace"];
  // With an empty trace the loop below would check nothing and still pass.
  ASSERT_FALSE(trace.empty());
  for (const Json& entry : trace) {
    // Every line-status read comes from a polling loop in a function the
    // map names; none from a place the map lacks.
    EXPECT_FALSE(entry["code"]["function"].is_null()) << entry.dump();
  }
}

TEST_F(Command, TraceOutWritesTheTraceToItsFile) {
  const fs::path file = dir_ / "trace.txt";
  const Outcome o = Run("run --trace-out " + file.string());
  ASSERT_EQ(o.exit, 0) << o.err;
  // Naming a file moves the trace there, even without --trace, so the report on standard output
  // stays free of it.
  EXPECT_EQ(o.out.find("Trace ("), std::string::npos);
  const Bytes bytes = support::ReadFile(file);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.rfind("Trace (", 0), 0u);
  // stdout and stderr are the captures of the run itself. An exact match shows that the trace file
  // was added and no temporary file was left behind.
  EXPECT_EQ(FolderNames(dir_), (std::set<std::string>{"stderr", "stdout", "trace.txt"}));
}

} // namespace
