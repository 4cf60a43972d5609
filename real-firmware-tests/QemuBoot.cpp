// SPDX-License-Identifier: BSD-2-Clause
// QEMU boot with a time limit: fork and exec, poll for the exit, kill at the
// limit. The child dies with the harness (PR_SET_PDEATHSIG), so an aborted
// test run leaves no machine behind.
#include "QemuBoot.h"

#include "TextFile.h"
#include "host/Shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace real_firmware_tests {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char* kDefaultOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
constexpr const char* kQemuName = "qemu-system-x86_64";
// This sleep sits between two waitpid probes, so an exit may be noticed, and counted in the wall
// time, about 20 ms late.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Each look rereads the whole COM1 log, so looks are spaced wider than polls: about one in every
// 12 or 13.
constexpr auto kStopTextInterval = std::chrono::milliseconds(250);
constexpr auto kStopGrace = std::chrono::seconds(1);
// How long a companion may take to finish after QEMU has exited.
constexpr auto kCompanionGrace = std::chrono::seconds(10);

// An unset variable and one set to nothing both give "", so callers treat them alike.
std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The error_code overload turns a missing path into false instead of an exception. The file-type
// test is needed because a searchable directory passes X_OK too.
bool IsExecutable(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Tries the PATH entries in order and returns the first hit, or "" when there is none. Empty
// entries, which a shell reads as the current directory, are skipped.
std::string FindOnPath(const std::string& name) {
  std::istringstream path(FromEnvironment("PATH"));
  std::string directory;
  while (std::getline(path, directory, ':')) {
    if (!directory.empty() && IsExecutable(fs::path(directory) / name)) {
      return (fs::path(directory) / name).string();
    }
  }
  return "";
}

// QEMU option values use ',' as separator; a literal comma is doubled.
std::string OptionValue(const fs::path& path) {
  std::string escaped;
  // "a,b.fd" becomes "a,,b.fd", which QEMU reads back as one file name.
  for (char c : path.string()) {
    escaped += c;
    if (c == ',') {
      escaped += ',';
    }
  }
  return escaped;
}

// A fresh directory that is removed with everything in it when the boot ends.
class TemporaryDirectory {
public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "quarn-fwtest-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
    // string. If this throws, the destructor does not run, and there is nothing to remove.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory: " +
                               std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& Path() const { return path_; }

private:
  fs::path path_;
};

// After a kill at the deadline, exitCode and signal keep these defaults. If QEMU ends by itself
// within the grace after a stop text, stoppedOn is set together with its real status.
struct Exit {
  bool timedOut = false;
  std::string stoppedOn;
  int exitCode = -1;
  int signal = 0;
};

struct Watch {
  fs::path file;
  std::vector<std::string> stopTexts;
};

std::string ExpandWork(std::string text, const fs::path& work) {
  const std::string mark = "{work}";
  // With a work directory /tmp/w, "{work}/a.sock" becomes "/tmp/w/a.sock"; the loop goes on until
  // no mark is left.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), work.string());
  }
  return text;
}

// Starts a program with its input from /dev/null and its output into a
// file; it dies with the harness.
pid_t Spawn(const std::vector<std::string>& arguments, const fs::path& outputFile,
            const std::vector<std::string>& environment) {
  // Both pointer arrays are built before the fork, because the child may not allocate. They point
  // into the caller's strings, which execve does not modify, hence the const_cast.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // The given variables first: the first of two entries with one name counts.
  std::vector<char*> envp;
  for (const std::string& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  // Taken before the fork so that the child can compare it with its own parent.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the harness died between fork and prctl, the death signal would never come. The child
    // then has a different parent and leaves at once.
    if (::getppid() != parent) {
      ::_exit(126);
    }
    int input = ::open("/dev/null", O_RDONLY);
    int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input < 0 || output < 0) {
      ::_exit(126);
    }
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Success here means only that the fork worked. If execve fails, the child exits with 127, which
  // the caller sees later as an ordinary exit status. execve does not search PATH, so the first
  // argument must be a usable path.
  return pid;
}

// A child that has already ended stays a zombie until it is waited for, so the pid still belongs
// to it and status receives its real end. An interrupted wait is repeated.
void KillAndReap(pid_t pid, int* status) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// -1 means not started or, for the companion, already reaped; a reaped pid must not be waited for
// or killed again, as the system may reuse it.
struct Children {
  pid_t qemu = -1;
  pid_t companion = -1;
};

