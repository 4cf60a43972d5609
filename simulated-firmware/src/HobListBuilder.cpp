// SPDX-License-Identifier: BSD-2-Clause
// HOB list bytes, little-endian as on x86-64. Addresses that depend on
// where the list lies (the hand-off HOB's end pointer) are filled at Build.
#include "simfw/HobListBuilder.h"

#include <cstring>
#include <stdexcept>

#include "Guids.h"
#include "PiHob.h"

namespace simfw {

namespace {

void Put(std::vector<uint8_t>& bytes, std::size_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    bytes[at + i] = uint8_t(value >> (8 * i));
  }
}

void Append(std::vector<uint8_t>& bytes, uint64_t value, unsigned width) {
  bytes.resize(bytes.size() + width);
  Put(bytes, bytes.size() - width, value, width);
}

std::size_t PaddedLength(std::size_t length) {
  return (length + 7) & ~std::size_t(7);
}

} // namespace

void HobListBuilder::Header(uint16_t type, uint16_t length) {
  Append(bytes_, type, 2);
  Append(bytes_, length, 2);
  Append(bytes_, 0, 4);
}

HobListBuilder& HobListBuilder::AddHob(uint16_t type, std::span<const uint8_t> body) {
  const std::size_t length = PaddedLength(sizeof(EFI_HOB_GENERIC_HEADER) + body.size());
  if (length > 0xFFFF) {
    throw std::invalid_argument("a HOB holds at most 65535 bytes");
  }
  const std::size_t start = bytes_.size();
  Header(type, uint16_t(length));
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  bytes_.resize(start + length, 0);
  if (type == EFI_HOB_TYPE_END_OF_HOB_LIST && !firstEnd_) {
    firstEnd_ = start;
  }
  return *this;
}

HobListBuilder& HobListBuilder::AddRaw(uint16_t type, uint16_t hobLength,
                                       std::span<const uint8_t> body) {
  const std::size_t start = bytes_.size();
  Header(type, hobLength);
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  if (type == EFI_HOB_TYPE_END_OF_HOB_LIST && !firstEnd_) {
    firstEnd_ = start;
  }
  return *this;
}

HobListBuilder& HobListBuilder::AddHandoff(uint32_t bootMode) {
  std::vector<uint8_t> body(phit::Size - sizeof(EFI_HOB_GENERIC_HEADER), 0);
  const std::size_t base = sizeof(EFI_HOB_GENERIC_HEADER);
  Put(body, phit::Version - base, phit::HandoffTableVersion, 4);
  Put(body, phit::BootMode - base, bootMode, 4);
  handoffs_.push_back(bytes_.size());
  return AddHob(EFI_HOB_TYPE_HANDOFF, body);
}

HobListBuilder& HobListBuilder::AddGuid(const EFI_GUID& name, std::span<const uint8_t> data) {
  std::vector<uint8_t> body(sizeof(EFI_GUID));
  std::memcpy(body.data(), &name, sizeof(EFI_GUID));
  body.insert(body.end(), data.begin(), data.end());
  return AddHob(EFI_HOB_TYPE_GUID_EXTENSION, body);
}

HobListBuilder& HobListBuilder::AddGenericLevel(uint32_t level) {
  std::vector<uint8_t> data;
  Append(data, level, 4);
  return AddGuid(gEfiGenericVariableGuid, data);
}

HobListBuilder& HobListBuilder::AddGenericLevel(uint32_t level, uint32_t trailing) {
  std::vector<uint8_t> data;
  Append(data, level, 4);
  Append(data, trailing, 4);
  return AddGuid(gEfiGenericVariableGuid, data);
}

HobListBuilder& HobListBuilder::AddPlatformLevel(uint64_t value) {
  std::vector<uint8_t> data;
  Append(data, value, 8);
  return AddGuid(gPlatformDebugLevelHobGuid, data);
}

HobListBuilder& HobListBuilder::AddTscFrequency(uint64_t hz) {
  std::vector<uint8_t> data;
  Append(data, hz, 8);
  return AddGuid(gPerformanceCounterFrequencyGuid, data);
}

HobListBuilder& HobListBuilder::AddEnd() {
  return AddHob(EFI_HOB_TYPE_END_OF_HOB_LIST);
}

std::vector<uint8_t> HobListBuilder::Build(uint64_t base) const {
  std::vector<uint8_t> out = bytes_;
  const uint64_t end = firstEnd_ ? base + *firstEnd_ : 0;
  for (std::size_t handoff : handoffs_) {
    Put(out, handoff + phit::EndOfHobList, end, 8);
  }
  return out;
}

std::vector<uint8_t> HobListBuilder::BuildGuarded(uint64_t base) const {
  std::vector<uint8_t> out = Build(base);
  const EFI_HOB_GENERIC_HEADER guard = {EFI_HOB_TYPE_END_OF_HOB_LIST,
                                        sizeof(EFI_HOB_GENERIC_HEADER), 0};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guard);
  out.insert(out.end(), bytes, bytes + sizeof guard);
  return out;
}

HobListBuilder HobListBuilder::Minimal() {
  HobListBuilder builder;
  builder.AddHandoff().AddEnd();
  return builder;
}

} // namespace simfw
