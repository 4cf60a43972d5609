// SPDX-License-Identifier: BSD-2-Clause
// Reads a fuzz input front to back as little-endian fields, so that seed
// files can be written by hand: a field past the end reads as zero bytes,
// and what is left over is the tail the target treats as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fuzz {

class FuzzInput {
public:
  FuzzInput(const uint8_t* data, std::size_t size) : bytes_(data, size) {}

  template <typename T>
  T Take() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); i++) {
      value |= static_cast<T>(static_cast<T>(TakeByte()) << (8 * i));
    }
    return value;
  }
  std::span<const uint8_t> TakeBytes(std::size_t count) {
    const std::size_t taken = count < Left() ? count : Left();
    std::span<const uint8_t> part = bytes_.subspan(offset_, taken);
    offset_ += taken;
    return part;
  }
  std::span<const uint8_t> Rest() { return TakeBytes(Left()); }
  std::size_t Left() const { return bytes_.size() - offset_; }

private:
  uint8_t TakeByte() { return offset_ < bytes_.size() ? bytes_[offset_++] : 0; }

  std::span<const uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// A broken invariant: one line that names it, then an abort, which
// libFuzzer records as a crash with the input that caused it.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

#define QUARN_FUZZ_CHECK(condition)                                                                \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      ::fuzz::Fail(#condition);                                                                    \
    }                                                                                              \
  } while (0)

} // namespace fuzz
