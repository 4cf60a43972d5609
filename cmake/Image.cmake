# SPDX-License-Identifier: BSD-2-Clause
# The shipped image QuarnDxe.efi: freestanding C++20 for the MS-ABI x86-64
# target, general-purpose registers only, linked without any C runtime into a
# relocatable PE32+ boot-service driver. /timestamp:0 and the source-prefix map
# make builds byte-identical; link-time optimisation inlines the small kit
# operations across libraries, which keeps the image within its flash budget.
# Sections start on 8-byte boundaries, in the file as in memory (the two
# alignments equal, as a section alignment below a page requires): the most
# any of the image's data needs, since no vector instruction touches it; what
# is padding beyond that is flash spent on nothing.

# The generic platform knows no dependency-file flags; without them a header
# change would not rebuild the objects that include it.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

add_library(quarn_image_objects OBJECT
  ${QUARN_DRIVER_SOURCES}
  ${PROJECT_SOURCE_DIR}/kit/machine/x86/CompilerSupport.cpp)
target_include_directories(quarn_image_objects PRIVATE
  ${QUARN_DRIVER_INCLUDES} ${PROJECT_SOURCE_DIR}/kit/machine/x86)
target_compile_options(quarn_image_objects PRIVATE
  --target=x86_64-unknown-windows-msvc -std=c++20 -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-stack-protector -mno-red-zone -mgeneral-regs-only -mno-stack-arg-probe
  -fno-threadsafe-statics -fno-ident -ffunction-sections -fdata-sections -flto -Oz -fno-jump-tables -g0
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  ${QUARN_DRIVER_WARNINGS})

# The compiler's helper routines stay out of link-time optimisation, which
# would keep them whether or not anything calls them; as plain objects the
# linker drops them when nothing does.
set_source_files_properties(${PROJECT_SOURCE_DIR}/kit/machine/x86/CompilerSupport.cpp
  PROPERTIES COMPILE_OPTIONS -fno-lto)

# lld-link's headers carry a DOS program, unused data directories and room
# for a section more; a small host program packs them after the link
# (cmake/PackImageHeaders.cpp), moving no byte's address in memory.
set(QUARN_PACK_HEADERS ${CMAKE_CURRENT_BINARY_DIR}/pack-image-headers)
add_custom_command(
  OUTPUT ${QUARN_PACK_HEADERS}
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 ${QUARN_WARNINGS}
    -o ${QUARN_PACK_HEADERS} ${PROJECT_SOURCE_DIR}/cmake/PackImageHeaders.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/PackImageHeaders.cpp
  VERBATIM)

set(QUARN_IMAGE ${CMAKE_CURRENT_BINARY_DIR}/QuarnDxe.efi)
# The linker's own file, under the image's name so that the map names it so.
set(QUARN_LINKED_IMAGE ${CMAKE_CURRENT_BINARY_DIR}/linked/QuarnDxe.efi)
# /driver tells lld-link that sections below page alignment (/align:8) are
# meant: UEFI's loader places each section at its RVA. The bytes are the same.
# The symbol file below is linked with the same flags.
set(QUARN_DRIVER_LINK_FLAGS
  /nologo /subsystem:efi_boot_service_driver
  /nodefaultlib /dll /driver /dynamicbase /timestamp:0 /align:8 /filealign:8
  /opt:ref /opt:icf /merge:.rdata=.text /ignore:4108)
