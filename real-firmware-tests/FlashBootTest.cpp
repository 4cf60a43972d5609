// SPDX-License-Identifier: BSD-2-Clause
// QuarnDxe shipped as firmware ships: quarn-fv inserts QuarnDxe.ffs into
// Debian's OVMF_CODE_4M.fd, QEMU boots the result from pflash, and the
// firmware's own DXE dispatcher runs the driver. One machine boots twice: the
// first boot runs with CMOS zero, its boot application sets the level bytes
// to 40 00 00 80 and resets warm, and the second boot shows their effect.
// gdb on QEMU's gdb stub (FlashBootWatch.py) follows the firmware from
// outside and records each call of the driver's entry and of OnEndOfDxe with
// its caller. UEFIExtract reads the patched image as an independent parser.
// Without QEMU, OVMF or gdb the program exits with 77, which ctest skips.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>

#include "Commands.h"
#include "ConsoleLog.h"
#include "FlashImage.h"
#include "FlashPlan.h"
#include "QemuBoot.h"
#include "SharedBoot.h"
#include "TextFile.h"
#include "runner/SymbolFile.h"

namespace real_firmware_tests {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBanner = "QuarnDxe - Start\r\n";
constexpr std::string_view kBootManager = "BdsDxe:";
constexpr std::string_view kAppLine = "QUARN-FWTEST ";
constexpr std::string_view kDxeVolume = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1";
constexpr std::string_view kDxeCoreFile = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A";
constexpr std::string_view kQuarnDxeFile =
    "4A87BA4B-E031-4061-9E94-B16FC46BAA49"; // as quarn-fv names it
constexpr std::chrono::seconds kBootTimeLimit{240};

// Where the last boot's logs stay, for a person to read or replay.
fs::path LastBootLogs() {
  return fs::path(QUARN_FLASH_BOOT_DIR) / "last-boot";
}

// One line of the watcher: "boot N <what> key=value ...".
struct WatchRecord {
  int boot = 0;
  std::string what;
  std::map<std::string, std::string> fields;
  std::string line;
};

std::vector<WatchRecord> ParseWatch(const std::string& text) {
  std::vector<WatchRecord> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    WatchRecord record;
    record.line = line;
    words >> first;
    if (first == "boot") {
      words >> record.boot >> record.what;
    } else {
      record.what = first;
    }
    std::string word;
    while (words >> word) {
      if (const size_t eq = word.find('='); eq != std::string::npos) {
        record.fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
    }
    records.push_back(record);
  }
  return records;
}

std::string SymbolFileLine(const WatchRecord& record) {
  const size_t at = record.line.find("add-symbol-file ");
  return at == std::string::npos ? std::string() : record.line.substr(at);
}

struct BootSlice {
  std::string com1, com2;
  ConsoleLog app; // COM1's application lines
  std::vector<const WatchRecord*> records;
  size_t com1Start = 0;

