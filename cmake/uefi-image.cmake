# SPDX-License-Identifier: BSD-2-Clause
# Toolchain for the shipped image: clang for the MS-ABI x86-64 target,
# linked with lld-link into a PE32+ boot-service driver.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(QUARN_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
