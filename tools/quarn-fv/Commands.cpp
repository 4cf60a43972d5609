// SPDX-License-Identifier: BSD-2-Clause
// quarn-fv's operations. An insertion changes the DXE volume in place (the
// file goes into its free space, so the volume keeps its size) and marks
// every enclosing object as changed, so that serialization re-encodes the
// compressed section around it and rewrites each enclosing header.
#include "Commands.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "runner/PeImage.h"

namespace quarn::fv {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds driver files, inserts them into a firmware image, and lists or searches what an image
// holds. ParseImage turns the bytes into volumes of files of sections, where a section can hold
// further sections or another volume; pairs of mutually recursive helpers walk that tree.
// InsertFile makes its checks, lets ChooseDxeVolume pick a target, appends the file there, marks
// the path FindPath recorded, and has Serialize produce new bytes; the input span stays as it was.
// Refusals are thrown as FvError.
constexpr uint16_t kRelocsStripped = 0x0001; // file header characteristics
// 0x3C in the DOS header holds the offset of the PE signature; the characteristics lie 18 bytes
// into the file header that follows the 4-byte signature.
constexpr size_t kPeOffsetField = 0x3C, kPeCharacteristics = 4 + 18;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The image's own checks name the fault ("not a boot-service driver", ...).
void CheckBootServiceDriver(std::span<const uint8_t> pe, const std::string& what) {
  try {
    runner::ParsePeImage(pe);
  } catch (const runner::ImageError& error) {
    throw FvError(what + " is not a usable boot-service driver image: " + error.what());
  }
  // Little-endian, and read without a bounds check of its own, so it has to come after
  // ParsePeImage has accepted the image. The top byte is widened first because shifting it by 24
  // as an int could reach the sign bit. With an offset of 0x80 the characteristics are at 0x96.
  const uint32_t peOffset = pe[kPeOffsetField] | (pe[kPeOffsetField + 1] << 8) |
                            (pe[kPeOffsetField + 2] << 16) |
                            (uint32_t{pe[kPeOffsetField + 3]} << 24);
  const uint16_t characteristics = static_cast<uint16_t>(
      pe[peOffset + kPeCharacteristics] | (pe[peOffset + kPeCharacteristics + 1] << 8));
  if (characteristics & kRelocsStripped) {
    throw FvError(what + " has its base relocations stripped; firmware loads drivers wherever "
                         "it has memory");
  }
}

Section Leaf(SectionType type, Bytes data) {
  Section s;
  s.type = static_cast<uint8_t>(type);
  s.data = std::move(data);
  return s;
}

void ForEachVolume(const std::vector<Section>& sections,
                   const std::function<void(const Volume&)>& visit);

void ForEachVolume(const Volume& v, const std::function<void(const Volume&)>& visit) {
  visit(v);
  for (const File& f : v.files) {
    ForEachVolume(f.sections, visit);
  }
}

void ForEachVolume(const std::vector<Section>& sections,
                   const std::function<void(const Volume&)>& visit) {
  for (const Section& s : sections) {
    if (s.volume) {
      ForEachVolume(*s.volume, visit);
    }
    ForEachVolume(s.children, visit);
  }
}

// The path from the image down to a volume, as the objects to mark changed.
struct Path {
  // Each list runs from the outermost object inwards, and volumes ends with the target. The
  // pointers go into the image's own vectors and hold while those vectors do not grow.
  std::vector<Volume*> volumes;
  std::vector<File*> files;
  std::vector<Section*> sections;
};

bool FindPath(Volume& v, const Volume* target, Path& path);

bool FindPath(std::vector<Section>& sections, const Volume* target, Path& path) {
  for (Section& s : sections) {
    // An object is pushed before the search goes below it and popped when nothing was found there,
    // so on success the lists hold exactly the enclosing objects.
    path.sections.push_back(&s);
    if ((s.volume && FindPath(*s.volume, target, path)) || FindPath(s.children, target, path)) {
      return true;
    }
    path.sections.pop_back();
  }
  return false;
}

bool FindPath(Volume& v, const Volume* target, Path& path) {
  path.volumes.push_back(&v);
  // Identity, not name, decides: the target must point into this same image. Stopping here also
  // keeps the target's own files out of the path.
  if (&v == target) {
    return true;
  }
  for (File& f : v.files) {
    path.files.push_back(&f);
    if (FindPath(f.sections, target, path)) {
      return true;
    }
    path.files.pop_back();
  }
  path.volumes.pop_back();
  return false;
}

bool HoldsFileOfType(const Volume& v, FileType type) {
  for (const File& f : v.files) {
    if (f.type == static_cast<uint8_t>(type)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> UnopenedSections(const FirmwareImage& image) {
  std::vector<std::string> found;
  std::function<void(const std::vector<Section>&, const File&)> walk =
      [&](const std::vector<Section>& sections, const File& f) {
        for (const Section& s : sections) {
          if (!s.unopened.empty()) {
            found.push_back(s.unopened + " in file " + f.name.ToString());
          }
          walk(s.children, f);
          if (s.volume) {
            for (const File& inner : s.volume->files) {
              walk(inner.sections, inner);
            }
          }
        }
      };
  for (const Volume& v : image.volumes) {
    for (const File& f : v.files) {
      walk(f.sections, f);
    }
  }
  return found;
}

// One walk notes the first volume with the requested name, the first with a DXE core and the first
// with a driver. A requested name is binding, with no fallback; otherwise the core's volume wins,
// even if a volume with drivers came earlier.
const Volume* ChooseDxeVolume(const FirmwareImage& image, const std::optional<Guid>& target) {
  const Volume* withCore = nullptr;
  const Volume* withDrivers = nullptr;
  const Volume* named = nullptr;
  for (const Volume& top : image.volumes) {
    ForEachVolume(top, [&](const Volume& v) {
      if (!v.holdsFiles) {
        return;
      }
      if (target && v.name == *target && !named) {
        named = &v;
      }
      if (!withCore && HoldsFileOfType(v, FileType::DxeCore)) {
        withCore = &v;
      }
      if (!withDrivers && HoldsFileOfType(v, FileType::Driver)) {
        withDrivers = &v;
      }
    });
  }
  if (target) {
    if (!named) {
      throw FvError("no volume named " + target->ToString() + " holds firmware files");
    }
    return named;
  }
  if (withCore || withDrivers) {
    return withCore ? withCore : withDrivers;
  }
  const std::vector<std::string> unopened = UnopenedSections(image);
  if (!unopened.empty()) {
    throw FvError("no DXE volume found; " + unopened.front() + " could not be opened");
  }
  throw FvError("no DXE volume: no volume holds a DXE core or a driver");
}

void ListSections(std::ostringstream& out, const std::vector<Section>& sections, int depth);

void ListVolume(std::ostringstream& out, const Volume& v, int depth) {
  const std::string indent(2 * depth, ' ');
  out << indent << "volume " << v.Label() << " at " << Hex(v.offset) << ", " << Hex(v.length)
      << " bytes, file system " << v.fileSystem.ToString();
  if (!v.holdsFiles) {
    out << " (not read)\n";
    return;
  }
  out << ", erase polarity " << (v.EraseByte() == 0xFF ? 1 : 0) << ", free space at "
      << Hex(v.freeOffset) << " (" << Hex(v.length - v.freeOffset) << " bytes"
      << (v.freeSpaceErased ? "" : ", not erased") << ")\n";
  for (const File& f : v.files) {
    out << indent << "  file " << f.name.ToString();
    if (const std::string name = f.DisplayName(); !name.empty()) {
      out << " \"" << name << "\"";
    }
    const std::string_view type = FileTypeName(f.type);
    out << " at " << Hex(f.offset) << ", " << (type.empty() ? "type" : type) << " (" << Hex(f.type)
        << "), " << Hex(f.size) << " bytes\n";
    // Files are printed one step further in than their volume, so their sections start two steps
    // in: for depth 0 that is 2 and 4 spaces.
    ListSections(out, f.sections, depth + 2);
  }
}

void ListSections(std::ostringstream& out, const std::vector<Section>& sections, int depth) {
  const std::string indent(2 * depth, ' ');
  for (const Section& s : sections) {
    const std::string_view type = SectionTypeName(s.type);
    out << indent << "section " << (type.empty() ? "type" : type) << " (" << Hex(s.type) << ") at "
        << Hex(s.offset);
    if (s.lzma) {
      out << ", LZMA " << s.guid.ToString() << ", " << Hex(s.data.size()) << " bytes compressed to "
          << Hex(s.decodedSize) << " decoded";
    } else if (!s.unopened.empty()) {
      out << ", " << s.unopened;
    } else if (const std::string name = s.UserInterfaceName(); !name.empty()) {
      out << ", \"" << name << "\"";
    } else if (!s.volume && s.children.empty()) {
      out << ", " << Hex(s.data.size()) << " bytes";
    }
    out << "\n";
    if (s.volume) {
      ListVolume(out, *s.volume, depth + 1);
    }
    ListSections(out, s.children, depth + 1);
  }
}

std::optional<FileLocation> FindIn(const Volume& v, const Guid& name,
                                   std::vector<const Volume*>& chain);

std::optional<FileLocation> FindInSections(const std::vector<Section>& sections, const Guid& name,
                                           std::vector<const Volume*>& chain) {
  for (const Section& s : sections) {
    if (s.volume) {
      if (auto found = FindIn(*s.volume, name, chain)) {
        return found;
      }
    }
    if (auto found = FindInSections(s.children, name, chain)) {
      return found;
    }
  }
  return std::nullopt;
}

std::optional<FileLocation> FindIn(const Volume& v, const Guid& name,
                                   std::vector<const Volume*>& chain) {
  chain.push_back(&v);
  for (const File& f : v.files) {
    if (f.name == name) {
      // The chain as it stands is the answer: outermost volume first, the one holding the file
      // last. The File pointer goes into the image, which must outlive the result.
      return FileLocation{chain, &f};
    }
    if (auto found = FindInSections(f.sections, name, chain)) {
      return found;
    }
  }
  chain.pop_back();
  return std::nullopt;
}

} // namespace

// Lays out a dependency expression that is simply true, the PE32 image and the display name, in
// that order. The state is encoded for an erase byte of 0xFF, which InsertFile expects when it
// parses the file.
std::vector<uint8_t> MakeDriverFile(std::span<const uint8_t> peImage, const Guid& fileGuid,
                                    const std::string& uiName) {
  CheckBootServiceDriver(peImage, "the input");
  File f;
  f.name = fileGuid;
  f.type = static_cast<uint8_t>(FileType::Driver);
  f.state = StoredState(file::StateValidFile, 0xFF);
  f.holdsSections = true;
  f.sections.push_back(Leaf(SectionType::DxeDepex, {depex::True, depex::End}));
  f.sections.push_back(Leaf(SectionType::Pe32, Bytes(peImage.begin(), peImage.end())));
  Bytes ui;
  for (char c : uiName) {
    // Each char becomes a 16-bit unit with a zero high byte, and a zero unit ends the name: "Ab"
    // is stored as 41 00 62 00 00 00.
    ui.push_back(static_cast<uint8_t>(c));
    ui.push_back(0);
  }
  ui.insert(ui.end(), {0, 0});
  f.sections.push_back(Leaf(SectionType::UserInterface, std::move(ui)));
  return SerializeFile(f);
}

InsertResult InsertFile(std::span<const uint8_t> firmware, std::span<const uint8_t> ffs,
                        const std::optional<Guid>& targetVolume) {
  FirmwareImage image = ParseImage(firmware);
  File driver;
  try {
    driver = ParseFile(ffs, 0xFF);
  } catch (const FvError& error) {
    // The image itself, given where its firmware file belongs.
    bool isImage = true;
    try {
      runner::ParsePeImage(ffs);
    } catch (const runner::ImageError&) {
      isImage = false;
    }
    if (isImage) {
      throw FvError("the driver file is a PE image, not a firmware file: wrap it first with "
                    "`quarn-fv ffs IMAGE -o FILE.ffs`");
    }
    throw FvError(std::string("the driver file: ") + error.what());
  }
  if (driver.type != static_cast<uint8_t>(FileType::Driver)) {
    throw FvError("the driver file is of type " + Hex(driver.type) +
                  ", not a boot-service driver (DRIVER, 0x07)");
  }
  const Section* pe = nullptr;
  for (const Section& s : driver.sections) {
    if (static_cast<SectionType>(s.type) == SectionType::Pe32) {
      pe = &s;
    }
  }
  if (!pe) {
    throw FvError("the driver file holds no PE32 section");
  }
  CheckBootServiceDriver(pe->data, "the driver file's PE32 image");
  if (driver.RequiredAlignment() > file::Alignment) {
    throw FvError("the driver file asks for " + Hex(driver.RequiredAlignment()) +
                  "-byte alignment, which insert does not place");
  }
  if (auto present = FindFile(image, driver.name)) {
    throw FvError("file " + driver.name.ToString() + " is already present in volume " +
                  present->volumes.back()->Label());
  }

  const Volume* chosen = ChooseDxeVolume(image, targetVolume);
  Path path;
  for (Volume& top : image.volumes) {
    if (FindPath(top, chosen, path)) {
      break;
    }
  }
  Volume& dxe = *path.volumes.back();
  if (!dxe.freeSpaceErased) {
    throw FvError("volume " + dxe.Label() + " holds data in its free space after " +
                  Hex(dxe.freeOffset));
  }
  // The stored state follows the target volume's erase polarity.
  const uint8_t erase = dxe.EraseByte();
  const uint8_t bits = static_cast<uint8_t>(~driver.state); // read with erase polarity 1
  driver.state = StoredState(bits, erase);
  const size_t at = dxe.freeOffset;
  const size_t need = driver.size;
  if (at + need > dxe.length) {
    throw FvError("not enough free space in volume " + dxe.Label() + ": the file needs " +
                  Hex(need) + " bytes, " + Hex(dxe.length - at) + " are free");
  }
  driver.offset = at;
  dxe.files.push_back(std::move(driver));
  for (Volume* v : path.volumes) {
    v->changed = true;
  }
  for (File* f : path.files) {
    f->changed = true;
  }
  for (Section* s : path.sections) {
    s->changed = true;
  }
  InsertResult result;
  result.image = Serialize(image);
  if (result.image.size() != firmware.size()) {
    throw FvError("the rebuilt image is " + Hex(result.image.size()) + " bytes, the input " +
                  Hex(firmware.size()));
  }
  result.volume = dxe.Label();
  result.fileOffset = at;
  result.fileSize = need;
  return result;
}

std::string ListImage(std::span<const uint8_t> firmware) {
  const FirmwareImage image = ParseImage(firmware);
  std::ostringstream out;
  for (const Volume& v : image.volumes) {
    ListVolume(out, v, 0);
  }
  if (!image.trailer.empty()) {
    out << Hex(image.trailer.size()) << " bytes after the last volume that are not a volume\n";
  }
  return out.str();
}

// Top-level volumes are tried in image order, each with a fresh chain, and the first match is
// returned, or nullopt if no file has the name.
std::optional<FileLocation> FindFile(const FirmwareImage& image, const Guid& name) {
  for (const Volume& v : image.volumes) {
    std::vector<const Volume*> chain;
    if (auto found = FindIn(v, name, chain)) {
      return found;
    }
  }
  return std::nullopt;
}

} // namespace quarn::fv