  std::vector<const WatchRecord*> Of(std::string_view what) const {
    std::vector<const WatchRecord*> found;
    for (const WatchRecord* record : records) {
      if (record->what == what) {
        found.push_back(record);
      }
    }
    return found;
  }
};

struct FlashBoot : SharedRun {
  fs::path patched;
  BootOutcome outcome;
  std::vector<WatchRecord> watch;
  std::vector<BootSlice> boots;
};

FlashBoot RunFlashBoot(const FirmwareTools& firmware) {
  FlashBoot run;
  const fs::path gdb = FindExecutable("gdb");
  if (run.skipReason = GdbMissing(gdb); !run.skipReason.empty()) {
    return run;
  }
  // As a user runs it.
  run.error =
      InsertDriver(QUARN_FV_COMMAND, firmware, QUARN_FFS_PATH, QUARN_FLASH_BOOT_DIR, run.patched);
  if (!run.error.empty()) {
    return run;
  }
  const quarn_flash_plan::WatchPlan plan = quarn_flash_plan::PlanFor(run.patched, QUARN_IMAGE_MAP);

  BootRequest request;
  request.tools = firmware;
  request.tools.ovmfCode = run.patched;
  request.volume = {{"EFI/BOOT/BOOTX64.EFI", QUARN_FLASH_CHECK_APP}};
  request.allowReset = true;
  request.extraArguments = {"-S", "-chardev",
                            "socket,id=gdb0,path={work}/gdb.sock,server=on,wait=off", "-gdb",
                            "chardev:gdb0"};
  Companion watcher{{gdb.string(), "-nx", "-batch", "-x", QUARN_FLASH_WATCH_SCRIPT},
                    {{"QUARN_WATCH_SOCKET", "{work}/gdb.sock"},
                     {"QUARN_WATCH_RESULT", "{work}/watch.txt"},
                     {"QUARN_WATCH_COM1", "{work}/com1.log"},
                     {"QUARN_WATCH_COM2", "{work}/com2.log"},
                     {"QUARN_WATCH_SYMBOL_TOOL", QUARN_FLASH_PLAN_COMMAND},
                     {"QUARN_WATCH_IMAGE", QUARN_DRIVER_IMAGE}}};
  for (const auto& setting : plan.Environment()) {
    watcher.environment.push_back(setting);
  }
  request.companion = watcher;
  request.collect = {"watch.txt"};
  request.timeLimit = kBootTimeLimit;
  request.keepLogsIn = LastBootLogs();
  run.outcome = Boot(request);
  run.watch = ParseWatch(run.outcome.collected["watch.txt"]);

  // Each boot's part of the serial logs starts where the watcher saw it begin.
  std::vector<std::pair<size_t, size_t>> starts;
  for (const WatchRecord& record : run.watch) {
    if (record.what == "start") {
      starts.emplace_back(std::stoul(record.fields.at("com1")),
                          std::stoul(record.fields.at("com2")));
    }
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    BootSlice slice;
    auto cut = [&](const std::string& log, size_t from, size_t to) {
      from = std::min(from, log.size());
      return log.substr(from, std::min(to, log.size()) - from);
    };
    const bool last = i + 1 == starts.size();
    slice.com1Start = starts[i].first;
    slice.com1 =
        cut(run.outcome.com1, starts[i].first, last ? std::string::npos : starts[i + 1].first);
    slice.com2 =
        cut(run.outcome.com2, starts[i].second, last ? std::string::npos : starts[i + 1].second);
    slice.app = ParseConsoleLog(slice.com1);
    for (const WatchRecord& record : run.watch) {
      if (record.boot == static_cast<int>(i + 1)) {
        slice.records.push_back(&record);
      }
    }
    run.boots.push_back(std::move(slice));
  }
  std::cout << "[ flash ] " << run.outcome.Describe() << '\n';
  for (const WatchRecord& record : run.watch) {
    std::cout << "[ flash ] watch: " << record.line << '\n';
  }
  // The line a person types into gdb on QEMU's stub, kept with the logs.
  std::ofstream lines(LastBootLogs() / "add-symbol-file.txt", std::ios::trunc);
  for (const WatchRecord& record : run.watch) {
    if (record.what == "symbol-file") {
      const std::string line = SymbolFileLine(record);
      std::cout << "[ flash ] boot " << record.boot << ": (gdb) " << line << '\n';
      lines << "# boot " << record.boot << '\n' << line << '\n';
    }
  }
  return run;
}

using FlashBootTest = SharedBootTest<FlashBoot, RunFlashBoot>;

class Flash : public FlashBootTest {
protected:
  std::string Where() const {
    return run->outcome.Describe() +
           "\nwatcher: " + Visible(run->outcome.collected.at("watch.txt")) +
           "\ngdb: " + run->outcome.companionOutput.substr(0, 2000);
  }
};

TEST_F(Flash, MachineBootsTwiceAndPowersItselfOff) {
  EXPECT_TRUE(run->outcome.PoweredOff()) << Where();
  ASSERT_EQ(run->boots.size(), 2u) << Where();
  EXPECT_NE(run->boots[0].com1.find("QUARN-FWTEST RESET\r\n"), std::string::npos) << Where();
  EXPECT_TRUE(run->boots[1].app.finished) << Where();
  EXPECT_EQ(run->outcome.companionExitCode, 0) << Where();
  for (const WatchRecord& record : run->watch) {
    EXPECT_NE(record.what, "error") << record.line;
  }
}

struct BootExpectation {
  size_t index;
  std::string_view scenario;
  size_t banners; // per port
  std::string_view cmosLevel;
};

void PrintTo(const BootExpectation& boot, std::ostream* out) {
  *out << boot.scenario;
}

constexpr BootExpectation kBoots[] = {
    {0, "cmos-zero", 0, "00000000"},       // the first boot: CMOS as the machine came
    {1, "cmos-info-error", 1, "80000040"}, // after the application set 40 00 00 80, warm reset
};

class FlashBootOf : public Flash, public testing::WithParamInterface<BootExpectation> {
protected:
  const BootSlice* Slice() const {
    return GetParam().index < run->boots.size() ? &run->boots[GetParam().index] : nullptr;
  }
};

TEST_P(FlashBootOf, BannerOnBothPortsOncePerBootBeforeTheBootManager) {
  const BootSlice* boot = Slice();
  ASSERT_NE(boot, nullptr) << Where();
  for (const auto& [port, log] : {std::pair{"COM1", &boot->com1}, {"COM2", &boot->com2}}) {
    EXPECT_EQ(Occurrences(*log, kBanner), GetParam().banners) << port << ": " << Visible(*log);
    const size_t manager = log->find(kBootManager);
    ASSERT_NE(manager, std::string::npos) << port << " shows no boot manager: " << Visible(*log);
    if (GetParam().banners != 0) {
      EXPECT_LT(log->find(kBanner), manager) << port << ": " << Visible(*log);
    }
    EXPECT_LT(manager, log->find(kAppLine)) << port;
  }
}

TEST_P(FlashBootOf, DebugMaskProtocolOnTheImageHandleOfOurFirmwareFile) {
  const BootSlice* boot = Slice();
  ASSERT_NE(boot, nullptr) << Where();
  const ScenarioSection* scenario = boot->app.Scenario(GetParam().scenario);
  ASSERT_NE(scenario, nullptr) << "no " << GetParam().scenario
                               << " on COM1: " << Visible(boot->com1);
  EXPECT_TRUE(scenario->complete);
  std::map<std::string, const AppCheck*> checks;
  for (const AppCheck& check : scenario->checks) {
    EXPECT_TRUE(checks.emplace(check.name, &check).second) << check.name << " twice";
    EXPECT_TRUE(check.passed) << check.name << ": " << check.detail;
  }
  for (const char* name : {"debug-mask-handle", "image-handle", "device-path", "debug-mask-level",
                           "end-of-dxe-signalled-again"}) {
    EXPECT_EQ(checks.count(name), 1u) << name << " not reported";
  }
  ASSERT_EQ(checks.count("device-path"), 1u);
  EXPECT_EQ(checks["device-path"]->detail, "Fv(" + std::string(kDxeVolume) + ")");
  EXPECT_EQ(scenario->records,
            (std::vector<std::string>{"cmos-level " + std::string(GetParam().cmosLevel),
                                      "FvFile(" + std::string(kQuarnDxeFile) + ")"}));
  // The image the watcher found is the one that holds the protocol.
  const auto loaded = boot->Of("loaded");
  ASSERT_EQ(loaded.size(), 1u) << Where();
  ASSERT_EQ(checks.count("image-handle"), 1u);
  std::string base = loaded[0]->fields.at("base").substr(2);
  for (char& c : base) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(checks["image-handle"]->detail.rfind("base=" + base + " ", 0), 0u)
      << checks["image-handle"]->detail << " vs " << loaded[0]->line;
}

TEST_P(FlashBootOf, EntryAndOnEndOfDxeEachCalledOnceByTheDxeCoreDuringDxe) {
  const BootSlice* boot = Slice();
  ASSERT_NE(boot, nullptr) << Where();
  const auto entries = boot->Of("entry");
  const auto endOfDxe = boot->Of("end-of-dxe");
  ASSERT_EQ(entries.size(), 1u) << Where();
  // Once, although the application signals the group again later: the
  // notification closed its event.
  ASSERT_EQ(endOfDxe.size(), 1u) << Where();
  EXPECT_EQ(entries[0]->fields.at("in"), kDxeCoreFile) << entries[0]->line;
  EXPECT_EQ(endOfDxe[0]->fields.at("in"), kDxeCoreFile) << endOfDxe[0]->line;
  EXPECT_LT(entries[0] - boot->records.front(), endOfDxe[0] - boot->records.front());
  // End of DXE came before the boot manager wrote anything.
  const size_t com1AtEndOfDxe = std::stoul(endOfDxe[0]->fields.at("com1")) - boot->com1Start;
  EXPECT_LE(com1AtEndOfDxe, boot->com1.find(kBootManager)) << endOfDxe[0]->line;
}

// The add-symbol-file line for where the firmware loaded the driver is the
// one quarn-board forms for a load address, and with it gdb names the
// functions at the hardware breakpoints' addresses, reads the driver's debug
// level (a variable in .data) as the level CMOS gave, and finds that variable
// at one address through DWARF and through the symbol table (which only the
// line's .data address places).
TEST_P(FlashBootOf, SymbolFileLineLinesGdbUpWithTheDriverWhereTheFirmwareLoadedIt) {
  const BootSlice* boot = Slice();
  ASSERT_NE(boot, nullptr) << Where();
  const auto loaded = boot->Of("loaded");
  const auto symbols = boot->Of("symbol-file");
  ASSERT_EQ(loaded.size(), 1u) << Where();
  ASSERT_EQ(symbols.size(), 1u) << Where();
  const uint64_t base = std::stoull(loaded[0]->fields.at("base"), nullptr, 16);
  EXPECT_EQ(SymbolFileLine(*symbols[0]),
            runner::SymbolFileLine(runner::SymbolFileOf(QUARN_DRIVER_IMAGE),
                                   runner::LoadPeFile(QUARN_DRIVER_IMAGE), base));

  struct Stop {
    std::string_view tag, function;
  };
  for (const Stop stop : {Stop{"entry", QUARN_DRIVER_ENTRY}, Stop{"end-of-dxe", "OnEndOfDxe"}}) {
    const auto hits = boot->Of(stop.tag);
    ASSERT_EQ(hits.size(), 1u) << stop.tag << ": " << Where();
    const auto& fields = hits[0]->fields;
    ASSERT_EQ(fields.count("rip"), 1u) << hits[0]->line;
    EXPECT_EQ(fields.at("symbol"), stop.function) << hits[0]->line;
    EXPECT_EQ(fields.at("named"), fields.at("rip")) << hits[0]->line;
    EXPECT_GE(std::stoull(fields.at("rip"), nullptr, 16), base);
  }
  const auto endOfDxe = boot->Of("end-of-dxe");
  ASSERT_EQ(endOfDxe[0]->fields.count("level"), 1u) << endOfDxe[0]->line;
  EXPECT_EQ(std::stoull(endOfDxe[0]->fields.at("level"), nullptr, 16),
            std::stoull(std::string(GetParam().cmosLevel), nullptr, 16))
      << endOfDxe[0]->line;
  EXPECT_NE(endOfDxe[0]->fields.at("variable"), "none") << endOfDxe[0]->line;
  EXPECT_EQ(endOfDxe[0]->fields.at("linked"), endOfDxe[0]->fields.at("variable"))
      << endOfDxe[0]->line;
}

INSTANTIATE_TEST_SUITE_P(Cmos, FlashBootOf, testing::ValuesIn(kBoots),
                         [](const testing::TestParamInfo<BootExpectation>& info) {
                           return CaseName(info.param.scenario);
                         });

// UEFIExtract (Debian uefitool-cli), a parser of its own, finds our file as a
// DXE driver named QuarnDxe with its three sections, inside the DXE volume.
TEST_F(Flash, UefiExtractFindsTheDriverInTheDxeVolume) {
  const fs::path extract = FindExecutable("UEFIExtract");
  if (extract.empty()) {
    GTEST_SKIP() << "UEFIExtract is not on PATH (Debian package uefitool-cli)";
  }
  const fs::path dir = fs::path(QUARN_FLASH_BOOT_DIR) / "uefiextract";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path copy = dir / "patched.fd";
  fs::copy_file(run->patched, copy);
  const std::string command = extract.string() + " " + copy.string() + " report >" +
                              (dir / "output.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(dir / "output.txt");
  const std::string report = ReadText(dir / "patched.fd.report.txt");
  ASSERT_FALSE(report.empty());

  // Rows: type | subtype | base | size | CRC32 | dashes (depth) and name.
  struct Row {
    std::string type, subtype, name;
    size_t depth = 0;
  };
  std::vector<Row> rows;
  std::istringstream lines(report);
  std::string line;
  auto trim = [](std::string text) {
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    std::string cell;
    while (std::getline(split, cell, '|')) {
      cells.push_back(trim(cell));
    }
    if (cells.size() < 6) {
      continue;
    }
    Row row{cells[0], cells[1], cells[5]};
    row.depth = row.name.find_first_not_of('-');
    row.name = trim(row.name.substr(row.depth == std::string::npos ? 0 : row.depth));
    if (cells.size() > 6) {
      row.name += " | " + cells[6];
    }
    rows.push_back(row);
  }
  size_t volume = rows.size(), file = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].type == "Volume" && rows[i].name == kDxeVolume) {
      volume = i;
    }
    if (rows[i].name.rfind(std::string(kQuarnDxeFile), 0) == 0) {
      file = i;
    }
  }
  ASSERT_LT(volume, rows.size()) << report;
  ASSERT_LT(file, rows.size()) << report;
  EXPECT_EQ(rows[file].type, "File");
  EXPECT_EQ(rows[file].subtype, "DXE driver");
  EXPECT_EQ(rows[file].name, std::string(kQuarnDxeFile) + " | QuarnDxe");
  EXPECT_EQ(rows[file].depth, rows[volume].depth + 1);
  for (size_t i = volume + 1; i < file; ++i) {
    EXPECT_GT(rows[i].depth, rows[volume].depth) << "our file lies outside the DXE volume";
  }
  const std::vector<std::string> expected = {"DXE dependency", "PE32 image", "UI"};
  std::vector<std::string> sections;
  for (size_t i = file + 1; i < rows.size() && rows[i].depth > rows[file].depth; ++i) {
    sections.push_back(rows[i].subtype);
  }
  EXPECT_EQ(sections, expected);
  EXPECT_EQ(ReadText(dir / "output.txt"), "") << "UEFIExtract had something to say";
}

} // namespace
} // namespace real_firmware_tests

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  real_firmware_tests::KeepLogsOfAFailedBoot(result, real_firmware_tests::LastBootLogs());
  return real_firmware_tests::FlashBootTest::ExitCode(result);
}
