// SPDX-License-Identifier: BSD-2-Clause
// quarn-board's files: every output option on every kind of place (a
// regular file and a new name replaced whole, a device and a pipe written
// directly, anything else refused with nothing changed), outputs that clash
// with each other or with an input refused before the run, and every input
// read within bounds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "CommandRun.h"
#include "support/ImageFile.h"
#include "support/OutputTargets.h"

namespace {

namespace fs = std::filesystem;
using support::Command;
using support::kOutputTargets;
using support::OneLine;
using support::Outcome;
using support::OutputGets;
using support::PlaceOf;
using Json = nlohmann::json;

struct OutputOption {
  const char* name;
  const char* target; // the place's name in its folder
  // The options for the place; the path the user gave, which every refusal names.
  std::function<std::string(const fs::path&)> arguments, given;
  const char* opening; // how the output begins
  // Other files the run writes beside it when the place is replaced whole,
  // and when it is written directly.
  std::set<std::string> besideWhole, besideDirect;
};

void PrintTo(const OutputOption& option, std::ostream* out) {
  *out << option.name;
}

const auto kSame = [](const fs::path& p) { return p.string(); };
const auto kInfoBeside = [](const fs::path& p) { return (p.parent_path() / "x.info").string(); };

const OutputOption kOutputOptions[] = {
    {"save_scenario",
     "target",
     [](const fs::path& p) { return "--save-scenario " + p.string(); },
     kSame,
     "# quarn-board scenario",
     {},
     {}},
    {"trace_out",
     "target",
     [](const fs::path& p) { return "--trace-out " + p.string(); },
     kSame,
     "Trace (",
     {},
     {}},
    {"vcd",
     "target",
     [](const fs::path& p) { return "--vcd " + p.string(); },
     kSame,
     "$comment QuarnDxe",
     {},
     {}},
    {"timeline",
     "target",
     [](const fs::path& p) { return "--timeline " + p.string(); },
     kSame,
     "{",
     {},
     {}},
    // Sent to a device or a pipe, the tracefile has no listing or source-line
    // tracefile beside it.
    {"coverage",
     "target",
     [](const fs::path& p) { return "--coverage " + p.string(); },
     kSame,
     "TN:quarn_board\n",
     {"target.s", "target.source.info"},
     {}},
    {"coverage_listing",
     "x.s",
     [](const fs::path& p) { return "--coverage " + kInfoBeside(p); },
     kInfoBeside,
     "; x.s: the image's functions",
     {"x.info", "x.source.info"},
     {"x.info", "x.source.info"}},
    {"coverage_sources",
     "x.source.info",
     [](const fs::path& p) { return "--coverage " + kInfoBeside(p); },
     kInfoBeside,
     "TN:quarn_board\n",
     {"x.info", "x.s"},
     {"x.info", "x.s"}},
};

class OutputPlaces : public Command, public testing::WithParamInterface<OutputOption> {};

TEST_P(OutputPlaces, OnlyRegularFilesAreReplacedDevicesAndPipesWrittenTheRestRefused) {
  const OutputOption& option = GetParam();
  const support::Place null = PlaceOf("/dev/null");
  for (const support::OutputTarget& target : kOutputTargets) {
    SCOPED_TRACE(target.name);
    const fs::path folder = dir_ / target.name;
    fs::create_directory(folder);
    const std::optional<fs::path> place = support::MakeTarget(target, folder, option.target);
    if (!place) {
      continue; // not to be made here (a block device needs the privilege)
    }
    const support::Place before = PlaceOf(*place);
    const std::set<std::string> names = support::NamesIn(folder);
    const fs::path out = dir_ / "out", err = dir_ / "err", captured = dir_ / "captured";
    fs::remove(captured);
    const int exit = support::RunWithReader("timeout 60 " + std::string(QUARN_BOARD_COMMAND) +
                                                " run " + option.arguments(*place) + " >" +
                                                out.string() + " 2>" + err.string(),
                                            *place, captured);
    const support::Place after = PlaceOf(*place);
    const Outcome o{exit, PlaceOf(out).bytes, PlaceOf(err).bytes};
    EXPECT_EQ(PlaceOf("/dev/null"), null) << "the machine's /dev/null changed";
    std::set<std::string> expected = names;
    switch (target.gets) {
    case OutputGets::Whole:
      EXPECT_EQ(o.exit, 0) << o.err;
      EXPECT_EQ(after.type, before.exists ? before.type : S_IFREG);
      EXPECT_EQ(after.link, before.link);
      EXPECT_EQ(after.followedType, S_IFREG);
      EXPECT_EQ(after.bytes.rfind(option.opening, 0), 0u) << after.bytes.substr(0, 80);
      expected.insert(option.besideWhole.begin(), option.besideWhole.end());
      expected.insert(option.target);
      break;
    case OutputGets::Direct:
      EXPECT_EQ(o.exit, 0) << o.err;
      EXPECT_EQ(after, before);
      if (before.type == S_IFIFO) {
        const std::string read = PlaceOf(captured).bytes;
        EXPECT_EQ(read.rfind(option.opening, 0), 0u) << read.substr(0, 80);
      }
      expected.insert(option.besideDirect.begin(), option.besideDirect.end());
      break;
    case OutputGets::Refused:
      EXPECT_EQ(o.exit, 2);
      EXPECT_TRUE(OneLine(o.err)) << o.err;
      EXPECT_NE(o.err.find(target.says), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(option.given(*place)), std::string::npos) << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(after, before);
      break;
    }
    EXPECT_EQ(support::NamesIn(folder), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, OutputPlaces, testing::ValuesIn(kOutputOptions),
                         [](const auto& info) { return std::string(info.param.name); });

// A descriptor's name reaches what the descriptor holds: standard output
// redirected to a file gets the output after the report, in the same file.
TEST_F(Command, DescriptorNamesAreWrittenNotReplaced) {
  const fs::path file = dir_ / "both.txt";
  std::ofstream(file) << "";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string line = "timeout 60 " + std::string(QUARN_BOARD_COMMAND) +
                           " run --save-scenario /dev/fd/1 >>" + file.string() + " 2>" +
                           (dir_ / "err").string();
  const int status = std::system(line.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << PlaceOf(dir_ / "err").bytes;
  const std::string text = PlaceOf(file).bytes;
  const std::size_t report = text.find(": loaded at "),
                    scenario = text.find("# quarn-board scenario");
  EXPECT_NE(report, std::string::npos) << text.substr(0, 200);
  EXPECT_NE(scenario, std::string::npos) << text.substr(0, 200);
  EXPECT_LT(report, scenario);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
}

// Outputs on one path, or over a file the run reads, are refused before the
// run: exit 2, the error object alone under --json, and the folder as it was.
struct Clash {
  const char* name;
  const char* arguments; // {} stands for the test's folder
  const char* says;
};

void PrintTo(const Clash& clash, std::ostream* out) {
  *out << clash.name;
}

class ClashingOutputs : public Command, public testing::WithParamInterface<Clash> {};

TEST_P(ClashingOutputs, AreRefusedBeforeTheRunLeavingNothingBehind) {
  // The image, its map and a scenario file in the folder, as the run reads them.
  fs::copy_file(QUARN_IMAGE_PATH, dir_ / "QuarnDxe.efi");
  fs::copy_file(fs::path(QUARN_IMAGE_PATH).replace_extension(".map"), dir_ / "QuarnDxe.map");
  WriteText("s.toml", "[run]\nstrict = false\n");
  fs::create_directory(dir_ / "work");
  std::string arguments = GetParam().arguments;
  for (std::size_t at; (at = arguments.find("{}")) != std::string::npos;) {
    arguments.replace(at, 2, dir_.string());
  }
  std::map<std::string, std::string> before;
  for (const std::string& name : support::NamesIn(dir_)) {
    before[name] = PlaceOf(dir_ / name).bytes;
  }
  // From inside the folder, so that a name without a folder lands there too.
  const std::string line = "cd " + (dir_ / "work").string() + " && timeout 60 " +
                           QUARN_BOARD_COMMAND + " run " + arguments +
                           " --json >../stdout 2>../stderr";
  const int status = std::system(line.c_str());
  const Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, PlaceOf(dir_ / "stdout").bytes,
                  PlaceOf(dir_ / "stderr").bytes};
  EXPECT_EQ(o.exit, 2) << o.err;
  EXPECT_TRUE(OneLine(o.err)) << o.err;
  EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
  const Json j = Json::parse(o.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << o.out.substr(0, 200);
  EXPECT_EQ(j.size(), 2u) << "the error object alone";
  EXPECT_EQ(j["error"]["kind"], "output");
  EXPECT_NE(j["error"]["message"].get<std::string>().find(GetParam().says), std::string::npos);
  std::map<std::string, std::string> now;
  for (const std::string& name : support::NamesIn(dir_)) {
    if (name != "stdout" && name != "stderr") {
      now[name] = PlaceOf(dir_ / name).bytes;
    }
  }
  EXPECT_EQ(now, before);
  EXPECT_TRUE(fs::is_empty(dir_ / "work"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClashingOutputs,
    testing::Values(
        Clash{"VcdAndTraceOut", "--vcd a --trace-out a",
              "--vcd: cannot write 'a': it is also the --trace-out file"},
        Clash{"CoverageAndTimeline", "--coverage cov.info --timeline cov.info",
              "--timeline: cannot write 'cov.info': it is also the --coverage file"},
        Clash{"SameFileByTwoNames", "--vcd a --timeline ./a", "it is also the --vcd file"},
        Clash{"ViewOverTheCoverageListing", "--coverage x.info --vcd x.s",
              "it is also the --coverage listing"},
        Clash{"SavedOverTheScenarioRead", "--scenario {}/s.toml --save-scenario {}/s.toml",
              "s.toml: cannot write the scenario file: it is the --scenario file, an input"},
        Clash{"TimelineOverTheImage", "{}/QuarnDxe.efi --timeline {}/QuarnDxe.efi",
              "it is the image, an input"},
        Clash{"VcdOverTheLinkMap", "{}/QuarnDxe.efi --vcd {}/QuarnDxe.map",
              "it is the image's link map, an input"},
        Clash{"CoverageIntoAFolder", "--coverage .",
              ".: cannot write the coverage file: it is a folder"},
        Clash{"CoverageIntoAMissingFolder", "--coverage /nonexistent/c.info",
              "/nonexistent/c.info: cannot write the coverage file: no folder '/nonexistent'"},
        Clash{"ViewIntoAFolder", "--vcd {}", "it is a folder"}),
    [](const testing::TestParamInfo<Clash>& info) { return std::string(info.param.name); });

// Every file the run reads is a regular file of bounded size: a device, a
// pipe or a folder in its place is named, never read until memory runs out
// or waited on.
struct BadInput {
  const char* name;
  std::function<std::string(const fs::path& dir)> arguments;
  const char* says;
};

void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

class BoundedInputs : public Command, public testing::WithParamInterface<BadInput> {};

TEST_P(BoundedInputs, AreRefusedWithTheirCause) {
  const std::string line = "timeout 30 " + std::string(QUARN_BOARD_COMMAND) + " run " +
                           GetParam().arguments(dir_) + " >" + (dir_ / "stdout").string() + " 2>" +
                           (dir_ / "stderr").string();
  const int status = std::system(line.c_str());
  const std::string err = PlaceOf(dir_ / "stderr").bytes;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << err;
  EXPECT_TRUE(OneLine(err)) << err;
  EXPECT_NE(err.find(GetParam().says), std::string::npos) << err;
}

// An image in the folder whose link map is `map`.
std::string ImageWithMap(const fs::path& dir, const fs::path& map) {
  fs::copy_file(QUARN_IMAGE_PATH, dir / "QuarnDxe.efi");
  fs::create_symlink(map, dir / "QuarnDxe.map");
  return (dir / "QuarnDxe.efi").string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedInputs,
    testing::Values(
        BadInput{"ScenarioFromADevice", [](const fs::path&) { return "--scenario /dev/zero"; },
                 "/dev/zero: is a character device, not a regular file"},
        BadInput{"ScenarioFromAPipe",
                 [](const fs::path& dir) {
                   ::mkfifo((dir / "pipe").c_str(), 0600);
                   return "--scenario " + (dir / "pipe").string();
                 },
                 "pipe: is a pipe, not a regular file"},
        BadInput{"ScenarioThatIsAFolder",
                 [](const fs::path& dir) { return "--scenario " + dir.string(); },
                 "is a folder, not a regular file"},
        BadInput{"MissingScenarioSaysWhy",
                 [](const fs::path&) { return "--scenario /nonexistent.toml"; },
                 "/nonexistent.toml: cannot open the scenario file: No such file or directory"},
        BadInput{"ScenarioTooLarge",
                 [](const fs::path& dir) {
                   std::ofstream(dir / "big.toml") << std::string((4u << 20) + 1, '\n');
                   return "--scenario " + (dir / "big.toml").string();
                 },
                 "big.toml: is larger than the 4 MiB the scenario file may be"},
        BadInput{"LinkMapToADevice",
                 [](const fs::path& dir) { return ImageWithMap(dir, "/dev/zero"); },
                 "QuarnDxe.map: is a character device, not a regular file"},
        BadInput{"LinkMapThatIsAFolder", [](const fs::path& dir) { return ImageWithMap(dir, dir); },
                 "QuarnDxe.map: is a folder, not a regular file"},
        BadInput{"ImageFromADevice", [](const fs::path&) { return "/dev/zero"; },
                 "/dev/zero: unreadable file: is a character device, not a regular file"},
        BadInput{"ImageFromAPipe",
                 [](const fs::path& dir) {
                   ::mkfifo((dir / "pipe.efi").c_str(), 0600);
                   return (dir / "pipe.efi").string();
                 },
                 "is a pipe, not a regular file"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

} // namespace
