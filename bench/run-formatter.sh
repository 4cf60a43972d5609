#!/usr/bin/env bash
# Instructions per formatted text: the kit's AsciiSPrint against glibc's
# snprintf for the same output, counted by callgrind inside the two measured
# loops only. Deterministic: no clock is involved.
#
#   bench/run-formatter.sh [build-dir]     (default: build/host)
#   ITERATIONS=n changes the repeat count (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/host}
bench=$build/bench/quarn_formatter_bench
iterations=${ITERATIONS:-1000}
if [[ ! -x $bench ]]; then
  echo "no $bench: build the host tree first (cmake --build $build)" >&2
  exit 2
fi
command -v valgrind >/dev/null || {
  echo "valgrind is not installed" >&2
  exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions executed inside the measured loop of one mode, all rounds.
count() {
  local mode=$1 loop=$2 text=${3:-}
  rm -f "$work/out"
  if ! valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect="$loop" \
    "$bench" "$mode" "$iterations" $text >/dev/null 2>"$work/log"; then
    cat "$work/log" >&2
    return 1
  fi
  local total
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/out" 2>/dev/null || true)
  if [[ ! $total =~ ^[0-9]+$ || $total -eq 0 ]]; then
    echo "callgrind gave no count for $mode ${text:-(all texts)}" >&2
    cat "$work/log" >&2
    return 1
  fi
  echo "$total"
}

report() {
  awk -v n="$1" -v q="$2" -v g="$3" -v i="$iterations" \
    'BEGIN { printf "%-10s %12.1f %12.1f %7.3f\n", n, q / i, g / i, q / g }'
}

printf '%-10s %12s %12s %7s\n' text quarn/call glibc/call ratio
for text in $("$bench" list); do
  quarn=$(count quarn QuarnBenchRunKit "$text")
  glibc=$(count glibc QuarnBenchRunGlibc "$text")
  report "$text" "$quarn" "$glibc"
done
quarn=$(count quarn QuarnBenchRunKit)
glibc=$(count glibc QuarnBenchRunGlibc)
report all "$quarn" "$glibc"
echo "instructions: quarn $quarn, glibc $glibc ($iterations rounds of every text)"
