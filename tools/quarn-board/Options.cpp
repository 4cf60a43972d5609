// SPDX-License-Identifier: BSD-2-Clause
// Option parsing: each option changes the settings a scenario file gave (or
// the defaults). Numbers are decimal or 0x-prefixed hexadecimal and are
// range-checked; an option given twice with different values, and options
// that contradict each other, are refused.
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>

#include "Hardware/Cmos.h"
#include "Hardware/PlatformEnvironment.h"
#include "Hardware/SuperIo.h"
#include "ScenarioFile.h"
#include "board/Uart16550.h"
#include "host/Hex.h"

namespace quarn_board {

namespace {

// Parses the whole text as one number and returns it only if it is at most `max`. Both kinds of
// failure throw UsageError with the option's name in front, so callers can narrow the result to
// the field's type without checking again.
uint64_t Number(const std::string& option, const std::string& text,
                uint64_t max = std::numeric_limits<uint64_t>::max()) {
  // Signs are refused before strtoull sees them because it accepts "-1" and wraps it to 2^64-1.
  // Empty text has to be caught here too: strtoull would return 0 with `end` on the terminator,
  // which passes the check below as a valid 0.
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    throw UsageError(option + ": '" + text + "' is not a number");
  }
  // strtoull sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // `end` must have reached the terminator, so "12x" is refused instead of being read as 12. A
  // value beyond 64 bits sets errno to ERANGE and ends here as well.
  if (errno != 0 || end == nullptr || *end != '\0') {
    throw UsageError(option + ": '" + text + "' is not a number");
  }
  // The comparison is made on the full 64 bits, before the caller's cast. With a `max` of 0xFF,
  // 256 is refused here, where uint8_t(256) would silently become 0.
  if (value > max) {
    throw UsageError(option + ": " + text + " is out of range (at most " + std::to_string(max) +
                     ")");
  }
  return value;
}

// "com1", "com2" or "both": which of the two UARTs.
std::array<bool, 2> Uarts(const std::string& option, const std::string& text) {
  // Index 0 of the result is COM1 and index 1 is COM2, the same order as the settings' `uarts`, so
  // callers walk both with one index. The match is exact: callers cut off a ":..." or "=..."
  // suffix first, and "COM1" is refused.
  if (text == "com1") {
    return {true, false};
  }
  if (text == "com2") {
    return {false, true};
  }
  if (text == "both") {
    return {true, true};
  }
  throw UsageError(option + ": expected com1, com2 or both, not '" + text + "'");
}

// Remembers what each single-valued setting was given on the command line,
// so that a second, different value is refused instead of silently winning.
class Given {
public:
  // emplace leaves an existing entry alone and returns its position, so the first value stays and
  // is compared with the new one. The comparison is textual. Callers that pass a parsed number
  // through to_string therefore let "0x10" and "16" agree, as both arrive as "16".
  void Once(const std::string& what, const std::string& value) {
    const auto [at, fresh] = values_.emplace(what, value);
    if (!fresh && at->second != value) {
      throw UsageError(what + " given twice with different values ('" + at->second + "', '" +
                       value + "')");
    }
  }
  bool Has(const std::string& what) const { return values_.count(what) != 0; }

private:
  // Keyed by what is being set, which may be finer than the option's name: one CMOS byte, one UART
  // of an option, or one service and call of --fail. Options that set the same thing must build
  // the same key to be checked against each other.
  std::map<std::string, std::string> values_;
};

// What a scenario file can switch on, the command line can switch off again:
// "--no-end-of-dxe" over a file's end_of_dxe = true.
struct Switch {
  // The name that switches it on, with its leading "--". SwitchOf derives the "--no-" form from it
  // by dropping those two characters.
  std::string_view option;
  bool Settings::*field;
};
// A row here gives an option both its on and its off form in ParseOptions, with no branch of its
// own there. HelpText is written separately and needs its own entry.
constexpr Switch kSwitches[] = {
    {"--sio-absent", &Settings::sioAbsent},
    {"--end-of-dxe", &Settings::endOfDxe},
    {"--strict", &Settings::strict},
};

// The switch an option names and whether it turns it on; none for others.
std::pair<const Switch*, bool> SwitchOf(const std::string& name) {
  // The pointer returned points into the static table, so it stays valid after the call. A null
  // pointer sends ParseOptions on to its other branches.
  for (const Switch& entry : kSwitches) {
    if (name == entry.option) {
      return {&entry, true};
    }
    // "--no-" is three characters longer than the "--" it replaces. "--no-strict" has 11
    // characters against 8 for "--strict", and from position 5 both must read "strict". The length
    // test comes first and fails cheaply for other names.
    if (name.size() == entry.option.size() + 3 && name.rfind("--no-", 0) == 0 &&
        name.compare(5, std::string::npos, entry.option.substr(2)) == 0) {
      return {&entry, false};
    }
  }
  return {nullptr, false};
}

// The help text's numbers, from include/Hardware: "0x7A", "40 00 00 80".
std::string H(unsigned value) {
  // Two digits at least, with the "0x" prefix. Callers that want bare digits cut the prefix with
  // substr(2).
  return quarn::Hex(value, quarn::HexCase::Upper, 2);
}

// Written as a range from the first index to the last, which reads correctly only while the
// indexes in DebugLevelIndex are consecutive.
std::string CmosLevelBytes() {
  return H(Cmos::DebugLevelIndex[0]) + "-" + H(Cmos::DebugLevelIndex[Cmos::DebugLevelBytes - 1]);
}

// Lists the bytes in the order of their CMOS indexes, b = 0 first, separated by blanks and without
// "0x", to stand beside the index range from CmosLevelBytes.
std::string ServerLevelBytes() {
  std::string out;
  for (uint32_t b = 0; b < Cmos::DebugLevelBytes; ++b) {
    out += (b == 0 ? "" : " ") + H(Cmos::DebugLevelByte(Cmos::ServerBoardLevel, b)).substr(2);
  }
  return out;
}

// The logical device number is printed in decimal and the I/O base in hexadecimal.
std::string UartDevice(const SuperIo::UART_DEVICE& device) {
  return std::to_string(device.LogicalDevice) + " at " +
         quarn::Hex(device.IoBase, quarn::HexCase::Upper);
}

// "0xFC of 0:0.0": register, then bus:device.function.
std::string PlatformEnvironmentByte() {
  namespace P = PciExpress;
  const uint64_t a = PlatformEnvironment::Address;
  // The register is the lowest field and needs only its mask. Bus, device and function are shifted
  // down first and masked afterwards, so their masks must be field widths starting at bit 0, not
  // masks in place.
  return H(unsigned(a & P::RegisterMask)) + " of " +
         std::to_string((a >> P::BusShift) & P::BusMask) + ":" +
         std::to_string((a >> P::DeviceShift) & P::DeviceMask) + "." +
         std::to_string((a >> P::FunctionShift) & P::FunctionMask);
}

// What the line-speed byte selects, in the help's column: "(0x6F bits 1-2
// pick both UARTs' rate: 0=115200, 1=57600, 2=19200, 3=9600 bit/s)".
std::string LineSpeedHelp() {
  // The highest bit comes from counting the bits set in the selection mask, which holds for a mask
  // without gaps: shift 1 and two bits set give 1 + 2 - 1 = 2, printed as "bits 1-2".
  const unsigned low = Cmos::LineSpeedShift;
  const unsigned high = low + unsigned(__builtin_popcount(Cmos::LineSpeedSelect)) - 1;
  std::string text = "(" + quarn::Hex(Cmos::LineSpeed, quarn::HexCase::Upper) + " bits " +
                     std::to_string(low) + "-" + std::to_string(high) + " pick both UARTs' rate:";
  for (std::size_t i = 0; i < std::size(Cmos::LineRate); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(i) + "=" + std::to_string(Cmos::LineRate[i]);
  }
  text += " bit/s)";
  // Wrapped at the help's width, under the option's description.
  std::string wrapped, line;
  // 29 is the column where the descriptions in HelpText start and 78 the width of a line, which
  // leaves 49 characters of text. These numbers must move together with the padding in HelpText.
  const std::string indent(29, ' ');
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = text.find(' ', at);
    next = next == std::string::npos ? text.size() : next;
    const std::string word = text.substr(at, next - at);
    // The 1 is the blank that would join the word to the line. An empty line takes its word
    // whatever the length, so a word of more than 49 characters gets a line to itself and no blank
    // line is written before it.
    if (!line.empty() && line.size() + 1 + word.size() > 78 - indent.size()) {
      wrapped += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = next + 1;
  }
  // The last line is still in `line` when the loop ends. The result ends with a newline because
  // the literal that follows in HelpText starts straight with the next option.
  return wrapped + indent + line + "\n";
}

} // namespace

