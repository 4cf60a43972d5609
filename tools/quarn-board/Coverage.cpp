// The image's code disassembled with capstone, function by function (the
// link map's functions; each executable section as a whole without a map),
// and the execution counts laid over it in lcov's tracefile format.
#include "Coverage.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Settings.h"
#include "host/Hex.h"

namespace quarn_board {

namespace {

struct Range {
  std::string name;
  uint64_t rva = 0, size = 0;
};

// Writes `text` to `path` through a partial file and a rename.
void WriteWhole(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      out.close();
      std::remove(partial.c_str());
      throw UsageError(path + ": cannot write the coverage file");
    }
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    throw UsageError(path + ": cannot write the coverage file");
  }
}

class Disassembler {
public:
  Disassembler() {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_) != CS_ERR_OK) {
      throw std::runtime_error("capstone: cannot open an x86-64 disassembler");
    }
    insn_ = cs_malloc(handle_);
  }
  ~Disassembler() {
    cs_free(insn_, 1);
    cs_close(&handle_);
  }
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  // One instruction at `code`; false where the bytes decode to none.
  bool Next(const uint8_t*& code, size_t& size, uint64_t& address, std::string& text) {
    if (!cs_disasm_iter(handle_, &code, &size, &address, insn_)) {
      return false;
    }
    text = std::string(insn_->mnemonic) + (insn_->op_str[0] != '\0' ? " " : "") + insn_->op_str;
    return true;
  }

private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
};

} // namespace

CoverageSummary WriteCoverage(const std::string& path, const runner::PeImage& image,
                              const runner::LinkMap& map, const std::vector<uint64_t>& counts,
                              uint64_t loadBase) {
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
  std::filesystem::path listing(path);
  listing.replace_extension(".s");
  if (listing == std::filesystem::path(path)) {
    listing += ".listing.s";
  }
  summary.listing = std::filesystem::absolute(listing).string();

  std::ostringstream text, functions, hits, lines;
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
    const uint8_t* code = image.layout.data() + range.rva;
    size_t left = size;
    uint64_t address = loadBase + range.rva;
    while (left > 0) {
      const uint64_t rva = address - loadBase;
      std::string instruction;
      if (!disassembler.Next(code, left, address, instruction)) {
        // Bytes that are no instruction (padding, data): shown, not counted.
        text << "  " << quarn::Hex(address) << "  +" << quarn::Hex(rva - range.rva) << "  .byte "
             << quarn::Hex(*code, quarn::HexCase::Upper, 2) << "\n";
        ++line;
        ++code;
        --left;
        ++address;
        continue;
      }
      text << "  " << quarn::Hex(rva + loadBase) << "  +" << quarn::Hex(rva - range.rva) << "  "
           << instruction << "\n";
      ++line;
      const uint64_t count = rva < counts.size() ? counts[rva] : 0;
      lines << "DA:" << line << "," << count << "\n";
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
  WriteWhole(listing.string(), text.str());
  WriteWhole(path, info.str());
  return summary;
}

} // namespace quarn_board
