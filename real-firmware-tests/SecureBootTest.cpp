// SPDX-License-Identifier: BSD-2-Clause
// QuarnDxe under Secure Boot: Debian's OVMF_CODE_4M.snakeoil.fd with
// OVMF_VARS_4M.snakeoil.fd, which enrolls Debian's test key and enforces
// Secure Boot. quarn-fv inserts QuarnDxe.ffs into that code image as for the
// plain flash boot; scripts/sign-image.sh signs the boot application and
// QuarnDxe.efi with the test key. One machine boots twice, as the flash boot
// does: the first boot runs with CMOS zero, its application sets the level
// bytes to 40 00 00 80 and resets warm, the second shows their effect. In
// each boot the application checks the driver dispatched from flash, then
// has the firmware load an unsigned copy of QuarnDxe.efi (refused) and the
// signed one (started). A second machine boots the same application
// unsigned: the firmware must refuse it, and then its own unsigned shell.
// Without QEMU, the Secure Boot OVMF pair or sbsigntool the program exits
// with 77, which ctest skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "ConsoleLog.h"
#include "QemuBoot.h"
#include "SharedBoot.h"
#include "TextFile.h"

namespace real_firmware_tests {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBanner = "QuarnDxe - Start\r\n";
constexpr std::string_view kBootManager = "BdsDxe:";
constexpr std::string_view kAppPrefix = "QUARN-FWTEST ";
constexpr std::string_view kResetLine = "QUARN-FWTEST RESET\r\n";
// What OVMF's boot manager prints once it has nothing left to boot; it then
// waits for a key, so the refused machine is stopped there.
constexpr std::string_view kNothingToBoot = "BdsDxe: No bootable option or device was found.";
constexpr std::chrono::seconds kBootTimeLimit{120};
constexpr std::chrono::seconds kRefusedTimeLimit{60};

// The Secure Boot pair: Debian's test key enrolled, Secure Boot enforced.
// QUARN_OVMF_SECURE_CODE and QUARN_OVMF_SECURE_VARS name others.
constexpr const char* kSecureCode = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd";
constexpr const char* kSecureVars = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd";

// The Secure Boot code image stops unless the machine has SMM and its
// variable flash is reachable only from SMM.
const std::vector<std::string> kSecureMachine = {"-machine", "smm=on", "-global",
                                                 "driver=cfi.pflash01,property=secure,value=on"};

fs::path LastBootLogs() {
  return fs::path(QUARN_SECURE_BOOT_DIR) / "last-boot";
}

// One boot's part of both serial logs.
struct BootSlice {
  std::string com1, com2;
  ConsoleLog log1, log2;
};

struct SecureBoot : SharedRun {
  BootOutcome signedApp;
  std::vector<BootSlice> boots;
  BootOutcome unsignedApp;
};

fs::path FileOr(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? fs::path(value) : fs::path(fallback);
}

// Runs a command line; its output goes to the log, which a failure quotes.
void RunCommand(const std::string& what, const std::string& command, const fs::path& log) {
  const std::string line = command + " >" + log.string() + " 2>&1";
  if (std::system(line.c_str()) != 0) {
    throw std::runtime_error(what + " failed: " + ReadText(log));
  }
}

// Each boot's part of a log ends with the application's RESET line.
std::vector<std::string> SplitAtResets(const std::string& log) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at = log.find(kResetLine); at != std::string::npos; at = log.find(kResetLine, from)) {
    parts.push_back(log.substr(from, at + kResetLine.size() - from));
    from = at + kResetLine.size();
  }
  parts.push_back(log.substr(from));
  return parts;
}

