// SPDX-License-Identifier: BSD-2-Clause
// What the firmware boot-test programs share: one boot serves every case of
// a program (a boot takes seconds), so it runs when the first case starts
// and every case reads its outcome. Without QEMU or OVMF (or what else the
// boot needs) every case is skipped with the reason and the program exits
// with 77, which ctest counts as skipped.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>

#include "QemuBoot.h"

namespace real_firmware_tests {

// A boot's outcome as the cases read it: Result derives from this. A boot that
// sets skipReason skips every case; one that throws fails every case.
struct SharedRun {
  std::string skipReason;
  std::string error;
};

// Boot(tools) runs the machine once; it may set skipReason itself for a
// tool of its own that is missing.
template <typename Result, Result (*Boot)(const FirmwareTools&)>
class SharedBootTest : public testing::Test {
public:
  static const Result& Shared() {
    static const Result result = Start();
    return result;
  }

  // RUN_ALL_TESTS's result, or 77 when every case was skipped for want of a
  // tool. Starts no boot: a program whose cases were all filtered out never
  // booted.
  static int ExitCode(int result) {
    if (result == 0 && skipped) {
      std::cout << "SKIPPED: " << Shared().skipReason << '\n';
      return 77;
    }
    return result;
  }

protected:
  void SetUp() override {
    const Result& shared = Shared();
    if (!shared.skipReason.empty()) {
      GTEST_SKIP() << shared.skipReason;
    }
    ASSERT_TRUE(shared.error.empty()) << shared.error;
    run = &shared;
  }

  const Result* run = nullptr;

private:
  static Result Start() {
    Result result;
    auto tools = FindFirmwareTools();
    if (const std::string* reason = std::get_if<std::string>(&tools)) {
      result.skipReason = *reason;
    } else {
      try {
        result = Boot(std::get<FirmwareTools>(tools));
      } catch (const std::exception& error) {
        result.error = error.what();
      }
    }
    skipped = !result.skipReason.empty();
    return result;
  }

  static inline bool skipped = false;
};

// A later passing run replaces the last boot's logs; a failed boot's stay in
// failed-boot beside them, so that a second boot does not wipe the evidence.
inline void KeepLogsOfAFailedBoot(int result, const std::filesystem::path& logs) {
  if (result == 0 || logs.empty() || !std::filesystem::exists(logs)) {
    return;
  }
  const std::filesystem::path kept = logs.parent_path() / "failed-boot";
  std::error_code error;
  std::filesystem::remove_all(kept, error);
  std::filesystem::copy(logs, kept, std::filesystem::copy_options::recursive, error);
  std::cout << "logs of the failed boot: " << (error ? logs : kept).string() << '\n';
}

// A parameterised case's name from a scenario's ("cmos-zero" -> cmos_zero).
inline std::string CaseName(std::string_view scenario) {
  std::string name(scenario);
  for (char& c : name) {
    c = c == '-' ? '_' : c;
  }
  return name;
}

} // namespace real_firmware_tests
