// SPDX-License-Identifier: BSD-2-Clause
// The image's code disassembled with capstone, function by function (the
// link map's functions; each executable section as a whole without a map),
// and the execution counts laid over it in lcov's tracefile format.
#include "Coverage.h"

#include <capstone/capstone.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Settings.h"
#include "host/Hex.h"
#include "host/Shell.h"
#include "runner/SymbolFile.h"

namespace quarn_board {

namespace {

// A stretch of the image to list, as an offset from its start and a length in bytes: a function of
// the link map, or a whole section.
struct Range {
  std::string name;
  uint64_t rva = 0, size = 0;
};

// One instruction buffer is allocated with the handle and reused for each step. The object owns
// both, which is why it cannot be copied.
class Disassembler {
public:
  Disassembler() {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_) != CS_ERR_OK) {
      throw std::runtime_error("capstone: cannot open an x86-64 disassembler");
    }
    insn_ = cs_malloc(handle_);
  }
  ~Disassembler() {
    // The buffer goes before the handle it was allocated with is closed.
    cs_free(insn_, 1);
    cs_close(&handle_);
  }
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  // One instruction at `code`; false where the bytes decode to none.
  bool Next(const uint8_t*& code, size_t& size, uint64_t& address, std::string& text) {
    // On success capstone moves `code`, `size` and `address` past the instruction. On failure it
    // leaves them alone, and the caller must step on by itself or it would loop forever.
    if (!cs_disasm_iter(handle_, &code, &size, &address, insn_)) {
      return false;
    }
    // The space is added only when there are operands, so "ret" has none trailing.
    text = std::string(insn_->mnemonic) + (insn_->op_str[0] != '\0' ? " " : "") + insn_->op_str;
    return true;
  }

private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
};

using host::ShellQuoted;

// Source file (relative to the source tree) -> line -> how often it ran: the
// most any instruction of that line ran; and where each instruction's line
// is, by image offset, for the functions' records. Empty without a symbol
// file or a symbolizer; the report then shows instructions only.
struct SourceLine {
  std::string file;
  unsigned line = 0;
};
struct SourceCounts {
  std::map<std::string, std::map<unsigned, uint64_t>> lines;
  std::map<uint64_t, SourceLine> at;
};

SourceCounts CountSourceLines(const std::string& imagePath, const runner::PeImage& image,
                              const std::vector<std::pair<uint64_t, uint64_t>>& ran) {
  const std::filesystem::path debugPath = runner::SymbolFileOf(imagePath);
  std::error_code error;
  if (ran.empty() || !std::filesystem::is_regular_file(debugPath, error)) {
    return {};
  }
  // The symbol file keeps the shipped code byte for byte, but its .text
  // starts elsewhere: an instruction's address there is its offset into .text
  // from that start.
  runner::PeImage symbols;
  try {
    symbols = runner::LoadPeFile(debugPath);
  } catch (const std::exception&) {
    return {};
  }
  const auto text = [](const runner::PeImage& pe) -> const runner::Section* {
    for (const runner::Section& section : pe.sections) {
      if (section.name == ".text") {
        return &section;
      }
    }
    return nullptr;
  };
  const runner::Section* shipped = text(image);
  const runner::Section* linked = text(symbols);
  if (shipped == nullptr || linked == nullptr) {
    return {};
  }
  char name[] = "/tmp/quarn-board-addresses-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    return {};
  }
  std::vector<uint64_t> counts, offsets;
  {
    std::ofstream addresses(name);
    for (const auto& [rva, count] : ran) {
      if (rva < shipped->rva || rva >= shipped->rva + shipped->virtualSize) {
        continue;
      }
      addresses << host::Hex(symbols.preferredBase + linked->rva + (rva - shipped->rva)) << "\n";
      counts.push_back(count);
      offsets.push_back(rva);
    }
  }
  close(fd);
  const std::string command = "llvm-symbolizer --obj=" + ShellQuoted(debugPath.string()) +
                              " --no-inlines --relativenames --output-style=JSON < " +
                              ShellQuoted(name) + " 2>/dev/null";
  SourceCounts lines;
  std::size_t at = 0;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::string line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      line += buffer;
      if (line.empty() || line.back() != '\n') {
        continue;
      }
      const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
      line.clear();
      if (at >= counts.size()) {
        break;
      }
      const uint64_t count = counts[at];
      const uint64_t offset = offsets[at++];
      if (!answer.is_object() || !answer.contains("Symbol") || !answer["Symbol"].is_array() ||
          answer["Symbol"].empty()) {
        continue;
      }
      const nlohmann::json& where = answer["Symbol"][0];
      const auto file = where.find("FileName");
      const auto number = where.find("Line");
      if (!where.is_object() || file == where.end() || !file->is_string() ||
          number == where.end() || !number->is_number_unsigned() || file->empty() || *number == 0 ||
          *number > 10'000'000) {
        continue; // code the compiler made up, or of no line
      }
      uint64_t& most = lines.lines[file->get<std::string>()][number->get<unsigned>()];
      most = std::max(most, count);
      lines.at[offset] = {file->get<std::string>(), number->get<unsigned>()};
    }
    if (pclose(pipe) != 0 || at != counts.size()) {
      lines = {}; // a symbolizer that failed part way counts nothing
    }
  }
  std::remove(name);
  return lines;
}

