// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the shipped QuarnDxe.efi booted over and over on one
// runner::BootLoop, each input decoded into a scenario (board, firmware
// tables, faults, calls after the entry point). The counters of the image's
// own blocks and edges live in libFuzzer's extra-counters section (or in
// AFL++'s map, built for it), so the engine steers by what the driver did,
// not only by the runner's code.
//
// Failures, each a line on standard error, a replay and an abort:
// a guest fault or a spent budget; a write outside the image's writable
// section, its stack and the answer buffer it is handed; a port or memory
// access outside the driver's devices; a call that returns with interrupts
// off; the Debug Mask protocol left installed by an entry that failed; the
// banner cut or lost on a UART that decodes and works while the level lets
// it through; an assertion report in a run with no fault and well-formed
// tables; on a sampled fraction of inputs (every input with
// QUARN_IMAGE_BOOT_COMPARE=all), a boot that differs in anything from the
// same boot with every pass of every polling loop run (no fast-forward):
// entry and End-of-DXE results, the accesses (folded) with times and counts, the
// bytes sent with their times, instruction count, board time, coverage
// counters, registers, the image's memory and its stack.
//
// Input: the layout of InputLayout.h, from which the seed corpus is written
// too (quarn-image-boot-seeds; its --layout prints the layout).
#include <Hardware/Cmos.h>
#include <Hardware/HaltPorts.h>
#include <Hardware/PciExpress.h>
#include <Hardware/PlatformEnvironment.h>
#include <Hardware/PmTimer.h>
#include <Hardware/SuperIo.h>
#include <Hardware/Uart16550.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Guids.h"
#include "InputLayout.h"
#include "PiHob.h"
#include "board/Board.h"
#include "host/Files.h"
#include "runner/BootLoop.h"
#include "runner/ImageRunner.h"
#include "runner/Names.h"
#include "runner/PeImage.h"
#include "runner/Scenario.h"

