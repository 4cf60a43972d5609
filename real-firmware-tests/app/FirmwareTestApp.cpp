// SPDX-License-Identifier: BSD-2-Clause
// Test application that drives the shipped image in real UEFI firmware (OVMF
// under QEMU), booted as \EFI\BOOT\BOOTX64.EFI. Per scenario it sets the CMOS
// level bytes, loads and starts QuarnDxe.efi from its volume and checks it
// through the firmware's own boot services, one line per check (below 80
// columns, where the serial terminal wraps); then it powers the machine off.
#include <Guids.h>
#include <Hardware/Cmos.h>
#include <Hardware/Ich9Lpc.h>
#include <Hardware/PciExpress.h>
#include <Hardware/PlatformEnvironment.h>
#include <Hardware/PmTimer.h>
#include <Hardware/SuperIo.h>
#include <Hardware/Uart16550.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/ServiceTableLib.h>
#include <Protocol/DebugMask.h>
#include <Uefi.h>

#include "AppCommon.h"

namespace {

constexpr CHAR16 kDriverFileName[] = u"\\EFI\\BOOT\\QuarnDxe.efi";

// The ICH9 LPC bridge registers that place and enable the ACPI PM I/O block.
constexpr UINT32 kLpcPmBase = Ich9Lpc::ConfigAddress | Ich9Lpc::PmBase;
constexpr UINT32 kLpcAcpiControl = Ich9Lpc::ConfigAddress | Ich9Lpc::AcpiControl;
// Where the board the driver is built for has its PM block, as PMBASE holds it.
constexpr UINT32 kBoardPmBase = PmTimer::BlockBase | PmTimer::BlockBaseIoSpace;

// What the serial console reads from the PCI Express window on every write.
constexpr UINTN kPlatformEnvironmentAddress = PciExpress::WindowBase + PlatformEnvironment::Address;

constexpr UINT16 kUartBases[] = {SuperIo::Com1.IoBase, SuperIo::Com2.IoBase};

struct SCENARIO {
  const char* Name;
  UINT32 CmosLevel; // written into the CMOS debug-level bytes
};

constexpr SCENARIO kScenarios[] = {
    {"cmos-info-error", Cmos::ServerBoardLevel},
    {"cmos-zero", 0},
};

// ---- Machine access that must not be interleaved with firmware callbacks.

UINT32 PciConfigRead32(UINT32 Address) {
  HIGH_TPL Guard;
  IoWrite32(PciConfigIo::AddressPort, Address);
  return IoRead32(PciConfigIo::DataPort);
}

// Left at the caller's priority: the moves around StartImage must not keep
// interrupts off while the driver runs.
void PciConfigWrite32(UINT32 Address, UINT32 Value) {
  IoWrite32(PciConfigIo::AddressPort, Address);
  IoWrite32(PciConfigIo::DataPort, Value);
}

struct UART_STATE {
  UINT8 Lcr;
  UINT16 Divisor;
  UINT8 Iir;
  UINT8 Ier;
  UINT8 Mcr;
};

UART_STATE ReadUart(UINT16 Base) {
  HIGH_TPL Guard;
  UART_STATE State;
  State.Lcr = IoRead8(Base + Uart16550::Lcr);
  State.Iir = IoRead8(Base + Uart16550::Iir);
  State.Ier = IoRead8(Base + Uart16550::Ier);
  State.Mcr = IoRead8(Base + Uart16550::Mcr);
  IoWrite8(Base + Uart16550::Lcr, State.Lcr | Uart16550::LcrDlab);
  UINT8 Low = IoRead8(Base + Uart16550::Dll);
  UINT8 High = IoRead8(Base + Uart16550::Dlm);
  IoWrite8(Base + Uart16550::Lcr, State.Lcr);
  State.Divisor = static_cast<UINT16>(High << 8 | Low);
  return State;
}

struct UARTS {
  UART_STATE Uart[2];
};

UARTS ReadUarts() {
  return {{ReadUart(kUartBases[0]), ReadUart(kUartBases[1])}};
}

void RecordUarts(const char* When, const UARTS& State) {
  for (UINTN Index = 0; Index < 2; Index++) {
    const UART_STATE& Uart = State.Uart[Index];
    Tagged("RECORD")
        .Text("uart-")
        .Hex(kUartBases[Index], 3)
        .Text(" ")
        .Text(When)
        .Text(" lcr=")
        .Hex(Uart.Lcr, 2)
        .Text(" div=")
        .Hex(Uart.Divisor, 4)
        .Text(" iir=")
        .Hex(Uart.Iir, 2)
        .Text(" ier=")
        .Hex(Uart.Ier, 2)
        .Text(" mcr=")
        .Hex(Uart.Mcr, 2)
        .Print();
  }
}

// Sets DTR and RTS as a mark. The driver's initialised test reads only the
// line control and the divisor, and its programming ends with MCR = 0, so
// the mark survives exactly when the driver leaves a UART alone.
void SetModemControl(const UARTS& State, UINT8 Mark) {
  HIGH_TPL Guard;
  for (UINTN Index = 0; Index < 2; Index++) {
    IoWrite8(kUartBases[Index] + Uart16550::Mcr, State.Uart[Index].Mcr | Mark);
  }
}

// A UART whose format and divisor already match the line speed that CMOS
// selects must come back as it was, mark included; any other is programmed
// by the driver to 8N1 at that speed with FIFOs on and interrupts and modem
// control off.
void CheckUart(UINTN Index, const UART_STATE& Marked, const UART_STATE& After, UINT16 Divisor) {
  using namespace Uart16550;
  bool Initialised = (Marked.Lcr & LcrFormat) == Lcr8N1 && Marked.Divisor == Divisor;
  UART_STATE Expected = Marked;
  if (!Initialised) {
    Expected = {Lcr8N1, Divisor, IirFifoStatus, 0, 0};
  }
  bool Passed = After.Lcr == Expected.Lcr && After.Divisor == Expected.Divisor &&
                (After.Iir & IirFifoStatus) == (Expected.Iir & IirFifoStatus) &&
                After.Ier == Expected.Ier && After.Mcr == Expected.Mcr;
  CHAR8 Name[16];
  AsciiSPrint(Name, sizeof(Name), "uart-%X", kUartBases[Index]);
  Check(Name, Passed,
        LINE()
            .Text(Initialised ? "kept" : "programmed")
            .Text(" lcr=")
            .Hex(After.Lcr, 2)
            .Text(" div=")
            .Hex(After.Divisor, 4)
            .Text(" ier=")
            .Hex(After.Ier, 2)
            .Text(" mcr=")
            .Hex(After.Mcr, 2));
}

// ---- Boot-service interposition: the driver calls through the same table,
// so these wrappers see exactly what it asks of the firmware. A slot is
// swapped only around the call under test and put back right after.

struct EVENT_RECORD {
  UINTN Calls;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  BOOLEAN NotifyInDriver;
  BOOLEAN InEndOfDxeGroup;
  EFI_STATUS Status;
  EFI_EVENT Event;
};

// The driver image's extent, from its loaded image protocol.
UINTN mDriverBase;
UINTN mDriverSize;

bool InDriver(const VOID* Address) {
  return reinterpret_cast<UINTN>(Address) - mDriverBase < mDriverSize;
}

EVENT_RECORD mCreated;
decltype(EFI_BOOT_SERVICES::CreateEventEx) mFirmwareCreateEventEx;
EFI_EVENT mWatchedEvent;
UINTN mWatchedEventCloses;
decltype(EFI_BOOT_SERVICES::CloseEvent) mFirmwareCloseEvent;

EFI_STATUS EFIAPI RecordingCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                         EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                                         const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  EFI_STATUS Status =
      mFirmwareCreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  // Firmware callbacks may run while the driver starts; only the driver's
  // own calls count.
  if (!InDriver(__builtin_return_address(0))) {
    return Status;
  }
  mCreated.Calls++;
  mCreated.Type = Type;
  mCreated.NotifyTpl = NotifyTpl;
  mCreated.NotifyInDriver = InDriver(reinterpret_cast<const VOID*>(NotifyFunction));
  mCreated.InEndOfDxeGroup =
      EventGroup != nullptr && SameGuid(EventGroup, gEfiEndOfDxeEventGroupGuid);
  mCreated.Status = Status;
  mCreated.Event = (Status == EFI_SUCCESS && Event != nullptr) ? *Event : nullptr;
  return Status;
}

