// SPDX-License-Identifier: BSD-2-Clause
// liblzma's alone coder, one call each way. The encoder cannot know the
// size in advance, so it writes "unknown" and an end marker; the real size
// is patched into the header afterwards, which firmware decoders want.
#include "Lzma.h"

#include <lzma.h>

#include <string>

#include "FirmwareImage.h"

namespace quarn_fv {
namespace {

// Decodes and encodes whole LZMA streams held in memory. LzmaDecode reads the stated size from the
// header, refuses it when too large, then runs liblzma over the complete input, growing the output
// as needed and checking the final length. LzmaEncode compresses in a single call and then
// overwrites the header's size field. Both keep the coder state in a Stream, whose destructor
// releases it on return and on a throw alike.
constexpr uint32_t kDictionarySize = 16u << 20;
constexpr uint64_t kUnknownSize = ~0ull;
// 1 GiB. A header asking for a dictionary beyond this ends in LZMA_MEMLIMIT_ERROR instead of a
// huge allocation.
constexpr uint64_t kDecoderMemoryLimit = 1ull << 30;

// Reads header bytes 5 to 12 from the highest down, as the field is little-endian: 00 40 followed
// by zeros gives 0x4000. The caller must have checked that the 13 header bytes are there.
uint64_t StatedSize(std::span<const uint8_t> stream) {
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) {
    size = (size << 8) | stream[5 + i];
  }
  return size;
}

class Stream {
public:
  Stream() = default;
  ~Stream() { lzma_end(&strm_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  lzma_stream* operator->() { return &strm_; }
  lzma_stream* Get() { return &strm_; }

private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

} // namespace

std::vector<uint8_t> LzmaDecode(std::span<const uint8_t> stream, uint64_t maxBytes) {
  if (stream.size() < kLzmaHeaderSize) {
    throw FvError("LZMA stream shorter than its 13-byte header");
  }
  const uint64_t stated = StatedSize(stream);
  if (stated != kUnknownSize && stated > maxBytes) {
    throw FvError("LZMA stream states " + std::to_string(stated) + " bytes, more than the " +
                  std::to_string(maxBytes) + " this tool decodes");
  }
  Stream strm;
  if (lzma_alone_decoder(strm.Get(), kDecoderMemoryLimit) != LZMA_OK) {
    throw FvError("cannot start the LZMA decoder");
  }
  std::vector<uint8_t> out(stated != kUnknownSize ? stated : 1u << 20);
  strm->next_in = stream.data();
  strm->avail_in = stream.size();
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= maxBytes) {
        throw FvError("LZMA stream decodes to more than " + std::to_string(maxBytes) + " bytes");
      }
      out.resize(std::min<uint64_t>(out.size() * 2 + 1, maxBytes));
    }
    strm->next_out = out.data() + produced;
    strm->avail_out = out.size() - produced;
    const lzma_ret ret = lzma_code(strm.Get(), LZMA_FINISH);
    produced = out.size() - strm->avail_out;
    if (ret == LZMA_STREAM_END) {
      break;
    }
    if (ret == LZMA_OK || (ret == LZMA_BUF_ERROR && strm->avail_out == 0)) {
      continue; // room for more output is made at the top
    }
    switch (ret) {
    case LZMA_FORMAT_ERROR:
    case LZMA_OPTIONS_ERROR:
      throw FvError("LZMA header is not valid (properties or dictionary size)");
    case LZMA_MEMLIMIT_ERROR:
    case LZMA_MEM_ERROR:
      throw FvError("LZMA stream needs more memory than this tool allows");
    case LZMA_BUF_ERROR:
      throw FvError("LZMA stream ends before its data does");
    default:
      throw FvError("LZMA stream is damaged");
    }
  }
  out.resize(produced);
  if (stated != kUnknownSize && produced != stated) {
    throw FvError("LZMA stream decodes to " + std::to_string(produced) +
                  " bytes, its header states " + std::to_string(stated));
  }
  return out;
}

std::vector<uint8_t> LzmaEncode(std::span<const uint8_t> data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6) != 0) {
    throw std::runtime_error("liblzma has no preset 6");
  }
  options.dict_size = kDictionarySize;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  Stream strm;
  if (lzma_alone_encoder(strm.Get(), &options) != LZMA_OK) {
    throw std::runtime_error("cannot start the LZMA encoder");
  }
  std::vector<uint8_t> out(lzma_stream_buffer_bound(data.size()) + kLzmaHeaderSize);
  strm->next_in = data.data();
  strm->avail_in = data.size();
  strm->next_out = out.data();
  strm->avail_out = out.size();
  if (lzma_code(strm.Get(), LZMA_FINISH) != LZMA_STREAM_END) {
    throw std::runtime_error("LZMA encoding did not finish");
  }
  out.resize(out.size() - strm->avail_out);
  uint64_t size = data.size();
  for (int i = 0; i < 8; ++i) {
    out[5 + i] = static_cast<uint8_t>(size >> (8 * i));
  }
  return out;
}

} // namespace quarn_fv