namespace {

using fuzz::FuzzInput;
using namespace fuzz::image_boot;
using simfw::Service;

constexpr uint32_t kDebugInfo = 0x40;
// As the formatter writes it for both destinations.
constexpr char kBanner[] = "QuarnDxe - Start\r\n";

// The bounds of one top-level call. A UART that earlier firmware left
// decoding but unprogrammed (divisor 0), or one that is stuck, costs the
// driver its whole poll bound (a million line-status reads) per wait, and a
// boot with assertion reports waits several times on each UART: about 6
// instructions and 1 us of board time per poll. 400 M instructions and 400 s
// of board time leave such a boot (the slowest seen: under 60 M
// instructions, about 20 s) a wide margin; what runs past them does not end.
constexpr uint64_t kInstructionBound = 400'000'000;
constexpr uint64_t kSimulatedNsBound = 400'000'000'000;

constexpr std::size_t kCounters = 1 << 14;
#ifdef QUARN_FUZZ_AFL
// AFL++: the image's counters are a stretch of AFL++'s own map, claimed as
// the host code's guards claim theirs, so that afl-fuzz sizes the map for
// them and reads them with the rest. The map moves when the fork server
// attaches its shared memory, hence the check per input. The map's pointer
// is looked up, not declared: the instrumentation declares it in every file
// it instruments, and a second declaration here would hide its own.
extern "C" void AflGuardInit(uint32_t* first,
                             uint32_t* end) __asm__("__sanitizer_cov_trace_pc_guard_init");
uint32_t gGuards[kCounters];
uint8_t** gAflArea;
__attribute__((constructor)) void ClaimMapStretch() {
  AflGuardInit(gGuards, gGuards + kCounters);
  gAflArea = static_cast<uint8_t**>(dlsym(RTLD_DEFAULT, "__afl_area_ptr"));
  if (gAflArea == nullptr) {
    std::fprintf(stderr, "image-boot: built for AFL++ but its map is not exported\n");
    std::exit(2);
  }
}
uint8_t* Counters() {
  return *gAflArea + gGuards[0];
}
#else
// Extra counters: libFuzzer reads this section after every input.
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t gCounters[kCounters];
uint8_t* Counters() {
  return gCounters;
}
#endif

struct BoardExtras {
  board::Stuck stuck[2] = {board::Stuck::No, board::Stuck::No};
  std::optional<uint8_t> forcedActivate[2];
  bool sioAbsent = false;
  bool pmTimerAbsent = false;
};

struct MaskCall {
  enum Kind : uint8_t { Get, GetNull, Set } kind = Get;
  uint64_t value = 0;
};

struct Decoded {
  runner::Scenario scenario;
  BoardExtras extras;
  std::vector<MaskCall> calls;
  bool wellFormed = true;          // every table as DXE firmware must build it
  std::vector<std::string> replay; // quarn-board run options
  std::vector<std::string> beyond; // what the options cannot say
};

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// How the stuck byte leaves a UART's transmitter.
board::Stuck StuckOf(uint8_t code, int uart) {
  for (const StuckCode& c : kStuckCodes) {
    if (c.value == code) {
      const StuckAs as = uart == 0 ? c.com1 : c.com2;
      return as == StuckAs::Always           ? board::Stuck::Always
             : as == StuckAs::AfterFirstByte ? board::Stuck::AfterFirstWrite
                                             : board::Stuck::No;
    }
  }
  return board::Stuck::No;
}

Decoded Decode(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Decoded d;
  runner::Scenario& s = d.scenario;
  auto& r = d.replay;
  const Fields f = ReadFields(in);
  const uint8_t boardFlags = uint8_t(f[Field::Board]);
  const uint8_t lineFlags = uint8_t(f[Field::Lines]);
  const uint8_t pciByte = uint8_t(f[Field::PciByte]);
  const uint8_t forced[2] = {uint8_t(f[Field::Com1Forced]), uint8_t(f[Field::Com2Forced])};
  const uint8_t stuckCode = uint8_t(f[Field::Stuck]);
  board::UartSettings uart[2];
  uart[0].divisor = uint16_t(f[Field::Com1Divisor]);
  uart[0].lcr = uint8_t(f[Field::Com1Lcr]);
  uart[1].divisor = uint16_t(f[Field::Com2Divisor]);
  uart[1].lcr = uint8_t(f[Field::Com2Lcr]);
  if (boardFlags & BoardBlank) {
    s.board.preset = board::Preset::Blank;
    r.push_back("--blank-board");
  }
  s.board.com1Active = (boardFlags & BoardCom1Active) != 0;
  s.board.com2Active = (boardFlags & BoardCom2Active) != 0;
  if (s.board.com1Active || s.board.com2Active) {
    r.push_back("--sio-active");
    r.push_back(s.board.com1Active && s.board.com2Active ? "both"
                : s.board.com1Active                     ? "com1"
                                                         : "com2");
  }
  const uint8_t programmed[2] = {BoardCom1Programmed, BoardCom2Programmed};
  const uint8_t forcedRead[2] = {LinesCom1Forced, LinesCom2Forced};
  for (int i = 0; i < 2; ++i) {
    if (boardFlags & programmed[i]) {
      (i == 0 ? s.board.com1 : s.board.com2) = uart[i];
      r.push_back("--uart-programmed");
      r.push_back(std::string(i == 0 ? "com1:" : "com2:") + Hex(uart[i].divisor));
      if (uart[i].lcr != board::UartSettings{}.lcr) {
        d.beyond.push_back(std::string(i == 0 ? "COM1" : "COM2") + " line control " +
                           Hex(uart[i].lcr));
      }
    }
    const board::Stuck stuck = StuckOf(stuckCode, i);
    if (stuck != board::Stuck::No) {
      d.extras.stuck[i] = stuck;
      d.beyond.push_back(
          std::string(i == 0 ? "COM1" : "COM2") +
          (stuck == board::Stuck::AfterFirstWrite ? " stuck after its first byte" : " stuck"));
    }
    if (lineFlags & forcedRead[i]) {
      d.extras.forcedActivate[i] = forced[i];
      d.beyond.push_back(std::string(i == 0 ? "COM1" : "COM2") + " activate register reads " +
                         Hex(forced[i]));
    }
  }
  if (boardFlags & BoardPciByte) {
    s.board.platformEnvironment = pciByte;
    r.push_back("--pci-byte");
    r.push_back(Hex(pciByte));
  }
  if (boardFlags & BoardNoSuperIo) {
    d.extras.sioAbsent = true;
    d.beyond.push_back("no Super I/O");
  }
  s.signalEndOfDxe = (boardFlags & BoardEndOfDxe) != 0;
  if (lineFlags & LinesNoPmTimer) {
    d.extras.pmTimerAbsent = true;
    d.beyond.push_back("no PM timer");
  }

  const uint8_t cmosFlags = uint8_t(f[Field::Cmos]);
  const uint32_t level = uint32_t(f[Field::Level]);
  const uint8_t pairs[2][2] = {{uint8_t(f[Field::Pair1Index]), uint8_t(f[Field::Pair1Value])},
                               {uint8_t(f[Field::Pair2Index]), uint8_t(f[Field::Pair2Value])}};
  auto cmos = [&](uint8_t index, uint8_t value) {
    index &= Cmos::IndexMask;
    s.board.cmos.emplace_back(index, value);
    r.push_back("--cmos");
    r.push_back(Hex(index) + "=" + Hex(value));
  };
  if (cmosFlags & CmosLevel) {
    for (unsigned b = 0; b < Cmos::DebugLevelBytes; ++b) {
      cmos(Cmos::DebugLevelIndex[b], Cmos::DebugLevelByte(level, b));
    }
  }
  if (cmosFlags & CmosLineSpeed) {
    cmos(Cmos::LineSpeed, uint8_t(f[Field::LineSpeed]));
  }
  const uint8_t pairFlags[2] = {CmosPair1, CmosPair2};
  for (int i = 0; i < 2; ++i) {
    if (cmosFlags & pairFlags[i]) {
      cmos(pairs[i][0], pairs[i][1]);
    }
  }

  const uint32_t sinkMask = uint32_t(f[Field::SinkMask]);
  const uint8_t sinkStatus = uint8_t(f[Field::SinkStatus]);
  if (lineFlags & LinesSink) {
    const EFI_STATUS status = kStatuses[sinkStatus % std::size(kStatuses)];
    s.firmware.messageSink = simfw::MessageSinkConfig{sinkMask, status};
    r.push_back("--sink");
    r.push_back(Hex(sinkMask));
    if (status != EFI_SUCCESS) {
      r.push_back("--sink-report-status");
      r.push_back(Hex(status));
    }
  }

  const uint8_t tables = uint8_t(f[Field::Tables]);
  const uint8_t mode = tables & TablesMode;
  // Without the HOB list the driver reports the missing table by design.
  d.wellFormed = mode == TablesHobList || mode == TablesHobListTwice;
  switch (mode) {
  case TablesAcpiOnly:
    s.firmware.configurationTable = {simfw::ConfigTableEntry{gEfiAcpi20TableGuid, 0, false}};
    r.push_back("--no-hob-list");
    break;
  case TablesNone:
    s.firmware.configurationTable.clear();
    r.push_back("--empty-config-table");
    break;
  case TablesHobListTwice:
    s.firmware.configurationTable.push_back(simfw::ConfigTableEntry::HobList());
    d.beyond.push_back("the HOB list's configuration table entry twice");
    break;
  default:
    break;
  }
  if (tables & TablesOldRevision) {
    s.firmware.revision = kOldRevision;
    r.push_back("--revision");
    r.push_back(Hex(s.firmware.revision));
  }

  const unsigned faults = unsigned(f[Field::FaultCount]) & CountMask;
  for (unsigned n = 0; n < faults; ++n) {
    const RecordValues v = ReadRecord(in, kFault);
    const uint8_t which = uint8_t(v.fields[0]);
    simfw::Fault fault;
    fault.service = which < FaultAnyService
                        ? kFaultServices[which % kFaultServices.size()]
                        : simfw::BootServiceAt(which % simfw::kBootServiceCount);
    fault.status = kStatuses[1 + uint8_t(v.fields[1]) % (std::size(kStatuses) - 1)];
    fault.onCall = unsigned(v.fields[2]) & CountMask;
    s.firmware.faults.push_back(fault);
    r.push_back("--fail");
    r.push_back(std::string(simfw::ServiceName(fault.service)) + "=" + Hex(fault.status) +
                (fault.onCall ? "@" + std::to_string(fault.onCall) : ""));
  }

  const unsigned calls = in.Take<uint8_t>() & CountMask;
  for (unsigned c = 0; c < calls; ++c) {
    const RecordValues v = ReadRecord(in, kCall);
    const uint8_t kind = uint8_t(v.fields[0]) & CountMask;
    MaskCall call{kind == CallGet       ? MaskCall::Get
                  : kind == CallGetNull ? MaskCall::GetNull
                                        : MaskCall::Set,
                  v.fields[1]};
    d.calls.push_back(call);
    if (call.kind == MaskCall::Set && d.calls.size() == 1) {
      r.push_back("--set-debug-mask");
      r.push_back(Hex(call.value));
    } else {
      d.beyond.push_back(call.kind == MaskCall::Set   ? "SetDebugMask(" + Hex(call.value) + ")"
                         : call.kind == MaskCall::Get ? "GetDebugMask"
                                                      : "GetDebugMask(null)");
    }
  }

  // The HOB list. quarn-board's options build hand-off HOB, level HOBs, end.
  simfw::HobListBuilder hobs;
  bool expressible = (tables & TablesNoHandoff) == 0 && (tables & TablesNoEnd) == 0;
  std::vector<std::string> hobOptions;
  if ((tables & TablesNoHandoff) == 0) {
    hobs.AddHandoff();
  }
  while (in.Left() > 0) {
    const uint8_t kind = in.Take<uint8_t>() & HobKindMask;
    const RecordValues v = ReadRecord(in, kHobs[kind]);
    switch (kind) {
    case HobHandoff:
      hobs.AddHandoff(uint8_t(v.fields[0]));
      expressible = false;
      break;
    case HobGenericLevel: {
      const uint32_t value = uint32_t(v.fields[0]);
      hobs.AddGenericLevel(value);
      hobOptions.insert(hobOptions.end(), {"--generic-level-hob", Hex(value)});
      break;
    }
    case HobGenericLevelTrailing: {
      const uint32_t value = uint32_t(v.fields[0]), trailing = uint32_t(v.fields[1]);
      hobs.AddGenericLevel(value, trailing);
      hobOptions.insert(hobOptions.end(),
                        {"--generic-level-hob", Hex(value) + ":" + Hex(trailing)});
      break;
    }
    case HobPlatformLevel: {
      const uint64_t value = v.fields[0];
      hobs.AddPlatformLevel(value);
      hobOptions.insert(hobOptions.end(), {"--platform-level-hob", Hex(value)});
      break;
    }
    case HobCounterFrequency: {
      const uint64_t hz = v.fields[0];
      hobs.AddTscFrequency(hz);
      hobOptions.insert(hobOptions.end(), {"--tsc-hob", Hex(hz)});
      break;
    }
    case HobRaw:
      hobs.AddRaw(uint16_t(v.fields[0]), uint8_t(v.fields[1]), v.body);
      d.wellFormed = false;
      expressible = false;
      break;
    case HobAnyType: {
      const uint16_t type = uint16_t(v.fields[0]);
      hobs.AddHob(type, v.body);
      // A GUID extension too short for its name is malformed.
      d.wellFormed &= type != EFI_HOB_TYPE_GUID_EXTENSION || v.body.size() >= sizeof(EFI_GUID);
      expressible = false;
      break;
    }
    default:
      hobs.AddEnd();
      expressible = false;
      break;
    }
  }
  if ((tables & TablesNoEnd) == 0) {
    hobs.AddEnd();
  } else {
    d.wellFormed = false;
  }
  if ((tables & TablesNoHandoff) != 0) {
    d.wellFormed = false;
  }
  s.firmware.hobList = hobs;
  if (expressible) {
    r.insert(r.end(), hobOptions.begin(), hobOptions.end());
  } else {
    d.beyond.push_back("the HOB list (" + std::to_string(hobs.Size()) +
                       " bytes) beyond the level-HOB options");
  }
  if (s.signalEndOfDxe) {
    r.push_back("--end-of-dxe");
  }
  return d;
}

// Inputs whose hash is a multiple of this are booted once more without
// fast-forward and compared: a stuck boot costs a thousand healthy ones then.
constexpr uint32_t kCompareOneIn = 1024;

struct Target {
  std::unique_ptr<runner::PeImage> image;
  std::unique_ptr<runner::BootLoop> loop;
  std::unique_ptr<runner::BootLoop> stepped; // the same boots, every pass run
  std::vector<uint8_t> steppedCounters;
  bool compareAll = false;
  std::string imagePath;
  uint64_t writableFirst = 0, writableEnd = 0; // the image's writable section
  uint64_t scratchFirst = 0, scratchEnd = 0;   // where GetDebugMask's answer goes
  const Decoded* current = nullptr;
  uint8_t* counters = nullptr; // where the image's edges are counted
  bool stats = false;          // QUARN_IMAGE_BOOT_STATS set: a line per input
  // QUARN_IMAGE_BOOT_COVERAGE=FILE: every image offset an instruction ran
  // at, over all inputs, written to FILE (one hex offset a line) at exit.
  std::string coverageFile;
};

Target* gTarget;

[[noreturn]] void Failure(const std::string& what) {
  std::string line = "quarn-board run " + gTarget->imagePath;
  for (const std::string& option : gTarget->current->replay) {
    line += " " + option;
  }
  std::fprintf(stderr, "image-boot failure: %s\n  replay: %s\n", what.c_str(), line.c_str());
  for (const std::string& rest : gTarget->current->beyond) {
    std::fprintf(stderr, "  and, beyond the options: %s\n", rest.c_str());
  }
  std::abort();
}

void CheckCall(const char* what, const runner::RunResult& result) {
  if (!result.Returned()) {
    Failure(std::string(what) + " did not return: " + result.message);
  }
  if (!gTarget->loop->Board().InterruptsEnabled()) {
    Failure(std::string(what) + " returned with interrupts disabled");
  }
}

__attribute__((no_sanitize("coverage"))) bool AllowedPort(uint64_t port) {
  return port == Cmos::IndexPort || port == Cmos::DataPort || port == SuperIo::IndexPort ||
         port == SuperIo::DataPort ||
         (port >= SuperIo::Com1.IoBase && port < SuperIo::Com1.IoBase + Uart16550::RegisterCount) ||
         (port >= SuperIo::Com2.IoBase && port < SuperIo::Com2.IoBase + Uart16550::RegisterCount) ||
         port == PmTimer::Port || port == HaltPorts::DelayPort || port == HaltPorts::CodePort ||
         port == HaltPorts::SignaturePort;
}

// Not steered by: every input passes here with the same comparisons.
__attribute__((no_sanitize("coverage"))) void CheckTrace(const board::Board& board) {
  for (const board::Access& access : board.Trace()) {
    if (access.bus == board::Bus::Port
            ? !AllowedPort(access.address)
            : access.address - PciExpress::WindowBase >= PciExpress::WindowSize) {
      Failure("access outside the driver's devices: " + board::Describe(access));
    }
  }
}

// The banner on one UART: whole, once the transmitters have drained.
void CheckBanner(board::Board& board, int which) {
  const SuperIo::UART_DEVICE& resource = which == 0 ? SuperIo::Com1 : SuperIo::Com2;
  if (board.Sio().DecodedBase(resource.LogicalDevice) != resource.IoBase) {
    return; // the driver's writes never reached it
  }
  board::Uart& uart = which == 0 ? board.Com1() : board.Com2();
  if (uart.LostBytes() != 0) {
    Failure(std::to_string(uart.LostBytes()) + " bytes written to a full transmitter of " +
            (which == 0 ? "COM1" : "COM2"));
  }
  const std::string sent = uart.Transmitted();
  if (sent.find(kBanner) == std::string::npos) {
    std::string shown;
    for (const char c : sent.substr(0, 80)) {
      shown += c >= 0x20 && c < 0x7F ? std::string(1, c) : "\\x" + Hex(uint8_t(c)).substr(2);
    }
    Failure(std::string("the banner did not reach ") + (which == 0 ? "COM1" : "COM2") +
            " whole; it carried \"" + shown + "\"");
  }
}

} // namespace

