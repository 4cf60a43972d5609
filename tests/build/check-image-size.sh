#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The shipped image within its size budget. The budget is the size reached
# so far, rounded up to the file alignment (8 bytes); it only ever comes
# down, towards the goal of 4,096 bytes.
#
#   check-image-size.sh QuarnDxe.efi
set -euo pipefail
budget=4576
goal=4096
image=$1
size=$(stat -c %s "$image")
if ((size > budget)); then
  echo "$image: $size bytes, $((size - budget)) over the budget of $budget"
  exit 1
fi
echo "$image: $size bytes (budget $budget, goal $goal)"
