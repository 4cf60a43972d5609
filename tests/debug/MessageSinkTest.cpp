// SPDX-License-Identifier: BSD-2-Clause
// The message-sink client: one lookup at start-up through the given system
// table, fixed answers without a sink, arguments passed through unchanged.
#include <gtest/gtest.h>

#include "simfw/HostFirmware.h"
#include "support/HostBoot.h"

#include <Guids.h>
#include <debug/MessageSinkLib.h>

namespace {

using support::HostBoot;

// A boot on which only the sink client's constructor has run. The sink, if one is asked for, is
// installed first because the lookup happens once, inside that constructor. Without a
// configuration the sink pointer stays null, and tests must not use it.
struct SinkClient {
  explicit SinkClient(std::optional<simfw::MessageSinkConfig> sinkConfig) {
    if (sinkConfig) {
      sink = &boot.firmware.InstallMessageSink(*sinkConfig);
    }
    // gBS is not captured yet at this step: the lookup must use the table it is given.
    status = DRIVER_FUNCTION(boot.driver, MessageSinkLibConstructor)(boot.firmware.ImageHandle(),
                                                                     boot.firmware.SystemTable());
  }
  HostBoot boot;
  simfw::MessageSink* sink = nullptr;
  EFI_STATUS status;
};

TEST(MessageSink, WithoutASinkEveryOperationHasItsFixedAnswer) {
  SinkClient client(std::nullopt);
  EXPECT_EQ(client.status, EFI_SUCCESS);
  EXPECT_EQ(client.boot.driver.ModuleGlobal<DEBUG_MESSAGE_SINK_PROTOCOL*>("mMessageSink"), nullptr);
  // A mask of 0 selects no message, whatever the selector.
  for (UINT8 selector : {0, 1, 0xFF}) {
    EXPECT_EQ(DRIVER_FUNCTION(client.boot.driver, MessageSinkGetMask)(selector), 0u);
  }
  EXPECT_EQ(DRIVER_FUNCTION(client.boot.driver, MessageSinkReport)(0xD4, 0x1234), EFI_NOT_FOUND);
  // Returns nothing to check: the test is that the call comes back although mMessageSink is null.
  DRIVER_FUNCTION(client.boot.driver, MessageSinkWrite)("text", 4);
  auto locates = client.boot.firmware.Core().CallsTo(simfw::Service::LocateProtocol);
  // Counted after all the operations above, so it also proves that none of them repeats the
  // lookup.
  ASSERT_EQ(locates.size(), 1u);
  ASSERT_EQ(locates[0].guids.size(), 1u);
  EXPECT_TRUE(locates[0].guids[0] == gDebugMessageSinkProtocolGuid);
  EXPECT_EQ(locates[0].args.at(0), 0u) << "no registration key";
}

TEST(MessageSink, OperationsPassTheirArgumentsAndAnswersThrough) {
  // The report status differs from the EFI_NOT_FOUND given without a sink, so seeing it below
  // proves that the answer came from the sink.
  SinkClient client(simfw::MessageSinkConfig{0x80000000, EFI_INVALID_PARAMETER});
  EXPECT_EQ(client.status, EFI_SUCCESS);
  EXPECT_EQ(DRIVER_FUNCTION(client.boot.driver, MessageSinkGetMask)(0), 0x80000000u);
  EXPECT_EQ(DRIVER_FUNCTION(client.boot.driver, MessageSinkGetMask)(9), 0x80000000u);
  EXPECT_EQ(DRIVER_FUNCTION(client.boot.driver, MessageSinkReport)(0xD4, 0xFEEDFACECAFEBEEF),
            EFI_INVALID_PARAMETER);
  // A length of 0 is not filtered out: it reaches the sink as a write of its own, the first of the
  // two counted below.
  DRIVER_FUNCTION(client.boot.driver, MessageSinkWrite)("", 0);
  DRIVER_FUNCTION(client.boot.driver, MessageSinkWrite)("hello\r\n", 7);

  EXPECT_EQ(client.sink->MaskSelectors(), (std::vector<uint8_t>{0, 9}));
  auto reports = client.sink->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 0xD4);
  // All 64 bits arrive, with no narrowing on the way.
  EXPECT_EQ(reports[0].value, 0xFEEDFACECAFEBEEFu);
  auto writes = client.sink->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].length, 0u);
  EXPECT_EQ(writes[1].text, "hello\r\n");
  EXPECT_TRUE(client.sink->UnexpectedEntries().empty());
}

TEST(MessageSink, SinkInstalledAfterTheLookupIsNeverUsed) {
  SinkClient client(std::nullopt);
  // The lookup has already failed by now, and its null result stays: the operations keep their
  // fixed answers, and this sink records no call.
  simfw::MessageSink& late = client.boot.firmware.InstallMessageSink({0xFFFFFFFF, EFI_SUCCESS});
  EXPECT_EQ(DRIVER_FUNCTION(client.boot.driver, MessageSinkGetMask)(0), 0u);
  EXPECT_EQ(DRIVER_FUNCTION(client.boot.driver, MessageSinkReport)(0xD4, 0), EFI_NOT_FOUND);
  EXPECT_TRUE(late.Calls().empty());
}

} // namespace
