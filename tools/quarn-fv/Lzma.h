// SPDX-License-Identifier: BSD-2-Clause
// LZMA streams of the "alone" kind, as GUID-defined sections carry them: a
// 13-byte header (properties byte, 32-bit dictionary size, 64-bit
// uncompressed size) and the compressed data. Built on liblzma. Encoding
// with the same input gives the same bytes on every run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarn_fv {

inline constexpr size_t kLzmaHeaderSize = 13;

// Throws FvError when the stream is damaged, is longer than maxBytes once
// decoded, or does not hold exactly the size its header states.
std::vector<uint8_t> LzmaDecode(std::span<const uint8_t> stream, uint64_t maxBytes);

// Properties 5D (lc 3, lp 0, pb 2) and a 16 MiB dictionary; the real size
// goes into the header, and the stream ends with an end marker.
std::vector<uint8_t> LzmaEncode(std::span<const uint8_t> data);

} // namespace quarn_fv
