# SPDX-License-Identifier: BSD-2-Clause
# The driver's sources: identical for the shipped image and the host build.
# Only the lowest layer (kit/machine/<backend>) differs between the two.
set(QUARN_DRIVER_SOURCES
  driver/DriverEntryPoint.cpp
  driver/AutoGen.cpp
  driver/QuarnDxe.cpp
  debug/DebugLevelLib.cpp
  debug/DebugLib.cpp
  debug/MessageSinkLib.cpp
  serial/PlatformHookLib.cpp
  serial/SerialPortLib.cpp
  pci/PciExpressLib.cpp
  kit/AcpiTimerLib.cpp
  kit/BaseLib.cpp
  kit/CmosLib.cpp
  kit/HobLib.cpp
  kit/IoLib.cpp
  kit/PrintLib.cpp
  kit/ServiceTableLib.cpp
  kit/UefiLib.cpp
)

# The image's entry point, the function of driver/DriverEntryPoint.cpp that
# the firmware calls: the link and the firmware tests' watcher name it from here.
set(QUARN_DRIVER_ENTRY DriverImageEntry)
list(TRANSFORM QUARN_DRIVER_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
# Shared layouts and the kit by their own names (<Uefi.h>, <Library/IoLib.h>);
# the driver's libraries by folder ("serial/SerialPortLib.h").
set(QUARN_DRIVER_INCLUDES "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/kit/include"
  "${PROJECT_SOURCE_DIR}")
# The driver is held to more than the rest: no silent narrowing.
set(QUARN_DRIVER_EXTRA_WARNINGS -Wconversion -Wno-sign-conversion)
set(QUARN_DRIVER_WARNINGS ${QUARN_WARNINGS} ${QUARN_DRIVER_EXTRA_WARNINGS})
