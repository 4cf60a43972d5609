// SPDX-License-Identifier: BSD-2-Clause
// The simulated board's devices held against QEMU's own. QEMU boots OVMF with
// QuarnDxe in flash, once per line rate and once with the strict platform
// environment, and traces every device access (QEMU's serial_* and
// memory_region_ops_* events) while the driver's code runs: from its entry
// to its return and from OnEndOfDxe to its return, switched on and off from
// gdb (FlashBootWatch.py with DeviceTraceHooks.py). quarn-board runs the
// shipped image on scenarios/qemu-q35.toml with the same CMOS and PCI byte,
// and the two traces must agree access for access: port or memory, address,
// width, direction, value and order. A poll is compared by the read that
// ended it: consecutive reads of one register count as their last, because
// QEMU's transmitter finishes at once and the board's takes line time.
//
// Where the two may differ, and why:
// - Poll counts. QEMU's UART hands each byte to its character device as it is
//   written, so THRE and TEMT never read clear and every line-status wait
//   ends at its first read; the board's transmitter takes the line time of
//   the programmed rate. A QEMU simplification: polls are compared by the
//   read that ended them, and QemuTransmitterIsReadyAtEveryRead pins it.
// - The window. OVMF leaves q35's PCI Express window at 0xB0000000; the
//   driver's build reaches it at 0x80000000, where QEMU would answer from
//   unassigned memory (0, and no trace event). The watcher moves QEMU's window
//   to 0x80000000 while the driver runs, so that the read lands in the host
//   bridge as on our board.
// - Other regions. A window also holds the firmware's own timer interrupts
//   (pic, apic, hpet); only the regions of the driver's devices are compared.
// Without QEMU, OVMF or gdb the program exits with 77, which ctest skips.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "FlashImage.h"
#include "FlashPlan.h"
#include "QemuBoot.h"
#include "SharedBoot.h"
#include "TextFile.h"