SecureBoot RunSecureBoot(const FirmwareTools& firmware) {
  SecureBoot run;
  for (const char* tool : {"sbsign", "sbverify", "openssl"}) {
    if (FindExecutable(tool).empty()) {
      run.skipReason = std::string(tool) + " is not on PATH (Debian packages sbsigntool, openssl; "
                                           "scripts/install-deps.sh installs them when it can)";
      return run;
    }
  }
  FirmwareTools tools = firmware;
  tools.ovmfCode = FileOr("QUARN_OVMF_SECURE_CODE", kSecureCode);
  tools.ovmfVars = FileOr("QUARN_OVMF_SECURE_VARS", kSecureVars);
  for (const fs::path& image : {tools.ovmfCode, tools.ovmfVars}) {
    if (!fs::is_regular_file(image)) {
      run.skipReason = "no Secure Boot OVMF image at " + image.string() + " (Debian package ovmf)";
      return run;
    }
  }

  const fs::path dir = QUARN_SECURE_BOOT_DIR;
  fs::create_directories(dir);
  const fs::path patched = dir / "OVMF_CODE_4M.snakeoil.QuarnDxe.fd";
  RunCommand("quarn-fv insert",
             std::string(QUARN_FV_COMMAND) + " insert " + tools.ovmfCode.string() + " " +
                 QUARN_FFS_PATH + " -o " + patched.string(),
             dir / "insert.log");
  const fs::path signedApp = dir / "QuarnSecureBootCheck.signed.efi";
  const fs::path signedDriver = dir / "QuarnDxe.signed.efi";
  RunCommand("signing the application",
             std::string(QUARN_SIGN_SCRIPT) + " " + QUARN_SECURE_BOOT_APP + " " +
                 signedApp.string(),
             dir / "sign-app.log");
  RunCommand("signing the driver",
             std::string(QUARN_SIGN_SCRIPT) + " " + QUARN_DRIVER_IMAGE + " " +
                 signedDriver.string(),
             dir / "sign-driver.log");
  tools.ovmfCode = patched;

  BootRequest request;
  request.tools = tools;
  request.volume = {{"EFI/BOOT/BOOTX64.EFI", signedApp},
                    {"EFI/BOOT/QuarnDxe.efi", signedDriver},
                    {"EFI/BOOT/QuarnDxe.unsigned.efi", QUARN_DRIVER_IMAGE}};
  request.allowReset = true;
  request.extraArguments = kSecureMachine;
  request.timeLimit = kBootTimeLimit;
  request.keepLogsIn = LastBootLogs() / "signed-application";
  run.signedApp = Boot(request);
  const std::vector<std::string> com1 = SplitAtResets(run.signedApp.com1);
  const std::vector<std::string> com2 = SplitAtResets(run.signedApp.com2);
  for (size_t i = 0; i < com1.size(); ++i) {
    BootSlice slice;
    slice.com1 = com1[i];
    slice.com2 = i < com2.size() ? com2[i] : std::string();
    slice.log1 = ParseConsoleLog(slice.com1);
    slice.log2 = ParseConsoleLog(slice.com2);
    run.boots.push_back(std::move(slice));
  }

  BootRequest refused = request;
  refused.volume = {{"EFI/BOOT/BOOTX64.EFI", QUARN_SECURE_BOOT_APP}};
  refused.allowReset = false;
  refused.timeLimit = kRefusedTimeLimit;
  refused.stopWhenCom1Shows.emplace_back(kNothingToBoot);
  refused.keepLogsIn = LastBootLogs() / "unsigned-application";
  run.unsignedApp = Boot(refused);

  std::cout << "[ secure-boot ] signed application: " << run.signedApp.Describe() << '\n';
  for (size_t i = 0; i < run.boots.size(); ++i) {
    for (const ScenarioSection& section : run.boots[i].log1.scenarios) {
      for (const std::string& record : section.records) {
        std::cout << "[ secure-boot ] boot " << i + 1 << " " << section.name << ": " << record
                  << '\n';
      }
      if (section.name != "flash-driver") {
        for (const AppCheck& check : section.checks) {
          std::cout << "[ secure-boot ] boot " << i + 1 << " " << section.name << ": " << check.name
                    << (check.passed ? " " : " FAIL ") << check.detail << '\n';
        }
      }
    }
  }
  std::cout << "[ secure-boot ] unsigned application: " << run.unsignedApp.Describe() << '\n';
  std::istringstream lines(run.unsignedApp.com1);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.find("BdsDxe: failed") != std::string::npos) {
      std::cout << "[ secure-boot ] " << Visible(line.substr(line.find("BdsDxe:"))) << '\n';
    }
  }
  return run;
}

using SecureBootTest = SharedBootTest<SecureBoot, RunSecureBoot>;

