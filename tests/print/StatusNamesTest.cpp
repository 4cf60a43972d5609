// SPDX-License-Identifier: BSD-2-Clause
// The packed status names read back: every status of the status list
// expands to its own text from its place in the packing, and every code
// without a name to the empty name (which the formatter then writes as a
// number).
#include <Base.h>

#include <gtest/gtest.h>

#include <string>

#include "kit/StatusNames.h"

namespace {

std::string Expanded(UINTN index) {
  CHAR8 text[64];
  CHAR8* end = ExpandName(text, index);
  return std::string(text, static_cast<std::size_t>(end - text));
}

// A status's place in the packing: the error codes from 0, then success and
// the warning codes.
UINTN PlaceOf(UINT64 status) {
  const UINT64 code = status & ~MAX_BIT;
  return (status & MAX_BIT) != 0 ? code : LAST_ERROR_CODE + 1 + code;
}

TEST(StatusNames, EveryListedStatusExpandsBackToItsText) {
  for (const STATUS_ENTRY& row : mStatusList) {
    EXPECT_EQ(Expanded(PlaceOf(row.Status)), row.Name) << "status 0x" << std::hex << row.Status;
  }
}

TEST(StatusNames, EveryCodeWithoutANameExpandsToNothing) {
  std::size_t unnamed = 0;
  for (UINTN index = 0; index < NAME_COUNT; index++) {
    bool listed = false;
    for (const STATUS_ENTRY& row : mStatusList) {
      listed = listed || PlaceOf(row.Status) == index;
    }
    if (!listed) {
      EXPECT_EQ(Expanded(index), "") << "place " << index;
      unnamed++;
    }
  }
  // Error code 0 and the two codes between End of Media and End of File.
  EXPECT_EQ(unnamed, 3u);
}

} // namespace
