#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The formatter as it ships, per debug text: instructions of the shipped
# image's own DebugPrint (entry to return, SerialPortWrite and its wait for
# the wire left out), counted in the image runner, beside glibc's snprintf
# for the same output text, counted by callgrind inside its measured loop;
# then the image's size. Deterministic: no clock is involved.
#
#   bench/run-image-formatter.sh [build-dir]     (default: build/host)
#   ITERATIONS=n changes glibc's repeat count (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/host}
bench=$build/bench/quarn_image_formatter_bench
image=$build/image/QuarnDxe.efi
map=$build/image/QuarnDxe.map
iterations=${ITERATIONS:-1000}
for file in "$bench" "$image" "$map"; do
  [[ -f $file ]] || { echo "no $file: build the host tree first (cmake --build $build)" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# glibc's instructions per call for one text.
glibc() {
  rm -f "$work/out"
  if ! valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    --toggle-collect=QuarnBenchRunGlibc "$bench" glibc "$iterations" "$1" >/dev/null 2>"$work/log"; then
    cat "$work/log" >&2
    return 1
  fi
  local total
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/out" 2>/dev/null || true)
  if [[ ! $total =~ ^[0-9]+$ || $total -eq 0 ]]; then
    echo "callgrind gave no count for $1" >&2
    cat "$work/log" >&2
    return 1
  fi
  awk -v t="$total" -v n="$iterations" 'BEGIN { printf "%.0f", t / n }'
}

"$bench" image "$image" "$map" >"$work/image"
printf '%-10s %8s %8s %7s %6s\n' text image glibc ratio goal
while read -r name kind; do
  count=$(awk -v n="$name" '$1 == n { print $2 }' "$work/image")
  if [[ $kind == filtered ]]; then
    printf '%-10s %8d %8s %7s %6s\n' "$name" "$count" - - 30
  else
    yardstick=$(glibc "$name")
    awk -v n="$name" -v q="$count" -v g="$yardstick" \
      'BEGIN { printf "%-10s %8d %8d %7.2f %6.2f\n", n, q, g, q / g, 0.5 }'
  fi
done < <("$bench" list)

# The file, its headers, and the code and read-only data of its one code section.
size=$(stat -c %s "$image")
headers=$(od -An -tu4 -j $(($(od -An -tu4 -j 60 -N 4 "$image") + 84)) -N 4 "$image")
section() { # the length of one contribution to the code section, in the map
  local length
  length=$(awk -v n="$1" '$1 ~ /^0001:/ && $3 == n { sub(/H$/, "", $2); print $2; exit }' "$map")
  echo $((16#${length:-0}))
}
code=$(section .text)
rodata=$(section .rdata)
printf 'image: %d bytes (goal 4096): headers %d, code %d, read-only data %d\n' \
  "$size" $headers "$code" "$rodata"
