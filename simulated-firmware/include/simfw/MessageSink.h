// SPDX-License-Identifier: BSD-2-Clause
// The producer side of DEBUG_MESSAGE_SINK_PROTOCOL: another firmware
// component that takes the driver's messages and halt reports. It answers
// with a settable mask and report status and records every call, in order.
// A presentation builds the six-entry table and forwards to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Base.h"

namespace simfw {

struct MessageSinkConfig {
  uint32_t mask = 0;
  EFI_STATUS reportStatus = EFI_SUCCESS;
};

class MessageSink {
public:
  // A presentation copies at most this many bytes of one message, so that a
  // wild Length cannot exhaust the host; the Length itself is kept whole.
  static constexpr uint64_t kMaxRecordedText = 64 * 1024;

  struct Write {
    std::string text; // the bytes read: min(length, kMaxRecordedText)
    uint64_t length = 0;
  };
  struct Report {
    uint8_t code = 0;
    uint64_t value = 0;
  };
  struct MaskQuery {
    uint8_t selector = 0;
  };
  struct Unexpected { // a call of entry 2, 3 or 4, which nobody should make
    unsigned entry = 0;
  };
  using Call = std::variant<Write, Report, MaskQuery, Unexpected>;

  explicit MessageSink(MessageSinkConfig config = {}) : config_(config) {}

  void SetMask(uint32_t mask) { config_.mask = mask; }
  void SetReportStatus(EFI_STATUS status) { config_.reportStatus = status; }
  const MessageSinkConfig& Config() const { return config_; }

  // The entries, as the presentation forwards them.
  void WriteMessage(std::string_view text, uint64_t length);
  EFI_STATUS ReportCode(uint8_t code, uint64_t value);
  uint32_t GetMessageMask(uint8_t selector);
  void UnexpectedEntry(unsigned entry);

  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<Write> Writes() const;
  std::vector<Report> Reports() const;
  std::vector<uint8_t> MaskSelectors() const;
  std::vector<unsigned> UnexpectedEntries() const;
  std::string Text() const; // every written text, concatenated

private:
  MessageSinkConfig config_;
  std::vector<Call> calls_;
};

} // namespace simfw
