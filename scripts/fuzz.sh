#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Fuzz campaigns (libFuzzer): the source-level targets under AddressSanitizer
# and UndefinedBehaviorSanitizer, and image-boot, the shipped image booted on
# the simulated board, which also reports the image's instructions reached:
#   scripts/fuzz.sh --list                   the target names, one a line
#   scripts/fuzz.sh TARGET [SECONDS] [JOBS]  a campaign: SECONDS (600) on JOBS
#                                            worker processes (all cores)
#   scripts/fuzz.sh --engine afl TARGET SECONDS JOBS [--node NAME --sync DIR]
#                                            the same on AFL++ (scripts/fuzz-afl.sh)
#   scripts/fuzz.sh --merge TARGET DIR...    campaigns' corpora into fuzz/TARGET/corpus
#                                            (scripts/fuzz-merge.sh)
# Installs and builds what it needs (preset fuzz, in build/fuzz). The
# campaign's corpus grows in build/fuzz/campaigns/TARGET, seeded from
# fuzz/TARGET/corpus, which it only reads; crashes, hangs and inputs that
# exhaust memory land in build/fuzz/findings/TARGET. Exit status 1 when the
# campaign found a failure, 2 for bad usage.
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
    "| --merge TARGET DIR..." >&2
  exit 2
}

[ $# -ge 1 ] || usage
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
[[ "$seconds" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ ]] || usage

scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

binary=build/fuzz/fuzz/$target
corpus=build/fuzz/campaigns/$target
findings=build/fuzz/findings/$target
mkdir -p "$corpus" "$findings"
options=()
if [ -f "fuzz/$target/$target.options" ]; then
  mapfile -t options < <(grep -E '^-' "fuzz/$target/$target.options")
fi
# Failures: crashes, hangs, leaks and inputs that exhaust memory. libFuzzer
# also keeps slow inputs (slow-unit-*), which are no failure.
failures() { find "$findings" -type f ! -name 'slow-unit-*' | wc -l; }
before=$(failures)
log=$(mktemp)
stamp=$(mktemp) # older than anything this campaign finds
trap 'rm -f "$log" "$stamp" "${reachedFile:-}"' EXIT

echo "fuzzing $target for ${seconds}s on $jobs jobs; findings go to $findings"
# libFuzzer's status lines (executions, cov: edges reached, exec/s, crashes)
# go by as the campaign runs; timeouts and exhausted memory are kept too.
set +e
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$binary" -fork="$jobs" -max_total_time="$seconds" -timeout=10 \
  -dict="fuzz/$target/$target.dict" "${options[@]}" \
  -artifact_prefix="$findings/" "$corpus" "fuzz/$target/corpus" 2>&1 |
  tee "$log" | grep -E --line-buffered '^#|INFO: Loaded|crash|ERROR|SUMMARY|Test unit'
codes=("${PIPESTATUS[@]}")
set -e
status=${codes[0]}

last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")
rate=$(sed -nE 's/.* exec\/s:? ([0-9]+).*/\1/p' <<<"$last")
elapsed=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$last")
average=$(( ${runs:-0} / (${elapsed:-0} > 0 ? ${elapsed:-1} : 1) ))
# Edges that the campaign's corpus reaches, out of all instrumented ones.
# An image-level target also writes the image offsets its corpus ran at.
reachedFile=$(mktemp)
replay=$(QUARN_IMAGE_BOOT_COVERAGE=$reachedFile "$binary" -runs=0 "${options[@]}" \
  -artifact_prefix="$findings/" "$corpus" "fuzz/$target/corpus" 2>&1 || true)
reached=$(sed -nE 's/.*INITED cov: ([0-9]+).*/\1/p' <<<"$replay")
edges=$(sed -nE 's/.*Loaded [0-9]+ modules +\(([0-9]+) inline.*/\1/p' <<<"$replay" | head -1)
if [ -f "fuzz/$target/coverage.py" ] && [ -s "$reachedFile" ]; then
  # The image's own instructions reached, by function.
  python3 "fuzz/$target/coverage.py" build/fuzz/image/QuarnDxe.efi build/fuzz/image/QuarnDxe.map \
    "$reachedFile" | sed 's/^/  /'
fi
after=$(failures)
found=$((after - before))
echo "$target: ${runs:-0} executions in ${elapsed:-0}s ($average exec/s on average," \
  "${rate:-0} at the end), corpus reaches ${reached:-?} of ${edges:-?} edges, $found new findings"
if [ "$found" -gt 0 ]; then
  find "$findings" -type f ! -name 'slow-unit-*' -newer "$stamp" | while read -r file; do
    echo "  replay: $binary $file"
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "$target: libFuzzer ended with status $status" >&2
  exit 1
fi
