#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Two AFL++ nodes of one campaign on this machine: TARGET SCRATCH [RUNS].
# Node a (the main) and node b, each in its own folder under SCRATCH with
# its own half of the seed corpus, share SCRATCH/sync through
# scripts/fuzz.sh. Bounded by executions: both run RUNS inputs, then both
# resume for a few more, by which time each has taken in what the other
# copied out. Passes when each node's queue holds entries imported from the
# other (afl-fuzz names them "sync:INSTANCE", and keeps the name inside
# the new one of an entry that it took back in on resuming).
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1 scratch=$2 runs=${3:-20000}
rm -rf "$scratch"
mkdir -p "$scratch/seeds-a" "$scratch/seeds-b"
i=0
for seed in fuzz/"$target"/corpus/*; do
  cp "$seed" "$scratch/seeds-$([ $((i % 2)) -eq 0 ] && echo a || echo b)/"
  i=$((i + 1))
done

node() { # NAME RUNS [--main]
  QUARN_FUZZ_BUILT=1 scripts/fuzz.sh --engine afl "$target" 600 1 --node "$1" \
    --sync "$scratch/sync" --out "$scratch/$1" --corpus "$scratch/seeds-$1" --runs "$2" \
    "${@:3}" >"$scratch/$1-$2.log" 2>&1
}
# A resumed instance counts on from its executions before.
for round in "$runs" $((2 * runs + 2000)); do
  node a "$round" --main &
  a=$!
  node b "$round" &
  b=$!
  wait $a || { cat "$scratch/a-$round.log"; exit 1; }
  wait $b || { cat "$scratch/b-$round.log"; exit 1; }
done

status=0
for pair in a:b b:a; do
  own=${pair%:*} other=${pair#*:}
  imported=$(find "$scratch/$own/$own-0/queue" -name "id:*sync:$other-*" | wc -l)
  echo "node $own: $imported queue entries imported from node $other"
  [ "$imported" -gt 0 ] || status=1
done
exit $status
