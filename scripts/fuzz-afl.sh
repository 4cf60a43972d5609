#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Fuzz campaigns on AFL++, from the same harnesses as the libFuzzer ones
# (scripts/fuzz.sh --engine afl runs this):
#   TARGET SECONDS JOBS [--node NAME --sync DIR [--main]] [--corpus DIR]
#                       [--out DIR] [--runs N]
# JOBS afl-fuzz instances on this machine: one main (-M) and JOBS-1
# secondaries (-S), for SECONDS each (--runs N: until each has run about N
# inputs instead). Alone, the machine is the whole campaign, in
# build/afl/campaigns/TARGET. With --node it is one node of a campaign that
# several machines run: its instances are NAME-0, NAME-1, ..., its folder
# build/afl/nodes/NAME/TARGET (--out DIR elsewhere), and every few seconds
# it copies its instances' queues into DIR and the other nodes' queues from
# DIR, where afl-fuzz imports them; the one node started with --main runs
# the campaign's main instance, which imports from every node and which the
# secondaries of every node import from. A node stopped (Ctrl-C) and started
# again resumes where it was. Seeds: fuzz/TARGET/corpus, or --corpus DIR.
# Crashes and hangs are copied into build/fuzz/findings/TARGET, beside the
# libFuzzer campaigns' findings; exit status 1 when there are new ones, 2 for
# bad usage. QUARN_FUZZ_BUILT=1: the AFL++ build is there (the test suite).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh --engine afl TARGET SECONDS JOBS" \
    "[--node NAME --sync DIR [--main]] [--corpus DIR] [--out DIR] [--runs N]" >&2
  exit 2
}

