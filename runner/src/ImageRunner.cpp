// The image runner: guest memory layout, the firmware's tables in guest
// memory, one RET thunk per firmware function that calls the simulated
// firmware with the MS-ABI arguments, and the board behind the processor's
// ports, PCI Express window, breakpoints, pauses and time-stamp reads.
#include "runner/ImageRunner.h"

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

#include "Cpu.h"
#include "DebugHooks.h"
#include "Guids.h"
#include "PiHob.h"
#include "Protocol/DebugMask.h"
#include "Protocol/MessageSink.h"
#include "Uefi.h"

namespace runner {

namespace {

using simfw::Service;

constexpr uint64_t kThunkStride = 8;
constexpr std::size_t kSinkEntries = 6;
constexpr std::size_t kThunkCount = simfw::kServiceCount + kSinkEntries;
// Where every top-level call returns to; outside the hooked thunk range.
constexpr uint64_t kReturnAddress = guest::ThunkBase + 0xF00;
static_assert(kThunkCount * kThunkStride < 0xF00);

constexpr uint64_t kRflagsReserved = 0x2, kRflagsIf = 0x200;

std::string Hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

const char* ExceptionName(uint32_t vector) {
  static constexpr const char* names[] = {"#DE divide error",
                                          "#DB debug",
                                          "NMI",
                                          "#BP breakpoint",
                                          "#OF overflow",
                                          "#BR bound range",
                                          "#UD invalid opcode",
                                          "#NM no FPU",
                                          "#DF double fault",
                                          "coprocessor overrun",
                                          "#TS invalid TSS",
                                          "#NP segment not present",
                                          "#SS stack fault",
                                          "#GP general protection",
                                          "#PF page fault"};
  return vector < std::size(names) ? names[vector] : "interrupt";
}

// What the processor must do at one address of the image's code, found by
// scanning the executable sections for the instructions' encodings. A hook
// fires only where an instruction starts, so a byte pattern that lies
// inside another instruction never triggers anything.
struct Site {
  bool rdtsc = false;      // 0F 31
  bool afterRdtsc = false; // the instruction after an RDTSC: its result is replaced here
  bool pause = false;      // F3 90
  bool cli = false;        // FA
  bool sti = false;        // FB
};

std::map<uint64_t, Site> ScanCode(const PeImage& image, const std::vector<uint8_t>& bytes,
                                  uint64_t base) {
  std::map<uint64_t, Site> sites;
  for (const Section& section : image.sections) {
    if (!section.Executable()) {
      continue;
    }
    const uint64_t end = uint64_t(section.rva) + section.virtualSize;
    for (uint64_t at = section.rva; at < end; ++at) {
      const uint8_t b = bytes[at];
      const bool hasNext = at + 1 < end;
      if (b == 0x0F && hasNext && bytes[at + 1] == 0x31) {
        sites[base + at].rdtsc = true;
        sites[base + at + 2].afterRdtsc = true;
      } else if (b == 0xF3 && hasNext && bytes[at + 1] == 0x90) {
        sites[base + at].pause = true;
      } else if (b == 0xFA) {
        sites[base + at].cli = true;
      } else if (b == 0xFB) {
        sites[base + at].sti = true;
      }
    }
  }
  return sites;
}

} // namespace

class ImageRunner::Impl : public simfw::Invoker {
public:
  Impl(const PeImage& image, board::Board& board, simfw::FirmwareConfig config, RunLimits limits);

  RunResult Call(uint64_t function, std::span<const uint64_t> args);
  void Notify(uint64_t function, uint64_t event, uint64_t context) override;
  RunResult SignalGroup(const EFI_GUID& group);
  std::string Where(uint64_t address) const;

