#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The corpus across campaigns (scripts/fuzz.sh --merge runs this):
#   TARGET DIR... [--into OUT]
# Each DIR is a finished campaign's corpus: libFuzzer's (a folder of inputs,
# such as build/fuzz/campaigns/TARGET) or AFL++'s (a campaign's or a node's
# output folder, whose instances' queues are taken, or one queue). The union
# is minimised into fuzz/TARGET/corpus by libFuzzer's merge, which keeps
# every input already there (the named seeds and the regression-* inputs of
# past failures) and adds, of the rest, the fewest that reach what those do
# not. --into OUT: the tracked corpus is left as it is, and the merge goes
# into OUT instead (a new folder, or one that holds a corpus already: the
# tracked corpus is copied into it first), to look at before it is
# committed. Prints the corpus's coverage before and after. Exit status 2
# for bad usage. QUARN_FUZZ_BUILT=1: the libFuzzer build is there.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh --merge TARGET DIR... [--into OUT]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
target=$1
shift
into=
dirs=()
while [ $# -gt 0 ]; do
  if [ "$1" = --into ]; then
    if [ $# -lt 2 ] || [ -z "$2" ]; then
      echo "scripts/fuzz.sh: --into needs a folder" >&2
      exit 2
    fi
    into=$2
    shift 2
  else
    dirs+=("$1")
    shift
  fi
done
if [ ${#dirs[@]} -eq 0 ]; then
  echo "scripts/fuzz.sh: --merge needs at least one campaign folder" >&2
  exit 2
fi
set -- "${dirs[@]}"
corpus=fuzz/$target/corpus
if [ ! -d "$corpus" ]; then
  echo "scripts/fuzz.sh: no fuzz target '$target' (scripts/fuzz.sh --list names them)" >&2
  exit 2
fi
for dir in "$@"; do
  if [ ! -d "$dir" ]; then
    echo "scripts/fuzz.sh: no campaign folder $dir" >&2
    exit 2
  fi
done
if [ -n "$into" ]; then
  if [ -e "$into" ] && [ ! -d "$into" ]; then
    echo "scripts/fuzz.sh: --into $into: it is not a folder" >&2
    exit 2
  fi
  mkdir -p "$into"
  cp -n "$corpus"/* "$into"/
  corpus=$into
fi
if [ "${QUARN_FUZZ_BUILT:-0}" != 1 ]; then
  scripts/install-deps.sh
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)" >/dev/null
fi
binary=build/fuzz/fuzz/$target
options=()
if [ -f "fuzz/$target/$target.options" ]; then
  mapfile -t options < <(grep -E '^-' "fuzz/$target/$target.options")
fi

# The union, flat: AFL++'s queues hold bookkeeping folders beside the
# entries, which no engine should read as inputs.
union=$(mktemp -d)
trap 'rm -rf "$union"' EXIT
n=0
take() { # FILE
  n=$((n + 1))
  cp "$1" "$union/$n"
}
for dir in "$@"; do
  if compgen -G "$dir/*/queue" >/dev/null || [ -d "$dir/queue" ]; then
    for file in "$dir"/queue/id:* "$dir"/*/queue/id:*; do
      [ -f "$file" ] && take "$file"
    done
  else
    for file in "$dir"/*; do
      [ -f "$file" ] && take "$file"
    done
  fi
done

# coverage: "E edges (F features) from N inputs", libFuzzer's figures for
# the corpus.
coverage() {
  local replay
  replay=$("$binary" -runs=0 "${options[@]}" "$corpus" 2>&1 || true)
  local edges features
  edges=$(sed -nE 's/.*INITED cov: ([0-9]+) ft: ([0-9]+).*/\1/p' <<<"$replay")
  features=$(sed -nE 's/.*INITED cov: ([0-9]+) ft: ([0-9]+).*/\2/p' <<<"$replay")
  echo "${edges:-?} edges (${features:-?} features) from $(find "$corpus" -type f | wc -l) inputs"
}
echo "$corpus before: $(coverage)"
echo "merging $n inputs from $*"
"$binary" -merge=1 "${options[@]}" "$corpus" "$union" >"$union.log" 2>&1 || {
  tail -n 20 "$union.log" >&2
  rm -f "$union.log"
  exit 1
}
rm -f "$union.log"
echo "$corpus after: $(coverage)"