EFI_STATUS EFIAPI RecordingCloseEvent(EFI_EVENT Event) {
  if (Event != nullptr && Event == mWatchedEvent) {
    mWatchedEventCloses++;
  }
  return mFirmwareCloseEvent(Event);
}

UINTN mGroupNotifications;

VOID EFIAPI CountGroupNotification(EFI_EVENT, VOID*) {
  mGroupNotifications++;
}

// ---- One scenario: load, start with the PM block where the board has it,
// then check the resident driver.

// Starts the image with the ACPI PM block moved to the board's address, so
// that the driver's timer calibration sees a running timer at 0x508. The
// firmware's own delays read the timer at its original place and would
// stall while it is moved, so nothing but the driver runs in between.
EFI_STATUS StartDriver(EFI_HANDLE DriverHandle, UINT32 OriginalPmBase, UINT32* TimerWhileMoved) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(DriverHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID**>(&Loaded));
  if (EFI_ERROR(Status) || Loaded == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  mDriverBase = reinterpret_cast<UINTN>(Loaded->ImageBase);
  mDriverSize = Loaded->ImageSize;
  mCreated = {};
  mFirmwareCreateEventEx = gBS->CreateEventEx;
  gBS->CreateEventEx = RecordingCreateEventEx;

  PciConfigWrite32(kLpcPmBase, kBoardPmBase);
  *TimerWhileMoved = IoRead32(PmTimer::Port);
  Status = gBS->StartImage(DriverHandle, nullptr, nullptr);
  PciConfigWrite32(kLpcPmBase, OriginalPmBase);

  gBS->CreateEventEx = mFirmwareCreateEventEx;
  return Status;
}

