#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Fuzz campaigns (libFuzzer): the source-level targets under AddressSanitizer
# and UndefinedBehaviorSanitizer, and image-boot, the shipped image booted on
# the simulated board, which also reports the image's instructions reached:
#   scripts/fuzz.sh --list                   the target names, one a line
#   scripts/fuzz.sh TARGET [SECONDS] [JOBS]  a campaign: SECONDS (600) on JOBS
#                                            worker processes (all cores)
#   scripts/fuzz.sh --engine afl TARGET SECONDS JOBS [--node NAME --sync DIR
#                    [--main]] [--corpus DIR] [--out DIR] [--runs N]
#                                            the same on AFL++ (scripts/fuzz-afl.sh;
#                                            --engine afl --help says more)
#   scripts/fuzz.sh --merge TARGET DIR... [--into OUT]
#                                            campaigns' corpora into fuzz/TARGET/corpus,
#                                            or OUT (scripts/fuzz-merge.sh)
# Installs and builds what it needs (preset fuzz, in build/fuzz). The
# campaign's corpus grows in build/fuzz/campaigns/TARGET, seeded from
# fuzz/TARGET/corpus, which it only reads; crashes, hangs and inputs that
# exhaust memory land in build/fuzz/findings/TARGET, and libFuzzer's whole
# log (with each failing job's own output and stack) in
# build/fuzz/logs/TARGET.log. Exit status 1 when the campaign found a
# failure, 2 for bad usage.
#
# Coverage is counted in libFuzzer's features (each instrumented edge of the
# target's own code, and for image-boot of the image's, with how often it
# ran, in buckets), in the progress lines and the closing line alike. The
# progress lines count what the jobs found as they ran; the closing line
# counts afresh what the corpus (the campaign's inputs and the seeds) reaches
# when replayed once, so the two may differ by a little; it also gives the
# edges reached. Executions a second are over all jobs together, and a job's
# share.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  --engine)
    case "${2:-}" in
      afl) shift 2 && exec scripts/fuzz-afl.sh "$@" ;;
      libfuzzer) shift 2 ;;
      *) echo "scripts/fuzz.sh: the engines are libfuzzer and afl" >&2 && exit 2 ;;
    esac
    ;;
  --merge) shift && exec scripts/fuzz-merge.sh "$@" ;;
esac

