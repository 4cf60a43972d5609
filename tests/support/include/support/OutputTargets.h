// SPDX-License-Identifier: BSD-2-Clause
// The kinds of place a tool's output may be pointed at, made in a test's
// folder, and what each must get: replaced whole (a regular file or a new
// name, also through a link), written directly (a character device, a
// pipe), or refused with exit status 2 and left as it was. The character
// device is a node of the test's own (the null device's numbers) where the
// test may make one, so that a tool that replaced it would not take the
// machine's /dev/null; elsewhere it is /dev/null, whose type is checked
// before and after.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace support {

enum class OutputGets { Whole, Direct, Refused };

struct OutputTarget {
  const char* name;
  OutputGets gets;
  const char* says; // Refused: part of the one line on standard error
};

inline void PrintTo(const OutputTarget& target, std::ostream* out) {
  *out << target.name;
}

inline constexpr OutputTarget kOutputTargets[] = {
    {"regular_file", OutputGets::Whole, ""},
    {"new_name", OutputGets::Whole, ""},
    {"link_to_a_regular_file", OutputGets::Whole, ""},
    {"character_device", OutputGets::Direct, ""},
    {"link_to_a_character_device", OutputGets::Direct, ""},
    {"pipe", OutputGets::Direct, ""},
    {"folder", OutputGets::Refused, "it is a folder"},
    {"socket", OutputGets::Refused, "it is a socket"},
    {"block_device", OutputGets::Refused, "it is a block device"},
    {"in_a_missing_folder", OutputGets::Refused, "no folder '"},
    {"link_to_nothing", OutputGets::Refused, "it is a link to nothing"},
};

// What a place is: its type without and with links followed, a device's
// numbers, a regular file's bytes, a link's target.
struct Place {
  bool exists = false;
  mode_t type = 0, followedType = 0;
  dev_t device = 0;
  std::string bytes, link;
  bool operator==(const Place&) const = default;
};

inline Place PlaceOf(const std::filesystem::path& path) {
  Place place;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return place;
  }
  place.exists = true;
  place.type = st.st_mode & S_IFMT;
  if (S_ISLNK(st.st_mode)) {
    place.link = std::filesystem::read_symlink(path).string();
  }
  if (::stat(path.c_str(), &st) == 0) {
    place.followedType = st.st_mode & S_IFMT;
    place.device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      place.bytes = text.str();
    }
  }
  return place;
}

// The names in a folder.
inline std::set<std::string> NamesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Makes `target` as `name` in `folder`; the path to give the tool, or
// nothing where this kind cannot be made here (a block device without the
// privilege to make one).
inline std::optional<std::filesystem::path> MakeTarget(const OutputTarget& target,
                                                       const std::filesystem::path& folder,
                                                       const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path path = folder / name;
  const std::string kind = target.name;
  const auto device = [&](const fs::path& at) -> fs::path {
    // A node of our own: what a faulty tool would replace is then not the machine's.
    return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? at : fs::path("/dev/null");
  };
  if (kind == "regular_file") {
    std::ofstream(path) << "old\n";
  } else if (kind == "new_name") {
  } else if (kind == "link_to_a_regular_file") {
    std::ofstream(folder / "linked") << "old\n";
    fs::create_symlink("linked", path);
  } else if (kind == "character_device") {
    return device(path);
  } else if (kind == "link_to_a_character_device") {
    fs::create_symlink(device(folder / "null"), path);
  } else if (kind == "pipe") {
    if (::mkfifo(path.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << path;
    }
  } else if (kind == "folder") {
    fs::create_directory(path);
  } else if (kind == "socket") {
    // Bound by its name from inside the folder: a socket's path is short.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    const fs::path back = fs::current_path();
    fs::current_path(folder);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    fs::current_path(back);
    ::close(fd);
    if (!bound) {
      ADD_FAILURE() << "cannot bind a socket at " << path;
      return std::nullopt;
    }
  } else if (kind == "block_device") {
    if (::mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0) {
      return std::nullopt;
    }
  } else if (kind == "in_a_missing_folder") {
    return folder / "no-such-folder" / name;
  } else if (kind == "link_to_nothing") {
    fs::create_symlink("no-such-file", path);
  }
  return path;
}

// Runs `command` (a shell command line, output to out and err in folder),
// with a reader on `path` when it is a pipe, whose bytes go to `captured`.
// The exit status, or -1 when the command did not exit.
inline int RunWithReader(const std::string& command, const std::filesystem::path& path,
                         const std::filesystem::path& captured) {
  struct stat st {};
  const bool pipe = ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  // A reader still waiting once the command is over (a tool that replaced
  // the pipe never opened it) is stopped after a while.
  const std::string line = pipe ? "cat '" + path.string() + "' > '" + captured.string() +
                                      "' & reader=$!; " + command +
                                      "; status=$?; (sleep 5; kill $reader 2>/dev/null) & "
                                      "wait $reader; exit $status"
                                : command;
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace support
