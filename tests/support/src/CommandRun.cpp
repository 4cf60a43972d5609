// SPDX-License-Identifier: BSD-2-Clause
// The shell around a command under test, and each test's own folder.
#include "support/CommandRun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace support {

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

std::string ShellLine(const std::string& line, const fs::path& out, const fs::path& err) {
  return line + " >" + out.string() + " 2>" + err.string();
}

Outcome Collect(int status, const fs::path& out, const fs::path& err) {
  Outcome outcome;
  outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = Slurp(out);
  outcome.err = Slurp(err);
  return outcome;
}

bool OneLine(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

fs::path CommandTest::Write(const std::string& name, std::span<const uint8_t> bytes) const {
  const fs::path path = dir_ / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return path;
}

fs::path CommandTest::WriteText(const std::string& name, std::string_view text) const {
  return Write(name, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void CommandTest::SetUp() {
  // Parameterised tests' names hold a '/'.
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test.test_suite_name()) + "." + test.name();
  for (char& c : name) {
    c = c == '/' ? '.' : c;
  }
  dir_ = fs::temp_directory_path() / ("quarn-test-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void CommandTest::TearDown() {
  fs::remove_all(dir_);
}

} // namespace support
