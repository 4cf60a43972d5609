// SPDX-License-Identifier: BSD-2-Clause
// Builds a PI hand-off block (HOB) list as bytes, the way the earlier boot
// phase leaves it for DXE: well-formed HOBs are padded to a multiple of 8
// bytes, as PI requires; AddRaw writes whatever it is told, to build
// malformed lists. Pure data: placing the bytes is the presentation's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Base.h"

namespace simfw {

// EFI_HOB_HANDOFF_INFO_TABLE (PI volume 3), the phase hand-off HOB.
namespace phit {
inline constexpr std::size_t Version = 8, BootMode = 12, MemoryTop = 16, MemoryBottom = 24,
                             FreeMemoryTop = 32, FreeMemoryBottom = 40, EndOfHobList = 48,
                             Size = 56;
inline constexpr uint32_t HandoffTableVersion = 0x0009;
} // namespace phit

class HobListBuilder {
public:
  // The phase hand-off HOB. Its EfiEndOfHobList is filled by Build(base)
  // with the address of the first end-of-list HOB (0 when there is none).
  HobListBuilder& AddHandoff(uint32_t bootMode = 0);
  // A GUID extension HOB: header, name, data, zero padding to 8 bytes.
  HobListBuilder& AddGuid(const EFI_GUID& name, std::span<const uint8_t> data);
  // gEfiGenericVariableGuid: the 32-bit level, optionally 4 more data bytes.
  HobListBuilder& AddGenericLevel(uint32_t level);
  HobListBuilder& AddGenericLevel(uint32_t level, uint32_t trailing);
  // gPlatformDebugLevelHobGuid: one 64-bit value (bit 63 set: no level).
  HobListBuilder& AddPlatformLevel(uint64_t value);
  // gPerformanceCounterFrequencyGuid: the time-stamp-counter rate in Hz.
  HobListBuilder& AddTscFrequency(uint64_t hz);
  // Any HOB type: the generic header, then `body`, padded to 8 bytes.
  HobListBuilder& AddHob(uint16_t type, std::span<const uint8_t> body = {});
  // Exactly these bytes: the header with the given HobLength (0, 4, odd...)
  // followed by `body` unpadded, whatever the length says.
  HobListBuilder& AddRaw(uint16_t type, uint16_t hobLength, std::span<const uint8_t> body = {});
  // The end-of-list HOB (type 0xFFFF, length 8).
  HobListBuilder& AddEnd();

  // The list as it is to sit at address `base`.
  std::vector<uint8_t> Build(uint64_t base = 0) const;
  // The same, followed (outside the list) by a guard end-of-list HOB, so that
  // a walk past a list built without one stops there.
  std::vector<uint8_t> BuildGuarded(uint64_t base) const;
  std::size_t Size() const { return bytes_.size(); }

  // A typical list: the hand-off HOB and the end HOB, no level HOB.
  static HobListBuilder Minimal();

private:
  void Header(uint16_t type, uint16_t length);
  std::vector<uint8_t> bytes_;
  std::vector<std::size_t> handoffs_;   // offsets of hand-off HOBs
  std::optional<std::size_t> firstEnd_; // offset of the first end HOB
};

} // namespace simfw