namespace real_firmware_tests {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kBootTimeLimit{240};
constexpr const char* kLevel = "0x80000040";
// Where the driver's build reaches the host bridge's configuration; the
// watcher moves QEMU's window there while the driver runs.
constexpr const char* kWindow = "0x80000000";
constexpr const char* kEvents =
    "serial_read,serial_write,memory_region_ops_read,memory_region_ops_write";

// The regions of the devices the driver reaches: the UARTs, the CMOS index and
// data ports, the PCI Express window, the PM timer of q35's ICH9 block
// (acpi-tmr, at 0x608: the driver's 0x508 lands in unassigned ports) and
// unassigned ports ("io": 0x4E/0x4F, no Super I/O on q35). Accesses to any
// other region in a window come from the firmware's own interrupt handlers
// (the timer tick: pic, apic, hpet), not from the driver.
const std::set<std::string> kDeviceRegions = {"serial",          "rtc-index", "rtc",
                                              "pcie-mmcfg-mmio", "acpi-tmr",  "io"};

struct DeviceBoot {
  const char* name;
  uint8_t line;        // CMOS byte 0x6F
  uint8_t environment; // PCI byte 0xFC of 0:0.0
};

constexpr DeviceBoot kBoots[] = {
    {"rate_115200", 0x00, 0x00}, {"rate_57600", 0x02, 0x00},         {"rate_19200", 0x04, 0x00},
    {"rate_9600", 0x06, 0x00},   {"strict_environment", 0x00, 0x04},
};

void PrintTo(const DeviceBoot& boot, std::ostream* out) {
  *out << boot.name;
}

fs::path LastBootLogs() {
  return fs::path(QUARN_DEVICE_BOOT_DIR) / "last-boot";
}

struct Access {
  bool memory = false; // the PCI Express window; otherwise a port
  bool write = false;
  uint64_t address = 0;
  unsigned width = 0; // bytes
  uint64_t value = 0;
  bool operator==(const Access&) const = default;
};

std::string Describe(const Access& a) {
  std::ostringstream out;
  out << (a.memory ? "mmio-" : "") << (a.write ? "out" : "in") << a.width * 8 << " 0x" << std::hex
      << a.address << (a.write ? " <- 0x" : " -> 0x") << a.value;
  return out.str();
}

// A poll counts once, by the read that ended it.
std::vector<Access> Polled(const std::vector<Access>& accesses) {
  std::vector<Access> kept;
  for (const Access& a : accesses) {
    if (!kept.empty() && !a.write && !kept.back().write && kept.back().memory == a.memory &&
        kept.back().address == a.address && kept.back().width == a.width) {
      kept.back() = a;
    } else {
      kept.push_back(a);
    }
  }
  return kept;
}

// What one boot's two windows traced in QEMU.
struct QemuWindows {
  std::vector<Access> accesses;       // memory_region_ops_* in the device regions, in order
  std::vector<std::string> uartLines; // serial_read/serial_write: register and value
  std::vector<std::string> uartOps;   // the same accesses as memory_region_ops_* saw them
  std::set<std::string> otherRegions; // regions dropped
  int windows = 0;
  // Each UART's registers at the driver's entry: "com1" -> "lcr" -> value.
  std::map<std::string, std::map<std::string, unsigned>> uarts;
};

// "N memory_region_ops_read cpu 0 mr 0x.. addr 0x3fd value 0x60 size 1 name 'serial'"
// "N serial_write write addr 0x03 val 0x80"
void ParseWindows(const std::string& text, std::map<int, QemuWindows>& boots) {
  static const std::regex ops(
      R"(^(\d+) memory_region_ops_(read|write) cpu (-?\d+) mr 0x[0-9a-f]+ addr 0x([0-9a-f]+) )"
      R"(value 0x([0-9a-f]+) size (\d+) name '([^']*)'$)");
  static const std::regex uart(R"(^(\d+) serial_(read|write) (read|write) addr 0x([0-9a-f]+) )"
                               R"(val 0x([0-9a-f]+)$)");
  std::istringstream lines(text);
  std::string line;
  QemuWindows* current = nullptr;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.rfind("window ", 0) == 0 && line.find(" entry ") != std::string::npos) {
      const std::size_t at = line.find("seconds=");
      if (at != std::string::npos) {
        std::cout << "[ device ] boot " << std::stoi(line.substr(7)) << " at the driver's entry "
                  << line.substr(at + 8) << " s after gdb took the machine\n";
      }
    }
    if (line.rfind("uart ", 0) == 0) {
      std::istringstream words(line.substr(5));
      int boot = 0;
      std::string name, field;
      words >> boot >> name;
      while (words >> field) {
        const std::size_t eq = field.find('=');
        if (eq != std::string::npos) {
          boots[boot].uarts[name][field.substr(0, eq)] =
              unsigned(std::stoul(field.substr(eq + 1), nullptr, 16));
        }
      }
    } else if (line.rfind("window ", 0) == 0) {
      current = &boots[std::stoi(line.substr(7))];
      ++current->windows;
    } else if (line == "end") {
      current = nullptr;
    } else if (current != nullptr && std::regex_match(line, m, ops)) {
      const std::string region = m[7];
      if (!kDeviceRegions.count(region) || m[3] == "-1") {
        current->otherRegions.insert(region);
        continue;
      }
      Access a;
      a.memory = region == "pcie-mmcfg-mmio";
      a.write = m[2] == "write";
      a.address = std::stoull(m[4], nullptr, 16);
      a.width = std::stoul(m[6]);
      const uint64_t mask = a.width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * a.width)) - 1;
      a.value = std::stoull(m[5], nullptr, 16) & mask;
      for (unsigned long n = std::stoul(m[1]); n > 0; --n) {
        current->accesses.push_back(a);
        if (region == "serial") {
          std::ostringstream op;
          op << m[2] << ' ' << (a.address & 7) << ' ' << a.value;
          current->uartOps.push_back(op.str());
        }
      }
    } else if (current != nullptr && std::regex_match(line, m, uart)) {
      std::ostringstream op;
      op << m[2] << ' ' << std::stoul(m[4], nullptr, 16) << ' ' << std::stoul(m[5], nullptr, 16);
      for (unsigned long n = std::stoul(m[1]); n > 0; --n) {
        current->uartLines.push_back(op.str());
      }
    }
  }
}

