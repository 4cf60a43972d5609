// SPDX-License-Identifier: BSD-2-Clause
// Running the quarn-board command as a person or a script would: through
// the shell, in a fresh folder per test, with its exit status, standard
// output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ImageFile.h"

namespace quarn::test {

struct Outcome {
  // Stays -1 when the shell did not exit normally. No real exit status can equal it, since those
  // run from 0 to 255.
  int exit = -1;
  std::string out, err;
};

class Command : public testing::Test {
protected:
  void SetUp() override {
    // One folder, also for a parameterized test ("Name/Case"), all removed after.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-board-test-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The arguments reach the shell unquoted: spaces separate them and shell characters act. Each
  // call overwrites the two capture files, but the returned Outcome holds its own copy, so a test
  // can compare several runs.
  Outcome Run(const std::string& arguments) {
    const std::filesystem::path out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string line = std::string(QUARN_BOARD_COMMAND) + " " + arguments + " >" +
                             out.string() + " 2>" + err.string();
    const int status = std::system(line.c_str());
    Outcome outcome;
    outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes o = ReadFile(out), e = ReadFile(err);
    outcome.out.assign(o.begin(), o.end());
    outcome.err.assign(e.begin(), e.end());
    return outcome;
  }
  std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
    const std::filesystem::path path = dir_ / name;
    WriteFile(path, bytes);
    return path;
  }
  std::filesystem::path WriteText(const std::string& name, const std::string& text) {
    return Write(name, Bytes(text.begin(), text.end()));
  }

  std::filesystem::path dir_;
};

// The first newline must also be the last character: "a\n" passes, while "", "a" and "a\nb\n"
// fail.
inline bool OneLine(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

} // namespace quarn::test