[ $# -ge 3 ] || usage
target=$1 seconds=$2 jobs=$3
shift 3
node= sync= main=0 seeds=fuzz/$target/corpus out= runs=
while [ $# -gt 0 ]; do
  case "$1" in
    --node) node=${2:-} ;;
    --sync) sync=${2:-} ;;
    --corpus) seeds=${2:-} ;;
    --out) out=${2:-} ;;
    --runs) runs=${2:-} ;;
    --main) main=1; shift; continue ;;
    *) usage ;;
  esac
  [ $# -ge 2 ] || usage
  shift 2
done
if [ ! -d "fuzz/$target/corpus" ]; then
  echo "scripts/fuzz.sh: no fuzz target '$target' (scripts/fuzz.sh --list names them)" >&2
  exit 2
fi
[[ "$seconds" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ ]] || usage
[[ -z "$runs" || "$runs" =~ ^[1-9][0-9]*$ ]] || usage
# afl-fuzz takes instance names of letters, digits, '-' and '_'.
[[ -z "$node" || "$node" =~ ^[A-Za-z0-9_]{1,32}$ ]] || {
  echo "scripts/fuzz.sh: a node name is letters, digits and '_' (up to 32)" >&2
  exit 2
}
if [ -n "$node" ] && [ -z "$sync" ] || [ -z "$node" ] && [ -n "$sync" ]; then
  echo "scripts/fuzz.sh: --node and --sync go together" >&2
  exit 2
fi
if [ -z "$node" ]; then
  node=local main=1
  out=${out:-build/afl/campaigns/$target}
else
  out=${out:-build/afl/nodes/$node/$target}
  mkdir -p "$sync"
fi
[ -d "$seeds" ] || {
  echo "scripts/fuzz.sh: no seed folder $seeds" >&2
  exit 2
}

# A target's options file may ask for a CmpLog instance (a line
# "afl-cmplog"): where inputs must carry magic values and checksums that
# the dictionary cannot foresee.
options=fuzz/$target/$target.options
cmplog=0
if [ -f "$options" ] && grep -qx 'afl-cmplog' "$options"; then
  cmplog=1
fi
if [ "${QUARN_FUZZ_BUILT:-0}" != 1 ]; then
  scripts/install-deps.sh
  echo "building the AFL++ fuzz targets (preset afl, in build/afl; a minute or two the first time)"
  cmake --preset afl >/dev/null
  cmake --build --preset afl -j "$jobs" >/dev/null
  if [ "$cmplog" = 1 ]; then
    echo "building the CmpLog build of the fuzz targets (preset afl-cmplog, in build/afl-cmplog)"
    cmake --preset afl-cmplog >/dev/null
    cmake --build --preset afl-cmplog -j "$jobs" >/dev/null
  fi
fi
binary=build/afl/fuzz/$target
findings=build/fuzz/findings/$target
mkdir -p "$out" "$findings"

# libFuzzer's input bound, where the target sets one, bounds AFL++'s too.
flags=(-t 10000 -m none -x "fuzz/$target/$target.dict")
maxLen=$( (grep -E '^-max_len=' "$options" 2>/dev/null || true) | sed -E 's/^-max_len=//' | tail -1)
[ -z "$maxLen" ] || flags+=(-G "$maxLen")
if [ -n "$runs" ]; then flags+=(-E "$runs"); else flags+=(-V "$seconds"); fi

# Status lines come from this script; instances bind to free cores where
# there are some, resume their own folder when it is there, and look at the
# others' finds a minute apart (AFL++'s least; the main twice as often) and
# first thing when they start.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_TRY_AFFINITY=1 AFL_AUTORESUME=1 AFL_SYNC_TIME=1
export AFL_IMPORT_FIRST=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_CMPLOG_ONLY_NEW=1

# One copy between this node and the sync folder: this node's instances'
# queues out, the other nodes' in. Queue entries are written once and never
# change; rsync writes each under a dot name and renames it, so afl-fuzz
# (which skips dot names) never reads one half copied.
exchange() {
  [ -n "$sync" ] || return 0
  local dir name
  for dir in "$out"/"$node"-*/; do
    [ -d "$dir/queue" ] || continue
    name=$(basename "$dir")
    mkdir -p "$sync/$name/queue"
    rsync -a --exclude='.*' "$dir/queue/" "$sync/$name/queue/"
    # Secondaries import from the main only, which afl-fuzz marks by a file
    # in its folder while it runs; the mark in the sync folder stays.
    if [ "$main" = 1 ] && [ "$name" = "$node-0" ]; then touch "$sync/$name/is_main_node"; fi
  done
  for dir in "$sync"/*/; do
    [ -d "$dir/queue" ] || continue
    name=$(basename "$dir")
    [[ "$name" == "$node"-* ]] && continue
    mkdir -p "$out/$name/queue"
    rsync -a --exclude='.*' "$dir/queue/" "$out/$name/queue/"
    if [ -e "$dir/is_main_node" ]; then touch "$out/$name/is_main_node"; else rm -f "$out/$name/is_main_node"; fi
  done
}

# stat FILE KEY: one figure of an instance's fuzzer_stats, which afl-fuzz
# writes whole when it ends (and once a minute before).
stat() { sed -nE "s/^$2 +: ([0-9.]+).*/\1/p" "$1" 2>/dev/null | head -1; }
# The local instances' figures: executions, executions a second, the most
# edges one of them reached, crashes and hangs. While they run, from the
# last line of each one's plot_data (every five seconds); at the end, from
# fuzzer_stats.
figures() {
  local dir total=0 rate=0 edges=0 found=0 t r e c h
  for dir in "$out"/"$node"-*/; do
    if [ "$1" = end ] && [ -f "$dir/fuzzer_stats" ]; then
      t=$(stat "$dir/fuzzer_stats" execs_done) r=$(stat "$dir/fuzzer_stats" execs_per_sec)
      e=$(stat "$dir/fuzzer_stats" edges_found) c=$(stat "$dir/fuzzer_stats" saved_crashes)
      h=$(stat "$dir/fuzzer_stats" saved_hangs)
    elif [ -f "$dir/plot_data" ] && [ "$(wc -l <"$dir/plot_data")" -gt 1 ]; then
      # relative_time, cycles_done, cur_item, corpus_count, pending_total,
      # pending_favs, map_size, saved_crashes, saved_hangs, max_depth,
      # execs_per_sec, total_execs, edges_found
      IFS=', ' read -r _ _ _ _ _ _ _ c h _ r t e <<<"$(tail -1 "$dir/plot_data")"
    else
      continue
    fi
    total=$((total + t)) rate=$((rate + ${r%.*})) found=$((found + c + h))
    [ "$e" -le "$edges" ] || edges=$e
  done
  echo "$total $rate $edges $found"
}

# Crashes and hangs into the findings folder, named as libFuzzer names its
# own, by kind and the input's SHA-1, so that one input found twice is one.
collect() {
  local file kind sum
  for file in "$out"/"$node"-*/crashes/id:* "$out"/"$node"-*/hangs/id:*; do
    [ -f "$file" ] || continue
    kind=crash
    [ "$(basename "$(dirname "$file")")" = crashes ] || kind=hang
    sum=$(sha1sum "$file" | cut -d' ' -f1)
    [ -e "$findings/afl-$kind-$sum" ] || cp "$file" "$findings/afl-$kind-$sum"
  done
}

failures() { find "$findings" -type f ! -name 'slow-unit-*' | wc -l; }
before=$(failures)
stamp=$(mktemp) # older than anything this campaign finds
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "$stamp"
  [ -z "${union:-}" ] || rm -rf "$union" "$union.map" "$union.parts"
}
trap cleanup EXIT
trap 'stopped=1' INT TERM
stopped=0

role="on its own"
if [ "$node" != local ]; then
  role="as node $node (sync folder $sync)"
  [ "$main" = 0 ] || role="as node $node, the main (sync folder $sync)"
fi
length="${seconds}s"
[ -z "$runs" ] || length="$runs executions an instance"
echo "fuzzing $target for $length on $jobs AFL++ instances $role; findings go to $findings"
exchange
# A resumed instance counts its executions on from where it stopped.
read -r earlier _ <<<"$(figures end)"
for ((i = 0; i < jobs; i++)); do
  name=$node-$i
  if [ "$i" -eq 0 ] && [ "$main" = 1 ]; then role=(-M "$name"); else role=(-S "$name"); fi
  extra=()
  # The main instance (or a node's first) runs CmpLog where the target asks.
  if [ "$i" -eq 0 ] && [ "$cmplog" = 1 ]; then extra=(-c "build/afl-cmplog/fuzz/$target"); fi
  afl-fuzz -i "$seeds" -o "$out" "${role[@]}" "${flags[@]}" "${extra[@]}" -- "$binary" \
    >"$out/$name.log" 2>&1 &
  pids+=($!)
done

# A status line every ten seconds, as libFuzzer's go by; the copies to and
# from the sync folder twice as often.
started=$(date +%s)
next=$((started + 10)) half=0
running() {
  local pid
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}
while running && [ "$stopped" = 0 ]; do
  sleep 1 &
  wait $! || true
  if [ "$(date +%s)" -ge "$((next - 5))" ] && [ "$half" = 0 ]; then
    half=1
    exchange
  fi
  if [ "$(date +%s)" -ge "$next" ]; then
    next=$((next + 10)) half=0
    exchange
    # afl-fuzz rewrites its figures about once a minute: a line when they
    # have moved.
    line=$(figures running)
    if [ "$line" != "${shown:-}" ] && [ "${line%% *}" -gt "$earlier" ]; then
      shown=$line
      read -r total rate edges found <<<"$line"
      echo "#$((total - earlier))  edges: $edges  exec/s: $rate  findings: $found  instances: $jobs"
    fi
  fi
done
status=0
for pid in "${pids[@]}"; do
  [ "$stopped" = 0 ] || kill -INT "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
done
pids=()
exchange
elapsed=$(($(date +%s) - started))
for ((i = 0; i < jobs; i++)); do
  if grep -q 'PROGRAM ABORT' "$out/$node-$i.log"; then
    echo "$target: afl-fuzz $node-$i stopped:" >&2
    grep -A2 'PROGRAM ABORT' "$out/$node-$i.log" | sed 's/\x1b\[[0-9;]*m//g' >&2
    status=1
  fi
done

read -r total rate edges found <<<"$(figures end)"
total=$((total - earlier))
average=$((total / (elapsed > 0 ? elapsed : 1)))
# Edges that the node's queues reach (its instances' and what it imported),
# out of all in the map, as afl-showmap counts them over every entry.
# (afl-showmap reads regular files only: links in a dot folder that
# afl-fuzz does not look at.)
union=$(mktemp -d -p "$out" .union.XXXXXX)
for file in "$out"/*/queue/id:*; do
  [ -f "$file" ] || continue
  name=$(basename "$(dirname "$(dirname "$file")")")-${file##*/id:}
  ln "$file" "$union/$name" 2>/dev/null || cp "$file" "$union/$name"