// What a boot leaves, for the comparison with and without fast-forward.
struct BootRecord {
  runner::BootOutcome outcome;
  std::vector<board::Access> trace;
  std::vector<uint64_t> times, repeats;
  std::vector<board::SentByte> sent[2];
  uint64_t instructions = 0, nowNs = 0;
  std::array<uint64_t, 18> registers{};
  std::vector<uint8_t> image, stack, counters;
};

// Not steered by, as the comparison below: a sampled input must not look
// new to the engine for having been compared.
__attribute__((no_sanitize("coverage"))) BootRecord
Recorded(runner::BootLoop& loop, runner::BootOutcome outcome, std::span<const uint8_t> counters) {
  BootRecord r;
  r.outcome = std::move(outcome);
  const board::Board& board = loop.Board();
  runner::ImageRunner& runner = loop.Runner();
  r.trace = board.Trace();
  for (const board::Access& access : r.trace) {
    r.times.push_back(access.timeNs);
  }
  r.repeats = board.TraceRepeats();
  r.sent[0] = board.Com1().Sent();
  r.sent[1] = board.Com2().Sent();
  r.instructions = runner.Instructions();
  r.nowNs = board.NowNs();
  r.registers = runner.Registers();
  r.image.resize(runner.ImageSize());
  runner.ReadGuest(runner.LoadBase(), r.image.data(), r.image.size());
  r.stack.resize(runner::guest::StackSize);
  runner.ReadGuest(runner::guest::StackBase, r.stack.data(), r.stack.size());
  r.counters.assign(counters.begin(), counters.end());
  return r;
}

