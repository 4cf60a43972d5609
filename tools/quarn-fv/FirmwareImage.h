// SPDX-License-Identifier: BSD-2-Clause
// A firmware image as a tree: volumes hold files, files hold sections, and
// encapsulating sections (LZMA-compressed GUID-defined sections, volume image
// sections) hold further sections or a volume. Parsing checks every header,
// size and checksum and throws FvError naming the first fault; Serialize
// rebuilds the bytes, recomputing each size and checksum on the way out and
// re-encoding a compressed section only when something inside it changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "FvFormat.h"

namespace quarn_fv {

class FvError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Volume;

struct Section {
  uint8_t type = 0;
  size_t offset = 0;                // within the enclosing sequence, for listings
  bool large = false;               // header with the 32-bit size
  std::vector<uint8_t> extraHeader; // bytes after the common header up to the data
  std::vector<uint8_t> data;        // leaf sections: the data as stored
  // GUID-defined sections.
  Guid guid;
  uint16_t guidAttributes = 0;
  bool lzma = false;                 // children came from an LZMA stream in data
  std::string unopened;              // why an encapsulation was left closed
  uint64_t decodedSize = 0;          // LZMA: bytes the stream holds
  std::vector<Section> children;     // LZMA or uncompressed compression sections
  std::vector<uint8_t> childrenTail; // bytes after the last child, kept as stored
  std::unique_ptr<Volume> volume;    // volume image sections
  bool changed = false;              // something below changed since parsing

  std::string UserInterfaceName() const; // UI sections: the name; otherwise ""
};

struct File {
  Guid name;
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0; // as stored
  size_t offset = 0; // within the volume
  uint64_t size = 0; // header and data, as parsed
  bool large = false;
  bool holdsSections = false;
  std::vector<Section> sections;     // when holdsSections
  std::vector<uint8_t> sectionsTail; // bytes after the last section, kept as stored
  std::vector<uint8_t> data;         // otherwise
  // The bytes after it up to the next 8-byte boundary, as parsed: nothing
  // requires them to be erased, and an unchanged file keeps them.
  std::vector<uint8_t> padding;
  bool changed = false;

  size_t HeaderSize() const { return large ? file::LargeHeaderSize : file::HeaderSize; }
  size_t RequiredAlignment() const; // of the file's data, from its attributes
  std::string DisplayName() const;  // from its UI section, or ""
};

struct Volume {
  size_t offset = 0; // within the enclosing buffer, for listings
  Guid fileSystem;
  std::optional<Guid> name; // from the extension header
  uint64_t length = 0;
  uint32_t attributes = 0;
  bool holdsFiles = false;     // a file system this tool knows
  std::vector<uint8_t> prefix; // header, extension header and padding before the first file
  std::vector<File> files;
  std::vector<uint8_t> raw;       // the whole volume, when !holdsFiles
  size_t freeOffset = 0;          // where the free space starts
  std::vector<uint8_t> freeSpace; // its bytes as parsed
  bool freeSpaceErased = true;    // nothing but erase bytes after the last file
  bool changed = false;

  uint8_t EraseByte() const { return (attributes & volume::AttribErasePolarity) ? 0xFF : 0x00; }
  std::string Label() const; // the name GUID, or the file-system GUID when nameless
};

struct FirmwareImage {
  std::vector<Volume> volumes;
  std::vector<uint8_t> trailer; // bytes after the last volume that are not one
};

// Limits that keep a hostile image from exhausting memory or the stack.
inline constexpr size_t kMaxNesting = 16;
inline constexpr uint64_t kMaxDecodedBytes = 512ull << 20;

FirmwareImage ParseImage(std::span<const uint8_t> bytes);
// One firmware file filling the buffer (up to the 8-byte alignment pad).
File ParseFile(std::span<const uint8_t> bytes, uint8_t eraseByte);

// Every header, size and checksum is written anew from the tree; a
// compressed stream is re-encoded only when its content changed. An image
// parsed and serialized without changes comes out byte for byte as it was.
std::vector<uint8_t> Serialize(const FirmwareImage& image);
std::vector<uint8_t> SerializeFile(const File& file);

// The file state byte as stored in a volume with the given erase byte.
uint8_t StoredState(uint8_t stateBits, uint8_t eraseByte);

} // namespace quarn_fv
