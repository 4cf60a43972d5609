// SPDX-License-Identifier: BSD-2-Clause
// quarn-fv: makes QuarnDxe's firmware file, inserts it into a firmware
// image's DXE volume and lists an image's volumes and files. Exit status 0
// on success, 2 for bad input or usage (one line on standard error names the
// fault; no output file is written), 1 when the output cannot be written.
// Inputs are only read; an output goes to a temporary name first and is
// renamed into place once complete.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "Commands.h"

namespace {

namespace fs = std::filesystem;
using quarn::fv::FvError;

constexpr int kSuccess = 0, kWriteFailed = 1, kBadInput = 2;
constexpr uintmax_t kMaxInputBytes = 256u << 20;

struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> ReadInput(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    throw FvError(path.string() + ": no such file");
  }
  const uintmax_t size = fs::file_size(path, error);
  if (error || size > kMaxInputBytes) {
    throw FvError(path.string() + ": larger than the 256 MiB this tool reads");
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw FvError(path.string() + ": cannot be read");
  }
  return bytes;
}

// The output must go into an existing directory and must not be an input.
void CheckOutput(const fs::path& output, std::initializer_list<const fs::path*> inputs) {
  std::error_code error;
  const fs::path directory = output.has_parent_path() ? output.parent_path() : fs::path(".");
  if (!fs::is_directory(directory, error)) {
    throw FvError(output.string() + ": no directory " + directory.string() + " to write into");
  }
  for (const fs::path* input : inputs) {
    if (fs::exists(output, error) && fs::equivalent(output, *input, error)) {
      throw FvError(output.string() + ": the output would replace an input");
    }
  }
}

// Written whole under a temporary name beside the output, then renamed, so
// that a failure leaves no partial file and an existing one untouched.
void WriteOutput(const fs::path& output, const std::vector<uint8_t>& bytes) {
  const fs::path directory = output.has_parent_path() ? output.parent_path() : fs::path(".");
  std::string pattern = (directory / ("." + output.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw WriteError(output.string() +
                     ": cannot create a temporary file beside it: " + std::strerror(errno));
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(pattern.c_str());
      throw WriteError(output.string() + ": write failed: " + std::strerror(saved));
    }
    written += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 || ::rename(pattern.c_str(), output.c_str()) != 0) {
    const int saved = errno;
    ::unlink(pattern.c_str());
    throw WriteError(output.string() + ": cannot be written: " + std::strerror(saved));
  }
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"quarn-fv: firmware files and volumes for QuarnDxe"};
  app.require_subcommand(1);

  fs::path peImage, ffsOutput;
  std::string guidText = quarn::fv::kQuarnDxeFileName.ToString(), uiName = "QuarnDxe";
  CLI::App* ffs = app.add_subcommand("ffs", "wrap a boot-service driver image into a DRIVER file");
  ffs->add_option("image", peImage, "PE32+ boot-service driver (QuarnDxe.efi)")->required();
  ffs->add_option("-o,--output", ffsOutput, "the firmware file to write")->required();
  ffs->add_option("--guid", guidText, "file name GUID (default: QuarnDxe's)");
  ffs->add_option("--name", uiName, "user-interface name (default: QuarnDxe)");

  fs::path firmware, driverFile, fdOutput;
  std::string volumeText;
  CLI::App* insert = app.add_subcommand("insert", "insert a DRIVER file into the DXE volume");
  insert->add_option("firmware", firmware, "firmware image (OVMF_CODE_4M.fd)")->required();
  insert->add_option("file", driverFile, "firmware file (QuarnDxe.ffs)")->required();
  insert->add_option("-o,--output", fdOutput, "the firmware image to write")->required();
  insert->add_option("--volume", volumeText, "name GUID of the volume to insert into");

  fs::path listed;
  CLI::App* list = app.add_subcommand("list", "show the volume and file tree");
  list->add_option("firmware", listed, "firmware image")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "quarn-fv: " << e.what() << " (try --help)\n";
    return kBadInput;
  }

  try {
    if (*ffs) {
      const auto guid = quarn::fv::Guid::Parse(guidText);
      if (!guid) {
        throw FvError("--guid " + guidText + " is not a GUID");
      }
      if (uiName.empty()) {
        throw FvError("--name must not be empty");
      }
      CheckOutput(ffsOutput, {&peImage});
      const std::vector<uint8_t> pe = ReadInput(peImage);
      std::vector<uint8_t> file;
      try {
        file = quarn::fv::MakeDriverFile(pe, *guid, uiName);
      } catch (const FvError& error) {
        throw FvError(peImage.string() + ": " + error.what());
      }
      WriteOutput(ffsOutput, file);
    } else if (*insert) {
      std::optional<quarn::fv::Guid> volume;
      if (!volumeText.empty()) {
        volume = quarn::fv::Guid::Parse(volumeText);
        if (!volume) {
          throw FvError("--volume " + volumeText + " is not a GUID");
        }
      }
      CheckOutput(fdOutput, {&firmware, &driverFile});
      const std::vector<uint8_t> image = ReadInput(firmware);
      const std::vector<uint8_t> file = ReadInput(driverFile);
      quarn::fv::InsertResult result;
      try {
        result = quarn::fv::InsertFile(image, file, volume);
      } catch (const FvError& error) {
        throw FvError(firmware.string() + ": " + error.what());
      }
      WriteOutput(fdOutput, result.image);
      std::cout << "inserted " << driverFile.filename().string() << " (" << result.fileSize
                << " bytes) into volume " << result.volume << " at 0x" << std::hex
                << result.fileOffset << std::dec << "\n";
    } else if (*list) {
      const std::vector<uint8_t> image = ReadInput(listed);
      try {
        std::cout << quarn::fv::ListImage(image);
      } catch (const FvError& error) {
        throw FvError(listed.string() + ": " + error.what());
      }
    }
  } catch (const FvError& error) {
    std::cerr << "quarn-fv: " << error.what() << "\n";
    return kBadInput;
  } catch (const WriteError& error) {
    std::cerr << "quarn-fv: " << error.what() << "\n";
    return kWriteFailed;
  } catch (const std::bad_alloc&) {
    std::cerr << "quarn-fv: out of memory\n";
    return kWriteFailed;
  }
  return kSuccess;
}