done
map=$(afl-showmap -C -i "$union" -o "$union.map" -t 10000 -m none -- "$binary" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' || true)
rm -f "$union.map"
reached=$(sed -nE 's/.*Captured ([0-9]+) tuples \(map size ([0-9]+).*/\1/p' <<<"$map")
all=$(sed -nE 's/.*Captured ([0-9]+) tuples \(map size ([0-9]+).*/\2/p' <<<"$map")
if [ -f "fuzz/$target/coverage.py" ]; then
  # The image's own instructions reached, by function, as the libFuzzer
  # engine prints them.
  reachedFile=$union.reached
  # The replay runs the files it is given one by one; JOBS of them at once.
  mkdir -p "$union.parts"
  find "$union" -type f -print0 | xargs -0 -r -P "$jobs" -n 32 sh -c \
    'parts=$0 binary=$1; shift; QUARN_IMAGE_BOOT_COVERAGE=$(mktemp -p "$parts") "$binary" "$@" \
       >/dev/null 2>&1 || true' "$union.parts" "$binary"
  cat "$union.parts"/* 2>/dev/null | sort -u >"$reachedFile"
  if [ -s "$reachedFile" ]; then
    python3 "fuzz/$target/coverage.py" build/afl/image/QuarnDxe.efi build/afl/image/QuarnDxe.map \
      "$reachedFile" | sed 's/^/  /'
  fi
  rm -rf "$union.parts" "$reachedFile"
fi
collect
after=$(failures)
new=$((after - before))
echo "$target: $total executions in ${elapsed}s ($average exec/s over $jobs instances," \
  "$((average / jobs)) an instance), corpus reaches ${reached:-?} of ${all:-?} edges" \
  "(AFL++'s map), $new new findings"
if [ "$new" -gt 0 ]; then
  find "$findings" -type f -name 'afl-*' -newer "$stamp" | while read -r file; do
    echo "  replay: $binary $file"
  done
  exit 1
fi
if [ "$status" -ne 0 ] && [ "$stopped" = 0 ]; then
  echo "$target: afl-fuzz ended with status $status" >&2
  exit 1
fi
