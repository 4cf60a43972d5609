# SPDX-License-Identifier: BSD-2-Clause
# The firmware test applications: EFI applications built in the image's cross
# tree with the image's own compile options, so that they meet the firmware
# exactly as the driver does. They link the kit's CMOS, I/O, print and
# service-table libraries over the null debug library and share AppCommon;
# they have targets of their own and leave the image's objects and link
# untouched.
get_target_property(QUARN_IMAGE_COMPILE_OPTIONS quarn_image_objects COMPILE_OPTIONS)

# quarn_firmware_app(<target> <file name> <sources...>): builds
# ${CMAKE_CURRENT_BINARY_DIR}/<file name> from the sources and the shared part.
function(quarn_firmware_app target file)
  set(objects ${target}_objects)
  add_library(${objects} OBJECT
    ${ARGN}
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/AppCommon.cpp
    ${PROJECT_SOURCE_DIR}/kit/CmosLib.cpp
    ${PROJECT_SOURCE_DIR}/kit/DebugLibNull.cpp
    ${PROJECT_SOURCE_DIR}/kit/IoLib.cpp
    ${PROJECT_SOURCE_DIR}/kit/PrintLib.cpp
    ${PROJECT_SOURCE_DIR}/kit/ServiceTableLib.cpp
    ${PROJECT_SOURCE_DIR}/kit/machine/x86/CompilerSupport.cpp)
  target_include_directories(${objects} PRIVATE
    ${QUARN_DRIVER_INCLUDES} ${PROJECT_SOURCE_DIR}/kit/machine/x86)
  target_compile_options(${objects} PRIVATE ${QUARN_IMAGE_COMPILE_OPTIONS})

  set(output ${CMAKE_CURRENT_BINARY_DIR}/${file})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${QUARN_LLD_LINK}
      /nologo /subsystem:efi_application /entry:EfiMain
      /nodefaultlib /dll /dynamicbase /Brepro /opt:ref /opt:icf
      /out:${output} $<TARGET_OBJECTS:${objects}>
    DEPENDS $<TARGET_OBJECTS:${objects}>
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# Loads and starts QuarnDxe.efi once per scenario and checks it through the
# firmware's boot services.
quarn_firmware_app(QuarnFirmwareTest QuarnFirmwareTest.efi
  ${CMAKE_CURRENT_LIST_DIR}/FirmwareTestApp.cpp)

# The flash boot's application: it only inspects what the firmware's
# dispatcher left, so it needs no driver code either.
quarn_firmware_app(QuarnFlashCheck QuarnFlashCheck.efi
  ${CMAKE_CURRENT_LIST_DIR}/FlashCheckApp.cpp ${CMAKE_CURRENT_LIST_DIR}/FlashDriverCheck.cpp)

# The Secure Boot firmware's application (signed at test or run time): the
# flash driver's checks, then QuarnDxe.efi loaded signed and unsigned.
quarn_firmware_app(QuarnSecureBootCheck QuarnSecureBootCheck.efi
  ${CMAKE_CURRENT_LIST_DIR}/SecureBootCheckApp.cpp ${CMAKE_CURRENT_LIST_DIR}/FlashDriverCheck.cpp)