  Cpu cpu_;
  board::Board& board_;
  RunLimits limits_;
  simfw::Firmware core_;
  std::unique_ptr<simfw::MessageSink> sink_;
  uint64_t imageSize_ = 0;
  uint64_t entry_ = 0;
  uint64_t systemTable_ = 0, bootServices_ = 0, runtimeServices_ = 0;
  uint64_t configTable_ = 0, hobList_ = 0, loadedImage_ = 0, sinkTable_ = 0, scratch_ = 0;
  std::vector<uint64_t> breakpoints_;
  std::vector<std::size_t> callPositions_;
  std::vector<uint64_t> callTimesNs_, sinkTimesNs_;

private:
  uint64_t Allocate(uint64_t size, uint64_t align = 16);
  template <typename T>
  uint64_t Place(const T& value) {
    const uint64_t at = Allocate(sizeof(T));
    cpu_.Store(at, value);
    return at;
  }
  void BuildTables(simfw::FirmwareConfig& config);
  void HookBoard(const std::map<uint64_t, Site>& sites);
  void OnSite(uint64_t address, const Site& site);
  void Thunk(uint64_t address);
  uint64_t BootService(simfw::Service service);
  uint64_t SinkEntry(unsigned index);
  uint64_t Arg(unsigned index) const;
  std::optional<EFI_GUID> Guid(uint64_t address) const;
  std::vector<std::pair<EFI_GUID, uint64_t>> Pairs(unsigned first) const;
  uint64_t LoadOr(uint64_t address, uint64_t fallback) const {
    return address != 0 ? cpu_.Load<uint64_t>(address) : fallback;
  }
  void CheckTime() const;

  uint64_t heapNext_ = guest::FirmwareBase;
  bool tscPending_ = false;
  uint64_t tscValue_ = 0;
  uint64_t callStartNs_ = 0;
  uint64_t haltRip_ = 0;
  unsigned depth_ = 0;
  unsigned notifying_ = 0;
  std::optional<RunResult> notifyFailure_;
};

ImageRunner::Impl::Impl(const PeImage& image, board::Board& board, simfw::FirmwareConfig config,
                        RunLimits limits)
    : board_(board), limits_(limits) {
  const std::vector<uint8_t> bytes = image.RelocatedTo(guest::LoadBase);
  imageSize_ = image.sizeOfImage;
  entry_ = guest::LoadBase + image.entryRva;

  cpu_.Map(guest::ThunkBase, 0x1000);
  cpu_.Map(guest::FirmwareBase, guest::FirmwareSize);
  cpu_.Map(guest::StackBase, guest::StackSize);
  cpu_.Map(guest::LoadBase, (imageSize_ + 0xFFF) & ~uint64_t(0xFFF));
  cpu_.Write(guest::LoadBase, bytes);
  // Thunks are single RETs; the hook has done the work before the RET runs.
  std::vector<uint8_t> thunks(0x1000, 0xC3);
  thunks[kReturnAddress - guest::ThunkBase] = 0xF4; // never reached: the run stops there
  cpu_.Write(guest::ThunkBase, thunks);

  BuildTables(config);
  HookBoard(ScanCode(image, bytes, guest::LoadBase));
}

uint64_t ImageRunner::Impl::Allocate(uint64_t size, uint64_t align) {
  const uint64_t at = (heapNext_ + align - 1) & ~(align - 1);
  if (at + size > guest::FirmwareBase + guest::FirmwareSize) {
    throw std::runtime_error("the firmware's tables do not fit in guest memory");
  }
  heapNext_ = at + size;
  return at;
}

// The same tables as the host presentation builds, in guest memory and
// with guest addresses; the image handle, the faults and the sink are set
// up in the same order, so handle values match between the two.
void ImageRunner::Impl::BuildTables(simfw::FirmwareConfig& config) {
  const auto thunk = [](std::size_t index) { return guest::ThunkBase + kThunkStride * index; };

  EFI_BOOT_SERVICES bs{};
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = config.revision;
  auto* bsSlots = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(&bs) + sizeof bs.Hdr);
  for (std::size_t i = 0; i < simfw::kBootServiceCount; ++i) {
    bsSlots[i] = thunk(i);
  }
  simfw::SealHeader(bs);
  bootServices_ = Place(bs);

