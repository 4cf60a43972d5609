#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Programs that read images but run none link no emulator: neither unicorn
# (the processor) nor capstone (the disassembler) is among the shared
# libraries they load. A program that is not dynamically linked fails too:
# then nothing can be told.
#
#   check-no-emulator.sh PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
  libraries=$(ldd "$program" | awk '{print $1}')
  if found=$(grep -E '^lib(unicorn|capstone)' <<<"$libraries"); then
    echo "$program links $(tr '\n' ' ' <<<"$found")"
    status=1
  else
    echo "$program: no emulator"
  fi
done
exit $status
