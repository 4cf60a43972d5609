// SPDX-License-Identifier: BSD-2-Clause
// Running a command as a person or a script would: through the shell, with
// its exit status, standard output and standard error. CommandTest gives
// each test a fresh folder of its own for the command's files and output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace support {

struct Outcome {
  int exit = -1; // -1: ended by a signal
  std::string out, err;
};

// The line as the shell runs it, standard output and standard error into
// `out` and `err`.
std::string ShellLine(const std::string& line, const std::filesystem::path& out,
                      const std::filesystem::path& err);
// What a finished shell line left: std::system's status and the two files.
Outcome Collect(int status, const std::filesystem::path& out, const std::filesystem::path& err);

// The text is one line, ended by its only line end.
bool OneLine(const std::string& text);

// A fixture for the tests of one command ("quarn-fv", "timeout 60 quarn-board run").
class CommandTest : public testing::Test {
public:
  // The command with `arguments`, to be run while the test does more (a
  // debugger's client); Finish gives its outcome from std::system's status.
  std::string Line(const std::string& arguments) const {
    return ShellLine(command_ + " " + arguments, dir_ / "stdout", dir_ / "stderr");
  }
  Outcome Finish(int status) const { return Collect(status, dir_ / "stdout", dir_ / "stderr"); }
  Outcome Run(const std::string& arguments) const {
    return Finish(std::system(Line(arguments).c_str()));
  }

  // A file in the test's folder, written (an existing one replaced) or just named.
  std::filesystem::path Write(const std::string& name, std::span<const uint8_t> bytes) const;
  std::filesystem::path WriteText(const std::string& name, std::string_view text) const;
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

protected:
  explicit CommandTest(std::string command) : command_(std::move(command)) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir_; // holds "stdout" and "stderr" once a command ran

private:
  std::string command_;
};

} // namespace support