Exit RunWithTimeLimit(const std::vector<std::string>& arguments, const fs::path& outputFile,
                      std::chrono::seconds timeLimit, const Watch& watch,
                      const std::optional<std::vector<std::string>>& companion,
                      const std::vector<std::string>& companionEnvironment,
                      const fs::path& companionOutput, int* companionExitCode) {
  Children children;
  children.qemu = Spawn(arguments, outputFile, {});
  if (companion) {
    // QEMU is already running here. Without this kill, a companion that cannot be forked would
    // leave it running with nobody waiting for it.
    try {
      children.companion = Spawn(*companion, companionOutput, companionEnvironment);
    } catch (...) {
      int ignored = 0;
      KillAndReap(children.qemu, &ignored);
      throw;
    }
  }

  // The limit starts once both processes have been forked, on a clock that changes of the system
  // time do not move.
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  auto nextLook = std::chrono::steady_clock::now() + kStopTextInterval;
  Exit exit;
  int status = 0;
  // With wait false this is a single probe, made on each turn of the main loop, so an early finish
  // is recorded promptly. With wait true it polls for up to 10 s and then kills;
  // *companionExitCode is then left as the caller set it.
  auto reapCompanion = [&](bool wait) {
    if (children.companion < 0) {
      return;
    }
    int companionStatus = 0;
    const auto until = std::chrono::steady_clock::now() + kCompanionGrace;
    for (;;) {
      pid_t done = ::waitpid(children.companion, &companionStatus, WNOHANG);
      if (done == children.companion) {
        *companionExitCode = WIFEXITED(companionStatus) ? WEXITSTATUS(companionStatus) : -1;
        children.companion = -1;
        return;
      }
      if (!wait || std::chrono::steady_clock::now() >= until) {
        if (wait) {
          KillAndReap(children.companion, &companionStatus);
          children.companion = -1;
        }
        return;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  };
  for (;;) {
    pid_t done = ::waitpid(children.qemu, &status, WNOHANG);
    // Tested before the deadline, so a machine that has ended by the last poll counts as exited,
    // not as timed out.
    if (done == children.qemu) {
      break;
    }
    // An interrupted call is no failure; the loop simply probes again on its next turn.
    if (done < 0 && errno != EINTR) {
      ::kill(children.qemu, SIGKILL);
      reapCompanion(true);
      throw std::runtime_error("waitpid failed: " + std::string(std::strerror(errno)));
    }
    reapCompanion(false);
    const auto now = std::chrono::steady_clock::now();
    // The deadline is either the full limit or the shorter one set by a stop text; only the first
    // counts as a timeout. The status is not decoded, so the harness's own SIGKILL is not reported
    // as QEMU's signal.
    if (now >= deadline) {
      KillAndReap(children.qemu, &status);
      // The companion still gets its grace here, so a boot with a 120 s limit can take about 130
      // s.
      reapCompanion(true);
      exit.timedOut = exit.stoppedOn.empty();
      return exit;
    }
    // Once a text is found the log is not searched again, so the grace cannot be extended.
    if (exit.stoppedOn.empty() && now >= nextLook) {
      nextLook = now + kStopTextInterval;
      const std::string shown = ReadText(watch.file);
      for (const std::string& text : watch.stopTexts) {
        if (shown.find(text) != std::string::npos) {
          // If one look finds several of the texts, the last in the list is the one reported.
          exit.stoppedOn = text;
          // The deadline only ever moves closer: found at 30 s of 120 s, the kill comes at 31 s;
          // found at 119.5 s, it stays at 120 s.
          deadline = std::min(deadline, now + kStopGrace);
        }
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  reapCompanion(true);
  if (WIFEXITED(status)) {
    exit.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// The logs, and what it takes to boot the same machine again by hand: the
// FAT volume, the firmware variables as they were before the boot, and
// replay.sh, which runs the same QEMU command on them from the kept folder.
// A companion is not started again; replay.sh names it.
void KeepLogs(const fs::path& work, const fs::path& keep, const std::string& commandLine,
              const std::vector<std::string>& arguments, const fs::path& pristineVars,
              const std::vector<std::string>& collected,
              const std::optional<std::vector<std::string>>& companion) {
  std::error_code error;
  fs::remove_all(keep, error);
  fs::create_directories(keep);
  std::vector<std::string> names = {"com1.log", "com2.log", "qemu.log", "companion.log"};
  names.insert(names.end(), collected.begin(), collected.end());
  for (const std::string& name : names) {
    // A boot without a companion has no companion.log, and a companion may not have written each
    // file to collect.
    if (fs::exists(work / name)) {
      fs::copy_file(work / name, keep / name, fs::copy_options::overwrite_existing);
    }
  }
  // This line is unquoted and meant for reading; replay.sh holds the quoted form.
  std::ofstream(keep / "command.txt") << commandLine << '\n';
  // A request without volume files creates no fat directory, so an error here must not fail the
  // boot.
  fs::copy(work / "fat", keep / "fat", fs::copy_options::recursive, error);
  // Copied from the template, since the guest may have changed the vars.fd it ran on.
  fs::copy_file(pristineVars, keep / "vars-pristine.fd", fs::copy_options::overwrite_existing,
                error);
  const std::string workText = work.string();
  std::string line;
  for (std::string argument : arguments) {
    // "file:/tmp/w/com1.log" becomes "file:./com1.log", which works because the script first
    // changes to its own folder. The search resumes just after the inserted dot.
    for (std::size_t at = argument.find(workText); at != std::string::npos;
         at = argument.find(workText, at + 1)) {
      argument.replace(at, workText.size(), ".");
    }
    line += (line.empty() ? "" : " ") + host::ShellQuoted(argument);
  }
  std::string companionNote;
  if (companion) {
    companionNote = "# The test also ran this beside QEMU (not started here):\n#";
    for (const std::string& argument : *companion) {
      companionNote += " " + host::ShellQuoted(argument);
    }
    companionNote += "\n";
  }
  const fs::path script = keep / "replay.sh";
  // The temporary stream closes the file at the end of this statement, before its mode is changed.
  // The script takes a fresh copy of the variables on each run, and its exec makes QEMU's exit
  // status its own.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "# Boots the firmware test's machine again, as the test did; the\n"
                        << "# serial logs here are overwritten with the new boot's.\n"
                        << companionNote << "set -e\ncd \"$(dirname \"$0\")\"\n"
                        << "cp vars-pristine.fd vars.fd && chmod u+w vars.fd\n"
                        << "exec " << line << "\n";
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, error);
}

} // namespace

std::filesystem::path FindExecutable(const std::string& name) {
  return FindOnPath(name);
}

// An override that names nothing usable is an error and does not fall back to the default, so a
// mistyped variable cannot quietly test other firmware. QUARN_QEMU is taken as a path and not
// looked up on PATH.
std::variant<FirmwareTools, std::string> FindFirmwareTools() {
  FirmwareTools tools;
  std::string qemu = FromEnvironment("QUARN_QEMU");
  if (!qemu.empty()) {
    if (!IsExecutable(qemu)) {
      return "QUARN_QEMU names no executable: " + qemu;
    }
  } else {
    qemu = FindOnPath(kQemuName);
    if (qemu.empty()) {
      return std::string(kQemuName) +
             " is not on PATH (Debian package qemu-system-x86; scripts/install-deps.sh "
             "installs it when it can)";
    }
  }
  tools.qemu = qemu;

  struct Image {
    const char* variable;
    const char* fallback;
    // Points into the local tools, so the loop below fills its fields directly.
    fs::path* into;
  } images[] = {{"QUARN_OVMF_CODE", kDefaultOvmfCode, &tools.ovmfCode},
                {"QUARN_OVMF_VARS", kDefaultOvmfVars, &tools.ovmfVars}};
  for (const Image& image : images) {
    std::string path = FromEnvironment(image.variable);
    bool overridden = !path.empty();
    if (!overridden) {
      path = image.fallback;
    }
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
      return overridden ? std::string(image.variable) + " names no file: " + path
                        : "no OVMF image at " + path +
                              " (Debian package ovmf; scripts/install-deps.sh installs it when "
                              "it can)";
    }
    *image.into = path;
  }
  return tools;
}

std::string BootOutcome::Describe() const {
  std::ostringstream out;
  // The stop text comes first because an exit status or signal may be set beside it; a timeout
  // comes before the status, which then holds only defaults.
  if (!stoppedOn.empty()) {
    out << "COM1 showed \"" << stoppedOn << "\" and the machine was stopped";
  } else if (timedOut) {
    out << "the machine was still running at the time limit and was killed";
  } else if (signal != 0) {
    out << "QEMU ended by signal " << signal;
  } else {
    out << "QEMU exited with status " << exitCode;
  }
  out << " after " << wallTime.count() << " ms; logs in " << logs.string();
  if (!qemuOutput.empty()) {
    out << "; QEMU said: " << qemuOutput;
  }
  return out.str();
}

BootOutcome Boot(const BootRequest& request) {
  // Checked before anything is created, so a missing build product is named before any copying
  // starts.
  for (const VolumeFile& file : request.volume) {
    if (!fs::is_regular_file(file.source)) {
      throw std::runtime_error("missing file for the FAT volume: " + file.source.string());
    }
  }

  // Removed on return or exception, so everything wanted from it must be read or copied before
  // this function ends.
  TemporaryDirectory work;
  const fs::path volume = work.Path() / "fat";
  for (const VolumeFile& file : request.volume) {
    fs::path target = volume / file.pathInVolume;
    fs::create_directories(target.parent_path());
    // Without an overwrite option this throws when two entries share one pathInVolume.
    fs::copy_file(file.source, target);
  }
  const fs::path vars = work.Path() / "vars.fd";
  fs::copy_file(request.tools.ovmfVars, vars);
  // The copy takes over the template's mode, which may be read-only, while QEMU opens this drive
  // for writing.
  fs::permissions(vars, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);

  // Order matters: the first pflash drive is the code and the second the variables, and the first
  // -serial is COM1.
  std::vector<std::string> arguments = {
      request.tools.qemu.string(),
      "-machine",
      "q35",
      "-accel",
      "tcg",
      "-m",
      "256",
      "-nographic",
      "-monitor",
      "none",
      "-nic",
      "none",
      "-drive",
      "if=pflash,format=raw,readonly=on,file=" + OptionValue(request.tools.ovmfCode),
      "-drive",
      "if=pflash,format=raw,file=" + OptionValue(vars),
      "-serial",
      "file:" + (work.Path() / "com1.log").string(),
      "-serial",
      "file:" + (work.Path() / "com2.log").string(),
  };
  if (!request.allowReset) {
    arguments.push_back("-no-reboot");
  }
  if (!request.volume.empty()) {
    arguments.insert(arguments.end(), {"-drive", "format=raw,file=fat:rw:" + OptionValue(volume)});
  }
  // These come last and can refine the options above: QEMU merges a second "-machine smm=on" into
  // the q35 machine.
  for (const std::string& argument : request.extraArguments) {
    arguments.push_back(ExpandWork(argument, work.Path()));
  }
  std::optional<std::vector<std::string>> companion;
  std::vector<std::string> companionEnvironment;
  if (request.companion) {
    companion.emplace();
    for (const std::string& argument : request.companion->command) {
      companion->push_back(ExpandWork(argument, work.Path()));
    }
    // Spawn puts these entries ahead of the inherited ones, so they override variables of the same
    // name.
    for (const auto& [name, value] : request.companion->environment) {
      companionEnvironment.push_back(name + "=" + ExpandWork(value, work.Path()));
    }
  }
  std::string commandLine;
  for (const std::string& argument : arguments) {
    commandLine += (commandLine.empty() ? "" : " ") + argument;
  }

  BootOutcome outcome;
  outcome.commandLine = commandLine;
  const auto start = std::chrono::steady_clock::now();
  Exit exit = RunWithTimeLimit(arguments, work.Path() / "qemu.log", request.timeLimit,
                               {work.Path() / "com1.log", request.stopWhenCom1Shows}, companion,
                               companionEnvironment, work.Path() / "companion.log",
                               &outcome.companionExitCode);
  // Includes any time spent waiting for the companion after QEMU ended.
  outcome.wallTime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  outcome.timedOut = exit.timedOut;
  outcome.stoppedOn = exit.stoppedOn;
  outcome.exitCode = exit.exitCode;
  outcome.signal = exit.signal;
  // Read only after QEMU has ended, so the logs are complete.
  outcome.com1 = ReadText(work.Path() / "com1.log");
  outcome.com2 = ReadText(work.Path() / "com2.log");
  outcome.qemuOutput = ReadText(work.Path() / "qemu.log");
  outcome.companionOutput = ReadText(work.Path() / "companion.log");
  for (const std::string& name : request.collect) {
    outcome.collected[name] = ReadText(work.Path() / name);
  }
  // An empty path means the logs are not kept, and outcome.logs stays empty too.
  if (!request.keepLogsIn.empty()) {
    KeepLogs(work.Path(), request.keepLogsIn, commandLine, arguments, request.tools.ovmfVars,
             request.collect, companion);
    outcome.logs = request.keepLogsIn;
  }
  return outcome;
}

} // namespace real_firmware_tests