// Builds the text from raw string literals with computed values spliced between them. Line breaks
// and blanks inside the literals are printed as they stand, so a literal that resumes after a
// value has to carry the padding for the next line itself.
std::string HelpText() {
  // Default-constructed, so the defaults shown are the ones the structs start with. A scenario
  // file's limits do not appear in the help.
  const runner::RunLimits limits;
  const board::UartSettings programmed;
  return R"(usage: quarn-board run [IMAGE] [OPTIONS]
       quarn-board --version | --help

Boots a UEFI boot-service driver image (by default the QuarnDxe.efi of this
build) on the simulated server board and its simulated firmware, in the
unicorn x86-64 emulator, and shows what it did: each UART's text with its
rate and line format, the entry point's status, the protocols on the image
handle, the events and their state, the Super I/O devices, the assertions,
breakpoints and halts, and the number of instructions run. Code addresses
read as FUNCTION+OFFSET from the link map beside the image (QuarnDxe.map).

Scenario:
  --scenario FILE            read the board and firmware from a TOML file
                             (see scenarios/); options given as well override
                             it: a scalar replaces the file's value, --cmos
                             bytes go over the file's, and the first HOB or
                             --fail option replaces the file's list;
                             --no-sio-absent, --no-end-of-dxe and --no-strict
                             switch off what the file switched on
  --save-scenario FILE       write the effective scenario (file and options)
                             to FILE, then run it; --scenario FILE replays it

Board:
  --blank-board              start from a power-on board (all CMOS bytes 0)
                             instead of the server board (CMOS )" +
         CmosLevelBytes() + R"( =
                             )" +
         ServerLevelBytes() + ", " + H(Cmos::LineSpeed) + " = " +
         H(Cmos::ServerBoardLineSpeed).substr(2) + R"()
  --cmos INDEX=VALUE         set one CMOS byte (repeatable), e.g. )" +
         H(Cmos::LineSpeed) + "=" + H(Cmos::LineSpeedSelect) + "\n" + LineSpeedHelp() +
         R"(  --cmos-level LEVEL         CMOS bytes )" +
         CmosLevelBytes() + R"( = the 32-bit LEVEL
  --pci-byte VALUE           PCI configuration byte )" +
         PlatformEnvironmentByte() + R"( (platform
                             environment)
  --sio-active com1|com2|both
                             Super I/O devices already active (COM1 is logical
                             device )" +
         UartDevice(SuperIo::Com1) + ", COM2 device " + UartDevice(SuperIo::Com2) + R"()
  --sio-absent               no Super I/O: its ports read 0xFF
  --sio-activate-read com1|com2|both=VALUE
                             reads of the device's activate register give
                             VALUE, whatever was written (a Super I/O probe)
  --uart-programmed com1|com2|both[:DIVISOR]
                             UARTs already programmed by earlier firmware
                             ()" +
         board::LineFormat(programmed.lcr) + ", FIFOs on, divisor " +
         std::to_string(programmed.divisor) + R"( unless given)
  --uart-stuck com1|com2|both[:always|after-first-write]
                             the UART's transmitter never empties (default
                             always: THRE and TEMT never set)

