// SPDX-License-Identifier: BSD-2-Clause
// The HOB list builder's exact bytes: what the driver's level and timer
// code will read.
#include <gtest/gtest.h>

#include "simfw/HobListBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Names, as they sit in memory (Data1-3 little-endian, Data4 as is).
const Bytes kGenericName = {0x4F, 0xC2, 0xD1, 0x59, 0xF1, 0x50, 0x1A, 0x40,
                            0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43};
// Compared as raw bytes, so a builder that stored the GUID fields in the wrong byte order would
// fail.
const Bytes kPlatformName = {0xE4, 0x73, 0x3A, 0x82, 0x7E, 0x4D, 0x84, 0x40,
                             0xAF, 0xAD, 0xE7, 0x22, 0xC8, 0x81, 0xB3, 0xA2};
const Bytes kTscName = {0x21, 0x7C, 0x4A, 0x9F, 0xB8, 0x36, 0x0D, 0x4E,
                        0xA1, 0x5C, 0x72, 0xE3, 0x0B, 0x94, 0xD6, 0x58};

// An 8-byte header and the 16-byte name come before the data, so 8 data bytes give length 32.
// `length` is not checked against `data`, and the caller must include the padding in `data`.
Bytes GuidHob(uint8_t length, const Bytes& name, const Bytes& data) {
  Bytes out = {0x04, 0x00, length, 0x00, 0, 0, 0, 0};
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct BytesCase {
  const char* name;
  // Held by value, so the row does not depend on the temporary its chain of calls started from.
  simfw::HobListBuilder list;
  Bytes expected;
};

TEST(HobListBuilder, BuildsTheExactBytesOfEachHob) {
  using simfw::HobListBuilder;
  // Lengths round up to a multiple of 8: 24 + 9 data bytes is 33 and becomes 40, and 8 + 1 becomes
  // 16 (0x10). Raw HOBs keep the length they are given and get no padding, so malformed lists can
  // be built.
  const BytesCase rows[] = {
      {"generic level, padded to 32 bytes", HobListBuilder().AddGenericLevel(0x80000040),
       GuidHob(32, kGenericName, {0x40, 0x00, 0x00, 0x80, 0, 0, 0, 0})},
      {"generic level with trailing bytes", HobListBuilder().AddGenericLevel(0x40, 0xFFFFFFFF),
       GuidHob(32, kGenericName, {0x40, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"platform level", HobListBuilder().AddPlatformLevel(0x8000000100000040ull),
       GuidHob(32, kPlatformName, {0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80})},
      {"TSC frequency", HobListBuilder().AddTscFrequency(2'400'000'000ull),
       GuidHob(32, kTscName, {0x00, 0x18, 0x0D, 0x8F, 0x00, 0x00, 0x00, 0x00})},
      {"GUID HOB with 9 data bytes pads to 40",
       HobListBuilder().AddGuid(
           {0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}},
           Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}),
       GuidHob(40, kGenericName, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0})},
      {"end of list", HobListBuilder().AddEnd(), {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0}},
      {"any type, padded",
       HobListBuilder().AddHob(0x0003, Bytes{0xAA}),
       {0x03, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0xAA, 0, 0, 0, 0, 0, 0, 0}},
      {"raw HOB of length 0",
       HobListBuilder().AddRaw(0x0004, 0),
       {0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
      {"raw HOB of length 4 with odd body",
       HobListBuilder().AddRaw(0x0002, 4, Bytes{0xEE}),
       {0x02, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0xEE}},
  };
  for (const BytesCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.list.Build(), row.expected);
  }
}

TEST(HobListBuilder, HandoffPointsAtTheFirstEndHobWhereTheListIsPlaced) {
  simfw::HobListBuilder list;
  list.AddHandoff(0x11).AddPlatformLevel(0x40).AddEnd().AddEnd();
  // The argument is the address the list will sit at; the hand-off HOB stores an absolute address,
  // so it depends on this value.
  const Bytes bytes = list.Build(0x10000);
  // Hand-off, platform level and two end HOBs. Fatal, because the code below indexes into the
  // bytes.
  ASSERT_EQ(bytes.size(), 56u + 32u + 8u + 8u);
  const Bytes header(bytes.begin(), bytes.begin() + 16);
  EXPECT_EQ(header, (Bytes{0x01, 0x00, 0x38, 0x00, 0, 0, 0, 0, 0x09, 0, 0, 0, 0x11, 0, 0, 0}));
  // The end-of-list address fills the last 8 bytes of the 56-byte hand-off HOB. It names the end
  // HOB at 56 + 32 = 88, not the second one at 96.
  const Bytes endOfList(bytes.begin() + 48, bytes.begin() + 56);
  EXPECT_EQ(endOfList, (Bytes{0x58, 0x00, 0x01, 0x00, 0, 0, 0, 0})); // 0x10000 + 88
  EXPECT_EQ(bytes[56 + 32], 0xFF);
}

TEST(HobListBuilder, RefusesAHobTooLongForItsLengthField) {
  // With the 8-byte header this is 0x10008 bytes, more than a 16-bit length can hold; cut to 16
  // bits it would read as 8.
  const Bytes huge(0x10000, 0);
  EXPECT_THROW(simfw::HobListBuilder().AddHob(0x0003, huge), std::invalid_argument);
}

} // namespace
