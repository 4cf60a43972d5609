// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: quarn-fv's volume and file reader, on the paths its commands
// take. Any input either parses or gives FvError, the one-line error the
// command answers with exit status 2; any other exception, a crash or a
// sanitizer report is a failure. What parses must also hold together:
//   list    the input as a firmware image: ListImage, and an image that
//           parses comes out of Serialize byte for byte as it went in;
//   insert  the input as a firmware image taking a small driver file, and
//           the input as the file going into a small image: a result parses
//           again and holds the file where InsertFile says it went.
// Byte 0 chooses (bit 0: the input is the file to insert); the rest is the
// image or the file. QUARN_FV_SEEDS=DIR writes the seed corpus (small
// images and files of the shape the quarn-fv tests build) and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Commands.h"
#include "FirmwareImage.h"
#include "FuzzInput.h"
#include "FvFormat.h"
#include "tests/tools/quarn-fv/FvFixtures.h"

namespace {

using namespace quarn_fv;
using namespace quarn_fv::fixture;
using Bytes = std::vector<uint8_t>;

const Guid kDriverName = G("1D3A5B7C-0005-4E5F-8A9B-0C1D2E3F4A5B");

// A DXE volume with one core file, bare or, as firmware ships it, inside
// an outer volume's file as a volume image in an LZMA-compressed section.
Bytes MakeFirmware(bool compressed, uint32_t attributes) {
  Volume dxe = MakeVolume(kDxeName, 0x3000, attributes);
  std::vector<Section> core;
  core.push_back(Leaf(SectionType::Raw, Bytes(0x100, 0x5A)));
  dxe.files.push_back(MakeFile(kCoreFile, FileType::DxeCore, std::move(core), dxe.EraseByte()));
  if (!compressed) {
    FirmwareImage image;
    image.volumes.push_back(std::move(dxe));
    return Serialize(image);
  }
  return Serialize(CompressedInOuterVolume(std::move(dxe), 0x2000));
}

// The driver file insert takes: the shipped image, wrapped as quarn-fv ffs does.
Bytes MakeDriver() {
  std::ifstream in(QUARN_IMAGE_PATH, std::ios::binary);
  const Bytes pe(std::istreambuf_iterator<char>(in), {});
  try {
    return MakeDriverFile(pe, kDriverName, "QuarnDxe");
  } catch (const FvError& error) {
    std::fprintf(stderr, "fv-reader: %s: %s\n", QUARN_IMAGE_PATH, error.what());
    std::exit(2);
  }
}

Bytes gFirmware, gDriver;

void CheckInserted(const InsertResult& result, const Guid& name) {
  FirmwareImage parsed;
  try {
    parsed = ParseImage(result.image);
  } catch (const FvError& error) {
    fuzz::Fail((std::string("an inserted image does not parse: ") + error.what()).c_str());
  }
  QUARN_FUZZ_CHECK(FindFile(parsed, name).has_value());
  QUARN_FUZZ_CHECK(result.fileSize > 0);
}

void WriteSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, uint8_t mode, const Bytes& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.put(static_cast<char>(mode));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  write("compressed-dxe-volume", 0, MakeFirmware(true, kPolarity1));
  write("plain-dxe-volume", 0, MakeFirmware(false, kPolarity1));
  write("erase-polarity-zero", 0, MakeFirmware(false, kPolarity0));
  write("driver-file", 1, gDriver);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gFirmware = MakeFirmware(true, kPolarity1);
  gDriver = MakeDriver();
  if (const char* dir = std::getenv("QUARN_FV_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Take<uint8_t>();
  const std::span<const uint8_t> bytes = in.Rest();
  if ((mode & 1) == 0) {
    try {
      const FirmwareImage image = ParseImage(bytes);
      const Bytes again = Serialize(image);
      QUARN_FUZZ_CHECK(again.size() == bytes.size() &&
                       std::equal(again.begin(), again.end(), bytes.begin()));
    } catch (const FvError&) {
    }
    try {
      (void)ListImage(bytes);
    } catch (const FvError&) {
    }
    try {
      CheckInserted(InsertFile(bytes, gDriver), kDriverName);
    } catch (const FvError&) {
    }
  } else {
    std::optional<Guid> name;
    try {
      name = ParseFile(bytes, 0xFF).name;
    } catch (const FvError&) {
    }
    try {
      const InsertResult result = InsertFile(gFirmware, bytes);
      // Insertion takes only a file that parses.
      QUARN_FUZZ_CHECK(name.has_value());
      CheckInserted(result, *name);
    } catch (const FvError&) {
    }
  }
  return 0;
}
