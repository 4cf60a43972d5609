// SPDX-License-Identifier: BSD-2-Clause
// Bounded reads and safe outputs on POSIX descriptors. What a path names is
// taken from stat (links followed) before anything is opened, and again from
// the open descriptor, so that a path swapped in between is still refused.
#include "host/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

namespace quarn {

namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// The kind of a file that is not a regular one, with its article.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISFIFO(mode)) {
    return "a pipe";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a file";
}

// Closes a descriptor on every way out.
class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // 0, or the errno of a failed close (where a file system reports a
  // delayed write error).
  int Close() {
    int error = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) {
      error = errno;
    }
    fd_ = -1;
    return error;
  }

private:
  int fd_;
};

// 0, or the errno of the write that failed.
int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    data += n;
    size -= std::size_t(n);
  }
  return 0;
}

// An ostream's buffer over a descriptor opened at the first write (so that
// no file exists while the run goes on), keeping the first error.
class DescriptorBuffer : public std::streambuf {
public:
  // open: a descriptor, or -1 with errno set.
  explicit DescriptorBuffer(std::function<int()> open) : open_(std::move(open)) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  int Error() const { return error_; }
  // Opens the descriptor if nothing was written yet; false on an error.
  bool Open() {
    if (fd_ < 0 && error_ == 0) {
      fd_ = open_();
      error_ = fd_ < 0 ? errno : 0;
    }
    return error_ == 0;
  }

protected:
  int_type overflow(int_type c) override {
    if (!Drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

private:
  bool Drain() {
    if (Open()) {
      error_ = WriteAll(fd_, pbase(), std::size_t(pptr() - pbase()));
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
  }

  std::function<int()> open_;
  int fd_ = -1;
  int error_ = 0;
  char buffer_[1 << 16];
};

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

// The file a path names now (links followed), if there is one.
std::optional<Identity> IdentityOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return Identity{st.st_dev, st.st_ino};
}

// /dev/stdout, /dev/fd/1, /proc/self/fd/1: the names of a descriptor the
// tool was given, not places. What they reach is written directly, and a
// regular file there (a redirected standard output) is appended to.
bool DescriptorName(const std::string& path) {
  const std::string normal = fs::path(path).lexically_normal().string();
  return normal == "/dev/stdout" || normal == "/dev/stderr" || normal.rfind("/dev/fd/", 0) == 0 ||
         normal.rfind("/proc/", 0) == 0;
}

bool Direct(const struct stat& st, const std::string& path) {
  return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) ||
         (S_ISREG(st.st_mode) && DescriptorName(path));
}

} // namespace