void CheckDebugMask(EFI_HANDLE DriverHandle, UINT32 CmosLevel) {
  EFI_DEBUG_MASK_PROTOCOL* Mask = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(DriverHandle, &gEfiDebugMaskProtocolGuid, reinterpret_cast<VOID**>(&Mask),
                        gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  Check("debug-mask-installed", Status == EFI_SUCCESS && Mask != nullptr,
        LINE().Text("status=").Hex(Status));
  if (Status != EFI_SUCCESS || Mask == nullptr) {
    return;
  }
  Check("debug-mask-revision", static_cast<UINT64>(Mask->Revision) == EFI_DEBUG_MASK_REVISION,
        LINE().Text("revision=").Hex(static_cast<UINT64>(Mask->Revision)));

  UINTN Level = ~static_cast<UINTN>(0);
  Status = Mask->GetDebugMask(Mask, &Level);
  Check(
      "debug-mask-level", Status == EFI_SUCCESS && Level == CmosLevel,
      LINE().Text("status=").Hex(Status).Text(" level=").Hex(Level).Text(" cmos=").Hex(CmosLevel));

  Status = Mask->GetDebugMask(Mask, nullptr);
  Check("debug-mask-null", Status == EFI_INVALID_PARAMETER, LINE().Text("status=").Hex(Status));

  // A new level is read back whole; bits above 31 are not part of a level.
  struct {
    const char* Name;
    UINTN Set;
    UINTN Expected;
  } const Changes[] = {
      {"debug-mask-set", 0x80000042, 0x80000042},
      {"debug-mask-set-high", 0x0000000100000040ULL, 0x40},
  };
  for (const auto& Change : Changes) {
    EFI_STATUS SetStatus = Mask->SetDebugMask(Mask, Change.Set);
    UINTN ReadBack = 0;
    Status = Mask->GetDebugMask(Mask, &ReadBack);
    Check(
        Change.Name,
        SetStatus == EFI_SUCCESS && Status == EFI_SUCCESS && ReadBack == Change.Expected,
        LINE().Text("set=").Hex(SetStatus).Text(" get=").Hex(Status).Text(" level=").Hex(ReadBack));
  }
  Mask->SetDebugMask(Mask, CmosLevel);
}

// Signals the End-of-DXE group through an event of this application's own,
// twice: the driver's notification must close its event on the first signal
// and so not run on the second.
void CheckEndOfDxe(EFI_EVENT DriverEvent) {
  EFI_EVENT Own = nullptr;
  mGroupNotifications = 0;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountGroupNotification,
                                         nullptr, &gEfiEndOfDxeEventGroupGuid, &Own);
  if (EFI_ERROR(Status)) {
    Check("end-of-dxe", false, LINE().Text("own event status=").Hex(Status));
    return;
  }
  mWatchedEvent = DriverEvent;
  mWatchedEventCloses = 0;
  mFirmwareCloseEvent = gBS->CloseEvent;
  gBS->CloseEvent = RecordingCloseEvent;

  EFI_STATUS First = gBS->SignalEvent(Own);
  UINTN ClosesAfterFirst = mWatchedEventCloses;
  EFI_STATUS Second = gBS->SignalEvent(Own);
  UINTN ClosesAfterSecond = mWatchedEventCloses;

  gBS->CloseEvent = mFirmwareCloseEvent;
  mWatchedEvent = nullptr;
  gBS->CloseEvent(Own);

  Check("end-of-dxe",
        First == EFI_SUCCESS && Second == EFI_SUCCESS && mGroupNotifications == 2 &&
            DriverEvent != nullptr && ClosesAfterFirst == 1 && ClosesAfterSecond == 1,
        LINE()
            .Text("signals=")
            .Hex(mGroupNotifications)
            .Text(" closes=")
            .Hex(ClosesAfterFirst)
            .Text(",")
            .Hex(ClosesAfterSecond));
}

