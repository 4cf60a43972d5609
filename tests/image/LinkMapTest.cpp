// SPDX-License-Identifier: BSD-2-Clause
// Function names from lld-link's map: a small map as the linker writes it,
// the shipped image's own map, and the names of mangled symbols.
#include <gtest/gtest.h>

#include "runner/LinkMap.h"

namespace {

// Two functions in .text, a constant in .rdata merged into the same
// section (not code), a variable in .data.
constexpr const char* kMap = R"( QuarnDxe

 Preferred load address is 0000000180000000

 Start         Length     Name                   Class
 0001:00000000 00000060H .text                   CODE
 0001:00000064 00000010H .rdata                  CODE
 0002:00000000 00000020H .data                   DATA

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000000       DriverImageEntry           0000000180000200     QuarnDxe.efi.lto.obj

 Static symbols

 0001:00000040       ?WaitForLineStatus@@YAE_KE@Z 0000000180000240     QuarnDxe.efi.lto.obj
 0001:00000064       ?DebugLevelIndex@Cmos@@3QBEB 0000000180000264     QuarnDxe.efi.lto.obj
 0002:00000000       gBS                        0000000180000400     QuarnDxe.efi.lto.obj
)";

struct Lookup {
  uint64_t rva;
  const char* text;
};

TEST(LinkMap, AddressesReadAsFunctionAndOffset) {
  const runner::LinkMap map = runner::LinkMap::Parse(kMap);
  ASSERT_EQ(map.Functions().size(), 2u);
  for (const Lookup& row :
       {Lookup{0x200, "DriverImageEntry+0x0"}, Lookup{0x23F, "DriverImageEntry+0x3f"},
        Lookup{0x252, "WaitForLineStatus+0x12"},
        // .text ends at 0x260: the constants are no function.
        Lookup{0x264, "image+0x264"}, Lookup{0x100, "image+0x100"}, Lookup{0x400, "image+0x400"}}) {
    EXPECT_EQ(map.Describe(row.rva), row.text) << std::hex << row.rva;
  }
}

TEST(LinkMap, DamagedOrMissingMapGivesNoNames) {
  EXPECT_TRUE(runner::LinkMap::Parse("").Empty());
  EXPECT_TRUE(runner::LinkMap::Parse("0001:zzzz garbage\n\x01\x02 0001:00000000 x y\n").Empty());
  EXPECT_TRUE(runner::LinkMap::ForImage("/nonexistent/QuarnDxe.efi").Empty());
}

// A symbol far above the preferred base lies in no image; it neither takes
// a name nor breaks the order the lookups rely on.
TEST(LinkMap, SymbolsPastTheImageOffsetsAreNoFunctions) {
  const runner::LinkMap map =
      runner::LinkMap::Parse(" Preferred load address is 0000000180000000\n"
                             " 0001:00000000 00000060H .text CODE\n"
                             " 0001:00000000 First 0000000180000200 a.obj\n"
                             " 0001:00000010 Far 0000000280000210 a.obj\n"
                             " 0001:00000020 Last 0000000180000220 a.obj\n");
  ASSERT_EQ(map.Functions().size(), 2u);
  EXPECT_EQ(map.Describe(0x210), "First+0x10");
  EXPECT_EQ(map.Describe(0x225), "Last+0x5");
  EXPECT_EQ(map.Describe(0x260), "image+0x260");
  // A segment as long as the offsets reach: its function still has a size.
  const runner::LinkMap whole =
      runner::LinkMap::Parse(" Preferred load address is 0000000180000000\n"
                             " 0001:00000000 100000000H .text CODE\n"
                             " 0001:00000000 Entry 0000000180000000 a.obj\n");
  EXPECT_EQ(whole.Describe(0x10), "Entry+0x10");
}

TEST(LinkMap, ShippedImageMapNamesItsEntryPoint) {
  const runner::LinkMap map = runner::LinkMap::ForImage(QUARN_IMAGE_PATH);
  ASSERT_FALSE(map.Empty());
  const runner::MapFunction* entry = map.Find(0x200);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "DriverImageEntry");
}

TEST(LinkMap, DemangledNamesKeepTheirScope) {
  const std::pair<const char*, const char*> rows[] = {
      {"?WaitForLineStatus@@YAE_KE@Z", "WaitForLineStatus"},
      {"?Read@Cmos@@YAEE@Z", "Cmos::Read"},
      {"DriverImageEntry", "DriverImageEntry"},
      {"??_C@_0M@DIGFEJJL@AutoGen?4cpp?$AA@", "??_C@_0M@DIGFEJJL@AutoGen?4cpp?$AA@"},
      {"?broken", "?broken"},
  };
  for (const auto& [mangled, plain] : rows) {
    EXPECT_EQ(runner::Demangle(mangled), plain);
  }
}

} // namespace
