#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Image boots per second: the shipped QuarnDxe.efi booted over and over in
# one process pinned to one core, on one reused engine, for the default
# scenario and for a mixed set of scenarios (a stand-in for a fuzz
# campaign's average input); a new runner per boot as the yardstick; then N
# processes on N cores for the scaling. Goals: 15,000 boots a second on one
# core (default scenario), near-linear across cores; 5,000 a second on one
# core for the mixed set. The last two lines give the figures to scripts:
# mixed_boots_per_second N, then boots_per_second N.
#
#   bench/run-boot-rate.sh [build-dir]     (default: build/host)
#
# SECONDS_PER_RUN (default 3) sets each measurement's length, REPEATS (default
# 3) how often each one-core figure is taken (the best counts: other work on a
# shared machine only ever slows a run down), CORES the cores to use (default:
# those this shell may run on, the last one for the one-core figures), JOBS the
# process counts of the scaling (default: 1 2 4 8, capped at the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
bench=$build/bench/quarn_boot_rate_bench
image=$build/image/QuarnDxe.efi
seconds=${SECONDS_PER_RUN:-3}
[[ -x $bench && -f $image ]] || { echo "no $bench or $image: build the host tree first" >&2; exit 2; }
command -v taskset >/dev/null || { echo "taskset is not installed (util-linux)" >&2; exit 2; }

# The cores this shell may use, as a list of numbers.
expand() {
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      out+=($(seq "${part%-*}" "${part#*-}"))
    else
      out+=("$part")
    fi
  done
  echo "${out[@]}"
}
read -ra cores <<<"$(expand "${CORES:-$(taskset -pc $$ | sed 's/.*: //')}")"
first=${cores[${#cores[@]} - 1]}
repeats=${REPEATS:-3}

field() { sed -n "s/.* $1 \([0-9.]*\).*/\1/p"; }

# The run with the highest rate of $repeats.
best() {
  local mode=$1 out top="" rate best=-1
  for ((r = 0; r < repeats; r++)); do
    out=$(taskset -c "$first" "$bench" "$image" "$mode" "$seconds")
    rate=$(echo "$out" | head -1 | field boots_per_second)
    if awk -v a="$rate" -v b="$best" 'BEGIN { exit !(a > b) }'; then
      best=$rate
      top=$out
    fi
  done
  echo "$top"
}

echo "one process on core $first, best of $repeats runs of ${seconds} s:"
fresh=$(best fresh)
default=$(best default)
mixed=$(best mixed)
for line in "$fresh" "$default" "${mixed%%$'\n'*}"; do
  printf '  %-8s %7s boots/s  %8s us/boot  reset %6s us  %9s instructions/boot\n' \
    "$(echo "$line" | sed 's/^mode \([a-z]*\).*/\1/')" "$(echo "$line" | field boots_per_second)" \
    "$(echo "$line" | field us_per_boot)" "$(echo "$line" | field reset_us)" \
    "$(echo "$line" | field instructions_per_boot)"
done
long=$(echo "$mixed" | sed -n 's/.* long_boots \([0-9]*\) of \([0-9]*\) share_of_instructions \([0-9.]*\) other_boots_per_second \([0-9]*\).*/\1 \2 \3 \4/p')
read -r longBoots allBoots share others <<<"$long"
printf '  mixed: %s of %s boots ran past 1M instructions (a driver waiting on a line until its\n' \
  "$longBoots" "$allBoots"
printf '         time-out), %.0f%% of all instructions; the other boots: %s boots/s\n' \
  "$(awk -v s="$share" 'BEGIN { print 100 * s }')" "$others"
one=$(echo "$default" | field boots_per_second)
printf '  reused engine against a new runner per boot: %.1fx\n' \
  "$(awk -v a="$one" -v b="$(echo "$fresh" | field boots_per_second)" 'BEGIN { print a / b }')"

echo "scaling, default scenario, one process per core (from core $first down):"
for jobs in ${JOBS:-1 2 4 8}; do
  ((jobs <= ${#cores[@]})) || continue
  work=$(mktemp -d)
  for ((i = 0; i < jobs; i++)); do
    taskset -c "${cores[${#cores[@]} - 1 - i]}" "$bench" "$image" default "$seconds" >"$work/$i" &
  done
  wait
  total=$(cat "$work"/* | field boots_per_second | awk '{ s += $1 } END { printf "%.0f", s }')
  rm -rf "$work"
  printf '  %2d processes: %8s boots/s  (%.2f of %d x one core)\n' "$jobs" "$total" \
    "$(awk -v t="$total" -v o="$one" -v j="$jobs" 'BEGIN { print t / (o * j) }')" "$jobs"
done
echo "mixed_boots_per_second $(echo "${mixed%%$'\n'*}" | field boots_per_second)"
echo "boots_per_second $one"