// quarn-board on the q35 scenario with a boot's CMOS byte and PCI byte.
struct BoardRun {
  std::vector<Access> accesses;
  std::string com1;
  std::string error;
};

BoardRun RunBoard(const DeviceBoot& boot, const fs::path& logs) {
  BoardRun run;
  const fs::path json = logs / (std::string("board-") + boot.name + ".json");
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{json}; // a full trace is megabytes of PM timer reads: compare.txt keeps the gist
  char options[64];
  std::snprintf(options, sizeof options, " --cmos 0x6F=0x%02X --pci-byte 0x%02X", boot.line,
                boot.environment);
  const std::string command = std::string(QUARN_BOARD_COMMAND) + " run --scenario " +
                              QUARN_QEMU_SCENARIO + options + " --trace=raw --json >" +
                              json.string() + " 2>&1";
  if (const int status = std::system(command.c_str()); status != 0) {
    run.error = command + ": status " + std::to_string(status) + ": " + ReadText(json);
    return run;
  }
  const auto result = nlohmann::json::parse(ReadText(json));
  for (const auto& entry : result.at("trace")) {
    Access a;
    a.memory = entry.at("bus") != "port";
    a.write = entry.at("dir") == "write";
    a.address = entry.at("address");
    a.width = entry.at("width");
    a.value = entry.at("value");
    run.accesses.push_back(a);
  }
  run.com1 = result.at("uarts").at(0).at("text");
  return run;
}

struct DeviceRun : SharedRun {
  BootOutcome outcome;
  std::map<int, QemuWindows> boots; // by boot number, from 1
  std::string watch;
};

DeviceRun RunDeviceBoots(const FirmwareTools& firmware) {
  DeviceRun run;
  const fs::path gdb = FindExecutable("gdb");
  if (run.skipReason = GdbMissing(gdb); !run.skipReason.empty()) {
    return run;
  }
  fs::path patched;
  run.error =
      InsertDriver(QUARN_FV_COMMAND, firmware, QUARN_FFS_PATH, QUARN_DEVICE_BOOT_DIR, patched);
  if (!run.error.empty()) {
    return run;
  }
  std::string boots;
  for (const DeviceBoot& boot : kBoots) {
    char one[16];
    std::snprintf(one, sizeof one, "%s0x%02x:0x%02x", boots.empty() ? "" : ",", boot.line,
                  boot.environment);
    boots += one;
  }
  BootRequest request;
  request.tools = firmware;
  request.tools.ovmfCode = patched;
  request.allowReset = true;
  request.extraArguments = {"-S",
                            "-chardev",
                            "socket,id=gdb0,path={work}/gdb.sock,server=on,wait=off",
                            "-gdb",
                            "chardev:gdb0",
                            "-D",
                            "{work}/idle.log"};
  Companion watcher{{gdb.string(), "-nx", "-batch", "-x", QUARN_FLASH_WATCH_SCRIPT},
                    {{"QUARN_WATCH_SOCKET", "{work}/gdb.sock"},
                     {"QUARN_WATCH_RESULT", "{work}/watch.txt"},
                     {"QUARN_WATCH_COM1", "{work}/com1.log"},
                     {"QUARN_WATCH_COM2", "{work}/com2.log"},
                     {"QUARN_WATCH_HOOKS", QUARN_DEVICE_HOOKS},
                     {"QUARN_DEVICE_BOOTS", boots},
                     {"QUARN_DEVICE_LEVEL", kLevel},
                     {"QUARN_DEVICE_WINDOW", kWindow},
                     {"QUARN_DEVICE_EVENTS", kEvents},
                     {"QUARN_DEVICE_WORK", "{work}"},
                     {"QUARN_DEVICE_RESULT", "{work}/device-trace.txt"}}};
  for (const auto& setting : quarn_flash_plan::PlanFor(patched, QUARN_IMAGE_MAP).Environment()) {
    watcher.environment.push_back(setting);
  }
  request.companion = watcher;
  request.collect = {"watch.txt", "device-trace.txt"};
  request.timeLimit = kBootTimeLimit;
  request.keepLogsIn = LastBootLogs();
  run.outcome = Boot(request);
  run.watch = run.outcome.collected["watch.txt"];
  ParseWindows(run.outcome.collected["device-trace.txt"], run.boots);
  std::cout << "[ device ] " << run.outcome.Describe() << '\n';
  return run;
}

