# SPDX-License-Identifier: BSD-2-Clause
# Host builds of the driver: the same sources as the image, with the lowest
# layer routed to a host machine (the simulated board). Each is a shared
# object so that a test can load a fresh copy, with every module global
# zero again, for each scenario.
function(quarn_add_host_driver name)
  add_library(${name} SHARED ${QUARN_DRIVER_SOURCES}
    ${PROJECT_SOURCE_DIR}/kit/machine/host/Machine.cpp)
  target_include_directories(${name} PRIVATE ${QUARN_DRIVER_INCLUDES}
    ${PROJECT_SOURCE_DIR}/kit/machine/host)
  # Unwind tables: the board ends a dead loop (the halt routine) by throwing
  # through the driver's frames, which have no handlers but must be walkable.
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -ffreestanding -fno-builtin
    -funwind-tables
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= ${QUARN_DRIVER_EXTRA_WARNINGS})
  target_compile_definitions(${name} PRIVATE ${ARGN})
  target_link_libraries(${name} PRIVATE quarn_host)
  set_target_properties(${name} PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET default)
endfunction()

# The shipped settings.
quarn_add_host_driver(quarndxe_host)
# The halt routine after an assertion report (breakpoint bit clear, dead-loop bit set).
quarn_add_host_driver(quarndxe_host_deadloop QUARN_DEBUG_PROPERTY_MASK=0x2F)
# A firmware revision floor, to exercise the entry point's revision check.
quarn_add_host_driver(quarndxe_host_minrev "QUARN_MINIMUM_UEFI_REVISION=((2u<<16)|70u)")
# No serial port base: the console's start-up fails, to see where its status goes.
quarn_add_host_driver(quarndxe_host_noserial QUARN_SERIAL_REGISTER_BASE=0)

# Headers for code that talks to the driver from the host side, the host
# machine it is attached to among them.
add_library(quarn_driver_headers INTERFACE)
target_include_directories(quarn_driver_headers INTERFACE ${QUARN_DRIVER_INCLUDES})
target_link_libraries(quarn_driver_headers INTERFACE quarn_host)
