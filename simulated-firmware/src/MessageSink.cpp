// SPDX-License-Identifier: BSD-2-Clause
// The message sink producer: answers from its settings and records each
// call in order, for the tests and reports that read them back.
#include "simfw/MessageSink.h"

namespace simfw {

void MessageSink::WriteMessage(std::string_view text, uint64_t length) {
  calls_.emplace_back(Write{std::string(text), length});
}

EFI_STATUS MessageSink::ReportCode(uint8_t code, uint64_t value) {
  calls_.emplace_back(Report{code, value});
  return config_.reportStatus;
}

uint32_t MessageSink::GetMessageMask(uint8_t selector) {
  calls_.emplace_back(MaskQuery{selector});
  return config_.mask;
}

void MessageSink::UnexpectedEntry(unsigned entry) {
  calls_.emplace_back(Unexpected{entry});
}

namespace {
template <typename T>
std::vector<T> Only(const std::vector<MessageSink::Call>& calls) {
  std::vector<T> out;
  for (const auto& call : calls) {
    if (const T* one = std::get_if<T>(&call)) {
      out.push_back(*one);
    }
  }
  return out;
}
} // namespace

std::vector<MessageSink::Write> MessageSink::Writes() const {
  return Only<Write>(calls_);
}
std::vector<MessageSink::Report> MessageSink::Reports() const {
  return Only<Report>(calls_);
}

std::vector<uint8_t> MessageSink::MaskSelectors() const {
  std::vector<uint8_t> out;
  for (const MaskQuery& q : Only<MaskQuery>(calls_)) {
    out.push_back(q.selector);
  }
  return out;
}

std::vector<unsigned> MessageSink::UnexpectedEntries() const {
  std::vector<unsigned> out;
  for (const Unexpected& u : Only<Unexpected>(calls_)) {
    out.push_back(u.entry);
  }
  return out;
}

std::string MessageSink::Text() const {
  std::string out;
  for (const Write& w : Only<Write>(calls_)) {
    out += w.text;
  }
  return out;
}

} // namespace simfw
