# SPDX-License-Identifier: BSD-2-Clause
# The build policy, written once. QUARN_WARNINGS: what every C++ source of the
# tree is compiled with, the image's included; warnings are errors.
set(QUARN_WARNINGS -Wall -Wextra -Werror -Wshadow)

# quarn_host_build_policy(): the interface target quarn_build_policy, linked
# to every target the host tree makes after the call (libraries, tools,
# tests, benchmarks, fuzz targets): the warnings, ISO C++20, and debug
# information as DWARF 4, since Debian's valgrind, which the benchmarks
# count instructions with, cannot read clang's default DWARF 5. The image's
# cross tree keeps its own options, with the same warnings (cmake/Image.cmake).
macro(quarn_host_build_policy)
  add_library(quarn_build_policy INTERFACE)
  target_compile_options(quarn_build_policy INTERFACE ${QUARN_WARNINGS} -gdwarf-4)
  target_compile_features(quarn_build_policy INTERFACE cxx_std_20)
  set(CMAKE_CXX_EXTENSIONS OFF)
  link_libraries(quarn_build_policy)
endmacro()
