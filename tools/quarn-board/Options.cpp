// Option parsing: each option changes the scenario's board or firmware.
// Numbers are decimal or 0x-prefixed hexadecimal and are range-checked.
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "runner/Names.h"

namespace quarn_board {

namespace {

// A configuration table entry that is not the HOB list: the ACPI 2.0 table
// GUID, as real firmware always has one.
constexpr EFI_GUID kAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

uint64_t Number(const std::string& option, const std::string& text,
                uint64_t max = std::numeric_limits<uint64_t>::max()) {
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    throw UsageError(option + ": '" + text + "' is not a number");
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') {
    throw UsageError(option + ": '" + text + "' is not a number");
  }
  if (value > max) {
    throw UsageError(option + ": " + text + " is out of range (at most " + std::to_string(max) +
                     ")");
  }
  return value;
}

uint64_t Status(const std::string& option, const std::string& text) {
  uint64_t status = 0;
  if (!runner::ParseStatus(text, status)) {
    throw UsageError(option + ": '" + text + "' is neither a status name nor a number");
  }
  return status;
}

// "com1", "com2" or "both".
std::pair<bool, bool> Uarts(const std::string& option, const std::string& text) {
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

simfw::Service ServiceByName(const std::string& option, const std::string& name) {
  if (const auto service = simfw::ServiceNamed(name)) {
    return *service;
  }
  throw UsageError(option + ": no boot or runtime service is called '" + name + "'");
}

} // namespace

const char* HelpText() {
  return R"(usage: quarn-board run [IMAGE] [OPTIONS]

Boots a UEFI boot-service driver image (by default the QuarnDxe.efi of this
build) on the simulated server board and its simulated firmware, in the
unicorn x86-64 emulator, and shows what it did: each UART's text with its
rate and line format, the entry point's status, the protocols on the image
handle, the events and their state, the Super I/O devices, the assertions
and breakpoints, and the number of instructions run.

Board:
  --blank-board              start from a power-on board (all CMOS bytes 0)
                             instead of the server board (CMOS 0x7A-0x7D =
                             40 00 00 80, 0x6F = 00)
  --cmos INDEX=VALUE         set one CMOS byte (repeatable), e.g. 0x6F=0x06
  --cmos-level LEVEL         CMOS bytes 0x7A-0x7D = the 32-bit LEVEL
  --pci-byte VALUE           PCI configuration byte 0xFC of 0:0.0 (platform
                             environment)
  --sio-active com1|com2|both
                             Super I/O devices already active (COM1 is logical
                             device 3 at 0x3F8, COM2 device 2 at 0x2F8)
  --uart-programmed com1|com2|both[:DIVISOR]
                             UARTs already programmed by earlier firmware
                             (8N1, FIFOs on, divisor 1 unless given)

Firmware:
  --generic-level-hob LEVEL[:TRAILING]
                             add a generic level HOB (32-bit level, optional
                             4 more data bytes)
  --platform-level-hob VALUE add a platform level HOB (64-bit; bit 63 set
                             means it holds no level)
                             Level HOBs go into the list in option order.
  --tsc-hob HZ               add a time-stamp-counter frequency HOB
  --no-hob-list              configuration table without the HOB list (it
                             holds only an ACPI table entry)
  --empty-config-table       no configuration table entries at all
  --revision VALUE           system table revision (default 0x20046, 2.70)
  --sink MASK                install a message sink with this message mask
  --sink-report-status STATUS
                             what the sink's ReportCode answers (implies --sink
                             0 unless --sink is given)
  --fail SERVICE[=STATUS][@N]
                             the boot service fails with STATUS (a name such as
                             EFI_OUT_OF_RESOURCES, or a number; default
                             EFI_DEVICE_ERROR), on every call or on its N-th
                             (repeatable), e.g. --fail CreateEventEx=EFI_ABORTED
  --end-of-dxe               signal the End-of-DXE event group after the entry
                             point returns

