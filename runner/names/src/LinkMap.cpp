// SPDX-License-Identifier: BSD-2-Clause
// lld-link's map: a segment table ("0001:00000000 00000da1H .text CODE"),
// then symbols ("0001:00000640  ?WaitForLineStatus@@YAE_KE@Z  0000000180000840
// QuarnDxe.efi.lto.obj"), whose third column is the address at the preferred
// base. Functions are the symbols inside .text segments.
#include "runner/LinkMap.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "host/Files.h"
#include "host/Hex.h"

namespace runner {

namespace {

// Image offsets and sizes are 32 bits: a function ends at this offset at the latest.
constexpr uint64_t kOffsetEnd = UINT32_MAX;

// One row of the segment table: length bytes from offset start in a numbered section. Only symbols
// inside a row marked code become functions.
struct Segment {
  unsigned section = 0;
  uint64_t start = 0, length = 0;
  bool code = false;
};

// Splits a token such as 0001:00000640 into section 1 and offset 0x640. The form is fixed at four
// digits, a colon and eight digits, 13 characters in all, so a line that opens with an ordinary
// word fails here and Parse skips it.
bool SectionOffset(const std::string& token, unsigned& section, uint64_t& offset) {
  const std::size_t colon = token.find(':');
  if (colon != 4 || token.size() != 13) {
    return false;
  }
  try {
    std::size_t used = 0;
    section = unsigned(std::stoul(token.substr(0, 4), &used, 16));
    offset = std::stoull(token.substr(5), &used, 16);
    // Fewer than eight characters used means that a stray one stopped the conversion.
    return used == 8;
  } catch (const std::exception&) {
    return false;
  }
}

// Takes bare hex digits or a length with the table's H suffix: 00000da1H gives 0xda1. With the
// characters checked and at most 16 digits left, the value fits 64 bits and stoull has no reason
// to throw.
bool HexNumber(std::string token, uint64_t& value) {
  if (!token.empty() && (token.back() == 'H' || token.back() == 'h')) {
    token.pop_back();
  }
  if (token.empty() || token.size() > 16 ||
      token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  value = std::stoull(token, nullptr, 16);
  return true;
}

} // namespace

std::string Demangle(const std::string& name) {
  if (name.size() < 2 || name[0] != '?' || name[1] == '?') {
    return name;
  }
  const std::size_t end = name.find("@@");
  if (end == std::string::npos) {
    return name;
  }
  std::vector<std::string> parts;
  std::stringstream scopes(name.substr(1, end - 1));
  for (std::string part; std::getline(scopes, part, '@');) {
    parts.push_back(part);
  }
  std::string out;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    out += (out.empty() ? "" : "::") + *part;
  }
  return out;
}

LinkMap LinkMap::Parse(const std::string& text) {
  std::vector<Segment> segments;
  uint64_t preferred = 0;
  struct Symbol {
    unsigned section;
    uint64_t rva;
    std::string name;
    bool code;
    uint64_t segmentEnd; // rva where its segment ends
  };
  std::vector<Symbol> symbols;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) {
      w.push_back(word);
    }
    // Until this line has given a nonzero base, no symbol is accepted: its address could not be
    // turned into an image offset.
    if (w.size() >= 5 && w[0] == "Preferred" && w[1] == "load") {
      HexNumber(w.back(), preferred);
      continue;
    }
    unsigned section = 0;
    uint64_t offset = 0, number = 0;
    if (w.size() < 3 || !SectionOffset(w[0], section, offset)) {
      continue;
    }
    if (w.size() == 4 && w[1].back() == 'H' && HexNumber(w[1], number)) {
      segments.push_back({section, offset, number, w[3] == "CODE" && w[2].rfind(".text", 0) == 0});
    } else if (w.size() >= 3 && HexNumber(w[2], number) && number >= preferred && preferred != 0) {
      // Looks only at segments read so far, so the segment table has to precede the symbols.
      const auto in = std::find_if(segments.begin(), segments.end(), [&](const Segment& s) {
        return s.section == section && offset >= s.start && offset < s.start + s.length;
      });
      const uint64_t rva = number - preferred;
      if (rva >= kOffsetEnd) {
        continue; // not inside any image: offsets are 32 bits
      }
      const bool code = in != segments.end() && in->code;
      // rva - offset is where the section starts in the image. A symbol at offset 0x640 and rva
      // 0x840 puts that start at 0x200, so a segment from 0 of length 0xda1 ends at 0xfa1.
      symbols.push_back(
          {section, rva, w[1], code, code ? rva - offset + in->start + in->length : 0});
    }
  }
  std::sort(symbols.begin(), symbols.end(),
            [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
  // A second symbol at the same address would act as the next one and cut the function before it
  // to a single byte.
  symbols.erase(std::unique(symbols.begin(), symbols.end(),
                            [](const Symbol& a, const Symbol& b) { return a.rva == b.rva; }),
                symbols.end());
  LinkMap map;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // Symbols outside code were kept this far because they too bound the function before them.
    if (!symbols[i].code) {
      continue;
    }
    // A function ends where the next symbol starts, or at its segment's end.
    uint64_t end = symbols[i].segmentEnd;
    if (i + 1 < symbols.size()) {
      end = std::min(end, symbols[i + 1].rva);
    }
    end = std::min(end, kOffsetEnd);
    if (end <= symbols[i].rva) {
      end = symbols[i].rva + 1;
    }
    map.functions_.push_back(
        {Demangle(symbols[i].name), uint32_t(symbols[i].rva), uint32_t(end - symbols[i].rva)});
  }
  return map;
}

std::filesystem::path MapOf(const std::filesystem::path& image) {
  return std::filesystem::path(image).replace_extension(".map");
}

// An image without a map gives an empty LinkMap, with which Describe falls back to plain image
// offsets.
LinkMap LinkMap::ForImage(const std::filesystem::path& image) {
  const std::filesystem::path path = MapOf(image);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    return {};
  }
  return Parse(host::ReadWithin(path, MaxMapSize, "the link map"));
}

// Binary search for the last function starting at or below rva; it relies on functions_ being in
// the rva order that Parse leaves.
const MapFunction* LinkMap::Find(uint64_t rva) const {
  auto after = std::upper_bound(functions_.begin(), functions_.end(), rva,
                                [](uint64_t r, const MapFunction& f) { return r < f.rva; });
  if (after == functions_.begin()) {
    return nullptr;
  }
  const MapFunction& f = *std::prev(after);
  // The gap after a function belongs to nobody: one at 0x840 of size 0x40 covers 0x87f, but 0x880
  // gives null.
  return rva < uint64_t(f.rva) + f.size ? &f : nullptr;
}

std::string LinkMap::Describe(uint64_t rva) const {
  if (const MapFunction* f = Find(rva)) {
    return f->name + "+" + host::Hex(rva - f->rva);
  }
  return "image+" + host::Hex(rva);
}

} // namespace runner