  EFI_RUNTIME_SERVICES rt{};
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = config.revision;
  auto* rtSlots = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(&rt) + sizeof rt.Hdr);
  for (std::size_t i = 0; i < simfw::kRuntimeServiceCount; ++i) {
    rtSlots[i] = thunk(simfw::kBootServiceCount + i);
  }
  simfw::SealHeader(rt);
  runtimeServices_ = Place(rt);

  const uint64_t vendor = Allocate(sizeof simfw::kFirmwareVendor);
  cpu_.Write(vendor, {reinterpret_cast<const uint8_t*>(simfw::kFirmwareVendor),
                      sizeof simfw::kFirmwareVendor});

  // The system table's place is needed by the loaded-image record first.
  systemTable_ = Allocate(sizeof(EFI_SYSTEM_TABLE));

  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  loaded.Revision = simfw::kLoadedImageRevision;
  loaded.SystemTable = reinterpret_cast<EFI_SYSTEM_TABLE*>(systemTable_);
  loaded.ImageBase = reinterpret_cast<VOID*>(guest::LoadBase);
  loaded.ImageSize = imageSize_;
  loaded.ImageCodeType = simfw::kImageCodeType;
  loaded.ImageDataType = simfw::kImageDataType;
  loadedImage_ = Place(loaded);
  core_.CreateImageHandle(loadedImage_);

  for (const simfw::Fault& fault : config.faults) {
    core_.FailService(fault);
  }
  if (config.messageSink) {
    sink_ = std::make_unique<simfw::MessageSink>(*config.messageSink);
    std::array<uint64_t, kSinkEntries> table;
    for (std::size_t i = 0; i < kSinkEntries; ++i) {
      table[i] = thunk(simfw::kServiceCount + i);
    }
    sinkTable_ = Place(table);
    core_.InstallFirmwareProtocol(0, gDebugMessageSinkProtocolGuid, sinkTable_);
  }

  hobList_ = Allocate(config.hobList.Size() + sizeof(EFI_HOB_GENERIC_HEADER) + 8, 8);
  cpu_.Write(hobList_, config.hobList.BuildGuarded(hobList_));

  std::vector<EFI_CONFIGURATION_TABLE> entries;
  for (const simfw::ConfigTableEntry& entry : config.configurationTable) {
    entries.push_back(
        {entry.vendorGuid, reinterpret_cast<VOID*>(entry.hobList ? hobList_ : entry.vendorTable)});
  }
  configTable_ =
      Allocate(std::max<std::size_t>(1, entries.size()) * sizeof(EFI_CONFIGURATION_TABLE));
  if (!entries.empty()) {
    cpu_.Write(configTable_, {reinterpret_cast<const uint8_t*>(entries.data()),
                              entries.size() * sizeof(EFI_CONFIGURATION_TABLE)});
  }

  EFI_SYSTEM_TABLE st{};
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = config.revision;
  st.FirmwareVendor = reinterpret_cast<CHAR16*>(vendor);
  st.FirmwareRevision = simfw::kFirmwareRevision;
  st.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES*>(runtimeServices_);
  st.BootServices = reinterpret_cast<EFI_BOOT_SERVICES*>(bootServices_);
  st.NumberOfTableEntries = entries.size();
  st.ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE*>(configTable_);
  simfw::SealHeader(st);
  cpu_.Store(systemTable_, st);

  scratch_ = Allocate(64);
}

void ImageRunner::Impl::CheckTime() const {
  if (board_.NowNs() - callStartNs_ > limits_.simulatedNs) {
    throw RunError("simulated-time budget of " + std::to_string(limits_.simulatedNs / 1'000'000) +
                       " ms spent: the image runs away",
                   cpu_.Reg(UC_X86_REG_RIP));
  }
}

void ImageRunner::Impl::HookBoard(const std::map<uint64_t, Site>& sites) {
  cpu_.OnPorts(
      [this](uint16_t port, unsigned width) {
        CheckTime();
        return board_.PortRead(port, width);
      },
      [this](uint16_t port, unsigned width, uint32_t value) {
        CheckTime();
        board_.PortWrite(port, width, value);
      });
  cpu_.MapMmio(
      board::pcie::WindowBase, board::pcie::WindowSize,
      [this](uint64_t offset, unsigned width) {
        CheckTime();
        return board_.MemoryRead(board::pcie::WindowBase + offset, width);
      },
      [this](uint64_t offset, unsigned width, uint64_t value) {
        CheckTime();
        board_.MemoryWrite(board::pcie::WindowBase + offset, width, value);
      });
  cpu_.OnInterrupt([this](uint32_t vector) {
    // RIP is already past the INT3 (or the faulting instruction for others).
    const uint64_t rip = cpu_.Reg(UC_X86_REG_RIP);
    if (vector != 3) {
      throw RunError("processor exception " + std::to_string(vector) + " (" +
                         ExceptionName(vector) + ") at RIP " + Where(rip),
                     rip);
    }
    breakpoints_.push_back(rip - 1);
    board_.Breakpoint();
  });
  for (const auto& entry : sites) {
    const Site site = entry.second;
    cpu_.OnCode(entry.first, entry.first, [this, site](uint64_t at) { OnSite(at, site); });
  }
  cpu_.OnCode(guest::ThunkBase, guest::ThunkBase + kThunkStride * kThunkCount - 1,
              [this](uint64_t address) { Thunk(address); });
}

