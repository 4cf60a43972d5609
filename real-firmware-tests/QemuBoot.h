// SPDX-License-Identifier: BSD-2-Clause
// Boots a q35 machine in QEMU's software emulation with Debian's OVMF, a FAT
// drive made from a fresh directory and both serial ports captured to files,
// and waits for the machine to power itself off. Every boot is bounded in
// time: a machine still running at its limit is killed and reported so.
// A boot takes a few seconds of wall time; callers share one where they can.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace real_firmware_tests {

struct FirmwareTools {
  std::filesystem::path qemu;
  std::filesystem::path ovmfCode;
  std::filesystem::path ovmfVars; // a template: every boot gets its own copy
};

// The emulator and the firmware images, or why they cannot be had. The
// environment variables QUARN_QEMU, QUARN_OVMF_CODE and QUARN_OVMF_VARS
// override the defaults (qemu-system-x86_64 on PATH, /usr/share/OVMF/*_4M.fd).
std::variant<FirmwareTools, std::string> FindFirmwareTools();

// The program of that name on PATH, or an empty path.
std::filesystem::path FindExecutable(const std::string& name);

struct VolumeFile {
  std::string pathInVolume; // "EFI/BOOT/BOOTX64.EFI"
  std::filesystem::path source;
};

// A program run beside the machine (a debugger on QEMU's gdb stub), started
// once QEMU is, under the same time limit; "{work}" in its arguments and
// environment stands for the boot's working directory.
struct Companion {
  std::vector<std::string> command;
  std::vector<std::pair<std::string, std::string>> environment;
};

struct BootRequest {
  FirmwareTools tools;
  std::vector<VolumeFile> volume;
  // QEMU normally exits when the guest resets; with allowReset the machine
  // restarts instead (CMOS keeps its contents across that).
  bool allowReset = false;
  std::vector<std::string> extraArguments; // "{work}" as for the companion
  std::optional<Companion> companion;
  // Files the companion writes into the working directory, returned in the
  // outcome and kept with the logs.
  std::vector<std::string> collect;
  std::chrono::seconds timeLimit{120};
  // Text that, once it shows on COM1, ends the boot early: the firmware's
  // processor-exception report, after which it only spins. The machine gets
  // a moment to finish the report before it is killed.
  std::vector<std::string> stopWhenCom1Shows = {"!!!! X64 Exception Type"};
  // Where the serial logs, QEMU's own output and the command line are kept
  // after the boot (replacing what an earlier boot left there).
  std::filesystem::path keepLogsIn;
};

struct BootOutcome {
  bool timedOut = false;
  std::string stoppedOn; // the stop text that ended the boot, if one did
  int exitCode = -1;     // QEMU's, when it exited by itself
  int signal = 0;        // the signal that ended QEMU, when one did
  std::chrono::milliseconds wallTime{};
  std::string com1;
  std::string com2;
  std::string qemuOutput;
  std::string commandLine;
  int companionExitCode = -1; // -1 also when it had to be killed
  std::string companionOutput;
  std::map<std::string, std::string> collected;
  std::filesystem::path logs;

  // QEMU ends with status 0 when the guest powers the machine off.
  bool PoweredOff() const { return !timedOut && stoppedOn.empty() && signal == 0 && exitCode == 0; }
  std::string Describe() const;
};

// Throws std::runtime_error when the boot cannot be set up or QEMU cannot be
// started; a machine that misbehaves is reported in the outcome instead.
BootOutcome Boot(const BootRequest& request);

} // namespace real_firmware_tests
