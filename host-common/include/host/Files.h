// SPDX-License-Identifier: BSD-2-Clause
// Files the host tools read and write. An input is a regular file of at
// most a stated size, read through one open descriptor (never a device, a
// pipe or a folder, which could give bytes without end or block). An
// output replaces only a regular file, whole or not at all (a temporary
// file beside it, renamed over it); a character device or a pipe is written
// directly, and so is what a descriptor's name (/dev/stdout, /dev/fd/N)
// reaches, appended to when it is a regular file; anything else is refused
// before the run. Direct outputs are held in memory until Commit, so a run
// that fails writes nothing anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

// A file that could not be read or written: what() is "PATH: cause", the
// cause alone for callers that name the path themselves.
class FileError : public std::runtime_error {
public:
  FileError(const std::string& path, const std::string& cause)
      : std::runtime_error(path + ": " + cause), cause_(cause) {}
  const std::string& Cause() const { return cause_; }

private:
  std::string cause_;
};

// "64 MiB", "512 KiB", "100 bytes".
std::string SizeText(uint64_t bytes);

// The bytes of a regular file of at most `limit` bytes. `what` names the
// file in the cause ("the scenario file": "cannot open the scenario file:
// No such file or directory", "is a character device, not the scenario
// file", "is larger than the 4 MiB the scenario file may be").
std::string ReadWithin(const std::filesystem::path& path, uint64_t limit, const std::string& what);

// Whether an output at `path` would be written directly: a character
// device or a pipe (links followed), or a descriptor's name.
bool WrittenDirectly(const std::string& path);

// The files one run writes, checked against each other and against its
// inputs before the run, and made to appear together once it is over.
class Outputs {
public:
  Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  // Removes the temporary files of what was not committed.
  ~Outputs();

  // A file the run reads, which no output may replace; `what`: "the image".
  void Input(const std::filesystem::path& path, const std::string& what);
  // Checks the target now (a folder, a socket, a missing folder to write
  // into, the same file as another output or an input) and gives the stream
  // its content goes to. `what` names it ("the --vcd file"); `refusal`
  // opens every message about it ("--vcd: cannot write 'a'"). Throws
  // FileError(path, cause) whose what() is "refusal: cause".
  std::ostream& Add(const std::string& path, const std::string& what, const std::string& refusal);
  // Renames every regular file into place, then writes each device or pipe.
  // Throws FileError for the first that fails (the files not yet renamed are
  // removed).
  void Commit();
  // Removes every temporary file; nothing appears.
  void Discard();

private:
  struct Target;
  struct Named {
    std::filesystem::path path;
    std::string what;
  };
  std::vector<Named> inputs_;
  std::vector<std::unique_ptr<Target>> targets_;
};

} // namespace host