// The source tree that the symbol file's relative paths start from: the
// image's folder or the nearest folder above it that holds every file (the
// image is built inside the tree). Empty when there is none; the paths then
// stay relative.
std::filesystem::path SourceRoot(const std::string& imagePath, const SourceCounts& sources) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(imagePath, error).parent_path();
  for (; !error && !folder.empty(); folder = folder.parent_path()) {
    bool all = true;
    for (const auto& [file, counted] : sources.lines) {
      std::error_code missing; // a file not there: not this folder
      all = all && std::filesystem::is_regular_file(folder / file, missing);
    }
    if (all) {
      return folder;
    }
    if (folder == folder.root_path()) {
      break;
    }
  }
  return {};
}

} // namespace

std::string CoverageListingOf(const std::string& tracefile) {
  std::filesystem::path listing(tracefile);
  listing.replace_extension(".s");
  if (listing == std::filesystem::path(tracefile)) {
    listing += ".listing.s";
  }
  return listing.string();
}

std::string CoverageSourceOf(const std::string& tracefile) {
  std::filesystem::path sources(tracefile);
  sources.replace_extension(".source.info");
  return sources.string();
}

CoverageSummary WriteCoverage(std::ostream& tracefile, std::ostream& listingFile,
                              std::ostream& sourceFile, const std::string& path,
                              const runner::PeImage& image, const runner::LinkMap& map,
                              const std::vector<uint64_t>& counts, uint64_t loadBase,
                              const std::string& imagePath) {
  std::vector<Range> ranges;
  for (const runner::MapFunction& f : map.Functions()) {
    ranges.push_back({f.name, f.rva, f.size});
  }
  if (ranges.empty()) {
    for (const runner::Section& section : image.sections) {
      if (section.Executable()) {
        ranges.push_back({"image" + section.name, section.rva, section.virtualSize});
      }
    }
  }
  CoverageSummary summary;
  summary.tracefile = path;
  const std::filesystem::path listing = CoverageListingOf(path);
  summary.listing = std::filesystem::absolute(listing).string();
  const std::filesystem::path sources = CoverageSourceOf(path);

  std::ostringstream text, functions, hits, lines;
  std::vector<std::pair<uint64_t, uint64_t>> entries; // each function's offset and entry count
  std::vector<std::pair<uint64_t, uint64_t>> ran;     // image offset and count of each instruction
  Disassembler disassembler;
  unsigned line = 0;
  text << "; " << listing.filename().string()
       << ": the image's functions, one instruction per line (address, offset, instruction)\n";
  ++line;
  for (const Range& range : ranges) {
    if (range.rva >= image.layout.size()) {
      continue;
    }
    const uint64_t size = std::min<uint64_t>(range.size, image.layout.size() - range.rva);
    text << "\n" << range.name << ":\n";
    line += 2;
    const uint64_t entryCount = range.rva < counts.size() ? counts[range.rva] : 0;
    functions << "FN:" << line << "," << range.name << "\n";
    hits << "FNDA:" << entryCount << "," << range.name << "\n";
    ++summary.functions;
    summary.functionsRun += entryCount != 0 ? 1 : 0;
    entries.emplace_back(range.rva, entryCount);
    const uint8_t* code = image.layout.data() + range.rva;
    size_t left = size;
    uint64_t address = loadBase + range.rva;
    while (left > 0) {
      const uint64_t rva = address - loadBase;
      std::string instruction;
      if (!disassembler.Next(code, left, address, instruction)) {
        // Bytes that are no instruction (padding, data): shown, not counted.
        text << "  " << host::Hex(address) << "  +" << host::Hex(rva - range.rva) << "  .byte "
             << host::Hex(*code, host::HexCase::Upper, 2) << "\n";
        ++line;
        ++code;
        --left;
        ++address;
        continue;
      }
      text << "  " << host::Hex(rva + loadBase) << "  +" << host::Hex(rva - range.rva) << "  "
           << instruction << "\n";
      ++line;
      const uint64_t count = rva < counts.size() ? counts[rva] : 0;
      lines << "DA:" << line << "," << count << "\n";
      ran.emplace_back(rva, count);
      ++summary.instructions;
      summary.instructionsRun += count != 0 ? 1 : 0;
    }
  }
  std::ostringstream info;
  info << "TN:quarn_board\nSF:" << summary.listing << "\n"
       << functions.str() << hits.str() << "FNF:" << summary.functions
       << "\nFNH:" << summary.functionsRun << "\n"
       << lines.str() << "LF:" << summary.instructions << "\nLH:" << summary.instructionsRun
       << "\nend_of_record\n";
  // Source lines in a tracefile of their own: genhtml adds up every record of
  // a tracefile, and instructions and source lines are different measures.
  // Each function's record sits in the file and at the line of its entry.
  const SourceCounts counted = CountSourceLines(imagePath, image, ran);
  std::map<std::string, std::vector<std::pair<const Range*, uint64_t>>> entered;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Range* range = nullptr;
    for (const Range& candidate : ranges) {
      range = candidate.rva == entries[i].first ? &candidate : range;
    }
    const auto where = counted.at.find(entries[i].first);
    if (range != nullptr && where != counted.at.end()) {
      entered[where->second.file].emplace_back(range, entries[i].second);
    }
  }
  const std::filesystem::path root = SourceRoot(imagePath, counted);
  std::ostringstream source;
  for (const auto& [file, numbers] : counted.lines) {
    source << "TN:quarn_board\nSF:" << (root.empty() ? file : (root / file).string()) << "\n";
    uint64_t functionsHit = 0;
    for (const auto& [range, count] : entered[file]) {
      source << "FN:" << counted.at.at(range->rva).line << "," << range->name << "\n";
    }
    for (const auto& [range, count] : entered[file]) {
      source << "FNDA:" << count << "," << range->name << "\n";
      functionsHit += count != 0 ? 1 : 0;
    }
    source << "FNF:" << entered[file].size() << "\nFNH:" << functionsHit << "\n";
    uint64_t run = 0;
    for (const auto& [number, count] : numbers) {
      source << "DA:" << number << "," << count << "\n";
      run += count != 0 ? 1 : 0;
    }
    source << "LF:" << numbers.size() << "\nLH:" << run << "\nend_of_record\n";
    ++summary.sourceFiles;
    summary.sourceLines += numbers.size();
    summary.sourceLinesRun += run;
  }
  summary.sourceRelative = root.empty();
  listingFile << text.str();
  if (summary.sourceFiles != 0) {
    summary.sourceTracefile = sources.string();
    sourceFile << source.str();
  }
  tracefile << info.str();
  return summary;
}

} // namespace quarn_board
