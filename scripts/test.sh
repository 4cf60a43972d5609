#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The whole test suite: installs what is missing, builds the shipped image and
# the host build, and runs every test, then the same host tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded run of each
# fuzz target from its corpus. Prints one line per step and a summary; the
# output of a failed build or failed tests only. Full logs stay in
# build/test-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=8
logs=build/test-logs
mkdir -p "$logs"
failed=0
passed_total=0
failed_total=0
summaries=""

# A progress line while a step runs, where a person is watching.
progress() {
  if [ -t 1 ]; then printf '\r\033[K%s' "$1"; fi
}

# build NAME PRESET: configure and build quietly; the log only on failure.
build() {
  progress "$1: building..."
  if { cmake --preset "$2" && cmake --build --preset "$2" -j "$jobs"; } >"$logs/$2-build.log" 2>&1; then
    progress ""
    return 0
  fi
  progress ""
  echo "$1: build failed ($logs/$2-build.log):"
  tail -n 60 "$logs/$2-build.log"
  failed=1
  return 1
}

# run_tests NAME PRESET [CTEST ARGUMENTS]: the summary line, the reasons of
# skipped tests, and the output of failing tests.
run_tests() {
  local name=$1 preset=$2 log="$logs/$2-tests.log"
  shift 2
  progress "$name: running tests (the firmware boot takes a few seconds)..."
  local status=0
  ctest --preset "$preset" -j "$jobs" "$@" >"$log" 2>&1 || status=$?
  progress ""
  local summary
  summary=$(grep -E 'tests passed' "$log" | tail -n 1 || true)
  echo "$name: ${summary:-no summary}"
  # "100% tests passed, 0 tests failed out of 800": add up across the runs.
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed_total=$((failed_total + BASH_REMATCH[1]))
    passed_total=$((passed_total + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  grep -h '^SKIPPED: ' "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null |
    sed "s/^/  skipped: /" || true
  if [ "$status" -ne 0 ]; then
    failed=1
    show_failures "$name" "$preset"
    # Once more, alone: says whether the failure needs the load of the full run.
    echo "$name: the failed tests once more, alone:"
    ctest --preset "$preset" --rerun-failed -j "$jobs" "$@" 2>&1 |
      grep -E '^\s*[0-9]+/[0-9]+ Test ' || true
  fi
}

# show_failures NAME PRESET: the output each failed test gave in the run that
# failed, from ctest's own record of it; its first failure also goes into the
# closing summary, which is what a reader of only the last lines sees.
show_failures() {
  local record="build/$2/Testing/Temporary"
  local test output
  while IFS=: read -r _ test; do
    output=$(awk -v name="$test" '
      $0 ~ "^[0-9]+/[0-9]+ Testing: " && $3 == name { inside = 1; next }
      inside && /^"/ && index($0, "\"" name "\" end time:") == 1 { exit }
      inside { print }' "$record/LastTest.log" | grep -v -E '^\[ +(RUN|OK) +\]')
    echo "---- $1: $test failed:"
    head -n 200 <<<"$output"
    summaries+="$1: $test: "$'\n'
    summaries+=$(grep -m 1 -A 4 -E 'Failure$|^Failure' <<<"$output" || tail -n 5 <<<"$output")
    summaries+=$'\n'
  done <"$record/LastTestsFailed.log"
}

if build host host; then
  run_tests host host
fi
if build sanitize sanitize; then
  # The firmware boot runs the shipped image, not host code: once is enough.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests sanitize sanitize -LE firmware
fi
# Each fuzz target tries its corpus and then a fixed number of new inputs.
if build fuzz fuzz; then
  run_tests fuzz fuzz
fi
if [ "$failed" -ne 0 ]; then
  printf '%s' "$summaries"
  echo "FAILED (logs in $logs/)"
  echo "tests: $passed_total passed, $failed_total failed"
  exit 1
fi
echo "all passed"
echo "tests: $passed_total passed, $failed_total failed"