Firmware:
  --generic-level-hob LEVEL[:TRAILING]
                             add a generic level HOB (32-bit level, optional
                             4 more data bytes)
  --platform-level-hob VALUE add a platform level HOB (64-bit; bit 63 set
                             means it holds no level)
  --tsc-hob HZ               add a time-stamp-counter frequency HOB
                             HOBs go into the list in option order, after the
                             hand-off HOB and before the end HOB.
  --no-hob-list              configuration table without the HOB list (it
                             holds only an ACPI table entry)
  --empty-config-table       no configuration table entries at all
  --revision VALUE           system table revision (default 0x20046, 2.70)
  --sink MASK                install a message sink with this message mask
  --sink-report-status STATUS
                             what the sink's ReportCode answers (implies --sink
                             0 unless --sink is given)
  --fail SERVICE[=STATUS][@N]
                             the boot or runtime service fails with STATUS (a
                             name such as EFI_OUT_OF_RESOURCES, or a number;
                             default EFI_DEVICE_ERROR), on every call or on its
                             N-th (repeatable), e.g. --fail CreateEventEx=EFI_ABORTED;
                             names in any letter case; a fault that never
                             applied is reported
  --end-of-dxe               signal the End-of-DXE event group after the entry
                             point returns
  --set-debug-mask MASK      after the entry point, call SetDebugMask of the
                             Debug Mask protocol on the image handle, as
                             another component would