void ImageRunner::Impl::OnSite(uint64_t address, const Site& site) {
  if (site.afterRdtsc && tscPending_) {
    // RDTSC has run and left the host's counter; replace it with the board's.
    cpu_.SetReg(UC_X86_REG_RAX, tscValue_ & 0xFFFFFFFF);
    cpu_.SetReg(UC_X86_REG_RDX, tscValue_ >> 32);
    tscPending_ = false;
  }
  if (site.rdtsc) {
    CheckTime();
    tscValue_ = board_.ReadTimeStampCounter();
    tscPending_ = true;
  }
  if (site.pause) {
    CheckTime();
    haltRip_ = address;
    board_.Pause();
  }
  if (site.cli) {
    board_.SetInterruptsEnabled(false);
  }
  if (site.sti) {
    board_.SetInterruptsEnabled(true);
  }
}

uint64_t ImageRunner::Impl::Arg(unsigned index) const {
  static constexpr int regs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  if (index < 4) {
    return cpu_.Reg(regs[index]);
  }
  // At the thunk RSP points at the return address; the 32-byte shadow
  // space follows, then the fifth argument.
  return cpu_.Load<uint64_t>(cpu_.Reg(UC_X86_REG_RSP) + 8 + 8 * uint64_t(index));
}

std::optional<EFI_GUID> ImageRunner::Impl::Guid(uint64_t address) const {
  if (address == 0) {
    return std::nullopt;
  }
  return cpu_.Load<EFI_GUID>(address);
}

std::vector<std::pair<EFI_GUID, uint64_t>> ImageRunner::Impl::Pairs(unsigned first) const {
  std::vector<std::pair<EFI_GUID, uint64_t>> pairs;
  for (unsigned i = first;; i += 2) {
    const uint64_t guid = Arg(i);
    if (guid == 0) {
      return pairs;
    }
    if (pairs.size() == simfw::kMaxInterfacePairs) {
      throw RunError("a multiple-interface list without its terminating null",
                     cpu_.Reg(UC_X86_REG_RIP));
    }
    pairs.emplace_back(*Guid(guid), Arg(i + 1));
  }
}

void ImageRunner::Impl::Thunk(uint64_t address) {
  const uint64_t offset = address - guest::ThunkBase;
  if (offset % kThunkStride != 0) {
    throw RunError("jump into the firmware at " + Hex(address), address);
  }
  const std::size_t index = offset / kThunkStride;
  const std::size_t position = board_.Trace().size();
  const std::size_t logged = core_.Calls().size();
  const uint64_t result = index < simfw::kServiceCount
                              ? BootService(simfw::Service(index))
                              : SinkEntry(unsigned(index - simfw::kServiceCount));
  cpu_.SetReg(UC_X86_REG_RAX, result);
  if (core_.Calls().size() > logged) {
    callPositions_.push_back(position);
    callTimesNs_.push_back(board_.NowNs());
  } else if (index >= simfw::kServiceCount) {
    sinkTimesNs_.push_back(board_.NowNs());
  }
}

