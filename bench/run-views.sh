#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# What the wire dump and the timeline cost a default boot: quarn-board run
# as a whole process (start-up, load, boot, report), without them and with
# --vcd and --timeline, RUNS times each, interleaved; the median and the
# fastest run of each, and the sizes of the two files. Wall-clock figures:
# run it on a quiet machine, and compare the two columns of one run.
#
#   bench/run-views.sh [build-dir] [runs]     (default: build/host, 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
runs=${2:-200}
board=$build/tools/quarn-board/quarn-board
[[ -x $board ]] || { echo "no $board: build the host tree first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

time_one() { # prints nanoseconds for one run of quarn-board run "$@"
  local start end
  start=$(date +%s%N)
  "$board" run "$@" >/dev/null
  end=$(date +%s%N)
  echo $((end - start))
}

: >"$work/plain" ; : >"$work/views"
for _ in $(seq 3); do # warm the page cache
  "$board" run >/dev/null
  "$board" run --vcd "$work/wires.vcd" --timeline "$work/boot.json" >/dev/null
done
for _ in $(seq "$runs"); do
  time_one >>"$work/plain"
  time_one --vcd "$work/wires.vcd" --timeline "$work/boot.json" >>"$work/views"
done
summary() { sort -n "$1" | awk '{ a[NR] = $1 } END { printf "median %.2f ms, fastest %.2f ms", a[int((NR + 1) / 2)] / 1e6, a[1] / 1e6 }'; }
echo "default boot, $runs runs each:"
echo "  quarn-board run                              $(summary "$work/plain")"
echo "  quarn-board run --vcd F --timeline F         $(summary "$work/views")"
printf '  files: wires.vcd %d bytes, boot.json %d bytes\n' \
  "$(stat -c %s "$work/wires.vcd")" "$(stat -c %s "$work/boot.json")"