class Secure : public SecureBootTest {
protected:
  std::string Where() const { return run->signedApp.Describe(); }
};

TEST_F(Secure, SignedApplicationRunsInBothBootsAndPowersTheMachineOff) {
  EXPECT_TRUE(run->signedApp.PoweredOff()) << Where();
  ASSERT_EQ(run->boots.size(), 2u) << Where();
  for (const auto& [port, log] :
       {std::pair{"COM1", &run->boots[1].log1}, {"COM2", &run->boots[1].log2}}) {
    EXPECT_FALSE(run->boots[0].log1.finished) << port;
    EXPECT_TRUE(log->finished) << port << ": no final QUARN-FWTEST END; " << Where();
  }
  EXPECT_NE(run->boots[0].com2.find(kResetLine), std::string::npos) << Where();
}

struct BootExpectation {
  size_t index;
  std::string_view name;
  std::string_view cmosLevel;
  size_t banners; // from each copy of the driver, on each port
};

void PrintTo(const BootExpectation& boot, std::ostream* out) {
  *out << boot.name;
}

constexpr BootExpectation kBoots[] = {
    {0, "cmos-zero", "00000000", 0},       // the first boot: CMOS as the machine came
    {1, "cmos-info-error", "80000040", 1}, // after the application set 40 00 00 80, warm reset
};

// The section's checks are exactly the named ones, each once and passed.
std::string CheckProblems(const ScenarioSection& section, const std::set<std::string>& names) {
  std::ostringstream problems;
  std::map<std::string, size_t> seen;
  for (const AppCheck& check : section.checks) {
    ++seen[check.name];
    if (!check.passed) {
      problems << "\n  " << check.name << ": FAIL " << check.detail;
    }
    if (names.count(check.name) == 0) {
      problems << "\n  " << check.name << ": not expected here";
    }
  }
  for (const std::string& name : names) {
    if (seen[name] != 1) {
      problems << "\n  " << name << ": reported " << seen[name] << " times, expected once";
    }
  }
  if (!section.complete) {
    problems << "\n  no END line";
  }
  return problems.str();
}

class SecureBootOf : public Secure, public testing::WithParamInterface<BootExpectation> {
protected:
  void SetUp() override {
    Secure::SetUp();
    if (run != nullptr && GetParam().index >= run->boots.size()) {
      GTEST_FAIL() << "boot " << GetParam().index + 1 << " never came; " << Where();
    }
  }
  const BootSlice& Slice() const { return run->boots[GetParam().index]; }
  // The section on COM1, or null with a failure said.
  const ScenarioSection* Section(std::string_view name) const {
    const ScenarioSection* found = Slice().log1.Scenario(name);
    EXPECT_NE(found, nullptr) << "no " << name << " on COM1: " << Visible(Slice().com1);
    return found;
  }
};

TEST_P(SecureBootOf, SecureBootIsEnforced) {
  EXPECT_EQ(Slice().log1.records, std::vector<std::string>{"secure-boot 01 setup-mode 00"})
      << "SecureBoot and SetupMode as the firmware reports them; " << Where();
}

// The driver in flash is dispatched by the firmware as without Secure Boot:
// its banner once on each port with the level set, before the boot manager.
TEST_P(SecureBootOf, FlashDriverBannerOnBothPortsBeforeTheBootManager) {
  for (const auto& [port, log] :
       {std::pair{"COM1", &Slice().log1}, std::pair{"COM2", &Slice().log2}}) {
    const std::string& before = log->firmwareText;
    EXPECT_EQ(Occurrences(before, kBanner), GetParam().banners) << port << ": " << Visible(before);
    const size_t manager = before.find(kBootManager);
    ASSERT_NE(manager, std::string::npos) << port << " shows no boot manager: " << Visible(before);
    if (GetParam().banners != 0) {
      EXPECT_LT(before.find(kBanner), manager) << port << ": " << Visible(before);
    }
  }
}

TEST_P(SecureBootOf, FlashDriverHoldsTheOneDebugMaskHandleOfItsFirmwareFile) {
  const ScenarioSection* flash = Section("flash-driver");
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(CheckProblems(*flash,
                          {"debug-mask-handle", "image-handle", "device-path", "debug-mask-level"}),
            "");
  EXPECT_EQ(flash->records,
            (std::vector<std::string>{"cmos-level " + std::string(GetParam().cmosLevel),
                                      "FvFile(4A87BA4B-E031-4061-9E94-B16FC46BAA49)"}));
}