__attribute__((no_sanitize("coverage"))) bool SameRun(const runner::RunResult& a,
                                                      const runner::RunResult& b) {
  return a.outcome == b.outcome && a.status == b.status && a.rip == b.rip &&
         a.message == b.message && a.instructions == b.instructions;
}

__attribute__((no_sanitize("coverage"))) bool SameBytes(const std::vector<board::SentByte>& a,
                                                        const std::vector<board::SentByte>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.value == y.value && x.lcr == y.lcr && x.divisor == y.divisor && x.timeNs == y.timeNs;
  });
}

// The first thing two boots differ in; nothing when they are the same.
__attribute__((no_sanitize("coverage"))) std::optional<std::string>
Difference(const BootRecord& a, const BootRecord& b) {
  const auto& ae = a.outcome.endOfDxe;
  const auto& be = b.outcome.endOfDxe;
  const std::pair<bool, const char*> checks[] = {
      {SameRun(a.outcome.entry, b.outcome.entry), "the entry point's result"},
      {ae.has_value() == be.has_value() && (!ae || SameRun(*ae, *be)), "End-of-DXE's result"},
      {a.trace == b.trace, "the accesses"},
      {a.times == b.times, "the accesses' times"},
      {a.repeats == b.repeats, "the accesses' repeat counts"},
      {SameBytes(a.sent[0], b.sent[0]) && SameBytes(a.sent[1], b.sent[1]), "the bytes sent"},
      {a.instructions == b.instructions, "the instruction count"},
      {a.nowNs == b.nowNs, "the board time"},
      {a.registers == b.registers, "the registers"},
      {a.image == b.image, "the image's memory"},
      {a.stack == b.stack, "the stack"},
      {a.counters == b.counters, "the coverage counters"},
  };
  for (const auto& [same, what] : checks) {
    if (!same) {
      return std::string(what);
    }
  }
  return std::nullopt;
}

