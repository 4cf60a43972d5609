#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The shipped image's size against its budget (the one the test suite
# guards, tests/build/check-image-size.sh) and its goal, and where the bytes
# go (from the linker map: code and read-only data per function and table).
#
#   bench/run-image-size.sh [build-dir]     (default: build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
image=$build/image/QuarnDxe.efi
map=$build/image/QuarnDxe.map
[[ -f $image && -f $map ]] || { echo "no $image: build the host tree first" >&2; exit 2; }
budget=$(sed -n 's/^budget=//p' tests/build/check-image-size.sh)
goal=$(sed -n 's/^goal=//p' tests/build/check-image-size.sh)
size=$(stat -c %s "$image")
printf 'QuarnDxe.efi: %d bytes (budget %d, %+d; goal %d, %+d)\n' "$size" "$budget" \
  $((size - budget)) "$goal" $((size - goal))

# Symbols of section 1 (code, then read-only data) by offset; each runs to the next.
entries=()
end=0
while read -r where second name _; do
  offset=$((16#${where#0001:}))
  if [[ $name == .rdata ]]; then
    end=$((offset + 16#${second%H}))
  elif [[ $second != *H ]]; then
    entries+=("$offset $second")
  fi
done < <(grep -E '^ 0001:' "$map")
echo "largest pieces of the code section:"
printf '%s\n' "${entries[@]}" "$end (end)" | sort -n |
  awk 'NR > 1 { printf "%6d  %s\n", $1 - start, name } { start = $1; name = $2 }' | sort -rn | head -15