// One boot or runtime service: decode the MS-ABI arguments, call the core,
// write out values back only on success, as the host presentation does.
uint64_t ImageRunner::Impl::BootService(simfw::Service service) {
  const auto guidPtr = [](const std::optional<EFI_GUID>& g) { return g ? &*g : nullptr; };
  switch (service) {
  case Service::InstallMultipleProtocolInterfaces: {
    const uint64_t handlePtr = Arg(0);
    const auto pairs = Pairs(1);
    uint64_t handle = LoadOr(handlePtr, 0);
    const EFI_STATUS status =
        core_.InstallMultipleProtocolInterfaces(handlePtr != 0 ? &handle : nullptr, pairs);
    if (status == EFI_SUCCESS && handlePtr != 0) {
      cpu_.Store(handlePtr, handle);
    }
    return status;
  }
  case Service::UninstallMultipleProtocolInterfaces: {
    const uint64_t handle = Arg(0);
    return core_.UninstallMultipleProtocolInterfaces(handle, Pairs(1));
  }
  case Service::LocateProtocol: {
    const auto guid = Guid(Arg(0));
    const uint64_t out = Arg(2);
    uint64_t found = 0;
    const EFI_STATUS status =
        core_.LocateProtocol(guidPtr(guid), Arg(1), out != 0 ? &found : nullptr);
    if (status == EFI_SUCCESS && out != 0) {
      cpu_.Store(out, found);
    }
    return status;
  }
  case Service::InstallProtocolInterface: {
    const uint64_t handlePtr = Arg(0);
    const auto guid = Guid(Arg(1));
    uint64_t handle = LoadOr(handlePtr, 0);
    const EFI_STATUS status = core_.InstallProtocolInterface(
        handlePtr != 0 ? &handle : nullptr, guidPtr(guid), Arg(2) & 0xFFFFFFFF, Arg(3));
    if (status == EFI_SUCCESS && handlePtr != 0) {
      cpu_.Store(handlePtr, handle);
    }
    return status;
  }
  case Service::UninstallProtocolInterface: {
    const auto guid = Guid(Arg(1));
    return core_.UninstallProtocolInterface(Arg(0), guidPtr(guid), Arg(2));
  }
  case Service::HandleProtocol: {
    const auto guid = Guid(Arg(1));
    const uint64_t out = Arg(2);
    uint64_t found = 0;
    const EFI_STATUS status =
        core_.HandleProtocol(Arg(0), guidPtr(guid), out != 0 ? &found : nullptr);
    if (status == EFI_SUCCESS && out != 0) {
      cpu_.Store(out, found);
    }
    return status;
  }
  case Service::OpenProtocol: {
    const auto guid = Guid(Arg(1));
    const uint64_t out = Arg(2);
    const uint32_t attributes = uint32_t(Arg(5));
    uint64_t found = 0;
    const EFI_STATUS status = core_.OpenProtocol(Arg(0), guidPtr(guid), out != 0 ? &found : nullptr,
                                                 Arg(3), Arg(4), attributes);
    if (status == EFI_SUCCESS && out != 0 && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      cpu_.Store(out, found);
    }
    return status;
  }
  case Service::CreateEvent:
  case Service::CreateEventEx: {
    const bool ex = service == Service::CreateEventEx;
    const auto group = ex ? Guid(Arg(4)) : std::nullopt;
    const uint64_t out = Arg(ex ? 5 : 4);
    uint64_t event = 0;
    const uint32_t type = uint32_t(Arg(0));
    const EFI_STATUS status =
        ex ? core_.CreateEventEx(type, Arg(1), Arg(2), Arg(3), guidPtr(group),
                                 out != 0 ? &event : nullptr)
           : core_.CreateEvent(type, Arg(1), Arg(2), Arg(3), out != 0 ? &event : nullptr);
    if (status == EFI_SUCCESS && out != 0) {
      cpu_.Store(out, event);
    }
    return status;
  }
  case Service::CloseEvent:
    return core_.CloseEvent(Arg(0));
  case Service::SignalEvent:
    // Notifications it queues run once the current top-level call has
    // returned: the processor cannot run a nested call from inside a hook.
    return core_.SignalEvent(Arg(0));
  default: {
    const std::array<uint64_t, 4> words{Arg(0), Arg(1), Arg(2), Arg(3)};
    return core_.Unsupported(service, words);
  }
  }
}

uint64_t ImageRunner::Impl::SinkEntry(unsigned index) {
  if (!sink_) {
    throw RunError("a message sink entry was called but no sink is installed",
                   cpu_.Reg(UC_X86_REG_RIP));
  }
  switch (index) {
  case 0: {
    const uint64_t text = Arg(0), length = Arg(1);
    std::string copy(text == 0 ? 0 : std::min(length, simfw::MessageSink::kMaxRecordedText), '\0');
    if (!copy.empty()) {
      cpu_.Read(text, {reinterpret_cast<uint8_t*>(copy.data()), copy.size()});
    }
    sink_->WriteMessage(copy, length);
    return 0;
  }
  case 4:
    return sink_->ReportCode(uint8_t(Arg(0)), Arg(1));
  case 5:
    return sink_->GetMessageMask(uint8_t(Arg(0)));
  default:
    sink_->UnexpectedEntry(index + 1);
    return 0;
  }
}

