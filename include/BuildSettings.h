// SPDX-License-Identifier: BSD-2-Clause
// Build-time settings of this image. Most are constants; the three that
// live in writable data are read anew at every use, so a debugger (or a
// test) that patches them changes the driver's behaviour from the next call.
#pragma once

#include "Base.h"
#include "Hardware/PciExpress.h"
#include "Hardware/PmTimer.h"
#include "Hardware/SuperIo.h"
#include "Hardware/Uart16550.h"

// A host variant of the driver may be built with a different property mask,
// minimum revision or serial port base; the shipped image always uses the
// defaults below.
#ifndef QUARN_DEBUG_PROPERTY_MASK
#define QUARN_DEBUG_PROPERTY_MASK 0x1F
#endif
#ifndef QUARN_MINIMUM_UEFI_REVISION
#define QUARN_MINIMUM_UEFI_REVISION 0
#endif

// Entry frame
inline constexpr UINT32 MinimumUefiRevision = QUARN_MINIMUM_UEFI_REVISION;

// Debug interface
inline constexpr UINT8 PcdDebugPropertyMask = QUARN_DEBUG_PROPERTY_MASK;
inline constexpr UINT32 PcdFixedDebugPrintErrorLevel = 0xFFFFFFFF;
inline constexpr UINT32 PcdMaximumAsciiStringLength = 0;
inline constexpr UINT32 PcdMaximumUnicodeStringLength = 0;

#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED 0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED 0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED 0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED 0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED 0x20

// ACPI timer
inline constexpr UINT16 PcdAcpiIoPortBaseAddress = PmTimer::BlockBase;
inline constexpr UINT16 PcdAcpiIoPortBaseAddressMask = PmTimer::BlockBaseMask;
inline constexpr UINT16 PcdAcpiPm1TmrOffset = PmTimer::TimerOffset;
inline constexpr UINT16 PcdAcpiIoPciBarRegisterOffset = 0;

// Serial console
#ifdef QUARN_SERIAL_REGISTER_BASE
inline constexpr UINT64 PcdSerialRegisterBase = QUARN_SERIAL_REGISTER_BASE;
#else
inline constexpr UINT64 PcdSerialRegisterBase = SuperIo::Com1.IoBase;
#endif
inline constexpr UINT8 PcdSerialPciDeviceInfo[] = {0xFF};
inline constexpr BOOLEAN PcdSerialUseMmio = FALSE;
inline constexpr UINT8 PcdSerialRegisterAccessWidth = 8;
inline constexpr UINT32 PcdSerialRegisterStride = 1;
inline constexpr UINT8 PcdSerialLineControl = Uart16550::Lcr8N1;
inline constexpr UINT8 PcdSerialFifoControl =
    Uart16550::FcrFifoEnable | Uart16550::FcrRxReset | Uart16550::FcrTxReset;
inline constexpr UINT32 PcdSerialExtendedTxFifoSize = Uart16550::ExtendedFifoSize;
inline constexpr BOOLEAN PcdSerialUseHardwareFlowControl = FALSE;
inline constexpr BOOLEAN PcdSerialDetectCable = FALSE;

QUARN_EXTERN_C_BEGIN
// Writable settings, defined once in the driver's generated-settings unit.
// Volatile: nothing in the driver writes them, and the whole-image optimiser
// must not fold them into constants.
extern volatile UINT32 PcdDebugPrintErrorLevel;
extern volatile UINT64 PcdDebugPrintErrorLevelFallback;
extern volatile UINT64 PcdPciExpressBaseAddress;
QUARN_EXTERN_C_END
