// Formats representative debug texts many times, either through the kit's
// AsciiSPrint (built as in the host driver) or through glibc's snprintf with
// the equivalent format, so that callgrind can count the instructions of each
// (bench/run-formatter.sh). Both produce byte-identical text; the program
// checks that before it measures.
//
//   quarn_formatter_bench list
//   quarn_formatter_bench quarn|glibc <iterations> [text]
#include <Base.h>
#include <Library/PrintLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using KitPrint = decltype(AsciiSPrint);
using GlibcPrint = int(char*, size_t, const char*, ...);

constexpr size_t kBufferSize = 256; // the message front end's buffer

// One text per entry, in both dialects: %a is %s, a status name is given
// to glibc as the string, and glibc is handed the CR LF line ends.
struct Text {
  const char* name;
  size_t (*kit)(KitPrint*, char*);
  int (*glibc)(GlibcPrint*, char*);
};

const Text kTexts[] = {
    {"banner",
     [](KitPrint* print, char* buffer) -> size_t {
       return print(buffer, kBufferSize, "QuarnDxe - Start\n");
     },
     [](GlibcPrint* print, char* buffer) {
       return print(buffer, kBufferSize, "QuarnDxe - Start\r\n");
     }},
    {"assertion",
     [](KitPrint* print, char* buffer) -> size_t {
       return print(buffer, kBufferSize, "ASSERT [%a] %a(%d): %a\n", "QuarnDxeTvo",
                    "driver/AutoGen.cpp", 118, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
     },
     [](GlibcPrint* print, char* buffer) {
       return print(buffer, kBufferSize, "ASSERT [%s] %s(%d): %s\r\n", "QuarnDxeTvo",
                    "driver/AutoGen.cpp", 118, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
     }},
    {"status",
     [](KitPrint* print, char* buffer) -> size_t {
       return print(buffer, kBufferSize, "\nASSERT_EFI_ERROR (Status = %r)\n", EFI_NOT_FOUND);
     },
     [](GlibcPrint* print, char* buffer) {
       return print(buffer, kBufferSize, "\r\nASSERT_EFI_ERROR (Status = %s)\r\n", "Not Found");
     }},
    {"mixed",
     [](KitPrint* print, char* buffer) -> size_t {
       return print(buffer, kBufferSize, "UART %x: %d baud, LSR %02X, %a\n", 0x3F8, 115200, 0x60,
                    "ready");
     },
     [](GlibcPrint* print, char* buffer) {
       return print(buffer, kBufferSize, "UART %x: %d baud, LSR %02X, %s\r\n", 0x3F8, 115200, 0x60,
                    "ready");
     }},
    {"hob",
     [](KitPrint* print, char* buffer) -> size_t {
       return print(buffer, kBufferSize, "HOB list at %p, %ld bytes, level %08x\n", 0x7F8E1018ULL,
                    4096LL, 0x80000046u);
     },
     [](GlibcPrint* print, char* buffer) {
       return print(buffer, kBufferSize, "HOB list at %016lX, %ld bytes, level %08x\r\n",
                    0x7F8E1018UL, 4096L, 0x80000046u);
     }},
};
constexpr size_t kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);

// Held in volatile pointers so that nothing is folded into the loops.
KitPrint* volatile gKitPrint = &AsciiSPrint;
GlibcPrint* volatile gGlibcPrint = &std::snprintf;
volatile size_t gSink;

} // namespace

// The measured loops; callgrind collects only inside these two functions.
extern "C" __attribute__((noinline)) void QuarnBenchRunKit(size_t iterations, size_t first,
                                                           size_t last) {
  char buffer[kBufferSize];
  for (size_t round = 0; round < iterations; round++) {
    for (size_t index = first; index < last; index++) {
      gSink = gSink + kTexts[index].kit(gKitPrint, buffer);
    }
  }
}

extern "C" __attribute__((noinline)) void QuarnBenchRunGlibc(size_t iterations, size_t first,
                                                             size_t last) {
  char buffer[kBufferSize];
  for (size_t round = 0; round < iterations; round++) {
    for (size_t index = first; index < last; index++) {
      gSink = gSink + static_cast<size_t>(kTexts[index].glibc(gGlibcPrint, buffer));
    }
  }
}

int main(int argc, char** argv) {
  try {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "list") {
      for (const Text& text : kTexts) {
        std::cout << text.name << '\n';
      }
      return 0;
    }
    if ((mode != "quarn" && mode != "glibc") || argc < 3 || argc > 4) {
      std::cerr << "usage: " << argv[0] << " list | quarn|glibc <iterations> [text]\n";
      return 2;
    }
    size_t iterations = std::stoul(argv[2]);
    size_t first = 0;
    size_t last = kTextCount;
    if (argc == 4) {
      first = kTextCount;
      for (size_t index = 0; index < kTextCount; index++) {
        if (kTexts[index].name == std::string_view(argv[3])) {
          first = index;
        }
      }
      if (first == kTextCount) {
        throw std::invalid_argument(std::string("no text named ") + argv[3]);
      }
      last = first + 1;
    }

    // Equal work: both dialects must give the same bytes.
    for (size_t index = first; index < last; index++) {
      char kit[kBufferSize];
      char glibc[kBufferSize];
      size_t kitCount = kTexts[index].kit(gKitPrint, kit);
      int glibcCount = kTexts[index].glibc(gGlibcPrint, glibc);
      if (glibcCount < 0 || kitCount != static_cast<size_t>(glibcCount) ||
          std::strcmp(kit, glibc) != 0) {
        std::cerr << "text " << kTexts[index].name << " differs: \"" << kit << "\" vs \"" << glibc
                  << "\"\n";
        return 1;
      }
    }

    if (mode == "quarn") {
      QuarnBenchRunKit(iterations, first, last);
    } else {
      QuarnBenchRunGlibc(iterations, first, last);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << '\n';
    return 2;
  }
}
