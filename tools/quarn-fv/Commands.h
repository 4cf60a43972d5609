// SPDX-License-Identifier: BSD-2-Clause
// The three operations of quarn-fv on bytes in memory: wrap a boot-service
// driver image into a firmware file, insert a driver file into a firmware
// image's DXE volume, and describe an image's volume and file tree. Each
// throws FvError with a one-line description of the first fault it finds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FirmwareImage.h"

namespace quarn::fv {

// The largest firmware image or file read: flash parts are a few tens of MiB.
inline constexpr uint64_t kMaxInputBytes = 256u << 20;

// A DRIVER file named fileGuid: dependency section (TRUE), the PE32 image,
// user-interface section with uiName. The image must be a PE32+ EFI
// boot-service driver that keeps its base relocations.
std::vector<uint8_t> MakeDriverFile(std::span<const uint8_t> peImage, const Guid& fileGuid,
                                    const std::string& uiName);

struct InsertResult {
  std::vector<uint8_t> image;
  std::string volume;    // label of the volume that took the file
  size_t fileOffset = 0; // where the file went within that volume
  size_t fileSize = 0;
};

// The DXE volume is the first volume holding a DXE core, else the first
// holding drivers, unless targetVolume names one.
InsertResult InsertFile(std::span<const uint8_t> firmware, std::span<const uint8_t> ffs,
                        const std::optional<Guid>& targetVolume = std::nullopt);

std::string ListImage(std::span<const uint8_t> firmware);

// Where a named file lies in a parsed image: the chain of volumes from the
// outermost, and the file itself.
struct FileLocation {
  std::vector<const Volume*> volumes;
  const File* file = nullptr;
};
std::optional<FileLocation> FindFile(const FirmwareImage& image, const Guid& name);

} // namespace quarn::fv
