#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the shipped image and
# the host build, and runs every test, then the same host tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded run of each
# fuzz target from its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
# The firmware boot runs the shipped image, not host code: once is enough.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset sanitize -j "$jobs" -LE firmware

# Each fuzz target tries its corpus and then a fixed number of new inputs.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
