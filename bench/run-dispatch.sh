#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Instructions per debug message that no destination takes (no sink, level
# not enabled), counted by callgrind in the host build of the driver. The
# goal is a few dozen: the message path runs on every boot for every message.
#
#   bench/run-dispatch.sh [build-dir]     (default: build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
bench=$build/bench/quarn_dispatch_bench
iterations=${ITERATIONS:-1000}
[[ -x $bench ]] || { echo "no $bench: build the host tree first" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect=QuarnBenchRejected \
  "$bench" "$iterations" >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
total=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/out")
awk -v t="$total" -v n="$iterations" \
  'BEGIN { printf "rejected message: %.1f instructions per call (%d calls)\n", t / n, n }'
