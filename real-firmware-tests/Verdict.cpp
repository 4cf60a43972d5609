// SPDX-License-Identifier: BSD-2-Clause
// quarn-fwtest-verdict COM1LOG [QEMU_STATUS]: the verdict of a firmware
// check application's run from its console log, for scripts/run.sh. Exit
// status 0 when the application came to its last line with every check
// passed, 1 when a check failed or it never came there, 2 when the log
// cannot be read. One line on standard error says which.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ConsoleLog.h"
#include "host/Files.h"

namespace {

constexpr uint64_t kMaxLog = 64ull << 20;
constexpr std::string_view kEnforced = "secure-boot 01 setup-mode 00";

// The firmware's Secure Boot state as the application recorded it, if it did.
std::string SecureBootState(const real_firmware_tests::ConsoleLog& log) {
  std::vector<const std::vector<std::string>*> lists = {&log.records};
  for (const auto& section : log.scenarios) {
    lists.push_back(&section.records);
  }
  for (const auto* records : lists) {
    for (const std::string& record : *records) {
      if (record.starts_with("secure-boot ")) {
        return record.substr(0, record.find_last_not_of(' ') + 1);
      }
    }
  }
  return {};
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: quarn-fwtest-verdict COM1LOG [QEMU_STATUS]\n");
    return 2;
  }
  std::string raw;
  try {
    raw = host::ReadWithin(argv[1], kMaxLog, "the console log");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "run.sh: %s\n", error.what());
    return 2;
  }
  const real_firmware_tests::ConsoleLog log = real_firmware_tests::ParseConsoleLog(raw);
  int passed = 0;
  std::string failed;
  auto tally = [&](const std::vector<real_firmware_tests::AppCheck>& checks,
                   const std::string& section) {
    for (const auto& check : checks) {
      if (check.passed) {
        ++passed;
      } else {
        failed += (failed.empty() ? "" : ", ") + section + check.name + " (" + check.detail + ")";
      }
    }
  };
  tally(log.strayChecks, "");
  for (const auto& section : log.scenarios) {
    tally(section.checks, section.name + "/");
  }
  if (log.endFailed) {
    failed += std::string(failed.empty() ? "" : ", ") + "the machine did not end";
  }
  const std::string state = SecureBootState(log);
  if (!failed.empty()) {
    const std::string firmware =
        state.empty() || state == kEnforced
            ? ""
            : "; the firmware reports " + state + ", not Secure Boot enforced";
    std::fprintf(stderr, "run.sh: Secure Boot check failed: %s%s\n", failed.c_str(),
                 firmware.c_str());
    return 1;
  }
  if (!log.finished && !log.reset) {
    std::string why = log.firmwareText.size() == raw.size()
                          ? "never started (no QUARN-FWTEST line on COM1)"
                          : "stopped before its last line";
    if (argc == 3 && std::string(argv[2]) != "0") {
      why += std::string(", QEMU ended with status ") + argv[2];
    }
    std::fprintf(stderr, "run.sh: the Secure Boot check application %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "run.sh: all %d Secure Boot checks passed (%s)\n", passed, state.c_str());
  return 0;
}