Run:
  --max-instructions N       instruction budget per call (default )" +
         std::to_string(limits.instructions) + R"()
  --max-simulated-ms N       simulated-time budget per call, in ms (default )" +
         std::to_string(limits.simulatedNs / 1'000'000) + R"()
  --max-wall-ms N            wall-clock budget per call, in ms (default )" +
         std::to_string(limits.wall.count()) + R"()
  --strict                   exit status 1 also when an ASSERT report, a
                             breakpoint, a halt or a fault that never applied
                             was seen, with the reason

Debugging and views:
  --gdb PORT                 serve gdb's remote protocol on 127.0.0.1:PORT,
                             stopped before the entry point; prints the
                             add-symbol-file line for QuarnDxe.debug (never
                             saved in a scenario file); gdb may go back too
  --stop-at-instruction N    with --gdb: stop first N instructions after the
                             entry point's first (gdb's 'monitor position'
                             tells a stop's N)
  --vcd FILE                 write the board's wires (UART transmit lines,
                             DTR, RTS, interrupt flag) as a value-change dump
  --timeline FILE            write the boot as trace-event JSON (Perfetto)

Output:
  --trace[=DEVICES]          also list the accesses, named and decoded, with
                             the function that made them, repeated ones
                             folded, boot-service calls in between; DEVICES
                             picks some: uart,cmos,pci,sio,timer,halt,
                             services,other (default all)
  --trace=raw                one line per access, unnamed, as tools read it
  --trace-out FILE           write the trace to FILE instead (implies --trace)
  --coverage FILE            write which instructions and functions of the
                             image ran as an lcov tracefile (genhtml FILE),
                             over a listing of the image's functions from
                             its link map written beside FILE (FILE.s),
                             and per source line through the symbol file
                             beside the image (QuarnDxe.debug, with
                             llvm-symbolizer) in FILE.source.info; slows
                             the run
  --json                     print the result as JSON instead of text
  --version                  the version of quarn-board
  --help                     this text

Exit status: 0 when the entry point returned EFI_SUCCESS (and, with
--strict, nothing above fired), 1 when it returned an error, halted or
faulted (or --strict found a reason), 2 for a bad image, bad usage, a bad
scenario file or output that could not be written (the reason goes to
standard error; with --json also as an error object on standard output).
)";
}

// Works on the raw arguments and needs no successful parse, so that a usage error can still be
// reported in the form asked for. The match is exact: "--json=x" does not count.
bool WantsJson(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--json") {
      return true;
    }
  }
  return false;
}