targets() {
  for dir in fuzz/*/; do
    if [ -d "$dir/corpus" ]; then
      basename "$dir"
    fi
  done
}

usage() {
  echo "usage: scripts/fuzz.sh --list | [--engine libfuzzer|afl] TARGET [SECONDS] [JOBS]" \
    "| --merge TARGET DIR... [--into OUT] (--help says more)" >&2
  exit 2
}

[ $# -ge 1 ] || usage
if [ "$1" = "--help" ] || [ "$1" = "-h" ]; then
  # The header above, without its comment marks.
  sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  echo "targets: $(targets | tr '\n' ' ')"
  exit 0
fi
if [ "$1" = "--list" ]; then
  targets
  exit 0
fi
target=$1
seconds=${2:-600}
jobs=${3:-$(nproc)}
if ! targets | grep -qx -- "$target"; then
  echo "scripts/fuzz.sh: no fuzz target '$target' (scripts/fuzz.sh --list names them)" >&2
  exit 2
fi
for count in "SECONDS:$seconds" "JOBS:$jobs"; do
  if ! [[ ${count#*:} =~ ^[1-9][0-9]{0,8}$ ]]; then
    echo "scripts/fuzz.sh: ${count%%:*} is a whole number from 1, not '${count#*:}'" >&2
    exit 2
  fi
done

scripts/install-deps.sh
# The build's output only when it fails; a line first, as the first build of
# a target (instrumented, with what it links) takes a minute or more.
build_log=$(mktemp)
echo "building build/fuzz/fuzz/$target (preset fuzz: the target, what it links, and for" \
  "image-boot and fv-reader the shipped image)"
if ! { cmake --preset fuzz && cmake --build --preset fuzz -j "$jobs" --target "quarn_fuzz_$target"; } \
  >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  echo "scripts/fuzz.sh: the build failed" >&2
  exit 2
fi
rm -f "$build_log"

binary=build/fuzz/fuzz/$target
corpus=build/fuzz/campaigns/$target
findings=build/fuzz/findings/$target
log=build/fuzz/logs/$target.log
mkdir -p "$corpus" "$findings" build/fuzz/logs
options=()
if [ -f "fuzz/$target/$target.options" ]; then
  mapfile -t options < <(grep -E '^-' "fuzz/$target/$target.options")
fi
# Failures: crashes, hangs, leaks and inputs that exhaust memory. libFuzzer
# also keeps slow inputs (slow-unit-*), which are no failure.
failures() { find "$findings" -type f ! -name 'slow-unit-*' | wc -l; }
before=$(failures)
stamp=$(mktemp) # older than anything this campaign finds
trap 'rm -f "$stamp" "${reachedFile:-}"' EXIT

echo "fuzzing $target for ${seconds}s on $jobs jobs; findings go to $findings"
# A progress line for each of libFuzzer's fork-mode status lines, in the
# closing line's terms: its `cov:` counts something else in fork mode than the
# edges a replay reports, and its exec/s is a job's, so both are left out and
# the rate is worked out over all jobs. Crashes and errors show as they are.
# The status line, wherever it starts (a cut NEW_FUNC line can run into it):
# executions, features, inputs, oom, timeouts, crashes, seconds.
status_line='#([0-9]+): cov: [0-9]+ ft: ([0-9]+) corp: ([0-9]+) exec/s [0-9]+ '
status_line+='oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+) time: ([0-9]+)s'
progress() {
  # A line as it comes (awk may read its input in blocks, minutes apart).
  local line
  while IFS= read -r line; do
    if [[ $line =~ $status_line ]]; then
      local m=("${BASH_REMATCH[@]}") rate=0
      if ((m[7] > 0)); then rate=$((m[1] / m[7])); fi
      printf '  %4ds  %d executions  %d features  %d inputs  %d exec/s over %d jobs' \
        "${m[7]}" "${m[1]}" "${m[2]}" "${m[3]}" "$rate" "$jobs"
      printf '  timeouts %d, oom %d, crashes %d\n' "${m[5]}" "${m[4]}" "${m[6]}"
    elif [[ $line =~ CRASH|ERROR|SUMMARY|Test\ unit|inner\ process ]]; then
      printf '%s\n' "$line"
    fi
  done
}
set +e
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$binary" -fork="$jobs" -max_total_time="$seconds" -timeout=10 -print_funcs=0 \
  -dict="fuzz/$target/$target.dict" "${options[@]}" \
  -artifact_prefix="$findings/" "$corpus" "fuzz/$target/corpus" 2>&1 |
  tee "$log" | progress
codes=("${PIPESTATUS[@]}")
set -e
status=${codes[0]}

runs= elapsed=
if [[ $(grep -oE "$status_line" "$log" | tail -1) =~ $status_line ]]; then
  runs=${BASH_REMATCH[1]} elapsed=${BASH_REMATCH[7]}
fi
average=$(( ${runs:-0} / (${elapsed:-0} > 0 ? ${elapsed:-1} : 1) ))
# The campaign's corpus replayed once: its features (the progress lines'
# measure) and the edges it reaches, out of all instrumented ones. An
# image-level target also writes the image offsets its corpus ran at.
inputs=$(find "$corpus" "fuzz/$target/corpus" -type f | wc -l)
echo "replaying the corpus ($inputs inputs, the seeds among them) for the coverage it reaches"
reachedFile=$(mktemp)
replay=$(QUARN_IMAGE_BOOT_COVERAGE=$reachedFile "$binary" -runs=0 "${options[@]}" \
  -artifact_prefix="$findings/" "$corpus" "fuzz/$target/corpus" 2>&1 || true)
reached=$(sed -nE 's/.*INITED cov: ([0-9]+).*/\1/p' <<<"$replay")
features=$(sed -nE 's/.*INITED cov: [0-9]+ ft: ([0-9]+).*/\1/p' <<<"$replay")
edges=$(sed -nE 's/.*Loaded [0-9]+ modules +\(([0-9]+) inline.*/\1/p' <<<"$replay" | head -1)
if [ -f "fuzz/$target/coverage.py" ] && [ -s "$reachedFile" ]; then
  # The image's own instructions reached, by function.
  python3 "fuzz/$target/coverage.py" build/fuzz/image/QuarnDxe.efi build/fuzz/image/QuarnDxe.map \
    "$reachedFile" | sed 's/^/  /'
fi
after=$(failures)
found=$((after - before))
echo "$target: ${runs:-0} executions in ${elapsed:-0}s ($average exec/s over $jobs jobs," \
  "$((average / jobs)) a job), corpus reaches ${features:-?} features" \
  "(${reached:-?} of ${edges:-?} instrumented edges), $found new findings"
if [ "$found" -gt 0 ]; then
  find "$findings" -type f ! -name 'slow-unit-*' -newer "$stamp" | while read -r file; do
    echo "  replay: $binary $file"
  done
  echo "  libFuzzer's log, with each failing job's output: $log"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "$target: libFuzzer ended with status $status" >&2
  exit 1
fi
