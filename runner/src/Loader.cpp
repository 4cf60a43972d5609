// SPDX-License-Identifier: BSD-2-Clause
// The image in guest memory: relocated, mapped page-aligned, its code
// scanned once for the instructions the board must see.
#include "Loader.h"

#include <vector>

namespace runner {

namespace {

namespace opcode {
// Relocates a parsed image, maps and writes it into guest memory, and records where its code holds
// instructions the processor must stop at. LoadImage makes one relocated copy of the bytes and
// uses it both for the guest write and for ScanCode, so the sites match what the guest runs.
// Section ranges are used without a check here, since ParsePeImage has already held them inside
// the image.
constexpr uint8_t TwoByte = 0x0F, Rdtsc = 0x31; // 0F 31
constexpr uint8_t Rep = 0xF3, Nop = 0x90;       // F3 90 is PAUSE
constexpr uint8_t Cli = 0xFA, Sti = 0xFB, Hlt = 0xF4;
constexpr uint64_t RdtscLength = 2;
} // namespace opcode

constexpr uint64_t kPage = 0x1000;

std::map<uint64_t, CodeSite> ScanCode(const PeImage& image, const std::vector<uint8_t>& bytes,
                                      uint64_t base) {
  std::map<uint64_t, CodeSite> sites;
  for (const Section& section : image.sections) {
    if (!section.Executable()) {
      continue;
    }
    const uint64_t end = uint64_t(section.rva) + section.virtualSize;
    // The scan moves on one byte at a time, without decoding, so it finds an encoding at any
    // alignment.
    for (uint64_t at = section.rva; at < end; ++at) {
      const uint8_t b = bytes[at];
      const bool hasNext = at + 1 < end;
      if (b == opcode::TwoByte && hasNext && bytes[at + 1] == opcode::Rdtsc) {
        sites[base + at].rdtsc = true;
        // An address can carry several flags: for 0F 31 F3 90, the byte at offset 2 is marked both
        // afterRdtsc and pause.
        sites[base + at + opcode::RdtscLength].afterRdtsc = true;
      } else if (b == opcode::Rep && hasNext && bytes[at + 1] == opcode::Nop) {
        sites[base + at].pause = true;
      } else if (b == opcode::Cli) {
        sites[base + at].cli = true;
      } else if (b == opcode::Sti) {
        sites[base + at].sti = true;
      } else if (b == opcode::Hlt) {
        sites[base + at].hlt = true;
      }
    }
  }
  return sites;
}

} // namespace

LoadedImage LoadImage(Cpu& cpu, const PeImage& image, uint64_t base) {
  const std::vector<uint8_t> bytes = image.RelocatedTo(base);
  LoadedImage loaded;
  loaded.base = base;
  loaded.size = image.sizeOfImage;
  loaded.entry = base + image.entryRva;
  // Code: the writable data shares pages with the code.
  cpu.Map(base, (loaded.size + kPage - 1) & ~(kPage - 1), Memory::Code);
  for (const Section& section : image.sections) {
    if (section.Executable()) {
      cpu.MarkExecutable(base + section.rva, section.virtualSize);
    }
  }
  cpu.Write(base, bytes);
  loaded.sites = ScanCode(image, bytes, base);
  return loaded;
}

} // namespace runner
