#!/usr/bin/env bash
# The image runs before the firmware saves any vector state for drivers:
# its code must use general-purpose registers only (no SSE, MMX or x87).
# The objects are checked rather than the image, where read-only data shares
# the code section and would disassemble into noise.
set -euo pipefail
object_dir=$1
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14)
mapfile -t objects < <(find "$object_dir" -name '*.obj' | sort)
[ ${#objects[@]} -gt 0 ] || { echo "no objects under $object_dir"; exit 1; }
listing=$("$objdump" -d --no-show-raw-insn "${objects[@]}")
if grep -E '%(x|y|z)mm[0-9]|%mm[0-7]|%st(\(|$)|\sf(ld|st|add|mul|div|sub|init|nstcw|ldcw|xsave|xrstor)' <<<"$listing"; then
  echo "vector or x87 instructions found"
  exit 1
fi
echo "general-purpose registers only: ${#objects[@]} objects, $(grep -cE '^ *[0-9a-f]+:' <<<"$listing") instructions"
