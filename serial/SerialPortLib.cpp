// SPDX-License-Identifier: BSD-2-Clause
// Dual 16550 serial output. Both UARTs get the same format and the rate
// from CMOS; each byte goes to 0x3F8 and then to 0x2F8. The first UART's
// FIFO status, and the platform environment byte in PCI configuration
// space, decide whether a write goes ahead. The library keeps no state.
#include "SerialPortLib.h"

#include <BuildSettings.h>
#include <Hardware/Cmos.h>
#include <Hardware/PlatformEnvironment.h>
#include <Hardware/SuperIo.h>
#include <Hardware/Uart16550.h>
#include <Library/CmosLib.h>
#include <Library/IoLib.h>

#include "PlatformHookLib.h"
#include "pci/PciExpressLib.h"

using namespace Uart16550;

// Both UARTs, in the order every byte and every wait goes to them.
static constexpr UINT16 kFirstUart = SuperIo::Com1.IoBase;
static constexpr UINT16 kSecondUart = SuperIo::Com2.IoBase;
static constexpr UINT16 kUartBase[] = {kFirstUart, kSecondUart};

// Divisors by CMOS line-speed selection.
static constexpr UINT16 kDivisor[] = {DivisorFor(Cmos::LineRate[0]), DivisorFor(Cmos::LineRate[1]),
                                      DivisorFor(Cmos::LineRate[2]), DivisorFor(Cmos::LineRate[3])};
static_assert(kDivisor[0] == 1 && kDivisor[1] == 2 && kDivisor[2] == 6 && kDivisor[3] == 12);

// No serial controller on PCI is configured, so the base is the setting.
static_assert(PcdSerialPciDeviceInfo[0] == 0xFF, "only the fixed UARTs are supported");
// Without flow control or cable detection a UART can always take a byte:
// the bytes of a burst go out without a writable test.
static_assert(!PcdSerialUseHardwareFlowControl && !PcdSerialDetectCable,
              "flow control and cable detection are not supported");
// Both UARTs are the Super I/O's, reached through I/O ports a byte wide.
static_assert(!PcdSerialUseMmio && PcdSerialRegisterAccessWidth == 8,
              "only port-mapped UARTs are supported");

static constexpr UINTN FifoDepth() {
  if ((PcdSerialFifoControl & FcrFifoEnable) == 0) {
    return 1;
  }
  return (PcdSerialFifoControl & FcrExtendedFifo) != 0 ? PcdSerialExtendedTxFifoSize : FifoSize;
}

UINT8 EFIAPI ReadUartRegister(UINTN Base, UINTN Index) {
  return IoRead8(Base + Index * PcdSerialRegisterStride);
}

UINT8 EFIAPI WriteUartRegister(UINTN Base, UINTN Index, UINT8 Value) {
  return IoWrite8(Base + Index * PcdSerialRegisterStride, Value);
}

UINTN EFIAPI LookUpSerialRegisterBase(VOID) {
  return PcdSerialRegisterBase;
}

// Polls LSR until every bit of Mask is set; FALSE when the bound ran out.
// A ready UART costs exactly one read. Inlined into each of its three
// callers: the loop is smaller than a call and the moves that set it up.
__attribute__((always_inline)) static BOOLEAN WaitForLineStatus(UINTN Base, UINT8 Mask) {
  for (UINT32 Polls = SerialPortMaxPolls; Polls != 0; Polls--) {
    if ((ReadUartRegister(Base, Lsr) & Mask) == Mask) {
      return TRUE;
    }
  }
  return FALSE;
}

// The second UART is waited for only once the first is ready.
static BOOLEAN WaitForBothLineStatus(UINT8 Mask) {
  return WaitForLineStatus(kFirstUart, Mask) && WaitForLineStatus(kSecondUart, Mask);
}

// Reads LCR and writes it back with DLAB set or clear, keeping the rest
// (a break in progress included).
static VOID SetDivisorLatchAccess(UINTN Base, BOOLEAN Enable) {
  UINT8 LineControl = ReadUartRegister(Base, Lcr);
  WriteUartRegister(
      Base, Lcr, static_cast<UINT8>(Enable ? (LineControl | LcrDlab) : (LineControl & ~LcrDlab)));
}

