// SPDX-License-Identifier: BSD-2-Clause
// Start-up step 9: the time-stamp-counter frequency, from the HOB that the
// earlier boot phase left or measured over 363 ticks (about 101 us) of the
// ACPI PM timer. Interrupts are off for the measurement only.
#include <BuildSettings.h>
#include <Guids.h>
#include <Hardware/PmTimer.h>
#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

// Time-stamp counter ticks per second; 0 when it could not be measured.
// C linkage: plain names in the link map, the symbol file and the tests.
QUARN_EXTERN_C_BEGIN
UINT64 mPerformanceCounterFrequency;
QUARN_EXTERN_C_END

static constexpr UINTN kPmTimerPort =
    (PcdAcpiIoPortBaseAddress & PcdAcpiIoPortBaseAddressMask) + PcdAcpiPm1TmrOffset;
// The measurement lasts 1/9861 s: 363 ticks of the PM timer.
static constexpr UINT64 kMeasureScale = 9861;
static constexpr UINT32 kMeasureTicks = PmTimer::FrequencyHz / kMeasureScale;
// A healthy timer passes the target after about a hundred reads; a timer that
// never moves (absent, or decoded elsewhere) must not hang the boot.
static constexpr UINT32 kMaxTimerPolls = 0x10000;

static UINT32 ReadPmTimer(VOID) {
  return IoRead32(kPmTimerPort) & PmTimer::CounterMask;
}

static UINT64 MeasureTscFrequency(VOID) {
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  UINT32 Target = ReadPmTimer() + kMeasureTicks;
  UINT64 Start = AsmReadTsc();
  UINT64 Frequency = 0;
  for (UINT32 Polls = 0; Polls < kMaxTimerPolls; Polls++) {
    if (((Target - ReadPmTimer()) & PmTimer::CounterTopBit) != 0) {
      Frequency = (AsmReadTsc() - Start) * kMeasureScale;
      break;
    }
    CpuPause();
  }
  SetInterruptState(InterruptState);
  return Frequency;
}

EFI_STATUS EFIAPI AcpiTimerLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  const VOID* GuidHob = GetFirstGuidHob(&gPerformanceCounterFrequencyGuid);
  if (GuidHob != nullptr) {
    mPerformanceCounterFrequency = ReadUnaligned64(GET_GUID_HOB_DATA(GuidHob));
  } else {
    mPerformanceCounterFrequency = MeasureTscFrequency();
  }
  return EFI_SUCCESS;
}