RunResult ImageRunner::Impl::Call(uint64_t function, std::span<const uint64_t> args) {
  if (cpu_.Running()) {
    throw std::logic_error("a guest call from inside the emulator");
  }
  if (args.size() > 8) {
    throw std::invalid_argument("at most eight arguments");
  }
  // Argument slots (the shadow space included) on a 16-byte boundary, the
  // return address below them: RSP + 8 is aligned at the callee's entry.
  const uint64_t frame = guest::StackBase + guest::StackSize - 0x100;
  for (std::size_t i = 0; i < args.size(); ++i) {
    cpu_.Store(frame + 8 * i, args[i]);
  }
  cpu_.Store(frame - 8, kReturnAddress);
  static constexpr int regs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  for (std::size_t i = 0; i < 4; ++i) {
    cpu_.SetReg(regs[i], i < args.size() ? args[i] : 0);
  }
  cpu_.SetReg(UC_X86_REG_RSP, frame - 8);
  cpu_.SetReg(UC_X86_REG_RFLAGS, kRflagsReserved | (board_.InterruptsEnabled() ? kRflagsIf : 0));
  tscPending_ = false;
  callStartNs_ = board_.NowNs();

  RunResult result;
  const uint64_t before = cpu_.Instructions();
  const auto started = std::chrono::steady_clock::now();
  ++depth_;
  try {
    cpu_.Run(function, kReturnAddress, CpuLimits{limits_.instructions, limits_.wall});
    result.status = cpu_.Reg(UC_X86_REG_RAX);
    result.rip = kReturnAddress;
  } catch (const board::Halted& halted) {
    result.outcome = RunResult::Outcome::Halted;
    result.rip = haltRip_;
    result.message = "halted at RIP " + Where(haltRip_) + ": " + halted.what();
  } catch (const RunError& error) {
    result.outcome = RunResult::Outcome::Faulted;
    result.rip = error.Rip();
    result.message = error.what();
  } catch (const std::exception& error) {
    // A board or firmware refusal (a bad width, say) inside a hook.
    result.outcome = RunResult::Outcome::Faulted;
    result.rip = cpu_.Reg(UC_X86_REG_RIP);
    result.message = std::string(error.what()) + " at RIP " + Where(result.rip);
  }
  --depth_;
  result.wall = std::chrono::steady_clock::now() - started;
  result.instructions = cpu_.Instructions() - before;
  // Catch up with any change of the interrupt flag that no CLI/STI hook saw.
  const bool enabled = (cpu_.Reg(UC_X86_REG_RFLAGS) & kRflagsIf) != 0;
  if (result.Returned() && enabled != board_.InterruptsEnabled()) {
    board_.SetInterruptsEnabled(enabled);
  }
  // Notifications the image queued (SignalEvent) run now, at the top level;
  // inside a group signal the firmware's own dispatch runs them.
  if (depth_ == 0 && notifying_ == 0 && result.Returned() && core_.HasPendingNotifications()) {
    core_.DispatchPending(*this);
  }
  return result;
}

void ImageRunner::Impl::Notify(uint64_t function, uint64_t event, uint64_t context) {
  const uint64_t args[] = {event, context};
  ++notifying_;
  RunResult result = Call(function, args);
  --notifying_;
  if (!result.Returned() && !notifyFailure_) {
    notifyFailure_ = std::move(result);
  }
}

RunResult ImageRunner::Impl::SignalGroup(const EFI_GUID& group) {
  notifyFailure_.reset();
  const uint64_t before = cpu_.Instructions();
  const auto started = std::chrono::steady_clock::now();
  const unsigned ran = core_.SignalEventGroup(group, *this);
  if (notifyFailure_) {
    return *notifyFailure_;
  }
  RunResult result;
  result.status = ran;
  result.instructions = cpu_.Instructions() - before;
  result.wall = std::chrono::steady_clock::now() - started;
  return result;
}

std::string ImageRunner::Impl::Where(uint64_t address) const {
  std::ostringstream out;
  out << Hex(address);
  if (address >= guest::LoadBase && address < guest::LoadBase + imageSize_) {
    out << " (image+" << Hex(address - guest::LoadBase) << ")";
  } else if (address >= guest::ThunkBase && address < guest::ThunkBase + 0x1000) {
    const uint64_t index = (address - guest::ThunkBase) / kThunkStride;
    if (index < simfw::kServiceCount) {
      out << " (" << simfw::ServiceName(simfw::Service(index)) << ")";
    } else if (index < kThunkCount) {
      out << " (message sink entry " << (index - simfw::kServiceCount + 1) << ")";
    }
  }
  return out.str();
}

