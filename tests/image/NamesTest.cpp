// SPDX-License-Identifier: BSD-2-Clause
// The names the runner and the command give statuses: every listed status
// by its symbol and back, the short form options accept, numbers, and the
// hexadecimal form of a value no status has.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runner/Names.h"

namespace {

TEST(Names, EveryListedStatusIsNamedAndParsedBack) {
  std::set<std::string> names;
#define CHECK_STATUS(Kind, Code, Symbol, Text)                                                     \
  {                                                                                                \
    SCOPED_TRACE(#Symbol);                                                                         \
    const std::string name = runner::StatusName(EFI_##Symbol);                                     \
    EXPECT_EQ(name, "EFI_" #Symbol);                                                               \
    EXPECT_TRUE(names.insert(name).second);                                                        \
    uint64_t parsed = 0x5A;                                                                        \
    EXPECT_TRUE(runner::ParseStatus(name, parsed));                                                \
    EXPECT_EQ(parsed, EFI_##Symbol);                                                               \
    parsed = 0x5A;                                                                                 \
    EXPECT_TRUE(runner::ParseStatus(#Symbol, parsed));                                             \
    EXPECT_EQ(parsed, EFI_##Symbol);                                                               \
  }
  QUARN_STATUS_LIST(CHECK_STATUS)
#undef CHECK_STATUS
}

TEST(Names, UnlistedValuesAndNumbers) {
  struct Row {
    uint64_t status;
    const char* name;
  };
  const Row rows[] = {
      {ENCODE_ERROR(29), "0x800000000000001D"}, // a gap in the error codes
      {ENCODE_ERROR(0), "0x8000000000000000"},
      {ENCODE_WARNING(8), "0x8"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(runner::StatusName(row.status), row.name);
    uint64_t parsed = 0;
    EXPECT_TRUE(runner::ParseStatus(row.name, parsed));
    EXPECT_EQ(parsed, row.status);
  }
  uint64_t status = 0x5A;
  for (const char* text : {"", "EFI_", "EFI_NOPE", "NOT_FOUNDX", "efi_not_foundx", "12z"}) {
    EXPECT_FALSE(runner::ParseStatus(text, status)) << text;
  }
  // Names in any letter case, as people type them.
  for (const char* text : {"efi_not_found", "Not_Found", "EFI_NOT_FOUND"}) {
    EXPECT_TRUE(runner::ParseStatus(text, status)) << text;
    EXPECT_EQ(status, EFI_NOT_FOUND) << text;
  }
}

} // namespace