std::string SizeText(uint64_t bytes) {
  if (bytes != 0 && bytes % (1u << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes != 0 && bytes % (1u << 10) == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string ReadWithin(const fs::path& path, uint64_t limit, const std::string& what) {
  const std::string name = path.string();
  const auto tooLarge = [&] {
    return FileError(name, "is larger than the " + SizeText(limit) + " " + what + " may be");
  };
  struct stat st {};
  // Named kinds are refused before they are opened: opening a pipe blocks,
  // opening some devices does something.
  if (::stat(name.c_str(), &st) != 0) {
    throw FileError(name, "cannot open " + what + ": " + ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw FileError(name, "is " + KindOf(st.st_mode) + ", not a regular file");
  }
  const Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) {
    throw FileError(name, "cannot open " + what + ": " + ErrnoText(errno));
  }
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw FileError(name, "is " + KindOf(st.st_mode) + ", not a regular file");
  }
  if (uint64_t(st.st_size) > limit) {
    throw tooLarge();
  }
  // The size stat gives is a hint (files of /proc say 0, a file may grow):
  // the limit holds for what is read.
  std::string bytes;
  bytes.reserve(std::size_t(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw FileError(name, "cannot read " + what + ": " + ErrnoText(errno));
    }
    if (n == 0) {
      return bytes;
    }
    if (bytes.size() + std::size_t(n) > limit) {
      throw tooLarge();
    }
    bytes.append(chunk, std::size_t(n));
  }
}

bool WrittenDirectly(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && Direct(st, path);
}

// ---- Outputs ----------------------------------------------------------------

struct Outputs::Target {
  std::string given, what, refusal;
  fs::path place; // the file replaced (links resolved), or the device written
  bool direct = false, append = false;
  std::optional<Identity> identity; // of what the path named before the run
  // A regular file or a new name: the temporary file beside `place`.
  fs::path temporary;
  Descriptor fd;
  std::unique_ptr<DescriptorBuffer> buffer;
  // A device or a pipe: the content until Commit.
  std::ostringstream held;
  std::unique_ptr<std::ostream> stream;

  [[noreturn]] void Refuse(const std::string& cause) const { throw FileError(refusal, cause); }
  void Remove() {
    fd.Close();
    if (!temporary.empty()) {
      ::unlink(temporary.c_str());
      temporary.clear();
    }
  }
};

Outputs::Outputs() = default;

Outputs::~Outputs() {
  Discard();
}

void Outputs::Discard() {
  for (const auto& target : targets_) {
    target->Remove();
  }
}

void Outputs::Input(const fs::path& path, const std::string& what) {
  inputs_.push_back({path, what});
}

std::ostream& Outputs::Add(const std::string& path, const std::string& what,
                           const std::string& refusal) {
  auto target = std::make_unique<Target>();
  target->given = path;
  target->what = what;
  target->refusal = refusal;
  struct stat st {};
  struct stat link {};
  std::error_code error;
  if (::stat(path.c_str(), &st) == 0) {
    if (Direct(st, path)) {
      target->direct = true;
      target->append = S_ISREG(st.st_mode);
      target->place = path;
      if (::access(path.c_str(), W_OK) != 0) {
        target->Refuse("cannot open " + KindOf(st.st_mode) + " for writing: " + ErrnoText(errno));
      }
    } else if (S_ISREG(st.st_mode)) {
      // Through a link, the file it names is replaced, not the link.
      target->place = fs::canonical(path, error);
      if (error) {
        target->Refuse(error.message());
      }
    } else {
      target->Refuse("it is " + KindOf(st.st_mode));
    }
    target->identity = Identity{st.st_dev, st.st_ino};
  } else if (errno != ENOENT) {
    target->Refuse(ErrnoText(errno));
  } else if (::lstat(path.c_str(), &link) == 0) {
    target->Refuse("it is a link to nothing");
  } else {
    const fs::path given(path);
    const fs::path folder = given.has_parent_path() ? given.parent_path() : fs::path(".");
    struct stat parent {};
    if (::stat(folder.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
      target->Refuse("no folder '" + folder.string() + "' to write into");
    }
    target->place = fs::weakly_canonical(fs::absolute(given, error), error);
    if (error) {
      target->Refuse(error.message());
    }
  }

  // Each file is written once, by one output, and never over an input.
  for (const Named& input : inputs_) {
    const std::optional<Identity> in = IdentityOf(input.path);
    if (in && target->identity && *in == *target->identity) {
      target->Refuse("it is " + input.what + ", an input");
    }
  }
  for (const auto& other : targets_) {
    const bool same = target->identity ? other->identity == target->identity
                                       : !other->identity && other->place == target->place;
    // Character devices take any number of writers (/dev/null twice is fine).
    if (same && !(target->direct && S_ISCHR(st.st_mode))) {
      target->Refuse("it is also " + other->what);
    }
  }

  if (target->direct) {
    target->stream = std::make_unique<std::ostream>(target->held.rdbuf());
  } else {
    // Beside the file it replaces, so that the rename stays in one file
    // system; hidden, and named for it. Made once for the check now, and
    // again when the output is written.
    const std::string pattern =
        (target->place.parent_path() / ("." + target->place.filename().string() + ".XXXXXX"))
            .string();
    std::string probe = pattern;
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
      target->Refuse("cannot create a file beside it: " + ErrnoText(errno));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    // The file keeps the permissions it had; a new one gets the usual ones.
    mode_t mode = 0;
    if (target->identity) {
      mode = st.st_mode & 07777;
    } else {
      mode = ::umask(0);
      ::umask(mode);
      mode = 0666 & ~mode;
    }
    Target* const t = target.get();
    target->buffer = std::make_unique<DescriptorBuffer>([t, pattern, mode] {
      std::string name = pattern;
      const int made = ::mkostemp(name.data(), O_CLOEXEC);
      if (made >= 0) {
        ::fchmod(made, mode);
        t->fd.Reset(made);
        t->temporary = name;
      }
      return made;
    });
    target->stream = std::make_unique<std::ostream>(target->buffer.get());
  }
  targets_.push_back(std::move(target));
  return *targets_.back()->stream;
}

void Outputs::Commit() {
  // Every file complete on disk before any appears.
  for (const auto& target : targets_) {
    if (target->direct) {
      continue;
    }
    target->buffer->Open(); // an output with nothing in it is an empty file
    target->stream->flush();
    int error = target->buffer->Error();
    if (error == 0 && ::fsync(target->fd.Get()) != 0) {
      error = errno;
    }
    if (const int closed = target->fd.Close(); error == 0) {
      error = closed;
    }
    if (error != 0) {
      Discard();
      target->Refuse(ErrnoText(error));
    }
  }
  for (const auto& target : targets_) {
    if (target->direct) {
      continue;
    }
    // Only a regular file is replaced, even if the place changed during the run.
    struct stat now {};
    const bool replaceable =
        ::lstat(target->place.c_str(), &now) != 0 ? errno == ENOENT : S_ISREG(now.st_mode);
    if (!replaceable || ::rename(target->temporary.c_str(), target->place.c_str()) != 0) {
      const std::string cause = replaceable ? ErrnoText(errno) : "it is " + KindOf(now.st_mode);
      Discard();
      target->Refuse(cause);
    }
    target->temporary.clear();
  }
  for (const auto& target : targets_) {
    if (!target->direct) {
      continue;
    }
    const Descriptor fd(::open(target->place.c_str(),
                               O_WRONLY | O_CLOEXEC | O_NOCTTY | (target->append ? O_APPEND : 0)));
    if (fd.Get() < 0) {
      target->Refuse("cannot open it for writing: " + ErrnoText(errno));
    }
    struct stat now {};
    if (::fstat(fd.Get(), &now) != 0 || !Direct(now, target->place.string())) {
      target->Refuse("it is no longer a device or a pipe");
    }
    const std::string text = target->held.str();
    if (const int error = WriteAll(fd.Get(), text.data(), text.size())) {
      target->Refuse(ErrnoText(error));
    }
  }
}

} // namespace quarn
