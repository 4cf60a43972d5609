// SPDX-License-Identifier: BSD-2-Clause
// Which instructions and functions of the shipped image a run executed, as
// an lcov tracefile that genhtml renders. Without source-line information,
// the "source" is a listing of the image's functions (from the link map),
// one instruction per line, written beside the tracefile, so that genhtml
// shows every instruction that ran and every one that did not. With the
// symbol file beside the image (QuarnDxe.debug) a second tracefile beside it
// (FILE's name with .source.info) holds a record per source file, its lines
// counted through the DWARF line table and its functions at their first
// line; its paths are absolute when the source tree is found above the image.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "runner/LinkMap.h"
#include "runner/PeImage.h"

namespace quarn_board {

struct CoverageSummary {
  std::string tracefile, listing, sourceTracefile;
  uint64_t instructions = 0, instructionsRun = 0;
  uint64_t functions = 0, functionsRun = 0;
  // Through the symbol file; all zero without one (or without llvm-symbolizer).
  uint64_t sourceFiles = 0, sourceLines = 0, sourceLinesRun = 0;
  bool sourceRelative = false; // paths relative to the source tree: genhtml must run there
};

// The listing beside a tracefile: boot.info -> boot.s (boot.s -> boot.s.listing.s).
std::string CoverageListingOf(const std::string& tracefile);

// The source-line tracefile beside it: boot.info -> boot.source.info.
std::string CoverageSourceOf(const std::string& tracefile);

// counts: per image offset, how often an instruction starting there ran.
// Writes the tracefile (naming the listing at listingPath), the listing and
// the source-line tracefile (nothing without source lines) into their
// streams; the caller makes them appear (host::Outputs).
CoverageSummary WriteCoverage(std::ostream& tracefile, std::ostream& listing, std::ostream& sources,
                              const std::string& path, const runner::PeImage& image,
                              const runner::LinkMap& map, const std::vector<uint64_t>& counts,
                              uint64_t loadBase, const std::string& imagePath);

} // namespace quarn_board