void SetUpBoard(runner::BootLoop& loop, const Decoded& decoded) {
  loop.Reset(decoded.scenario);
  board::Board& board = loop.Board();
  for (int i = 0; i < 2; ++i) {
    (i == 0 ? board.Com1() : board.Com2()).SetStuck(decoded.extras.stuck[i]);
    if (decoded.extras.forcedActivate[i]) {
      board.Sio().ForceActivateRead(i == 0 ? SuperIo::Com1.LogicalDevice
                                           : SuperIo::Com2.LogicalDevice,
                                    decoded.extras.forcedActivate[i]);
    }
  }
  board.Sio().SetAbsent(decoded.extras.sioAbsent);
  board.SetPmTimerPresent(!decoded.extras.pmTimerAbsent);
}

__attribute__((no_sanitize("coverage"))) bool Sampled(const uint8_t* data, std::size_t size) {
  uint32_t hash = 2166136261u; // FNV-1a, whose low bits alone follow the bytes' low bits
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ data[i]) * 16777619u;
  }
  hash ^= hash >> 16; // so mixed before they pick
  hash *= 0x85EBCA6Bu;
  hash ^= hash >> 13;
  return gTarget->compareAll || hash % kCompareOneIn == 0;
}

// The boot just made, against the same boot with every pass run.
__attribute__((no_sanitize("coverage"))) void CompareStepped(const Decoded& decoded,
                                                             const runner::BootOutcome& outcome) {
  const BootRecord fast = Recorded(*gTarget->loop, outcome, {Counters(), kCounters});
  runner::BootLoop& stepped = *gTarget->stepped;
  SetUpBoard(stepped, decoded);
  std::fill(gTarget->steppedCounters.begin(), gTarget->steppedCounters.end(), 0);
  const runner::BootOutcome steppedOutcome = stepped.Boot();
  const BootRecord slow = Recorded(stepped, steppedOutcome, gTarget->steppedCounters);
  if (const auto difference = Difference(fast, slow)) {
    Failure("fast-forward changed " + *difference + " (" + std::to_string(fast.instructions) +
            " instructions, " + std::to_string(slow.instructions) + " without it)");
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Target target;
  gTarget = &target;
  const char* path = std::getenv("QUARN_IMAGE");
  target.imagePath = path != nullptr ? path : QUARN_IMAGE_PATH;
  try {
    target.image = std::make_unique<runner::PeImage>(runner::LoadPeFile(target.imagePath));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "image-boot: %s: %s\n", target.imagePath.c_str(), error.what());
    std::exit(2);
  }
  target.stats = std::getenv("QUARN_IMAGE_BOOT_STATS") != nullptr;
  runner::RunLimits limits;
  limits.instructions = kInstructionBound;
  limits.simulatedNs = kSimulatedNsBound;
  limits.wall = std::chrono::milliseconds(0); // libFuzzer's -timeout watches the wall clock
  target.loop = std::make_unique<runner::BootLoop>(*target.image, runner::Scenario{}, limits);
  // The trace check needs each kind of access once, not a stuck line's
  // million reads: folded, they are one entry.
  target.loop->FoldTrace(true);
  runner::ImageRunner& image = target.loop->Runner();
  const char* compare = std::getenv("QUARN_IMAGE_BOOT_COMPARE");
  target.compareAll = compare != nullptr && std::strcmp(compare, "all") == 0;
  limits.fastForward = false;
  target.stepped = std::make_unique<runner::BootLoop>(*target.image, runner::Scenario{}, limits);
  target.stepped->FoldTrace(true);
  target.steppedCounters.assign(kCounters, 0);
  target.stepped->Runner().SetCoverage({target.steppedCounters, runner::Coverage::Kind::Edges});
  if (const char* file = std::getenv("QUARN_IMAGE_BOOT_COVERAGE")) {
    target.coverageFile = file;
    // Counted over all inputs (a boot's reset keeps the counts); the
    // counts, unlike an instruction hook, let polling loops fast-forward.
    image.RecordExecution();
    std::atexit([] {
      // Whole or not at all, as every output of the tools.
      try {
        host::Outputs outputs;
        std::ostream& out =
            outputs.Add(gTarget->coverageFile, "the coverage file",
                        "QUARN_IMAGE_BOOT_COVERAGE: cannot write '" + gTarget->coverageFile + "'");
        const auto& counts = gTarget->loop->Runner().ExecutionCounts();
        for (uint64_t offset = 0; offset < counts.size(); ++offset) {
          if (counts[offset] != 0) {
            out << std::hex << offset << "\n";
          }
        }
        outputs.Commit();
      } catch (const host::FileError& error) {
        std::fprintf(stderr, "%s\n", error.what());
      }
    });
  }

  const uint64_t base = image.LoadBase();
  for (const runner::Section& section : target.image->sections) {
    if (section.Writable()) {
      target.writableFirst = base + section.rva;
      target.writableEnd = base + section.rva + section.virtualSize;
    }
  }
  // What the image may write: its writable section, its stack, and the
  // answer of GetDebugMask, which the runner places among the firmware's
  // tables; everything else that is mapped is watched.
  auto watch = [](uint64_t first, uint64_t last) {
    if (std::getenv("NOWATCH"))
      return;
    // The boots compared with them meet the same hooks.
    for (runner::BootLoop* loop : {gTarget->loop.get(), gTarget->stepped.get()}) {
      loop->Runner().OnWrite(first, last, [](uint64_t address, unsigned size, uint64_t) {
        if (address >= gTarget->scratchFirst && address + size <= gTarget->scratchEnd) {
          return;
        }
        throw std::runtime_error("a write of " + std::to_string(size) + " bytes at " +
                                 Hex(address) + " outside the image's data and stack");
      });
    }
  };
  watch(runner::guest::ThunkBase, runner::guest::FirmwareBase + runner::guest::FirmwareSize - 1);
  if (target.writableFirst > base) {
    watch(base, target.writableFirst - 1);
  }
  // The writable section may end the image (the shipped one has no section
  // after its data); an empty range must not reach the hook, which would
  // take first > last for all of memory.
  if (target.writableEnd < base + image.ImageSize()) {
    watch(target.writableEnd, base + image.ImageSize() - 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Decoded decoded = Decode(data, size);
  gTarget->current = &decoded;
  runner::BootLoop& loop = *gTarget->loop;
  SetUpBoard(loop, decoded);
  board::Board& board = loop.Board();
  runner::ImageRunner& image = loop.Runner();
  if (Counters() != gTarget->counters) {
    gTarget->counters = Counters();
    image.SetCoverage(
        {std::span<uint8_t>(gTarget->counters, kCounters), runner::Coverage::Kind::Edges});
  }
  gTarget->scratchFirst = image.AnswerBuffer();
  gTarget->scratchEnd = gTarget->scratchFirst + 8;

  const runner::BootOutcome outcome = loop.Boot();
  CheckCall("the entry point", outcome.entry);
  const EFI_STATUS status = outcome.entry.status;
  const bool faulted = !decoded.scenario.firmware.faults.empty();
  bool uninstallFaulted = false;
  for (const simfw::Fault& fault : decoded.scenario.firmware.faults) {
    uninstallFaulted |= fault.service == Service::UninstallMultipleProtocolInterfaces;
  }
  if (EFI_ERROR(status) && !uninstallFaulted && image.DebugMaskInterface()) {
    Failure("the entry point failed (" + Hex(status) +
            ") and left the Debug Mask protocol installed");
  }
  if (outcome.endOfDxe) {
    CheckCall("End-of-DXE", *outcome.endOfDxe);
  }
  if (Sampled(data, size)) {
    CompareStepped(decoded, outcome);
  }
  if (!faulted && decoded.wellFormed && !image.BreakpointAddresses().empty()) {
    Failure("an assertion report in a run without faults and with well-formed "
            "tables");
  }

  // The level the banner met is the one the driver answers with now.
  std::optional<uint64_t> level;
  if (image.DebugMaskInterface()) {
    const auto answer = image.GetDebugMask();
    CheckCall("GetDebugMask", answer->run);
    if (answer->run.status == EFI_SUCCESS) {
      level = answer->mask;
    }
  }
  if (level && (*level & kDebugInfo) != 0 && !decoded.extras.sioAbsent) {
    board.Drain();
    // A stuck UART holds up the other one too: the console waits for the
    // first before it writes to the second.
    if (decoded.extras.stuck[0] == board::Stuck::No &&
        decoded.extras.stuck[1] == board::Stuck::No) {
      CheckBanner(board, 0);
      CheckBanner(board, 1);
    }
  }
  // The sink takes the banner as formatted when its mask asks for it and
  // nothing kept the driver from finding it.
  if (const simfw::MessageSink* sink = image.Sink();
      sink != nullptr && !faulted && (sink->Config().mask & kDebugInfo) != 0 &&
      sink->Text().find(kBanner) == std::string::npos) {
    Failure("the banner did not reach the message sink whole");
  }
  for (const MaskCall& call : decoded.calls) {
    if (call.kind == MaskCall::Set) {
      if (const auto result = image.SetDebugMask(call.value)) {
        CheckCall("SetDebugMask", *result);
      }
    } else if (const auto answer = image.GetDebugMask(call.kind == MaskCall::GetNull)) {
      CheckCall("GetDebugMask", answer->run);
    }
  }
  CheckTrace(board);
  if (gTarget->stats) {
    std::fprintf(stderr,
                 "image-boot: status %s, %" PRIu64 " instructions, %" PRIu64
                 " us of board time, %" PRIu64 " polling passes skipped\n",
                 Hex(status).c_str(), image.Instructions(), board.NowNs() / 1000,
                 image.SkippedPasses());
  }
  gTarget->current = nullptr;
  return 0;
}
