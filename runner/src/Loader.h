// SPDX-License-Identifier: BSD-2-Clause
// Loading the image into guest memory: the PE32+ image relocated to its
// load address and mapped whole, and the places in its code where the
// processor must hand over to the board (time-stamp reads, pauses, CLI/STI).
#pragma once

#include <cstdint>
#include <map>

#include "Cpu.h"
#include "runner/PeImage.h"

namespace runner {

// What the processor must do at one address of the image's code, found by
// scanning the executable sections for the instructions' encodings. A hook
// fires only where an instruction starts, so a byte pattern that lies
// inside another instruction never triggers anything.
struct CodeSite {
  bool rdtsc = false;      // 0F 31
  bool afterRdtsc = false; // the instruction after an RDTSC: its result is replaced here
  bool pause = false;      // F3 90
  bool cli = false;        // FA
  bool sti = false;        // FB
  bool hlt = false;        // F4: waits for an interrupt this board never raises
};

struct LoadedImage {
  uint64_t base = 0;
  uint64_t size = 0; // SizeOfImage
  uint64_t entry = 0;
  std::map<uint64_t, CodeSite> sites; // by guest address

  bool Contains(uint64_t address) const { return address >= base && address < base + size; }
};

// Maps the image at `base` (whole pages) and writes it there, relocated.
LoadedImage LoadImage(Cpu& cpu, const PeImage& image, uint64_t base);

} // namespace runner