// ---- ImageRunner -----------------------------------------------------------

ImageRunner::ImageRunner(const PeImage& image, board::Board& board, simfw::FirmwareConfig config,
                         RunLimits limits)
    : impl_(std::make_unique<Impl>(image, board, std::move(config), limits)), board_(board) {}

ImageRunner::~ImageRunner() = default;

void ImageRunner::AttachDebugger(debugger::Controller& controller) {
  AttachDebugHooks(impl_->cpu_, controller, impl_->entry_);
}

RunResult ImageRunner::RunEntry() {
  const uint64_t args[] = {impl_->core_.ImageHandle(), impl_->systemTable_};
  return impl_->Call(impl_->entry_, args);
}

RunResult ImageRunner::SignalEndOfDxe() {
  return impl_->SignalGroup(gEfiEndOfDxeEventGroupGuid);
}

RunResult ImageRunner::SignalEventGroup(const EFI_GUID& group) {
  return impl_->SignalGroup(group);
}

std::optional<uint64_t> ImageRunner::DebugMaskInterface() const {
  return impl_->core_.FindProtocol(impl_->core_.ImageHandle(), gEfiDebugMaskProtocolGuid);
}

std::optional<DebugMaskAnswer> ImageRunner::GetDebugMask(bool nullPointer) {
  const auto protocol = DebugMaskInterface();
  if (!protocol) {
    return std::nullopt;
  }
  const auto function =
      impl_->cpu_.Load<uint64_t>(*protocol + offsetof(EFI_DEBUG_MASK_PROTOCOL, GetDebugMask));
  const uint64_t marker = 0x5A5A5A5A5A5A5A5Aull; // shows whether anything was stored
  impl_->cpu_.Store(impl_->scratch_, marker);
  const uint64_t args[] = {*protocol, nullPointer ? 0 : impl_->scratch_};
  DebugMaskAnswer answer{impl_->Call(function, args), 0};
  answer.mask = impl_->cpu_.Load<uint64_t>(impl_->scratch_);
  return answer;
}

std::optional<RunResult> ImageRunner::SetDebugMask(uint64_t mask) {
  const auto protocol = DebugMaskInterface();
  if (!protocol) {
    return std::nullopt;
  }
  const auto function =
      impl_->cpu_.Load<uint64_t>(*protocol + offsetof(EFI_DEBUG_MASK_PROTOCOL, SetDebugMask));
  const uint64_t args[] = {*protocol, mask};
  return impl_->Call(function, args);
}

RunResult ImageRunner::Call(uint64_t function, std::initializer_list<uint64_t> args) {
  return impl_->Call(function, std::span<const uint64_t>(args.begin(), args.size()));
}

simfw::Firmware& ImageRunner::Core() {
  return impl_->core_;
}
const simfw::Firmware& ImageRunner::Core() const {
  return impl_->core_;
}
simfw::MessageSink* ImageRunner::Sink() {
  return impl_->sink_.get();
}
uint64_t ImageRunner::ImageHandle() const {
  return impl_->core_.ImageHandle();
}
uint64_t ImageRunner::SystemTable() const {
  return impl_->systemTable_;
}
uint64_t ImageRunner::HobList() const {
  return impl_->hobList_;
}
uint64_t ImageRunner::ImageSize() const {
  return impl_->imageSize_;
}
uint64_t ImageRunner::Instructions() const {
  return impl_->cpu_.Instructions();
}
const std::vector<uint64_t>& ImageRunner::BreakpointAddresses() const {
  return impl_->breakpoints_;
}
const std::vector<std::size_t>& ImageRunner::CallTracePositions() const {
  return impl_->callPositions_;
}
const std::vector<uint64_t>& ImageRunner::CallTimesNs() const {
  return impl_->callTimesNs_;
}
const std::vector<uint64_t>& ImageRunner::SinkCallTimesNs() const {
  return impl_->sinkTimesNs_;
}
std::string ImageRunner::Where(uint64_t address) const {
  return impl_->Where(address);
}

void ImageRunner::ReadGuest(uint64_t address, void* bytes, std::size_t size) const {
  impl_->cpu_.Read(address, {static_cast<uint8_t*>(bytes), size});
}

} // namespace runner