set(QUARN_IMAGE_LINK_FLAGS ${QUARN_DRIVER_LINK_FLAGS} /entry:${QUARN_DRIVER_ENTRY})
add_custom_command(
  OUTPUT ${QUARN_IMAGE}
  BYPRODUCTS ${QUARN_LINKED_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/linked
  COMMAND ${QUARN_LLD_LINK} ${QUARN_IMAGE_LINK_FLAGS}
    /map:${CMAKE_CURRENT_BINARY_DIR}/QuarnDxe.map
    /out:${QUARN_LINKED_IMAGE} $<TARGET_OBJECTS:quarn_image_objects>
  COMMAND ${QUARN_PACK_HEADERS} ${QUARN_LINKED_IMAGE} ${QUARN_IMAGE}
  DEPENDS $<TARGET_OBJECTS:quarn_image_objects> ${QUARN_PACK_HEADERS}
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(QuarnDxe ALL DEPENDS ${QUARN_IMAGE})

# The loader tests' image with base relocations, which the shipped image
# does without: a tiny driver compiled, linked and packed as the image is.
add_library(quarn_relocated_fixture_objects OBJECT
  ${PROJECT_SOURCE_DIR}/tests/image/fixture/RelocatedDriver.cpp)
target_include_directories(quarn_relocated_fixture_objects PRIVATE ${QUARN_DRIVER_INCLUDES})
get_target_property(QUARN_IMAGE_COMPILE_OPTIONS quarn_image_objects COMPILE_OPTIONS)
target_compile_options(quarn_relocated_fixture_objects PRIVATE ${QUARN_IMAGE_COMPILE_OPTIONS})
set(QUARN_RELOCATED_FIXTURE ${CMAKE_CURRENT_BINARY_DIR}/RelocatedDriver.efi)
add_custom_command(
  OUTPUT ${QUARN_RELOCATED_FIXTURE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/linked
  COMMAND ${QUARN_LLD_LINK} ${QUARN_DRIVER_LINK_FLAGS} /entry:RelocatedDriverEntry
    /out:${CMAKE_CURRENT_BINARY_DIR}/linked/RelocatedDriver.efi
    $<TARGET_OBJECTS:quarn_relocated_fixture_objects>
  COMMAND ${QUARN_PACK_HEADERS} ${CMAKE_CURRENT_BINARY_DIR}/linked/RelocatedDriver.efi
    ${QUARN_RELOCATED_FIXTURE}
  DEPENDS $<TARGET_OBJECTS:quarn_relocated_fixture_objects> ${QUARN_PACK_HEADERS}
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(RelocatedDriver ALL DEPENDS ${QUARN_RELOCATED_FIXTURE})

# The symbol file QuarnDxe.debug: the same objects, compiled with DWARF 4
# (Debian's gdb misreads DWARF 5 line tables in PE files) and linked a second
# time with the debug sections kept. Code generation does not depend on debug
# information and lld-link drops it unless asked, so QuarnDxe.efi is the same
# byte for byte. The debug link's extra section headers and debug directory
# move .text and .data, each by its own amount: SymbolFileLayout.py puts the
# variables back in step with the code, and gdb is given both sections'
# addresses (quarn-board --gdb prints the add-symbol-file line). It takes the
# image's link flags; the gdb test checks the two files agree. Its DWARF
# names functions by their plain names only (the decorated MS-ABI linkage
# names, which gdb cannot undo, are left out: code generation at the link
# does not read them), and SymbolFileLayout.py gives its symbol table plain
# names too, so that gdb breaks on and shows "ProgramUart".
target_compile_options(quarn_image_objects PRIVATE -gdwarf-4)
find_program(QUARN_PYTHON NAMES python3 REQUIRED)
set(QUARN_IMAGE_DEBUG ${CMAKE_CURRENT_BINARY_DIR}/QuarnDxe.debug)
add_custom_command(
  OUTPUT ${QUARN_IMAGE_DEBUG}
  COMMAND ${QUARN_LLD_LINK} ${QUARN_IMAGE_LINK_FLAGS}
    /debug:dwarf /mllvm:-dwarf-linkage-names=Abstract
    /implib:${CMAKE_CURRENT_BINARY_DIR}/QuarnDxe.debug.lib
    /out:${QUARN_IMAGE_DEBUG}.linked $<TARGET_OBJECTS:quarn_image_objects>
  COMMAND ${QUARN_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/SymbolFileLayout.py
    ${QUARN_IMAGE} ${QUARN_IMAGE_DEBUG}.linked ${QUARN_IMAGE_DEBUG}
  DEPENDS $<TARGET_OBJECTS:quarn_image_objects> ${QUARN_IMAGE}
    ${PROJECT_SOURCE_DIR}/cmake/SymbolFileLayout.py
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(QuarnDxeSymbols ALL DEPENDS ${QUARN_IMAGE_DEBUG})

# The firmware test application shares this cross tree; it only adds targets.
if(EXISTS ${PROJECT_SOURCE_DIR}/firmware-test/app/App.cmake)
  include(${PROJECT_SOURCE_DIR}/firmware-test/app/App.cmake)
endif()