// Refused with the firmware's security status (EFI_SECURITY_VIOLATION or
// EFI_ACCESS_DENIED), any handle it came with unloaded, no Debug Mask handle
// added, and not a byte from the driver.
TEST_P(SecureBootOf, UnsignedCopyIsRefusedAndLeavesNothingBehind) {
  const ScenarioSection* refused = Section("unsigned-driver");
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(refused->records.size(), 1u);
  const std::string& record = refused->records[0];
  EXPECT_TRUE(record.rfind("load-image 800000000000001A ", 0) == 0 ||
              record.rfind("load-image 800000000000000F ", 0) == 0)
      << record;
  std::set<std::string> checks = {"load-refused", "no-new-debug-mask-handle"};
  if (record.size() >= 7 && record.substr(record.size() - 7) == " handle") {
    checks.insert("refused-image-unloaded");
  } else {
    EXPECT_EQ(record.substr(record.find_last_of(' ') + 1), "no-handle") << record;
  }
  EXPECT_EQ(CheckProblems(*refused, checks), "");
  for (const auto& [port, log] :
       {std::pair{"COM1", &Slice().log1}, std::pair{"COM2", &Slice().log2}}) {
    const ScenarioSection* onPort = log->Scenario("unsigned-driver");
    ASSERT_NE(onPort, nullptr) << port;
    EXPECT_EQ(onPort->driverText, "") << port;
  }
}

TEST_P(SecureBootOf, SignedImageStartsWithItsBannerAndDebugMask) {
  const ScenarioSection* started = Section("signed-driver");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(CheckProblems(*started, {"load-image", "start-image", "debug-mask-level",
                                     "one-new-debug-mask-handle"}),
            "");
  std::string banners;
  for (size_t i = 0; i < GetParam().banners; ++i) {
    banners += kBanner;
  }
  for (const auto& [port, log] :
       {std::pair{"COM1", &Slice().log1}, std::pair{"COM2", &Slice().log2}}) {
    const ScenarioSection* onPort = log->Scenario("signed-driver");
    ASSERT_NE(onPort, nullptr) << port;
    EXPECT_EQ(onPort->driverText, banners) << port;
  }
}

INSTANTIATE_TEST_SUITE_P(Cmos, SecureBootOf, testing::ValuesIn(kBoots),
                         [](const testing::TestParamInfo<BootExpectation>& info) {
                           return CaseName(info.param.name);
                         });

// The same application unsigned never runs: the boot manager's load of it
// is refused, and so is the start of the firmware's own shell, which is not
// signed either; then nothing is left to boot.
TEST_F(Secure, UnsignedApplicationAndTheFirmwaresOwnShellAreRefused) {
  const BootOutcome& refused = run->unsignedApp;
  EXPECT_EQ(refused.stoppedOn, kNothingToBoot) << refused.Describe();
  EXPECT_EQ(refused.com1.find(kAppPrefix), std::string::npos) << Visible(refused.com1);
  bool application = false, shell = false;
  std::istringstream lines(refused.com1);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    auto endsWith = [&](std::string_view tail) {
      return line.size() >= tail.size() &&
             line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    application |= line.find("BdsDxe: failed to load Boot") != std::string::npos &&
                   line.find("HARDDISK") != std::string::npos && endsWith("): Access Denied");
    shell |= line.find("BdsDxe: failed to start Boot") != std::string::npos &&
             line.find("\"EFI Internal Shell\"") != std::string::npos &&
             endsWith("): Security Violation");
  }
  EXPECT_TRUE(application) << "no refusal of the disk's application: " << Visible(refused.com1);
  EXPECT_TRUE(shell) << "no refusal of the firmware's shell: " << Visible(refused.com1);
}

} // namespace
} // namespace real_firmware_tests

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  real_firmware_tests::KeepLogsOfAFailedBoot(result, real_firmware_tests::LastBootLogs());
  return real_firmware_tests::SecureBootTest::ExitCode(result);
}