using DeviceBootTest = SharedBootTest<DeviceRun, RunDeviceBoots>;

class DeviceModels : public DeviceBootTest {
protected:
  std::string Where() const {
    return run->outcome.Describe() + "\nwatcher: " + run->watch +
           "\ngdb: " + run->outcome.companionOutput.substr(0, 2000);
  }
};

TEST_F(DeviceModels, OneMachineBootsOncePerCaseAndQemuEndsCleanly) {
  EXPECT_TRUE(run->outcome.PoweredOff()) << Where();
  EXPECT_EQ(run->outcome.companionExitCode, 0) << Where();
  EXPECT_EQ(run->watch.find("error"), std::string::npos) << Where();
  ASSERT_EQ(run->boots.size(), std::size(kBoots)) << Where();
  for (const auto& [number, windows] : run->boots) {
    EXPECT_EQ(windows.windows, 2) << "boot " << number << ": entry and End-of-DXE";
  }
}

class DeviceModelsAt : public DeviceModels, public testing::WithParamInterface<DeviceBoot> {
protected:
  const QemuWindows* Qemu() const {
    int number = 1;
    while (number <= int(std::size(kBoots)) &&
           std::string_view(kBoots[number - 1].name) != GetParam().name) {
      ++number;
    }
    auto it = run->boots.find(number);
    return it == run->boots.end() ? nullptr : &it->second;
  }
};

// QEMU's serial_* events name the register and value of the same UART
// accesses that its memory regions saw: the two views of QEMU agree.
TEST_P(DeviceModelsAt, QemuSerialEventsMatchItsRegionAccesses) {
  const QemuWindows* windows = Qemu();
  ASSERT_NE(windows, nullptr) << Where();
  EXPECT_FALSE(windows->uartLines.empty());
  EXPECT_EQ(windows->uartLines, windows->uartOps);
}

TEST_P(DeviceModelsAt, BoardTraceIsQemusAccessForAccess) {
  const QemuWindows* windows = Qemu();
  ASSERT_NE(windows, nullptr) << Where();
  const BoardRun board = RunBoard(GetParam(), LastBootLogs());
  ASSERT_TRUE(board.error.empty()) << board.error;
  const std::vector<Access> ours = Polled(board.accesses);
  const std::vector<Access> theirs = Polled(windows->accesses);
  {
    std::ofstream side(LastBootLogs() / (std::string("compare-") + GetParam().name + ".txt"));
    side << "# each poll by the read that ended it: quarn-board | QEMU\n";
    for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
      side << (i < ours.size() ? Describe(ours[i]) : "-") << " | "
           << (i < theirs.size() ? Describe(theirs[i]) : "-") << '\n';
    }
  }
  const std::size_t common = std::min(ours.size(), theirs.size());
  std::size_t first = 0;
  while (first < common && ours[first] == theirs[first]) {
    ++first;
  }
  std::ostringstream context;
  for (std::size_t i = first > 3 ? first - 3 : 0; i < std::min(common, first + 4); ++i) {
    context << "\n  #" << i << " board " << Describe(ours[i]) << "   qemu " << Describe(theirs[i]);
  }
  EXPECT_EQ(first, common) << "first difference at access " << first << context.str();
  EXPECT_EQ(ours.size(), theirs.size()) << context.str();
  // Both sent the banner: the comparison covered the serial writes.
  EXPECT_NE(board.com1.find("QuarnDxe - Start"), std::string::npos) << board.com1;
}

