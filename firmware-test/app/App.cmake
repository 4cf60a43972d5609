# The firmware test application QuarnFirmwareTest.efi: an EFI application
# built in the image's cross tree with the image's own compile options, so
# that it meets the firmware exactly as the driver does. It links the kit's
# CMOS, I/O and print libraries over the null debug library, has targets of
# its own and leaves the image's objects and link untouched.
add_library(quarn_firmware_test_app_objects OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/FirmwareTestApp.cpp
  ${PROJECT_SOURCE_DIR}/kit/CmosLib.cpp
  ${PROJECT_SOURCE_DIR}/kit/DebugLibNull.cpp
  ${PROJECT_SOURCE_DIR}/kit/IoLib.cpp
  ${PROJECT_SOURCE_DIR}/kit/PrintLib.cpp
  ${PROJECT_SOURCE_DIR}/kit/machine/x86/CompilerSupport.cpp)
target_include_directories(quarn_firmware_test_app_objects PRIVATE
  ${QUARN_DRIVER_INCLUDES} ${PROJECT_SOURCE_DIR}/kit/machine/x86)
get_target_property(QUARN_IMAGE_COMPILE_OPTIONS quarn_image_objects COMPILE_OPTIONS)
target_compile_options(quarn_firmware_test_app_objects PRIVATE ${QUARN_IMAGE_COMPILE_OPTIONS})

set(QUARN_FIRMWARE_TEST_APP ${CMAKE_CURRENT_BINARY_DIR}/QuarnFirmwareTest.efi)
add_custom_command(
  OUTPUT ${QUARN_FIRMWARE_TEST_APP}
  COMMAND ${QUARN_LLD_LINK}
    /nologo /subsystem:efi_application /entry:EfiMain
    /nodefaultlib /dll /dynamicbase /Brepro /opt:ref /opt:icf
    /out:${QUARN_FIRMWARE_TEST_APP} $<TARGET_OBJECTS:quarn_firmware_test_app_objects>
  DEPENDS $<TARGET_OBJECTS:quarn_firmware_test_app_objects>
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(QuarnFirmwareTest ALL DEPENDS ${QUARN_FIRMWARE_TEST_APP})

# The flash boot's application QuarnFlashCheck.efi: it only inspects what the
# firmware's dispatcher left, so it needs no driver code either.
add_library(quarn_flash_check_app_objects OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/FlashCheckApp.cpp
  ${PROJECT_SOURCE_DIR}/kit/machine/x86/CompilerSupport.cpp)
target_include_directories(quarn_flash_check_app_objects PRIVATE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/kit/machine/x86)
target_compile_options(quarn_flash_check_app_objects PRIVATE ${QUARN_IMAGE_COMPILE_OPTIONS})

set(QUARN_FLASH_CHECK_APP ${CMAKE_CURRENT_BINARY_DIR}/QuarnFlashCheck.efi)
add_custom_command(
  OUTPUT ${QUARN_FLASH_CHECK_APP}
  COMMAND ${QUARN_LLD_LINK}
    /nologo /subsystem:efi_application /entry:EfiMain
    /nodefaultlib /dll /dynamicbase /Brepro /opt:ref /opt:icf
    /out:${QUARN_FLASH_CHECK_APP} $<TARGET_OBJECTS:quarn_flash_check_app_objects>
  DEPENDS $<TARGET_OBJECTS:quarn_flash_check_app_objects>
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(QuarnFlashCheck ALL DEPENDS ${QUARN_FLASH_CHECK_APP})
