// SPDX-License-Identifier: BSD-2-Clause
// The formatter as it ships. `image` boots the shipped QuarnDxe.efi in the
// image runner on the server board and has the image's own DebugPrint print
// each debug text of the table; it counts the instructions from DebugPrint's
// entry to its return, leaving out those of SerialPortWrite (from its entry
// until execution is back in DebugPrint), which include the wait for the
// wire. `glibc` formats the same output text with glibc's snprintf, for
// callgrind to count (bench/run-image-formatter.sh). Both check that the
// texts are byte for byte the same before anything is counted.
//
//   quarn_image_formatter_bench list
//   quarn_image_formatter_bench image <QuarnDxe.efi> <QuarnDxe.map>
//   quarn_image_formatter_bench glibc <iterations> [text]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/Board.h"
#include "runner/ImageRunner.h"
#include "runner/PeImage.h"

namespace {

using GlibcPrint = int(char*, size_t, const char*, ...);

constexpr size_t kBufferSize = 256; // the message front end's buffer
constexpr uint64_t kDebugInfo = 0x00000040;
constexpr uint64_t kDebugError = 0x80000000;
constexpr uint64_t kDebugVerbose = 0x00400000; // not in the server board's level
constexpr uint64_t kNotFound = 0x800000000000000EULL;

// An argument slot: a number, or a text that the image finds in guest memory.
struct Argument {
  uint64_t number = 0;
  const char* text = nullptr;
};
Argument Number(uint64_t value) {
  return {value, nullptr};
}
Argument Text(const char* text) {
  return {0, text};
}

// One message in both dialects: %a is %s, a status name is given to glibc
// as its text, and glibc is handed the CR LF line ends. No glibc form: a
// message that no destination takes.
struct Message {
  const char* name;
  uint64_t level;
  const char* format;
  std::vector<Argument> arguments;
  int (*glibc)(GlibcPrint*, char*);
};

const std::vector<Message>& Messages() {
  static const std::vector<Message> messages = {
      {"banner",
       kDebugInfo,
       "QuarnDxe - Start\n",
       {},
       [](GlibcPrint* print, char* buffer) {
         return print(buffer, kBufferSize, "QuarnDxe - Start\r\n");
       }},
      {"assertion",
       kDebugError,
       "ASSERT [%a] %a(%d): %a\n",
       {Text("QuarnDxeTvo"), Text("driver/AutoGen.cpp"), Number(118),
        Text("!(((INTN)(RETURN_STATUS)(Status)) < 0)")},
       [](GlibcPrint* print, char* buffer) {
         return print(buffer, kBufferSize, "ASSERT [%s] %s(%d): %s\r\n", "QuarnDxeTvo",
                      "driver/AutoGen.cpp", 118, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
       }},
      {"status",
       kDebugError,
       "\nASSERT_EFI_ERROR (Status = %r)\n",
       {Number(kNotFound)},
       [](GlibcPrint* print, char* buffer) {
         return print(buffer, kBufferSize, "\r\nASSERT_EFI_ERROR (Status = %s)\r\n", "Not Found");
       }},
      {"mixed",
       kDebugInfo,
       "UART %x: %d baud, LSR %02X, %a\n",
       {Number(0x3F8), Number(115200), Number(0x60), Text("ready")},
       [](GlibcPrint* print, char* buffer) {
         return print(buffer, kBufferSize, "UART %x: %d baud, LSR %02X, %s\r\n", 0x3F8, 115200,
                      0x60, "ready");
       }},
      {"hob",
       kDebugInfo,
       "HOB list at %p, %ld bytes, level %08x\n",
       {Number(0x7F8E1018), Number(4096), Number(0x80000046)},
       [](GlibcPrint* print, char* buffer) {
         return print(buffer, kBufferSize, "HOB list at %016lX, %ld bytes, level %08x\r\n",
                      0x7F8E1018UL, 4096L, 0x80000046u);
       }},
      {"filtered", kDebugVerbose, "QuarnDxe - Start\n", {}, nullptr},
  };
  return messages;
}

const Message& Find(std::string_view name) {
  for (const Message& message : Messages()) {
    if (message.name == name) {
      return message;
    }
  }
  throw std::invalid_argument("no text named " + std::string(name));
}

std::string GlibcText(const Message& message) {
  char buffer[kBufferSize];
  int count = message.glibc(&std::snprintf, buffer);
  if (count < 0 || static_cast<size_t>(count) >= kBufferSize) {
    throw std::runtime_error(std::string("glibc cannot print ") + message.name);
  }
  return {buffer, static_cast<size_t>(count)};
}

// Held in a volatile pointer so that nothing is folded into the loop.
GlibcPrint* volatile gGlibcPrint = &std::snprintf;
volatile size_t gSink;

// Function addresses at the preferred base, from the linker map's
// "address name rva+base object" lines.
std::map<std::string, uint64_t> ReadMap(const std::string& path) {
  std::ifstream map(path);
  if (!map) {
    throw std::runtime_error("cannot read " + path);
  }
  std::map<std::string, uint64_t> symbols;
  std::regex line(R"(^\s*0001:[0-9a-fA-F]+\s+(\S+)\s+([0-9a-fA-F]{16})\s)");
  for (std::string text; std::getline(map, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) {
      symbols[match[1]] = std::stoull(match[2], nullptr, 16);
    }
  }
  return symbols;
}

int RunImage(const std::string& imagePath, const std::string& mapPath) {
  const runner::PeImage image = runner::LoadPeFile(imagePath);
  const std::map<std::string, uint64_t> symbols = ReadMap(mapPath);
  const auto at = [&](const std::string& name) {
    auto found = symbols.find(name);
    if (found == symbols.end()) {
      throw std::runtime_error(name + " is not in " + mapPath);
    }
    return found->second - image.preferredBase + runner::guest::LoadBase;
  };
  const uint64_t debugPrint = at("DebugPrint");
  const uint64_t serialWrite = at("SerialPortWrite");
  // Each symbol of the code runs to the next one.
  std::map<uint64_t, std::string> byAddress;
  for (const auto& [name, address] : symbols) {
    byAddress[address - image.preferredBase + runner::guest::LoadBase] = name;
  }
  const auto containing = [&](uint64_t address) {
    auto next = byAddress.upper_bound(address);
    const uint64_t start = next == byAddress.begin() ? 0 : std::prev(next)->first;
    return std::pair{start, next == byAddress.end() ? ~0ULL : next->first};
  };

  board::Board board(board::Preset::Server);
  runner::ImageRunner run(image, board);
  std::map<std::string, uint64_t> profileCounts;
  std::map<std::string, uint64_t>* profile =
      std::getenv("QUARN_PROFILE") ? &profileCounts : nullptr;
  bool measuring = false;
  uint64_t own = 0;
  uint64_t serial = 0;
  // SerialPortWrite runs from its entry until execution is back in the
  // function that called it, which SerialPortWrite never calls.
  uint64_t previous = 0;
  std::optional<std::pair<uint64_t, uint64_t>> caller;
  run.OnInstruction(1, 0, [&](uint64_t address) {
    if (!measuring) {
      return;
    }
    if (address == serialWrite) {
      caller = containing(previous);
    } else if (caller && address >= caller->first && address < caller->second) {
      caller.reset();
    }
    previous = address;
    (caller ? serial : own)++;
    if (profile != nullptr && !caller) {
      auto found = byAddress.upper_bound(address);
      const std::string& name = found == byAddress.begin() ? "?" : std::prev(found)->second;
      (*profile)[name]++;
    }
  });
  const runner::RunResult boot = run.RunEntry();
  if (!boot.Returned() || boot.status != 0) {
    throw std::runtime_error("the image did not start: " + boot.message);
  }
  board.Drain();

  // The texts sit at the far end of the stack, which no call reaches.
  uint64_t next = runner::guest::StackBase;
  const auto place = [&](const char* text) {
    const uint64_t address = next;
    run.WriteGuest(address, text, std::strlen(text) + 1);
    next += (std::strlen(text) + 16) & ~uint64_t(15);
    return address;
  };

  std::printf("%-10s %12s %12s\n", "text", "image", "serial");
  for (const Message& message : Messages()) {
    next = runner::guest::StackBase;
    std::vector<uint64_t> slots = {message.level, place(message.format)};
    for (const Argument& argument : message.arguments) {
      slots.push_back(argument.text != nullptr ? place(argument.text) : argument.number);
    }
    slots.resize(8, 0);
    const size_t before = board.Com1().Transmitted().size();
    own = serial = 0;
    caller.reset();
    measuring = true;
    const runner::RunResult result = run.Call(debugPrint, {slots[0], slots[1], slots[2], slots[3],
                                                           slots[4], slots[5], slots[6], slots[7]});
    measuring = false;
    if (!result.Returned()) {
      throw std::runtime_error(std::string(message.name) + ": " + result.message);
    }
    if (own + serial != result.instructions) {
      throw std::runtime_error(std::string(message.name) + ": " + std::to_string(own + serial) +
                               " instructions seen, the runner counted " +
                               std::to_string(result.instructions));
    }
    board.Drain();
    const std::string sent = board.Com1().Transmitted().substr(before);
    const std::string expected = message.glibc != nullptr ? GlibcText(message) : "";
    if (sent != expected || (message.glibc == nullptr && serial != 0)) {
      std::cerr << "text " << message.name << " differs: \"" << sent << "\" vs \"" << expected
                << "\"\n";
      return 1;
    }
    std::printf("%-10s %12llu %12llu\n", message.name, static_cast<unsigned long long>(own),
                static_cast<unsigned long long>(serial));
    if (profile != nullptr) {
      for (const auto& [name, count] : profileCounts) {
        std::printf("    %6llu %s\n", static_cast<unsigned long long>(count), name.c_str());
      }
      profileCounts.clear();
    }
  }
  return 0;
}

} // namespace

// The measured loop; callgrind collects only inside this function.
extern "C" __attribute__((noinline)) void QuarnBenchRunGlibc(size_t iterations,
                                                             const Message* message) {
  char buffer[kBufferSize];
  for (size_t round = 0; round < iterations; round++) {
    gSink = gSink + static_cast<size_t>(message->glibc(gGlibcPrint, buffer));
  }
}

int main(int argc, char** argv) {
  try {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "list" && argc == 2) {
      for (const Message& message : Messages()) {
        std::cout << message.name << (message.glibc != nullptr ? "" : " filtered") << '\n';
      }
      return 0;
    }
    if (mode == "image" && argc == 4) {
      return RunImage(argv[2], argv[3]);
    }
    if (mode == "glibc" && argc == 4) {
      const Message& message = Find(argv[3]);
      if (message.glibc == nullptr) {
        throw std::invalid_argument(std::string("glibc has no form of ") + argv[3]);
      }
      GlibcText(message);
      QuarnBenchRunGlibc(std::stoul(argv[2]), &message);
      return 0;
    }
    std::cerr << "usage: " << argv[0]
              << " list | image <QuarnDxe.efi> <QuarnDxe.map> | glibc <iterations> <text>\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << '\n';
    return 2;
  }
}
