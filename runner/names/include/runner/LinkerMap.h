// SPDX-License-Identifier: BSD-2-Clause
// The shipped image's linker map (lld-link /map): the preferred load address
// and the address each public or static symbol was linked at, data symbols
// included (LinkMap keeps only the code). Read by the flash-boot plan (where
// to stop in the driver), the image-header tests and the debugger's tests.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace runner {

// A whole word of hexadecimal digits that fits 64 bits, or nothing.
inline std::optional<uint64_t> MapNumber(std::string_view word) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
  if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return value;
}

// " Preferred load address is 0000000180000000".
inline std::optional<uint64_t> PreferredLoadAddress(const std::string& map) {
  constexpr std::string_view kPreferred = "Preferred load address is ";
  std::istringstream lines(map);
  std::string line;
  while (std::getline(lines, line)) {
    if (const size_t at = line.find(kPreferred); at != std::string::npos) {
      std::istringstream words(line.substr(at + kPreferred.size()));
      std::string address;
      words >> address;
      return MapNumber(address);
    }
  }
  return std::nullopt;
}

// A symbol row: " 0001:00000000  DriverImageEntry  0000000180000200  QuarnDxe.efi.lto.obj"
// (section:offset, name, address at the preferred load address, object).
inline std::optional<uint64_t> LinkedAddress(const std::string& map, std::string_view symbol) {
  std::istringstream lines(map);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string place, name, address;
    if (words >> place >> name >> address && name == symbol &&
        place.find(':') != std::string::npos) {
      if (const std::optional<uint64_t> value = MapNumber(address)) {
        return value;
      }
    }
  }
  return std::nullopt;
}

// The symbol's offset from the image base; throws std::runtime_error when the
// map lacks the symbol or the load address, or places the symbol below it.
inline uint64_t LinkedRva(const std::string& map, std::string_view symbol) {
  const std::optional<uint64_t> base = PreferredLoadAddress(map);
  const std::optional<uint64_t> address = LinkedAddress(map, symbol);
  if (!base || !address || *address < *base) {
    throw std::runtime_error(std::string(symbol) + " not in the linker map");
  }
  return *address - *base;
}

} // namespace runner
