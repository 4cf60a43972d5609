#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# One bounded fuzz run for the test suite: TARGET SCRATCH CORPUS FLAGS...
# New inputs and any crash go to SCRATCH (emptied first); the repository's
# corpus is only read (libFuzzer writes to the first corpus folder it is given).
set -euo pipefail
target=$1 scratch=$2 corpus=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch/corpus" "$scratch/findings"
exec "$target" -artifact_prefix="$scratch/findings/" "$@" "$scratch/corpus" "$corpus"
