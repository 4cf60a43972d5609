#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Line coverage of the host build under the host tests, as an HTML report
# (llvm-cov): the driver sources as the host tests exercise them, the board,
# the simulated firmware, the runner and the tools. A report, not a gate.
# Output: build/coverage/html/index.html. The firmware boot is left out (it
# runs the shipped image, which this build does not instrument).
# QUARN_JOBS=N sets the parallel jobs (8).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
  sed -n '3,/^set -euo pipefail/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  [ "$1" = "--help" ] || [ "$1" = "-h" ] || { echo "coverage.sh: takes no arguments" >&2; exit 2; }
  exit 0
fi
jobs=${QUARN_JOBS:-8}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "coverage.sh: QUARN_JOBS='$jobs' is not a number" >&2; exit 2; }

scripts/install-deps.sh
dir=build/coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1 || { tail -n 60 "$dir.log"; exit 1; }
rm -rf "$dir/profiles"
mkdir -p "$dir/profiles"
LLVM_PROFILE_FILE="$PWD/$dir/profiles/%p-%m.profraw" \
  ctest --test-dir "$dir" -j "$jobs" -LE firmware >"$dir/ctest.log" 2>&1 ||
  echo "some tests failed (see $dir/ctest.log); the report covers what ran"
llvm-profdata merge -sparse "$dir"/profiles/*.profraw -o "$dir/merged.profdata"
binaries=()
while IFS= read -r f; do
  if cmp -s -n 4 "$f" <(printf '\177ELF'); then binaries+=("$f"); fi
done < <(find "$dir" -type f \( -name '*.so' -o -perm -u+x \) ! -path '*/CMakeFiles/*' \
  ! -path '*/image/*' ! -path '*/profiles/*' ! -path '*/_deps/*')
objects=()
for binary in "${binaries[@]:1}"; do
  objects+=(-object "$binary")
done
# Test code, benchmarks and system headers are not what the report is about.
ignore='(^/usr/|^tests/|^bench/|^build/|^real-firmware-tests/)'
# The driver's host objects name their sources relative to the source tree.
paths="-path-equivalence=$dir,."
# The driver is built several times (one shared object per build variant):
# llvm-cov warns that their functions' data differ, which is expected.
llvm-cov show -format=html -output-dir="$dir/html" -instr-profile="$dir/merged.profdata" \
  -ignore-filename-regex="$ignore" "$paths" "${binaries[0]}" "${objects[@]}" \
  >"$dir/llvm-cov.log" 2>&1
llvm-cov report -instr-profile="$dir/merged.profdata" -ignore-filename-regex="$ignore" \
  "$paths" "${binaries[0]}" "${objects[@]}" 2>>"$dir/llvm-cov.log" | tail -n 1
echo "coverage report: $dir/html/index.html"
