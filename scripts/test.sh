#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The whole test suite: installs what is missing, builds the shipped image and
# the host build, and runs every test, then the same host tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded run of each
# fuzz target from its corpus. Prints one line per step and a summary; the
# output of a failed build or failed tests only. Full logs stay in
# build/test-logs/.
#
#   scripts/test.sh           everything
#   QUARN_JOBS=N scripts/test.sh   N parallel compile and test jobs (8)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
  sed -n '3,/^set -euo pipefail/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  [ "$1" = "--help" ] || [ "$1" = "-h" ] || { echo "test.sh: takes no arguments" >&2; exit 2; }
  exit 0
fi

scripts/install-deps.sh

jobs=${QUARN_JOBS:-8}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: QUARN_JOBS='$jobs' is not a number" >&2; exit 2; }
logs=build/test-logs
mkdir -p "$logs"
failed=0
passed_total=0
failed_total=0
summaries=""
second_boots=0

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
    show_failures "$name" "$preset"
    # A QEMU boot runs on the host's wall clock, so a loaded machine can upset
    # one: only those tests get a second boot, and only when every failure is
    # theirs. Both outcomes are printed; anything else fails the suite.
    local retried=0
    if only_firmware_failed "$preset"; then
      retried=$(wc -l <"build/$preset/Testing/Temporary/LastTestsFailed.log")
    fi
    echo "$name: the failed tests once more, alone:"
    local again=0
    ctest --preset "$preset" --rerun-failed -j "$jobs" "$@" >"$log.again" 2>&1 || again=$?
    grep -E '^\s*[0-9]+/[0-9]+ Test ' "$log.again" || true
    if [ "$retried" -gt 0 ] && [ "$again" -eq 0 ]; then
      summaries+="$name: passed on a second boot after the failure above"$'\n'
      failed_total=$((failed_total - retried))
      passed_total=$((passed_total + retried))
      second_boots=$((second_boots + retried))
    else
      failed=1
    fi
  fi
}

# only_firmware_failed PRESET: every test that failed is a QEMU boot.
only_firmware_failed() {
  local record="build/$1/Testing/Temporary/LastTestsFailed.log" boots test
  boots=$(ctest --preset "$1" -N -L firmware | sed -n 's/^ *Test *#[0-9]*: //p')
  [ -s "$record" ] || return 1
  while IFS=: read -r _ test; do
    grep -qxF "$test" <<<"$boots" || return 1
  done <"$record"
}

# show_failures NAME PRESET: the output each failed test gave in the run that
# failed, from ctest's own record of it; its first failure also goes into the
# closing summary, which is what a reader of only the last lines sees.
show_failures() {
  local record="build/$2/Testing/Temporary"
  local test output
  while IFS=: read -r _ test; do
    # The whole name, which for a parameterised test goes on after spaces
    # ("Suite.Name/case  # GetParam() = case").
    output=$(awk -v name="$test" '
      $0 ~ "^[0-9]+/[0-9]+ Testing: " && substr($0, index($0, "Testing: ") + 9) == name {
        inside = 1; next }
      inside && /^"/ && index($0, "\"" name "\" end time:") == 1 { exit }
      inside { print }' "$record/LastTest.log" | grep -v -E '^\[ +(RUN|OK) +\]' || true)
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
# The same targets on AFL++: two nodes of a campaign share what they find.
if build afl afl; then
  run_tests afl afl
fi
printf '%s' "$summaries"
totals="tests: $passed_total passed, $failed_total failed"
if [ "$second_boots" -gt 0 ]; then
  totals+=" ($second_boots passed on a second boot)"
fi
if [ "$failed" -ne 0 ]; then
  echo "FAILED (logs in $logs/)"
  echo "$totals"
  exit 1
fi
echo "all passed"
echo "$totals"
