// SPDX-License-Identifier: BSD-2-Clause
// quarn-flash-plan: what gdb on QEMU's gdb stub needs to follow OVMF to
// QuarnDxe and to read it at source level there.
//   quarn-flash-plan watch PATCHED.fd QuarnDxe.map
//     the watcher's settings (FlashBootWatch.py), one NAME=VALUE a line
//   quarn-flash-plan symbol-line QuarnDxe.efi LOAD-ADDRESS
//     the add-symbol-file line for QuarnDxe.debug with the image loaded there
//   quarn-flash-plan server-level
//     the CMOS debug level of the server board, which run.sh boots with
//   quarn-flash-plan cmos-writes LEVEL
//     the QEMU monitor commands that put LEVEL into the CMOS debug-level bytes
// Exit status: 0, 1 when an input cannot be read or makes no sense, 2 for bad use.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "FlashPlan.h"
#include "Hardware/Cmos.h"
#include "runner/SymbolFile.h"

namespace {

constexpr const char* kUsage = "usage: quarn-flash-plan watch PATCHED.fd QuarnDxe.map | "
                               "quarn-flash-plan symbol-line QuarnDxe.efi LOAD-ADDRESS | "
                               "quarn-flash-plan server-level | quarn-flash-plan cmos-writes LEVEL";

bool ParseAddress(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 18) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && text[0] != '-';
}

} // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if ((command == "--help" || command == "-h") && argc == 2) {
    std::cout << kUsage << "\n"
              << "  watch: what gdb needs to follow the firmware to the driver in the image\n"
              << "  symbol-line: gdb's add-symbol-file line for a load address\n"
              << "  server-level: the server board's CMOS debug level\n"
              << "  cmos-writes: QEMU monitor writes that put LEVEL into CMOS\n";
    return 0;
  }
  if (command == "server-level" && argc == 2) {
    std::cout << quarn_flash_plan::LevelText(Cmos::ServerBoardLevel) << '\n';
    return 0;
  }
  if (command == "cmos-writes" && argc == 3) {
    uint64_t level = 0;
    if (!ParseAddress(argv[2], level) || level > UINT32_MAX) {
      std::cerr << "quarn-flash-plan: '" << argv[2] << "' is not a 32-bit level\n";
      return 2;
    }
    std::cout << quarn_flash_plan::MonitorCmosWrites(uint32_t(level));
    return 0;
  }
  if (argc != 4) {
    std::cerr << kUsage << '\n';
    return 2;
  }
  try {
    if (command == "watch") {
      for (const auto& [name, value] : quarn_flash_plan::PlanFor(argv[2], argv[3]).Environment()) {
        std::cout << name << '=' << value << '\n';
      }
      return 0;
    }
    if (command == "symbol-line") {
      uint64_t base = 0;
      if (!ParseAddress(argv[3], base)) {
        std::cerr << "quarn-flash-plan: '" << argv[3] << "' is not a load address\n";
        return 2;
      }
      runner::PeImage image;
      try {
        image = runner::LoadPeFile(argv[2]);
      } catch (const runner::ImageError& error) {
        throw std::runtime_error(std::string(argv[2]) + ": " + error.what());
      }
      if (base > UINT64_MAX - image.sizeOfImage) {
        std::cerr << "quarn-flash-plan: the image does not fit at " << argv[3] << '\n';
        return 2;
      }
      std::cout << runner::SymbolFileLine(runner::SymbolFileOf(argv[2]), image, base) << '\n';
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "quarn-flash-plan: " << error.what() << '\n';
    return 1;
  }
  std::cerr << "quarn-flash-plan: unknown command '" << command << "'; " << kUsage << '\n';
  return 2;
}