// A UART counts as initialised when its format and divisor already match;
// then it is left alone, FIFO, interrupt and modem settings included.
static BOOLEAN IsUartInitialised(UINTN Base, UINT16 Divisor) {
  BOOLEAN FormatMatches = ((ReadUartRegister(Base, Lcr) ^ PcdSerialLineControl) & LcrFormat) == 0;
  SetDivisorLatchAccess(Base, TRUE);
  UINT16 Current = static_cast<UINT16>(ReadUartRegister(Base, Dlm) << 8);
  Current = static_cast<UINT16>(Current | ReadUartRegister(Base, Dll));
  SetDivisorLatchAccess(Base, FALSE);
  return FormatMatches && Current == Divisor;
}

// Out of line: inlined, its port addresses would hold registers across the
// whole start-up (one entry function), which costs more than the call.
__attribute__((noinline)) static VOID ProgramUart(UINTN Base, UINT16 Divisor) {
  // A UART that never drains is programmed all the same: that is what
  // brings a wedged one back.
  WaitForLineStatus(Base, LsrThre | LsrTemt);
  WriteUartRegister(Base, Lcr, LcrDlab);
  WriteUartRegister(Base, Dlm, static_cast<UINT8>(Divisor >> 8));
  WriteUartRegister(Base, Dll, static_cast<UINT8>(Divisor));
  WriteUartRegister(Base, Lcr, PcdSerialLineControl & LcrFormat);
  WriteUartRegister(Base, Fcr, 0);
  WriteUartRegister(Base, Fcr, PcdSerialFifoControl & (FcrFifoEnable | FcrExtendedFifo));
  WriteUartRegister(Base, Ier, 0);
  WriteUartRegister(Base, Mcr, 0);
}

RETURN_STATUS EFIAPI SerialPortInitialize(VOID) {
  RETURN_STATUS Status = PlatformHookSerialPortInitialize();
  if (RETURN_ERROR(Status)) {
    return Status;
  }
  if (LookUpSerialRegisterBase() == 0) {
    return RETURN_DEVICE_ERROR;
  }

  UINT16 Divisor =
      kDivisor[(CmosRead8(Cmos::LineSpeed) & Cmos::LineSpeedSelect) >> Cmos::LineSpeedShift];
  for (UINTN Base : kUartBase) {
    if (!IsUartInitialised(Base, Divisor)) {
      ProgramUart(Base, Divisor);
    }
  }
  return RETURN_SUCCESS;
}

UINTN EFIAPI SerialPortWrite(const UINT8* Buffer, UINTN NumberOfBytes) {
  if (Buffer == nullptr) {
    return 0;
  }
  UINTN Base = LookUpSerialRegisterBase();
  if (Base == 0) {
    return 0;
  }
  UINT8 Environment = PciRead8(PlatformEnvironment::Address);

  if (NumberOfBytes == 0) {
    WaitForBothLineStatus(LsrThre | LsrTemt);
    return 0;
  }

  if (Environment == PlatformEnvironment::Strict) {
    // The reset empties the transmit FIFO: the last write's final burst
    // would be dropped unsent. The reset follows even when the wait runs
    // out, as a wedged FIFO is what it is for.
    WaitForBothLineStatus(LsrTemt);
    WriteUartRegister(Base, Fcr, FcrFifoEnable | FcrRxReset | FcrTxReset);
  }

  UINTN Result = NumberOfBytes;
  while (NumberOfBytes > 0) {
    UINT8 FifoStatus = ReadUartRegister(LookUpSerialRegisterBase(), Iir) & IirFifoStatus;
    // Stops even when earlier bursts already went out: the caller learns
    // that the text did not arrive whole.
    if (FifoStatus == 0 ||
        (Environment == PlatformEnvironment::Strict && FifoStatus != IirFifoStatus)) {
      return 0;
    }
    // Once both transmitters are empty a whole burst fits in each FIFO, so
    // the bytes of a burst need no status read.
    if (!WaitForBothLineStatus(LsrTemt)) {
      return 0;
    }
    for (UINTN Count = 0; Count < FifoDepth() && NumberOfBytes > 0; Count++, NumberOfBytes--) {
      WriteUartRegister(kFirstUart, Thr, *Buffer);
      WriteUartRegister(kSecondUart, Thr, *Buffer);
      Buffer++;
    }
  }
  return Result;
}
