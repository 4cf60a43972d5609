// SPDX-License-Identifier: BSD-2-Clause
// quarn-fv: makes QuarnDxe's firmware file, inserts it into a firmware
// image's DXE volume and lists an image's volumes and files. Exit status 0
// on success, 2 for bad input or usage or an output that cannot be written
// (one line on standard error names the fault; no output file is written).
// Inputs are only read; -o replaces only a regular file, through a temporary
// file renamed into place once complete, writes a device or a pipe directly
// and refuses anything else (quarn::Outputs).
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <optional>

#include "Commands.h"
#include "host/Files.h"

namespace {

namespace fs = std::filesystem;
using quarn::fv::FvError;

constexpr int kSuccess = 0, kBadInput = 2;

std::vector<uint8_t> ReadInput(const fs::path& path, const std::string& what) {
  try {
    const std::string bytes = quarn::ReadWithin(path, quarn::fv::kMaxInputBytes, what);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  } catch (const quarn::FileError& error) {
    throw FvError(error.what());
  }
}

// The output is checked against its inputs before they are read.
std::ostream& AddOutput(quarn::Outputs& outputs, const fs::path& output, const std::string& what) {
  try {
    return outputs.Add(output.string(), what, output.string() + ": cannot write " + what);
  } catch (const quarn::FileError& error) {
    throw FvError(error.what());
  }
}

void Write(std::ostream& out, const std::vector<uint8_t>& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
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

  // A word where the command belongs is named, not "a subcommand is required".
  const auto named = [&](const char* word) {
    for (const CLI::App* command : {ffs, insert, list}) {
      if (command->check_name(word)) {
        return true;
      }
    }
    return false;
  };
  if (argc > 1 && argv[1][0] != '-' && !named(argv[1])) {
    std::cerr << "quarn-fv: unknown command '" << argv[1]
              << "' (ffs, insert or list; try --help)\n";
    return kBadInput;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "quarn-fv: " << e.what() << " (try --help)\n";
    return kBadInput;
  }

  quarn::Outputs outputs;
  try {
    if (*ffs) {
      const auto guid = quarn::fv::Guid::Parse(guidText);
      if (!guid) {
        throw FvError("--guid " + guidText + " is not a GUID");
      }
      if (uiName.empty()) {
        throw FvError("--name must not be empty");
      }
      outputs.Input(peImage, "the image");
      std::ostream& out = AddOutput(outputs, ffsOutput, "the firmware file");
      const std::vector<uint8_t> pe = ReadInput(peImage, "the image");
      std::vector<uint8_t> file;
      try {
        file = quarn::fv::MakeDriverFile(pe, *guid, uiName);
      } catch (const FvError& error) {
        throw FvError(peImage.string() + ": " + error.what());
      }
      Write(out, file);
    } else if (*insert) {
      std::optional<quarn::fv::Guid> volume;
      if (!volumeText.empty()) {
        volume = quarn::fv::Guid::Parse(volumeText);
        if (!volume) {
          throw FvError("--volume " + volumeText + " is not a GUID");
        }
      }
      outputs.Input(firmware, "the firmware image");
      outputs.Input(driverFile, "the driver file");
      std::ostream& out = AddOutput(outputs, fdOutput, "the firmware image");
      const std::vector<uint8_t> image = ReadInput(firmware, "the firmware image");
      const std::vector<uint8_t> file = ReadInput(driverFile, "the driver file");
      quarn::fv::InsertResult result;
      try {
        result = quarn::fv::InsertFile(image, file, volume);
      } catch (const FvError& error) {
        throw FvError(firmware.string() + ": " + error.what());
      }
      Write(out, result.image);
      std::cout << "inserted " << driverFile.filename().string() << " (" << result.fileSize
                << " bytes) into volume " << result.volume << " at 0x" << std::hex
                << result.fileOffset << std::dec << "\n";
    } else if (*list) {
      const std::vector<uint8_t> image = ReadInput(listed, "the firmware image");
      try {
        std::cout << quarn::fv::ListImage(image);
      } catch (const FvError& error) {
        throw FvError(listed.string() + ": " + error.what());
      }
    }
    // What was printed reached standard output before the output appears.
    std::cout.flush();
    if (!std::cout) {
      throw FvError("cannot write to standard output");
    }
    outputs.Commit();
  } catch (const FvError& error) {
    std::cerr << "quarn-fv: " << error.what() << "\n";
    return kBadInput;
  } catch (const quarn::FileError& error) {
    std::cerr << "quarn-fv: " << error.what() << "\n";
    return kBadInput;
  } catch (const std::bad_alloc&) {
    std::cerr << "quarn-fv: out of memory\n";
    return kBadInput;
  }
  return kSuccess;
}
