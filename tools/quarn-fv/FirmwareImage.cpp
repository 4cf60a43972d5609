// SPDX-License-Identifier: BSD-2-Clause
// Parsing and rebuilding of firmware volumes, files and sections. Every read
// is bounds-checked against the enclosing object; offsets in messages are
// relative to the enclosing volume (files) or file (sections).
#include "FirmwareImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "Lzma.h"

namespace quarn_fv {
namespace {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// Little-endian: bytes 34 12 read as 0x1234. None of these helpers check bounds, so the caller
// must first make sure that the whole field lies inside the view.
uint16_t Read16(View b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t Read24(View b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
}
uint32_t Read32(View b, size_t at) {
  // The upper half is widened to uint32_t before the shift, since a shift by 16 in plain int could
  // reach the sign bit.
  return Read16(b, at) | (uint32_t{Read16(b, at + 2)} << 16);
}
uint64_t Read64(View b, size_t at) {
  return Read32(b, at) | (uint64_t{Read32(b, at + 4)} << 32);
}

void Write16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Only the low 24 bits are stored and anything above is dropped, so callers compare the size with
// the field's limit first.
void Write24(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 3; ++i) {
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
void Write32(Bytes& b, size_t at, uint32_t v) {
  Write16(b, at, static_cast<uint16_t>(v));
  Write16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void Write64(Bytes& b, size_t at, uint64_t v) {
  Write32(b, at, static_cast<uint32_t>(v));
  Write32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// Rounds up to a multiple of alignment, which must not be zero: AlignUp(13, 8) is 20 / 8 * 8 = 16,
// and a value already on a boundary stays put.
size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

uint8_t Sum8(View bytes) {
  return static_cast<uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

// Sums little-endian words modulo 0x10000. An odd last byte would be left out, which is why
// ParseVolume refuses odd header lengths before calling this.
uint16_t Sum16(View bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum += Read16(bytes, i);
  }
  return static_cast<uint16_t>(sum);
}

// The header checksum covers the header with the state and file checksum
// counted as zero, since both change after the header is written.
uint8_t HeaderSumWithoutVolatile(View header) {
  return static_cast<uint8_t>(Sum8(header) - header[file::State] - header[file::FileChecksum]);
}

bool IsFfsFileSystem(const Guid& guid) {
  return guid == *Guid::Parse(kFfs2Guid) || guid == *Guid::Parse(kFfs3Guid);
}

// One Parser serves a whole parse, because its two counters are limits shared by everything in it.
// depth falls again as each level is left, while decodedTotal only grows, so many small compressed
// sections use up the same budget as one large one.
struct Parser {
  size_t depth = 0;
  uint64_t decodedTotal = 0;

  // Counts one level for as long as it is in scope, and the destructor takes it back on return or
  // when an exception passes through. Volumes and sections both count, files do not: a volume
  // holding an LZMA section that holds a volume image section with its volume is four levels.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.depth > kMaxNesting) {
        throw FvError("volumes and sections nested more than " + std::to_string(kMaxNesting) +
                      " deep");
      }
    }
    ~Nest() { --p.depth; }
  };

  Volume ParseVolume(View bytes, size_t offset);
  File ParseOneFile(View volumeBytes, size_t at, uint8_t eraseByte, const std::string& where);
  std::vector<Section> ParseSections(View bytes, const std::string& where,
                                     std::vector<uint8_t>& tail);
  Section ParseSection(View bytes, size_t at, const std::string& where);
};

// Whether a volume header starts here; the detailed checks follow in ParseVolume.
bool LooksLikeVolume(View bytes) {
  return bytes.size() >= volume::MinHeaderLength &&
         Read32(bytes, volume::Signature) == volume::SignatureValue;
}

// Checks run from the outside in: the length against the buffer, the header length against the
// volume, and only then the checksum and block map, which read within those limits. A volume that
// passes is at least as long as its header, so its length is not zero and ParseImage always moves
// forward.
Volume Parser::ParseVolume(View bytes, size_t offset) {
  Nest nest(*this);
  const std::string at = "volume at " + Hex(offset);
  if (!LooksLikeVolume(bytes)) {
    throw FvError("not a firmware volume: no _FVH signature at " + Hex(offset));
  }
  Volume v;
  v.offset = offset;
  v.fileSystem = Guid::FromBytes(bytes.data() + volume::FileSystemGuid);
  v.length = Read64(bytes, volume::Length);
  v.attributes = Read32(bytes, volume::Attributes);
  const size_t headerLength = Read16(bytes, volume::HeaderLength);
  if (v.length > bytes.size()) {
    throw FvError(at + ": its length " + Hex(v.length) + " runs past the " + Hex(bytes.size()) +
                  " bytes that hold it");
  }
  if (headerLength < volume::MinHeaderLength || headerLength % 2 != 0 || headerLength > v.length) {
    throw FvError(at + ": header length " + Hex(headerLength) + " does not add up");
  }
  const View header = bytes.subspan(0, headerLength);
  if (Sum16(header) != 0) {
    throw FvError(at + ": header checksum does not sum to zero");
  }
  // The block map is a list of (count, length) pairs ended by a pair of zeros. The products must
  // add up to the volume length: 16 blocks of 0x1000 cover 0x10000 bytes.
  uint64_t blocks = 0;
  size_t entry = volume::BlockMap;
  for (;; entry += 8) {
    if (entry + 8 > headerLength) {
      throw FvError(at + ": block map has no terminating entry within the header");
    }
    const uint32_t count = Read32(header, entry), length = Read32(header, entry + 4);
    if (count == 0 && length == 0) {
      break;
    }
    blocks += uint64_t{count} * length;
  }
  if (blocks != v.length) {
    throw FvError(at + ": block map covers " + Hex(blocks) + " bytes, the volume is " +
                  Hex(v.length));
  }
  const View body = bytes.subspan(0, v.length);
  v.holdsFiles = IsFfsFileSystem(v.fileSystem);
  // A volume with another file system is kept whole in raw, and VolumeBytes writes it back from
  // there. Its extension header is not read, so it has no name and Label falls back to the
  // file-system GUID.
  if (!v.holdsFiles) {
    v.raw.assign(body.begin(), body.end());
    return v;
  }
  size_t first = headerLength;
  // An offset of zero means there is no extension header. Otherwise files start after it at the
  // next 8-byte boundary: a header at 0x60 of size 0x14 ends at 0x74, so the first file is looked
  // for at 0x78.
  if (const size_t ext = Read16(header, volume::ExtHeaderOffset); ext != 0) {
    if (ext < headerLength || ext + volume::ExtMinSize > v.length) {
      throw FvError(at + ": extension header at " + Hex(ext) + " lies outside the volume");
    }
    const uint32_t extSize = Read32(body, ext + volume::ExtSize);
    if (extSize < volume::ExtMinSize || ext + extSize > v.length) {
      throw FvError(at + ": extension header size " + Hex(extSize) + " does not add up");
    }
    v.name = Guid::FromBytes(body.data() + ext + volume::ExtName);
    first = ext + extSize;
  }
  first = AlignUp(first, file::Alignment);
  // Rounding up can carry first past the end of a small volume, hence the clamp. The file loop
  // then does not run and the free space is empty.
  v.prefix.assign(body.begin(), body.begin() + std::min<size_t>(first, v.length));
  const uint8_t erase = v.EraseByte();
  size_t cursor = first;
  while (cursor + file::HeaderSize <= v.length) {
    const View head = body.subspan(cursor, file::HeaderSize);
    // A full header's worth of erase bytes marks the start of free space. Files placed beyond such
    // a gap are not parsed; their bytes stay in freeSpace and clear freeSpaceErased.
    if (std::all_of(head.begin(), head.end(), [erase](uint8_t b) { return b == erase; })) {
      break;
    }
    v.files.push_back(ParseOneFile(body, cursor, erase, v.Label()));
    // end is where the file's own bytes stop and cursor is the next boundary; what lies between is
    // its padding. A file at 0x48 of size 0x2D ends at 0x75, the cursor goes to 0x78 and three
    // bytes are kept. Both are clamped because the last file may end less than a boundary short of
    // the volume's end.
    const size_t end = std::min<size_t>(cursor + v.files.back().size, v.length);
    cursor = AlignUp(cursor + v.files.back().size, file::Alignment);
    v.files.back().padding.assign(body.begin() + end,
                                  body.begin() + std::min<size_t>(cursor, v.length));
  }
  v.freeOffset = std::min<size_t>(cursor, v.length);
  v.freeSpace.assign(body.begin() + v.freeOffset, body.end());
  v.freeSpaceErased = std::all_of(v.freeSpace.begin(), v.freeSpace.end(),
                                  [erase](uint8_t b) { return b == erase; });
  return v;
}

// The caller must guarantee file::HeaderSize bytes at this offset; only the longer large header is
// checked here. The size has to cover at least the header, which also keeps the loop in
// ParseVolume advancing.
File Parser::ParseOneFile(View volumeBytes, size_t at, uint8_t eraseByte,
                          const std::string& where) {
  File f;
  f.offset = at;
  const View rest = volumeBytes.subspan(at);
  f.name = Guid::FromBytes(rest.data() + file::Name);
  const std::string name = "file " + f.name.ToString() + " at " + Hex(at) + " in volume " + where;
  f.type = rest[file::Type];
  f.attributes = rest[file::Attributes];
  f.state = rest[file::State];
  f.large = (f.attributes & file::AttribLargeFile) != 0;
  uint64_t size = Read24(rest, file::Size);
  if (f.large) {
    if (rest.size() < file::LargeHeaderSize) {
      throw FvError(name + ": header runs past the volume's end");
    }
    size = Read64(rest, file::ExtendedSize);
  }
  const size_t headerSize = f.HeaderSize();
  if (size < headerSize || size > rest.size()) {
    throw FvError(name + ": size " + Hex(size) + " does not fit the volume");
  }
  if (HeaderSumWithoutVolatile(rest.subspan(0, headerSize)) != 0) {
    throw FvError(name + ": header checksum does not sum to zero");
  }
  f.size = size;
  const View data = rest.subspan(headerSize, size - headerSize);
  // With the checksum attribute set, the stored byte brings the sum of the data, without the
  // header, to zero: data summing to 0x34 needs 0xCC, and a sum of 0 gives 0x100, cut to 0.
  // Without the attribute a fixed value is expected.
  const uint8_t expected = (f.attributes & file::AttribChecksum)
                               ? static_cast<uint8_t>(0x100 - Sum8(data))
                               : file::FixedChecksum;
  if (rest[file::FileChecksum] != expected) {
    throw FvError(name + ": file checksum " + Hex(rest[file::FileChecksum]) + " should be " +
                  Hex(expected));
  }
  // Where erased bytes are 0xFF, a state bit counts as set when it is stored as 0, so the byte is
  // inverted before testing: a stored 0xF8 means 0x07.
  const uint8_t state = eraseByte == 0xFF ? static_cast<uint8_t>(~f.state) : f.state;
  const bool valid = (state & file::StateDataValid) && !(state & file::StateDeleted) &&
                     !(state & file::StateHeaderInvalid);
  // Deleted or incomplete files are not opened, because their contents need not be well-formed
  // sections. They stay in the list with their bytes in data, so the files after them keep their
  // places.
  f.holdsSections = valid && FileHoldsSections(f.type);
  if (f.holdsSections) {
    f.sections = ParseSections(data, name, f.sectionsTail);
  } else {
    f.data.assign(data.begin(), data.end());
  }
  return f;
}

// Whatever follows the last section (its alignment and any bytes too few
// for a header) goes to `tail`, so that an unchanged stream is rebuilt as
// it was.
std::vector<Section> Parser::ParseSections(View bytes, const std::string& where,
                                           std::vector<uint8_t>& tail) {
  std::vector<Section> sections;
  // end is the unrounded end of the last section and cursor the aligned start of the next. The
  // tail is cut at end, so it includes the last section's alignment bytes; with no section at all
  // it is the whole input.
  size_t cursor = 0, end = 0;
  while (cursor + section::HeaderSize <= bytes.size()) {
    sections.push_back(ParseSection(bytes, cursor, where));
    const Section& s = sections.back();
    // Section does not record its size, so it is read again here. ParseSection has already checked
    // that it covers the header and fits the container, so the cursor moves forward each time.
    const uint32_t size = s.large ? Read32(bytes, cursor + section::ExtendedSize)
                                  : Read24(bytes, cursor + section::Size);
    end = cursor + size;
    cursor = AlignUp(end, section::Alignment);
  }
  tail.assign(bytes.begin() + end, bytes.end());
  return sections;
}

Section Parser::ParseSection(View bytes, size_t at, const std::string& where) {
  Nest nest(*this);
  Section s;
  s.offset = at;
  const View rest = bytes.subspan(at);
  s.type = rest[section::Type];
  const std::string name = "section at " + Hex(at) + " of " + where;
  uint32_t size = Read24(rest, section::Size);
  size_t headerSize = section::HeaderSize;
  // This value in the 24-bit field is a marker, not a size: the real size is in the 32-bit field
  // after it, and the header is longer.
  if (size == section::LargeSizeMark) {
    if (rest.size() < section::LargeHeaderSize) {
      throw FvError(name + ": header runs past its container");
    }
    s.large = true;
    size = Read32(rest, section::ExtendedSize);
    headerSize = section::LargeHeaderSize;
  }
  if (size < headerSize || size > rest.size()) {
    throw FvError(name + ": size " + Hex(size) + " does not fit its container");
  }
  const View body = rest.subspan(headerSize, size - headerSize);
  switch (static_cast<SectionType>(s.type)) {
  case SectionType::GuidDefined: {
    if (body.size() < section::GuidHeaderSize) {
      throw FvError(name + ": GUID-defined header cut short");
    }
    s.guid = Guid::FromBytes(body.data() + section::GuidDefinition);
    s.guidAttributes = Read16(body, section::GuidAttributes);
    const size_t dataOffset = Read16(body, section::GuidDataOffset);
    // The data offset counts from the start of the section, common header included. With a 4-byte
    // common header, an offset of 0x18 leaves 0x14 bytes for extraHeader, which takes in the GUID
    // header and anything extra before the data.
    if (dataOffset < headerSize + section::GuidHeaderSize || dataOffset > size) {
      throw FvError(name + ": data offset " + Hex(dataOffset) + " does not add up");
    }
    s.extraHeader.assign(body.begin(), body.begin() + (dataOffset - headerSize));
    const View payload = rest.subspan(dataOffset, size - dataOffset);
    // The stored stream is kept even when it is decoded below, so that SectionBytes can write it
    // back as it was if nothing inside changes.
    s.data.assign(payload.begin(), payload.end());
    if (s.guid == *Guid::Parse(kLzmaGuid)) {
      Bytes decoded;
      try {
        // The decoder gets only what is left of the budget for the whole parse, not a fresh limit
        // for each stream.
        decoded = LzmaDecode(payload, kMaxDecodedBytes - decodedTotal);
      } catch (const FvError& error) {
        // Thrown again with the section's path in front, since the decoder does not know where its
        // input came from.
        throw FvError(name + ": " + error.what());
      }
      decodedTotal += decoded.size();
      s.lzma = true;
      s.decodedSize = decoded.size();
      // The children are copied into the tree, so decoded may go away at the end of this block.
      // Their offsets count from the start of the decoded stream.
      s.children = ParseSections(decoded, name + " (LZMA)", s.childrenTail);
    } else if (s.guidAttributes & section::GuidProcessingRequired) {
      s.unopened = "unknown compression " + s.guid.ToString();
    } else {
      s.unopened = "GUID-defined " + s.guid.ToString() + " (not opened)";
    }
    break;
  }
  case SectionType::Compression: {
    if (body.size() < section::CompressionHeaderSize) {
      throw FvError(name + ": compression header cut short");
    }
    s.extraHeader.assign(body.begin(), body.begin() + section::CompressionHeaderSize);
    const View payload = body.subspan(section::CompressionHeaderSize);
    s.data.assign(payload.begin(), payload.end());
    const uint8_t kind = body[4];
    // The header's first four bytes give the uncompressed length and the fifth the kind. Only an
    // uncompressed section whose length matches its payload is opened; any other is kept closed in
    // data and goes back out unchanged.
    if (kind == section::CompressionNone && Read32(body, 0) == payload.size()) {
      s.children = ParseSections(payload, name, s.childrenTail);
    } else {
      s.unopened = "unknown compression type " + std::to_string(kind);
    }
    break;
  }
  case SectionType::FirmwareVolumeImage:
    if (LooksLikeVolume(body)) {
      s.volume = std::make_unique<Volume>(ParseVolume(body, at + headerSize));
      // The volume must fill the section exactly, because the tree has no place for bytes after it
      // and they would be lost on rebuilding.
      if (s.volume->length != body.size()) {
        throw FvError(name + ": volume of " + Hex(s.volume->length) + " bytes in a section of " +
                      Hex(body.size()));
      }
      break;
    }
    throw FvError(name + ": volume image section without a volume header");
  default:
    s.data.assign(body.begin(), body.end());
    break;
  }
  return s;
}

// Rebuilds from the inside out: each method returns the finished bytes of its object, and the
// caller then puts the resulting size and checksums in its own header.
struct Writer {
  Bytes VolumeBytes(const Volume& v);
  Bytes FileBytes(const File& f);
  Bytes SectionsBytes(const std::vector<Section>& sections, const Bytes& tail);
  Bytes SectionBytes(const Section& s);
};

Bytes Writer::SectionsBytes(const std::vector<Section>& sections, const Bytes& tail) {
  Bytes out;
  for (const Section& s : sections) {
    out.resize(AlignUp(out.size(), section::Alignment), 0);
    Bytes one = SectionBytes(s);
    out.insert(out.end(), one.begin(), one.end());
  }
  // The tail already starts with the last section's alignment bytes as parsed, so no padding is
  // added before it.
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes Writer::SectionBytes(const Section& s) {
  Bytes payload;
  if (s.volume) {
    payload = VolumeBytes(*s.volume);
  } else if (s.lzma) {
    // The changed flag decides here, not a comparison of contents. Whoever edits the tree must set
    // it on every LZMA section above the edit, or the old stream is written and the edit is
    // silently lost.
    payload = s.changed ? LzmaEncode(SectionsBytes(s.children, s.childrenTail)) : s.data;
  } else if (!s.children.empty() && s.unopened.empty()) {
    payload = SectionsBytes(s.children, s.childrenTail); // uncompressed compression section
  } else {
    payload = s.data;
  }
  const size_t headerSize = s.large ? section::LargeHeaderSize : section::HeaderSize;
  const size_t size = headerSize + s.extraHeader.size() + payload.size();
  // The marker value itself cannot serve as a size, so the limit is one byte lower than the field
  // could hold. A section is not switched to the large header, which would shift its data.
  if (!s.large && size >= section::LargeSizeMark) {
    throw FvError("a section of type " + Hex(s.type) + " grows to " + Hex(size) +
                  " bytes, beyond its header's 24-bit size");
  }
  if (size > UINT32_MAX) {
    throw FvError("a section grows beyond 4 GiB");
  }
  Bytes out(headerSize, 0);
  out[section::Type] = s.type;
  if (s.large) {
    Write24(out, section::Size, section::LargeSizeMark);
    Write32(out, section::ExtendedSize, static_cast<uint32_t>(size));
  } else {
    Write24(out, section::Size, static_cast<uint32_t>(size));
  }
  out.insert(out.end(), s.extraHeader.begin(), s.extraHeader.end());
  // extraHeader was just appended at headerSize and begins with the uncompressed length, which
  // must follow the new payload. A section left closed keeps its stored length.
  if (static_cast<SectionType>(s.type) == SectionType::Compression && s.unopened.empty()) {
    Write32(out, headerSize, static_cast<uint32_t>(payload.size()));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Writer::FileBytes(const File& f) {
  const Bytes data = f.holdsSections ? SectionsBytes(f.sections, f.sectionsTail) : f.data;
  const size_t headerSize = f.HeaderSize();
  const uint64_t size = headerSize + data.size();
  if (!f.large && size > 0xFFFFFF) {
    throw FvError("file " + f.name.ToString() + " grows to " + Hex(size) +
                  " bytes, beyond its header's 24-bit size");
  }
  Bytes out(headerSize, 0);
  std::memcpy(out.data() + file::Name, f.name.bytes.data(), 16);
  out[file::Type] = f.type;
  out[file::Attributes] = f.attributes;
  if (f.large) {
    Write64(out, file::ExtendedSize, size);
  } else {
    Write24(out, file::Size, static_cast<uint32_t>(size));
  }
  // The header checksum byte is still zero at this point, as the sum requires; writing it any
  // earlier would spoil the result. A header summing to 0x12 gets 0xEE.
  out[file::HeaderChecksum] = static_cast<uint8_t>(0x100 - HeaderSumWithoutVolatile(out));
  out[file::FileChecksum] = (f.attributes & file::AttribChecksum)
                                ? static_cast<uint8_t>(0x100 - Sum8(data))
                                : file::FixedChecksum;
  out[file::State] = f.state;
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Writer::VolumeBytes(const Volume& v) {
  if (!v.holdsFiles) {
    return v.raw;
  }
  const uint8_t erase = v.EraseByte();
  // The volume header is copied as parsed, with its length and checksum, so the result must come
  // out at exactly v.length bytes.
  Bytes out = v.prefix;
  for (const File& f : v.files) {
    const size_t at = AlignUp(out.size(), file::Alignment);
    // Alignment applies to the file's data, counted from the start of the volume. With a 24-byte
    // header and 16-byte alignment, a file at 0x48 has its data at 0x60 and passes; at 0x50 the
    // data would be at 0x68 and the rebuild is refused.
    if (const size_t alignment = f.RequiredAlignment();
        alignment > file::Alignment && (at + f.HeaderSize()) % alignment != 0) {
      throw FvError("file " + f.name.ToString() + " in volume " + v.Label() + " would move to " +
                    Hex(at) + " and lose its " + Hex(alignment) + "-byte alignment");
    }
    out.resize(at, erase);
    Bytes one = FileBytes(f);
    out.insert(out.end(), one.begin(), one.end());
    // Stored padding is reused only if it still reaches exactly to the next boundary. Otherwise
    // the gap is filled with erase bytes by the resize before the next file or after the loop.
    if (!f.changed && f.padding.size() == AlignUp(out.size(), file::Alignment) - out.size()) {
      out.insert(out.end(), f.padding.begin(), f.padding.end());
    }
  }
  const size_t used = AlignUp(out.size(), file::Alignment);
  if (used > v.length) {
    throw FvError("not enough free space in volume " + v.Label() + ": its files need " + Hex(used) +
                  " of its " + Hex(v.length) + " bytes");
  }
  // The old free space fits only if the files end where they did before. After a change the rest
  // of the volume is filled with erase bytes instead, so leftover bytes cannot be taken for a
  // file.
  if (!v.changed && used == v.freeOffset) {
    // Keep whatever the free space held.
    out.resize(v.freeOffset, erase);
    out.insert(out.end(), v.freeSpace.begin(), v.freeSpace.end());
  }
  out.resize(v.length, erase);
  return out;
}

} // namespace

// Turns 16-bit little-endian characters into ASCII up to the first null or the end of the data.
// Each unit from 0x80 up becomes a question mark, so the result is for display and different names
// can look the same.
std::string Section::UserInterfaceName() const {
  if (static_cast<SectionType>(type) != SectionType::UserInterface) {
    return "";
  }
  std::string name;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const uint16_t c = static_cast<uint16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      break;
    }
    name += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return name;
}

size_t File::RequiredAlignment() const {
  static constexpr size_t kAlignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  static constexpr size_t kAlignments2[] = {1u << 17, 1u << 18, 1u << 19, 1u << 20,
                                            1u << 21, 1u << 22, 1u << 23, 1u << 24};
  // The masked attribute bits, shifted down, index one of two tables, and a second attribute picks
  // the table: index 3 means 512 bytes, or 1 MiB with that attribute set.
  const size_t index = (attributes & file::AttribDataAlignment) >> 3;
  return (attributes & file::AttribDataAlignment2) ? kAlignments2[index] : kAlignments[index];
}

// Looks only at the file's direct sections; a name inside a compressed section is not found.
std::string File::DisplayName() const {
  for (const Section& s : sections) {
    if (std::string ui = s.UserInterfaceName(); !ui.empty()) {
      return ui;
    }
  }
  return "";
}

std::string Volume::Label() const {
  return (name ? *name : fileSystem).ToString();
}

// Inverting is its own undoing, so the same call also turns a stored byte back into plain bits:
// with erase byte 0xFF, 0x07 becomes 0xF8 and 0xF8 becomes 0x07.
uint8_t StoredState(uint8_t stateBits, uint8_t eraseByte) {
  return eraseByte == 0xFF ? static_cast<uint8_t>(~stateBits) : stateBits;
}

FirmwareImage ParseImage(std::span<const uint8_t> bytes) {
  if (!LooksLikeVolume(bytes)) {
    throw FvError("not a firmware volume: no _FVH signature at 0x0");
  }
  Parser parser;
  FirmwareImage image;
  size_t cursor = 0;
  // Volumes must follow each other without a gap. The first position without a volume header ends
  // the list, and everything from there on, even a later volume, goes to the trailer untouched.
  while (cursor < bytes.size() && LooksLikeVolume(bytes.subspan(cursor))) {
    image.volumes.push_back(parser.ParseVolume(bytes.subspan(cursor), cursor));
    cursor += image.volumes.back().length;
  }
  image.trailer.assign(bytes.begin() + cursor, bytes.end());
  return image;
}

File ParseFile(std::span<const uint8_t> bytes, uint8_t eraseByte) {
  if (bytes.size() < file::HeaderSize) {
    throw FvError("not a firmware file: " + std::to_string(bytes.size()) +
                  " bytes, shorter than a file header");
  }
  Parser parser;
  File f = parser.ParseOneFile(bytes, 0, eraseByte, "(standalone)");
  const size_t size = f.size;
  // Accepts at most the padding to the next 8-byte boundary, and only as 0xFF bytes, whatever
  // eraseByte is. A file of 0x2D bytes may come in a buffer of up to 0x30.
  if (AlignUp(size, file::Alignment) < bytes.size() ||
      !std::all_of(bytes.begin() + size, bytes.end(), [](uint8_t b) { return b == 0xFF; })) {
    throw FvError("firmware file of " + Hex(size) + " bytes followed by " +
                  Hex(bytes.size() - size) + " further bytes");
  }
  return f;
}

std::vector<uint8_t> Serialize(const FirmwareImage& image) {
  Writer writer;
  Bytes out;
  for (const Volume& v : image.volumes) {
    Bytes one = writer.VolumeBytes(v);
    out.insert(out.end(), one.begin(), one.end());
  }
  out.insert(out.end(), image.trailer.begin(), image.trailer.end());
  return out;
}

// The state byte is written as it stands in the tree. A file meant for a volume with the other
// erase byte needs its state converted beforehand, for which StoredState serves.
std::vector<uint8_t> SerializeFile(const File& file) {
  return Writer{}.FileBytes(file);
}

} // namespace quarn_fv
