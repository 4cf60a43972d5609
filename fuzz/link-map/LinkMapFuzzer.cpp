// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the link-map reader. quarn-board reads QuarnDxe.map from
// beside any image it is given, so the map's text is the user's. Any text
// gives a (perhaps empty) map, never an error, and the map keeps what the
// names rely on: functions in order of their image offsets, each at least
// one byte long and ending before the next starts, inside the image's
// 32-bit offsets, and each offset of a function found as that function.
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "runner/LinkMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const runner::LinkMap map = runner::LinkMap::Parse(text);
  const auto& functions = map.Functions();
  QUARN_FUZZ_CHECK(map.Empty() == functions.empty());
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const runner::MapFunction& f = functions[i];
    const uint64_t end = uint64_t(f.rva) + f.size;
    QUARN_FUZZ_CHECK(f.size != 0);
    QUARN_FUZZ_CHECK(end <= UINT32_MAX + uint64_t(1));
    if (i + 1 < functions.size()) {
      QUARN_FUZZ_CHECK(end <= functions[i + 1].rva);
    }
    QUARN_FUZZ_CHECK(map.Find(f.rva) == &f);
    QUARN_FUZZ_CHECK(map.Find(end - 1) == &f);
    QUARN_FUZZ_CHECK(map.Describe(f.rva) == f.name + "+0x0");
  }
  // Offsets no function holds read as the image's.
  if (!functions.empty() && functions[0].rva != 0) {
    QUARN_FUZZ_CHECK(map.Find(0) == nullptr && map.Describe(0) == "image+0x0");
  }
  return 0;
}