  --set-debug-mask MASK      after the entry point, call SetDebugMask of the
                             Debug Mask protocol on the image handle, as
                             another component would

Run:
  --max-instructions N       instruction budget per call (default 50000000)

Debugging and views:
  --gdb PORT                 serve gdb's remote protocol on 127.0.0.1:PORT,
                             stopped before the entry point; prints the
                             add-symbol-file line for QuarnDxe.debug
  --vcd FILE                 write the board's wires (UART transmit lines,
                             DTR, RTS, interrupt flag) as a value-change dump
  --timeline FILE            write the boot as trace-event JSON (Perfetto)

Output:
  --trace                    also list every port and memory access with its
                             simulated time
  --json                     print the result as JSON instead of text
  --help                     this text

Exit status: 0 when the entry point returned EFI_SUCCESS, 1 when it returned
an error, halted or faulted, 2 for a bad image or bad usage (the reason goes
to standard error).
)";
}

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
  if (args[0] != "run") {
    throw UsageError("unknown command '" + args[0] + "'; try 'quarn-board --help'");
  }
  runner::Scenario& scenario = line.scenario;
  // Level and frequency HOBs go into the list in option order.
  simfw::HobListBuilder hobs;
  bool hobsGiven = false;
  const auto addHob = [&]() -> simfw::HobListBuilder& {
    if (!hobsGiven) {
      hobs.AddHandoff();
      hobsGiven = true;
    }
    return hobs;
  };
  bool imageGiven = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    const auto valueOf = [&]() -> const std::string& {
      const std::size_t eq = arg.find('=');
      if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        value = arg.substr(eq + 1);
        return value;
      }
      if (i + 1 >= args.size()) {
        throw UsageError(arg + " needs a value");
      }
      value = args[++i];
      return value;
    };
    const std::string name = arg.substr(0, arg.find('='));
    const bool takesInlineValue = arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos;
    const auto noValue = [&] {
      if (takesInlineValue) {
        throw UsageError(name + " takes no value");
      }
    };
    if (name == "--help" || name == "-h") {
      line.help = true;
    } else if (name == "--trace") {
      noValue();
      line.trace = true;
    } else if (name == "--json") {
      noValue();
      line.json = true;
    } else if (name == "--blank-board") {
      noValue();
      scenario.board.preset = board::Preset::Blank;
    } else if (name == "--cmos") {
      // --cmos INDEX=VALUE: the '=' belongs to the value here.
      const std::string pair = arg == "--cmos" ? valueOf() : arg.substr(7);
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        throw UsageError("--cmos: expected INDEX=VALUE, not '" + pair + "'");
      }
      const auto index = uint8_t(Number("--cmos", pair.substr(0, eq), Cmos::IndexMask));
      const auto byte = uint8_t(Number("--cmos", pair.substr(eq + 1), 0xFF));
      scenario.board.cmos.emplace_back(index, byte);
    } else if (name == "--cmos-level") {
      const uint64_t level = Number(name, valueOf(), 0xFFFFFFFF);
      for (unsigned b = 0; b < Cmos::DebugLevelBytes; ++b) {
        scenario.board.cmos.emplace_back(Cmos::DebugLevelIndex[b], uint8_t(level >> 8 * b));
      }
    } else if (name == "--pci-byte") {
      scenario.board.platformEnvironment = uint8_t(Number(name, valueOf(), 0xFF));
    } else if (name == "--sio-active") {
      const auto [com1, com2] = Uarts(name, valueOf());
      scenario.board.com1Active |= com1;
      scenario.board.com2Active |= com2;
    } else if (name == "--uart-programmed") {
      std::string which = valueOf();
      board::UartSettings settings;
      if (const std::size_t colon = which.find(':'); colon != std::string::npos) {
        const uint64_t divisor = Number(name, which.substr(colon + 1), 0xFFFF);
        settings.divisor = uint16_t(divisor);
        which = which.substr(0, colon);
      }
      const auto [com1, com2] = Uarts(name, which);
      if (com1) {
        scenario.board.com1 = settings;
      }
      if (com2) {
        scenario.board.com2 = settings;
      }
    } else if (name == "--generic-level-hob") {
      const std::string text = valueOf();
      const std::size_t colon = text.find(':');
      if (colon == std::string::npos) {
        const auto level = uint32_t(Number(name, text, 0xFFFFFFFF));
        addHob().AddGenericLevel(level);
      } else {
        const auto level = uint32_t(Number(name, text.substr(0, colon), 0xFFFFFFFF));
        const auto trailing = uint32_t(Number(name, text.substr(colon + 1), 0xFFFFFFFF));
        addHob().AddGenericLevel(level, trailing);
      }
    } else if (name == "--platform-level-hob") {
      const uint64_t level = Number(name, valueOf());
      addHob().AddPlatformLevel(level);
    } else if (name == "--tsc-hob") {
      const uint64_t hz = Number(name, valueOf());
      addHob().AddTscFrequency(hz);
    } else if (name == "--no-hob-list") {
      noValue();
      scenario.firmware.configurationTable = {simfw::ConfigTableEntry{kAcpi20TableGuid, 0, false}};
    } else if (name == "--empty-config-table") {
      noValue();
      scenario.firmware.configurationTable.clear();
    } else if (name == "--revision") {
      scenario.firmware.revision = uint32_t(Number(name, valueOf(), 0xFFFFFFFF));
    } else if (name == "--sink") {
      const uint64_t mask = Number(name, valueOf(), 0xFFFFFFFF);
      simfw::MessageSinkConfig sink =
          scenario.firmware.messageSink.value_or(simfw::MessageSinkConfig{});
      sink.mask = uint32_t(mask);
      scenario.firmware.messageSink = sink;
    } else if (name == "--sink-report-status") {
      simfw::MessageSinkConfig sink =
          scenario.firmware.messageSink.value_or(simfw::MessageSinkConfig{});
      sink.reportStatus = Status(name, valueOf());
      scenario.firmware.messageSink = sink;
    } else if (name == "--fail") {
      std::string text = valueOf();
      simfw::Fault fault{simfw::Service::RaiseTPL, EFI_DEVICE_ERROR, 0};
      if (const std::size_t at = text.find('@'); at != std::string::npos) {
        fault.onCall = unsigned(Number(name, text.substr(at + 1), 1'000'000));
        text = text.substr(0, at);
      }
      if (const std::size_t eq = text.find('='); eq != std::string::npos) {
        fault.status = Status(name, text.substr(eq + 1));
        text = text.substr(0, eq);
      }
      fault.service = ServiceByName(name, text);
      scenario.firmware.faults.push_back(fault);
    } else if (name == "--end-of-dxe") {
      noValue();
      scenario.signalEndOfDxe = true;
    } else if (name == "--set-debug-mask") {
      line.setDebugMask = Number(name, valueOf());
    } else if (name == "--gdb") {
      const uint64_t port = Number(name, valueOf(), 65535);
      if (port == 0) {
        throw UsageError("--gdb: the port must be from 1 to 65535");
      }
      line.gdbPort = uint16_t(port);
    } else if (name == "--vcd") {
      line.vcdFile = valueOf();
    } else if (name == "--timeline") {
      line.timelineFile = valueOf();
    } else if (name == "--max-instructions") {
      line.limits.instructions = Number(name, valueOf());
      if (line.limits.instructions == 0) {
        throw UsageError("--max-instructions must be at least 1");
      }
    } else if (arg.rfind("-", 0) == 0) {
      throw UsageError("unknown option '" + arg + "'; try 'quarn-board --help'");
    } else if (!imageGiven) {
      line.image = arg;
      imageGiven = true;
    } else {
      throw UsageError("more than one image given ('" + line.image + "', '" + arg + "')");
    }
  }
  if (!imageGiven) {
    line.image = defaultImage;
  }
  if (hobsGiven) {
    scenario.firmware.hobList = hobs.AddEnd();
  }
  return line;
}

} // namespace quarn_board
