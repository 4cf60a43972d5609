// SPDX-License-Identifier: BSD-2-Clause
// The message sink producer, called through its host table as the driver
// calls it: answers from its settings, records every call in order.
#include <gtest/gtest.h>

#include "Guids.h"
#include "TestGuids.h"
#include "simfw/HostFirmware.h"

using simfw::MessageSink;

namespace {

TEST(MessageSinkHost, RecordsEveryEntryInOrderAndAnswersFromItsSettings) {
  simfw::FirmwareConfig config;
  config.messageSink = simfw::MessageSinkConfig{0x80000000u, EFI_INVALID_PARAMETER};
  simfw::HostFirmware firmware(config);

  void* found = nullptr;
  ASSERT_EQ(
      firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &found),
      EFI_SUCCESS);
  ASSERT_EQ(found, firmware.SinkTable());
  const auto* sink = static_cast<const DEBUG_MESSAGE_SINK_PROTOCOL*>(found);

  EXPECT_EQ(sink->GetMessageMask(0), 0x80000000u);
  const char text[] = "ab\0cd\r\nzz";
  sink->WriteMessage(text, 7); // exactly Length bytes, a NUL among them
  sink->WriteMessage(text, 0);
  EXPECT_EQ(sink->ReportCode(0xD4, 0x123456789Aull), EFI_INVALID_PARAMETER);
  reinterpret_cast<VOID(EFIAPI*)()>(sink->Reserved2)();
  firmware.Sink()->SetMask(0x40);
  EXPECT_EQ(sink->GetMessageMask(7), 0x40u);

  const auto& calls = firmware.Sink()->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(std::get<MessageSink::MaskQuery>(calls[0]).selector, 0);
  EXPECT_EQ(std::get<MessageSink::Write>(calls[1]).text, std::string("ab\0cd\r\n", 7));
  EXPECT_EQ(std::get<MessageSink::Write>(calls[1]).length, 7u);
  EXPECT_EQ(std::get<MessageSink::Write>(calls[2]).text, "");
  EXPECT_EQ(std::get<MessageSink::Write>(calls[2]).length, 0u);
  EXPECT_EQ(std::get<MessageSink::Report>(calls[3]).code, 0xD4);
  EXPECT_EQ(std::get<MessageSink::Report>(calls[3]).value, 0x123456789Aull);
  EXPECT_EQ(std::get<MessageSink::Unexpected>(calls[4]).entry, 3u);
  EXPECT_EQ(std::get<MessageSink::MaskQuery>(calls[5]).selector, 7);

  EXPECT_EQ(firmware.Sink()->Text(), std::string("ab\0cd\r\n", 7));
  EXPECT_EQ(firmware.Sink()->MaskSelectors(), (std::vector<uint8_t>{0, 7}));
  EXPECT_EQ(firmware.Sink()->UnexpectedEntries(), (std::vector<unsigned>{3}));
}

TEST(MessageSinkHost, EveryUnusedEntryIsARecordingStub) {
  simfw::FirmwareConfig config;
  config.messageSink = simfw::MessageSinkConfig{};
  simfw::HostFirmware firmware(config);
  const DEBUG_MESSAGE_SINK_PROTOCOL* sink = firmware.SinkTable();
  for (void* entry : {sink->Reserved1, sink->Reserved2, sink->Reserved3}) {
    ASSERT_NE(entry, nullptr);
    reinterpret_cast<VOID(EFIAPI*)()>(entry)();
  }
  EXPECT_EQ(firmware.Sink()->UnexpectedEntries(), (std::vector<unsigned>{2, 3, 4}));
}

TEST(MessageSinkHost, WildLengthIsKeptWholeButTheCopyIsBounded) {
  simfw::HostFirmware firmware;
  firmware.InstallMessageSink();
  const std::string big(MessageSink::kMaxRecordedText + 100, 'x');
  firmware.SinkTable()->WriteMessage(big.data(), big.size());
  const auto writes = firmware.Sink()->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].length, big.size());
  EXPECT_EQ(writes[0].text.size(), MessageSink::kMaxRecordedText);
}

TEST(MessageSinkHost, SinkInstalledLaterIsFoundOnItsOwnHandle) {
  simfw::HostFirmware firmware;
  void* found = nullptr;
  ASSERT_EQ(
      firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &found),
      EFI_NOT_FOUND);
  firmware.InstallMessageSink({0x40, EFI_SUCCESS});
  ASSERT_EQ(
      firmware.BootServices()->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &found),
      EFI_SUCCESS);
  EXPECT_EQ(found, firmware.SinkTable());
  EXPECT_EQ(firmware.Core().Handles().size(), 2u); // the image's and the sink's
  EXPECT_TRUE(firmware.Sink()->Calls().empty());
  EXPECT_THROW(firmware.InstallMessageSink(), std::logic_error);
}

} // namespace