void CheckUnload(EFI_HANDLE DriverHandle) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(DriverHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID**>(&Loaded));
  bool NoHandler = Status == EFI_SUCCESS && Loaded != nullptr && Loaded->Unload == nullptr;
  Status = gBS->UnloadImage(DriverHandle);
  Check("unload-refused", Status == EFI_UNSUPPORTED && NoHandler,
        LINE().Text("status=").Hex(Status).Text(NoHandler ? " no-handler" : " handler"));
}

void RunScenario(const SCENARIO& Scenario) {
  Tagged("BEGIN").Text(Scenario.Name).Print();

  WriteCmosLevel(Scenario.CmosLevel);
  UINT32 CmosLevel = ReadCmosLevel();
  Tagged("RECORD")
      .Format("cmos-level %08X cmos-%x %02X", CmosLevel, Cmos::LineSpeed, CmosRead(Cmos::LineSpeed))
      .Print();

  // Loading reads the volume through the firmware's disk drivers, whose
  // waits read the PM timer where the firmware put it: load first, then move.
  EFI_HANDLE DriverHandle = nullptr;
  EFI_STATUS Status = LoadFromOwnVolume(kDriverFileName, &DriverHandle);
  Check("load-image", Status == EFI_SUCCESS, LINE().Text("status=").Hex(Status));
  if (EFI_ERROR(Status)) {
    Tagged("END").Text(Scenario.Name).Print();
    return;
  }

  UINT16 Divisor = Uart16550::DivisorFor(Cmos::LineRateFor(CmosRead(Cmos::LineSpeed)));
  UINT32 PmBase = PciConfigRead32(kLpcPmBase);
  UINT32 TimerBefore = IoRead32(PmTimer::Port);
  UARTS Before = ReadUarts();
  SetModemControl(Before, Uart16550::McrDtr | Uart16550::McrRts);
  UARTS Marked = ReadUarts();
  UINT32 TimerWhileMoved = 0;
  Status = StartDriver(DriverHandle, PmBase, &TimerWhileMoved);
  UARTS After = ReadUarts();
  SetModemControl(Before, 0);
  UINT32 PmBaseAfter = PciConfigRead32(kLpcPmBase);

  Tagged("RECORD").Text("pmbase ").Hex(PmBase, 8).Text(" restored ").Hex(PmBaseAfter, 8).Print();
  Tagged("RECORD")
      .Format("pm-timer-%X outside %08X moved %08X", PmTimer::Port, TimerBefore, TimerWhileMoved)
      .Print();
  RecordUarts("before", Before);
  RecordUarts("after", After);

  Check("start-image", Status == EFI_SUCCESS, LINE().Text("status=").Hex(Status));
  Check("end-of-dxe-registered",
        mCreated.Calls == 1 && mCreated.Status == EFI_SUCCESS &&
            mCreated.Type == EVT_NOTIFY_SIGNAL && mCreated.NotifyTpl == TPL_CALLBACK &&
            mCreated.NotifyInDriver && mCreated.InEndOfDxeGroup,
        LINE()
            .Text("calls=")
            .Hex(mCreated.Calls)
            .Text(" type=")
            .Hex(mCreated.Type)
            .Text(" tpl=")
            .Hex(mCreated.NotifyTpl)
            .Text(mCreated.InEndOfDxeGroup ? " eod" : " other-group")
            .Text(mCreated.NotifyInDriver ? " drv" : " not-drv"));
  for (UINTN Index = 0; Index < 2; Index++) {
    CheckUart(Index, Marked.Uart[Index], After.Uart[Index], Divisor);
  }
  if (Status == EFI_SUCCESS) {
    CheckDebugMask(DriverHandle, CmosLevel);
    CheckEndOfDxe(mCreated.Event);
    CheckUnload(DriverHandle);
  }
  Tagged("END").Text(Scenario.Name).Print();
}

void RecordMachine() {
  Tagged("RECORD").Format("firmware %s %08X", gST->FirmwareVendor, gST->FirmwareRevision).Print();
  Tagged("RECORD")
      .Format("pci-%lx %02X", PlatformEnvironment::Address, MmioRead8(kPlatformEnvironmentAddress))
      .Format(" sio-%x %02X", SuperIo::IndexPort, IoRead8(SuperIo::IndexPort))
      .Format(" sio-%x %02X", SuperIo::DataPort, IoRead8(SuperIo::DataPort))
      .Format(" acpi-%x %08X", Ich9Lpc::AcpiControl, PciConfigRead32(kLpcAcpiControl))
      .Print();
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);

  Tagged("START").Text("scenarios=").Hex(sizeof(kScenarios) / sizeof(kScenarios[0])).Print();
  RecordMachine();
  for (const SCENARIO& Scenario : kScenarios) {
    RunScenario(Scenario);
  }
  RecordUarts("final", ReadUarts());
  return EndWith("END", EfiResetShutdown, "SHUTDOWN-FAILED");
}
