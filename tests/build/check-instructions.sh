#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The image runs before the firmware saves any vector state for drivers:
# its code must use general-purpose registers only (no SSE, MMX or x87).
# Only the code range is disassembled (the linker map gives it): read-only
# data shares the code section and would disassemble into noise.
set -euo pipefail
image=$1
map=$2
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14)
read -r text_rva text_length < <(awk '$3==".text" && $1 ~ /^0001:/ {print "0x" substr($1,6), "0x" substr($2,1,length($2)-1)}' "$map")
section_vma=$("$objdump" -h "$image" | awk '$2==".text" {print "0x" $4}')
start=$(printf '0x%x' $(( section_vma + text_rva )))
stop=$(printf '0x%x' $(( section_vma + text_rva + text_length )))
listing=$("$objdump" -d --no-show-raw-insn --start-address="$start" --stop-address="$stop" "$image")
count=$(grep -cE '^ *[0-9a-f]+:' <<<"$listing" || true)
[ "$count" -gt 100 ] || { echo "found only $count instructions in $start-$stop"; exit 1; }
if grep -E '%(x|y|z)mm[0-9]|%mm[0-7]|%st(\(|$)|\sf(ld|st|add|mul|div|sub|init|nstcw|ldcw|xsave|xrstor)' <<<"$listing"; then
  echo "vector or x87 instructions found"
  exit 1
fi
echo "general-purpose registers only: $count instructions"