// Applies the options after the command to the settings the scenario file gave.
static void ParseOptions(const std::vector<std::string>& args, const std::string& defaultImage,
                         CommandLine& line) {
  Settings& s = line.settings;
  Given given;
  bool hobsGiven = false, faultsGiven = false, sioActiveGiven = false, sioAbsentGiven = false;
  // The first HOB option drops the file's list and starts a new one with the hand-off HOB; later
  // ones append in option order. The end HOB is added after the loop, since only then is it known
  // that no more follow.
  const auto addHob = [&](HobEntry hob) {
    if (!hobsGiven) {
      s.hobs = {HobEntry{HobEntry::Kind::Handoff}};
      hobsGiven = true;
    }
    s.hobs.push_back(std::move(hob));
  };
  bool imageGiven = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only arguments starting with "--" are split, so an image called "a=b.efi" stays whole. The
    // split is at the first '=': "--fail=CreateEventEx=EFI_ABORTED" has the name "--fail" and the
    // value "CreateEventEx=EFI_ABORTED".
    const bool inlineValue = arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos;
    const std::string name = inlineValue ? arg.substr(0, arg.find('=')) : arg;
    std::string value;
    // Fetches the option's value, from behind the '=' or from the next argument. The second form
    // advances `i`, so call it at most once per option: another call would swallow a further
    // argument. The text also stays in `value`, which many branches read afterwards. The next
    // argument is taken even if it looks like an option.
    const auto valueOf = [&]() -> const std::string& {
      if (inlineValue) {
        value = arg.substr(arg.find('=') + 1);
        return value;
      }
      if (i + 1 >= args.size()) {
        throw UsageError(arg + " needs a value");
      }
      value = args[++i];
      return value;
    };
    const auto noValue = [&] {
      if (inlineValue) {
        throw UsageError(name + " takes no value");
      }
    };
    if (const auto [entry, on] = SwitchOf(name); entry != nullptr) {
      noValue();
      // Both forms are recorded under the name that switches on, so --strict with --no-strict is
      // refused in either order, while repeating one of them is allowed.
      given.Once(std::string(entry->option), on ? "on" : "off");
      s.*entry->field = on;
      // Set only by the form that switches on. --no-sio-absent, or a file's own sioAbsent, does
      // not count as a contradiction to --sio-active.
      sioAbsentGiven |= entry->field == &Settings::sioAbsent && on;
    } else if (name == "--help" || name == "-h") {
      line.help = true;
    } else if (name == "--version") {
      line.version = true;
    } else if (name == "--scenario") {
      // ParseCommandLine has already loaded the file. This branch steps over the value, so that it
      // is not taken for the image, and refuses a second, different file.
      given.Once(name, valueOf()); // read above
    } else if (name == "--save-scenario") {
      given.Once(name, valueOf());
      line.saveScenario = value;
    } else if (name == "--trace") {
      // Only --trace=DEVICES: a bare --trace must not swallow the image.
      const std::string devices = inlineValue ? valueOf() : "all";
      given.Once(name, devices);
      s.trace = ParseTrace(name, devices);
      // Zero devices stands for no trace chosen, as the --trace-out rule after the loop reads it,
      // so an explicit list must not end up there.
      if (s.trace.devices == 0) {
        throw UsageError("--trace= needs at least one device");
      }
    } else if (name == "--trace-out") {
      given.Once(name, valueOf());
      s.traceOut = value;
    } else if (name == "--coverage") {
      given.Once(name, valueOf());
      s.coverage = value;
    } else if (name == "--vcd") {
      given.Once(name, valueOf());
      s.vcd = value;
    } else if (name == "--timeline") {
      given.Once(name, valueOf());
      s.timeline = value;
    } else if (name == "--gdb") {
      const uint64_t port = Number(name, valueOf(), 65535);
      given.Once(name, value);
      if (port == 0) {
        throw UsageError("--gdb: the port must be from 1 to 65535");
      }
      s.gdbPort = uint16_t(port);
    } else if (name == "--stop-at-instruction") {
      s.stopAtInstruction = Number(name, valueOf());
      given.Once(name, value);
    } else if (name == "--json") {
      noValue();
      s.json = true;
    } else if (name == "--blank-board") {
      noValue();
      s.preset = board::Preset::Blank;
    } else if (name == "--cmos") {
      // --cmos INDEX=VALUE: the '=' belongs to the value here.
      const std::string pair = arg == "--cmos" ? valueOf() : arg.substr(7);
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        throw UsageError("--cmos: expected INDEX=VALUE, not '" + pair + "'");
      }
      const auto index = uint8_t(Number("--cmos", pair.substr(0, eq), Cmos::IndexMask));
      const auto byte = uint8_t(Number("--cmos", pair.substr(eq + 1), 0xFF));
      // --cmos-level builds the same key for each of its bytes, so the two options are refused
      // when they give one byte different values and accepted when they agree.
      given.Once("CMOS byte " + quarn::Hex(index, quarn::HexCase::Upper), std::to_string(byte));
      // Kept per index, apart from the preset, so --blank-board may come before or after --cmos.
      s.cmos[index] = byte;
    } else if (name == "--cmos-level") {
      const uint64_t level = Number(name, valueOf(), 0xFFFFFFFF);
      // Lowest byte first: for the level 0x12345678, b = 0 gives 0x78 to the first index, b = 1
      // gives 0x56 to the second, and so on up to 0x12.
      for (unsigned b = 0; b < Cmos::DebugLevelBytes; ++b) {
        const auto byte = uint8_t(level >> 8 * b);
        given.Once("CMOS byte " + quarn::Hex(Cmos::DebugLevelIndex[b], quarn::HexCase::Upper),
                   std::to_string(byte));
        s.cmos[Cmos::DebugLevelIndex[b]] = byte;
      }
    } else if (name == "--pci-byte") {
      s.pciByte = uint8_t(Number(name, valueOf(), 0xFF));
      given.Once(name, std::to_string(*s.pciByte));
    } else if (name == "--sio-active") {
      const auto which = Uarts(name, valueOf());
      for (std::size_t u = 0; u < 2; ++u) {
        // Or-ed in, so "--sio-active com1 --sio-active com2" equals "both" and a device the file
        // made active stays so. As the option only adds, two uses cannot conflict and nothing is
        // recorded in `given`.
        s.uarts[u].sioActive |= which[u];
      }
      sioActiveGiven = true;
    } else if (name == "--sio-activate-read") {
      const std::string text = valueOf();
      const std::size_t eq = text.find('=');
      if (eq == std::string::npos) {
        throw UsageError(name + ": expected com1|com2|both=VALUE, not '" + text + "'");
      }
      const auto which = Uarts(name, text.substr(0, eq));
      const auto read = uint8_t(Number(name, text.substr(eq + 1), 0xFF));
      for (std::size_t u = 0; u < 2; ++u) {
        if (which[u]) {
          // Recorded per UART: com1 and com2 may get different values, but "both=1" followed by
          // "com1=2" is refused for COM1.
          given.Once(name + " " + UartName(u), std::to_string(read));
          s.uarts[u].activateRead = read;
        }
      }
    } else if (name == "--uart-programmed") {
      std::string which = valueOf();
      // Used when no ":DIVISOR" follows. "com1:12" sets the divisor to 12 and leaves "com1" for
      // Uarts; the limit of 0xFFFF keeps the cast to 16 bits exact.
      uint16_t divisor = board::UartSettings{}.divisor;
      if (const std::size_t colon = which.find(':'); colon != std::string::npos) {
        divisor = uint16_t(Number(name, which.substr(colon + 1), 0xFFFF));
        which = which.substr(0, colon);
      }
      const auto uarts = Uarts(name, which);
      for (std::size_t u = 0; u < 2; ++u) {
        if (uarts[u]) {
          given.Once(name + " " + UartName(u), std::to_string(divisor));
          s.uarts[u].programmed = divisor;
        }
      }
    } else if (name == "--uart-stuck") {
      std::string which = valueOf();
      board::Stuck stuck = board::Stuck::Always;
      if (const std::size_t colon = which.find(':'); colon != std::string::npos) {
        const auto named = StuckNamed(which.substr(colon + 1));
        // StuckNamed may also yield Stuck::No, which is refused like an unknown name: this option
        // can make a transmitter stick but not release it.
        if (!named || *named == board::Stuck::No) {
          throw UsageError(name + ": expected always or after-first-write after ':', not '" +
                           which.substr(colon + 1) + "'");
        }
        stuck = *named;
        which = which.substr(0, colon);
      }
      const auto uarts = Uarts(name, which);
      for (std::size_t u = 0; u < 2; ++u) {
        if (uarts[u]) {
          given.Once(name + " " + UartName(u), StuckName(stuck));
          s.uarts[u].stuck = stuck;
        }
      }
    } else if (name == "--generic-level-hob") {
      const std::string text = valueOf();
      const std::size_t colon = text.find(':');
      HobEntry hob{HobEntry::Kind::GenericLevel};
      // Without a colon, find returns npos and substr(0, npos) is the whole text. "5:7" gives the
      // value 5 and the trailing data 7; a plain "5" leaves `trailing` as HobEntry starts it.
      hob.value = Number(name, text.substr(0, colon), 0xFFFFFFFF);
      if (colon != std::string::npos) {
        hob.trailing = uint32_t(Number(name, text.substr(colon + 1), 0xFFFFFFFF));
      }
      addHob(hob);
    } else if (name == "--platform-level-hob") {
      HobEntry hob{HobEntry::Kind::PlatformLevel};
      hob.value = Number(name, valueOf());
      addHob(hob);
    } else if (name == "--tsc-hob") {
      HobEntry hob{HobEntry::Kind::Tsc};
      hob.value = Number(name, valueOf());
      addHob(hob);
    } else if (name == "--no-hob-list") {
      noValue();
      // The two options that replace the configuration table share this key with different values,
      // which makes them exclude each other. The check after the loop looks up the same text, so
      // all three strings must stay identical.
      given.Once("the configuration table (--no-hob-list, --empty-config-table)", "no HOB list");
      s.configTable = {ConfigEntryNamed(name, "acpi-20")};
    } else if (name == "--empty-config-table") {
      noValue();
      given.Once("the configuration table (--no-hob-list, --empty-config-table)", "empty");
      s.configTable.clear();
    } else if (name == "--revision") {
      s.revision = uint32_t(Number(name, valueOf(), 0xFFFFFFFF));
      given.Once(name, std::to_string(s.revision));
    } else if (name == "--sink") {
      // Starts from the sink set so far, by the file or an earlier option, and changes one field.
      // --sink and --sink-report-status can therefore come in either order without undoing each
      // other.
      simfw::MessageSinkConfig sink = s.sink.value_or(simfw::MessageSinkConfig{});
      sink.mask = uint32_t(Number(name, valueOf(), 0xFFFFFFFF));
      given.Once(name, std::to_string(sink.mask));
      s.sink = sink;
    } else if (name == "--sink-report-status") {
      simfw::MessageSinkConfig sink = s.sink.value_or(simfw::MessageSinkConfig{});
      sink.reportStatus = StatusNamed(name, valueOf());
      given.Once(name, std::to_string(sink.reportStatus));
      s.sink = sink;
    } else if (name == "--fail") {
      std::string text = valueOf();
      // The service is a placeholder that ServiceNamed overwrites below. The status and the call
      // number 0, meaning every call, are real defaults for a plain "--fail SERVICE".
      simfw::Fault fault{simfw::Service::RaiseTPL, EFI_DEVICE_ERROR, 0};
      // The call number is cut off before the status because it stands last.
      // "CreateEventEx=EFI_ABORTED@2" gives call 2, then the status EFI_ABORTED, then the service;
      // in the other order the status text would be "EFI_ABORTED@2".
      if (const std::size_t at = text.find('@'); at != std::string::npos) {
        fault.onCall = unsigned(Number(name, text.substr(at + 1), 1'000'000));
        text = text.substr(0, at);
      }
      if (const std::size_t eq = text.find('='); eq != std::string::npos) {
        fault.status = StatusNamed(name, text.substr(eq + 1));
        text = text.substr(0, eq);
      }
      fault.service = ServiceNamed(name, text);
      const std::string call =
          fault.onCall == 0 ? std::string("every call") : "call " + std::to_string(fault.onCall);
      // The key names service and call, so one service may fail with different statuses on calls 1
      // and 2, while two statuses for the same call are refused.
      given.Once("--fail " + std::string(simfw::ServiceName(fault.service)) + " on " + call,
                 std::to_string(fault.status));
      // As with the HOBs, the first --fail discards the file's list and later ones add to the new
      // one.
      if (!faultsGiven) {
        s.faults.clear();
        faultsGiven = true;
      }
      s.faults.push_back(fault);
    } else if (name == "--set-debug-mask") {
      s.setDebugMask = Number(name, valueOf());
      given.Once(name, std::to_string(*s.setDebugMask));
    } else if (name == "--max-instructions") {
      s.limits.instructions = Number(name, valueOf());
      given.Once(name, value);
      if (s.limits.instructions == 0) {
        throw UsageError("--max-instructions must be at least 1");
      }
    } else if (name == "--max-simulated-ms") {
      // The limit keeps the conversion to nanoseconds within 64 bits: 18446744073709 ms is the
      // largest value accepted, and one more would wrap when multiplied by 1'000'000.
      const uint64_t ms = Number(name, valueOf(), std::numeric_limits<uint64_t>::max() / 1'000'000);
      given.Once(name, value);
      if (ms == 0) {
        throw UsageError("--max-simulated-ms must be at least 1");
      }
      s.limits.simulatedNs = ms * 1'000'000;
    } else if (name == "--max-wall-ms") {
      // At most one day, 86400000 ms.
      const uint64_t ms = Number(name, valueOf(), 24ull * 3600 * 1000);
      given.Once(name, value);
      if (ms == 0) {
        throw UsageError("--max-wall-ms must be at least 1");
      }
      s.limits.wall = std::chrono::milliseconds(ms);
    } else if (arg.rfind("-", 0) == 0) {
      // Comes after all named options, so whatever still starts with '-' is unknown; it is never
      // taken for an image name.
      throw UsageError("unknown option '" + arg + "'; try 'quarn-board --help'");
    } else if (!imageGiven) {
      line.image = arg;
      imageGiven = true;
    } else {
      // A second image is refused even if it is the same path.
      throw UsageError("more than one image given ('" + line.image + "', '" + arg + "')");
    }
  }
  if (hobsGiven) {
    // Checked after the loop so that it holds whichever option came first. Only the command line's
    // own options count here, not a table the scenario file set.
    if (given.Has("the configuration table (--no-hob-list, --empty-config-table)")) {
      throw UsageError("HOB options contradict --no-hob-list and --empty-config-table: the "
                       "firmware would have no HOB list to put them in");
    }
    s.hobs.push_back(HobEntry{HobEntry::Kind::End});
  }
  if (sioActiveGiven && sioAbsentGiven) {
    throw UsageError("--sio-active contradicts --sio-absent: an absent Super I/O has no devices");
  }
  // Tests the effective settings, whatever their source, once the whole line is read, so --gdb may
  // follow --stop-at-instruction.
  if (s.stopAtInstruction && !s.gdbPort) {
    throw UsageError("--stop-at-instruction needs --gdb: the stub waits there");
  }
  // Fills in all devices only if none were chosen: "--trace-out FILE --trace=uart" keeps the UART
  // alone, in either order.
  if (!s.traceOut.empty() && s.trace.devices == 0) {
    s.trace.devices = TraceAll;
  }
  if (!imageGiven) {
    line.image = defaultImage;
  }
}