// The one difference accepted: QEMU's line status is THRE|TEMT at every read,
// so its polls end at once, where the board's (at 9600 bit/s above all) last
// the line time.
TEST_P(DeviceModelsAt, QemuTransmitterIsReadyAtEveryRead) {
  const QemuWindows* windows = Qemu();
  ASSERT_NE(windows, nullptr) << Where();
  std::size_t reads = 0;
  for (std::size_t i = 0; i < windows->accesses.size(); ++i) {
    const Access& a = windows->accesses[i];
    if (!a.memory && !a.write && (a.address == 0x3FD || a.address == 0x2FD)) {
      ++reads;
      EXPECT_EQ(a.value, 0x60u) << "LSR read #" << i;
      if (i > 0) {
        EXPECT_FALSE(windows->accesses[i - 1] == a) << "a repeated LSR read at #" << i;
      }
    }
  }
  EXPECT_GT(reads, 0u);
}

// The UARTs of scenarios/qemu-q35.toml are QEMU's as the driver meets them:
// out of reset, OVMF's own serial driver not yet run. FCR cannot be read:
// IIR's FIFO bits stand for its enable bit.
TEST_P(DeviceModelsAt, ScenarioUartsAreQemusAtTheDriversEntry) {
  const QemuWindows* windows = Qemu();
  ASSERT_NE(windows, nullptr) << Where();
  const toml::table scenario = toml::parse_file(QUARN_QEMU_SCENARIO);
  for (const char* uart : {"com1", "com2"}) {
    ASSERT_EQ(windows->uarts.count(uart), 1u) << uart << ": " << Where();
    const auto& qemu = windows->uarts.at(uart);
    const toml::table* programmed = scenario["board"][uart]["programmed"].as_table();
    ASSERT_NE(programmed, nullptr) << uart;
    auto value = [&](const char* key) { return (*programmed)[key].value_or(int64_t(-1)); };
    EXPECT_EQ(value("divisor"), int64_t(qemu.at("divisor"))) << uart;
    EXPECT_EQ(value("lcr"), int64_t(qemu.at("lcr"))) << uart;
    EXPECT_EQ(value("ier"), int64_t(qemu.at("ier"))) << uart;
    EXPECT_EQ(value("mcr"), int64_t(qemu.at("mcr"))) << uart;
    EXPECT_EQ(value("fcr") & 0x01, (qemu.at("iir") & 0xC0) != 0 ? 1 : 0) << uart;
    EXPECT_EQ(qemu.at("iir"), 0x01u) << uart << ": no interrupt pending, FIFOs off";
    EXPECT_EQ(qemu.at("lsr"), 0x60u) << uart << ": transmitter empty, as the board's idle UART";
    EXPECT_TRUE(scenario["board"][uart]["sio_active"].value_or(false))
        << uart << " decodes on q35 without any Super I/O";
  }
}

INSTANTIATE_TEST_SUITE_P(Q35, DeviceModelsAt, testing::ValuesIn(kBoots),
                         [](const testing::TestParamInfo<DeviceBoot>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace real_firmware_tests

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  real_firmware_tests::KeepLogsOfAFailedBoot(result, real_firmware_tests::LastBootLogs());
  return real_firmware_tests::DeviceBootTest::ExitCode(result);
}
