// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the image runner's PE32+ loader. Any file either loads or
// gives an ImageError with a one-line message; a loaded image keeps every
// promise the runner relies on (sections inside the image and apart, the
// entry in code, relocation targets inside the image, the layout the file's
// bytes), and relocating it changes only the relocated fields.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "runner/PeImage.h"

namespace {

void CheckLoaded(const runner::PeImage& image, std::span<const uint8_t> file) {
  QUARN_FUZZ_CHECK(image.sizeOfImage != 0 && image.sizeOfImage <= runner::MaxImageSize);
  QUARN_FUZZ_CHECK(image.layout.size() == image.sizeOfImage);
  QUARN_FUZZ_CHECK(image.sizeOfHeaders <= image.sizeOfImage && image.sizeOfHeaders <= file.size());
  QUARN_FUZZ_CHECK(image.subsystem == runner::PeImage::SubsystemBootServiceDriver);
  QUARN_FUZZ_CHECK(image.preferredBase % 4096 == 0);
  QUARN_FUZZ_CHECK(!image.sections.empty());
  QUARN_FUZZ_CHECK(std::memcmp(image.layout.data(), file.data(), image.sizeOfHeaders) == 0);

  bool entryInCode = false;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const runner::Section& section : image.sections) {
    const uint64_t end = uint64_t(section.rva) + section.virtualSize;
    QUARN_FUZZ_CHECK(section.rva >= image.sizeOfHeaders && end <= image.sizeOfImage);
    QUARN_FUZZ_CHECK(uint64_t(section.rawOffset) + section.rawSize <= file.size());
    QUARN_FUZZ_CHECK(section.name.size() <= 8);
    if (section.Executable() && image.entryRva >= section.rva && image.entryRva < end) {
      entryInCode = true;
    }
    spans.emplace_back(section.rva, end);
  }
  QUARN_FUZZ_CHECK(entryInCode);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); i++) {
    QUARN_FUZZ_CHECK(spans[i - 1].second <= spans[i].first);
  }
  // Sections do not overlap, so each holds its own raw bytes in the layout.
  for (const runner::Section& section : image.sections) {
    const uint32_t bytes = std::min(section.rawSize, section.virtualSize);
    QUARN_FUZZ_CHECK(std::memcmp(image.layout.data() + section.rva, file.data() + section.rawOffset,
                                 bytes) == 0);
  }

  // A byte that no relocation covers keeps its value; a field that only
  // its own relocation covers moves by the delta.
  std::vector<uint32_t> offsets = image.dir64;
  std::sort(offsets.begin(), offsets.end());
  for (uint32_t offset : offsets) {
    QUARN_FUZZ_CHECK(uint64_t(offset) + 8 <= image.sizeOfImage);
  }
  QUARN_FUZZ_CHECK(image.RelocatedTo(image.preferredBase) == image.layout);
  constexpr uint64_t kDelta = 0x12345000;
  const std::vector<uint8_t> moved = image.RelocatedTo(image.preferredBase + kDelta);
  QUARN_FUZZ_CHECK(moved.size() == image.layout.size());
  std::size_t untouched = 0; // bytes before this one are checked
  for (std::size_t i = 0; i < offsets.size(); i++) {
    const uint32_t offset = offsets[i];
    if (offset > untouched) {
      QUARN_FUZZ_CHECK(std::memcmp(moved.data() + untouched, image.layout.data() + untouched,
                                   offset - untouched) == 0);
    }
    untouched = std::max<std::size_t>(untouched, std::size_t(offset) + 8);
    const bool alone = (i == 0 || offsets[i - 1] + 8 <= offset) &&
                       (i + 1 == offsets.size() || uint64_t(offset) + 8 <= offsets[i + 1]);
    if (alone) {
      uint64_t before, after;
      std::memcpy(&before, image.layout.data() + offset, 8);
      std::memcpy(&after, moved.data() + offset, 8);
      QUARN_FUZZ_CHECK(after == before + kDelta);
    }
  }
  QUARN_FUZZ_CHECK(std::memcmp(moved.data() + untouched, image.layout.data() + untouched,
                               moved.size() - untouched) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> file(data, size);
  try {
    CheckLoaded(runner::ParsePeImage(file), file);
  } catch (const runner::ImageError& error) {
    // The message is one line that starts with the fault's name.
    const std::string message = error.what();
    const std::string name = runner::Describe(error.Fault());
    QUARN_FUZZ_CHECK(message.compare(0, name.size(), name) == 0);
    QUARN_FUZZ_CHECK(message.size() > name.size());
    QUARN_FUZZ_CHECK(message.find('\n') == std::string::npos);
  }
  return 0;
}