// Handles the command word, loads the scenario file, then lets ParseOptions change the loaded
// settings. The order matters: loading replaces `line.settings` as a whole and would wipe out any
// option applied before it. Help and version as the first argument return at once, without reading
// a file or looking at the rest.
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const std::string& defaultImage) {
  CommandLine line;
  if (args.empty()) {
    throw UsageError("no command given; try 'quarn-board --help'");
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    line.help = true;
    return line;
  }
  if (args[0] == "--version") {
    line.version = true;
    return line;
  }
  if (args[0] != "run") {
    throw UsageError("unknown command '" + args[0] + "'; try 'quarn-board --help'");
  }
  // The scenario file comes first, wherever it is named: options go over it.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // "--scenario=" has 11 characters. The last one named wins in this scan; ParseOptions then
    // refuses the line if an earlier one differed.
    if (args[i].rfind("--scenario=", 0) == 0) {
      line.scenarioFile = args[i].substr(11);
    } else if (args[i] == "--scenario" && i + 1 < args.size()) {
      line.scenarioFile = args[i + 1];
    }
  }
  if (!line.scenarioFile.empty()) {
    line.settings = LoadScenario(line.scenarioFile);
  }
  try {
    ParseOptions(args, defaultImage, line);
  } catch (const UsageError& error) {
    // Rethrown with a flag for whether JSON was asked for. The settings alone do not tell: in "run
    // --bogus --json" parsing stops before --json is applied, so the raw arguments are searched
    // too.
    throw UsageError(error.what(), line.settings.json || WantsJson(args));
  }
  return line;
}

} // namespace quarn_board
