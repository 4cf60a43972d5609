#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Debian's gdb in batch mode against quarn-board --gdb, started by the very
# command the stub prints: the symbol file's addresses are where the image's
# code and data run, a static function breaks by its plain name, backtraces
# name every frame plainly with its source line and end at DriverImageEntry,
# a breakpoint on DebugPrint stops with the caller in the backtrace and the
# banner as the format (its text, no symbol name), a watchpoint on the debug level fires when the Debug Mask
# protocol sets it, a step moves by one instruction, and the run's result is
# the one without gdb. Bounded: gdb and the run are killed after 60 s.
set -euo pipefail
board=$1 map=$2 source=$3
work=$(mktemp -d)
trap 'kill $run_pid 2>/dev/null || true; rm -rf "$work"' EXIT
run_pid=

command -v gdb >/dev/null || { echo "gdb is not installed (scripts/install-deps.sh)"; exit 1; }
args=(run --json --set-debug-mask 0x80000046)

"$board" "${args[@]}" >"$work/plain.json" && plain_status=0 || plain_status=$?

. "$(dirname "$0")/gdb-stub.sh"
start_stub "$work/gdb.json" "$work/stub.txt" "${args[@]}"
[ -n "$attach" ] || { cat "$work/stub.txt"; exit 1; }

cat >"$work/commands.gdb" <<GDB
set pagination off
info address DebugPrint
info address mCurrentDebugLevel
break ProgramUart
continue
backtrace
echo BT-END\n
delete
break DebugPrint
continue
backtrace
echo BT-END\n
print Format
printf "FORMAT=%s|\n", Format
watch mCurrentDebugLevel
continue
backtrace 1
printf "LEVEL=%#x\n", mCurrentDebugLevel
delete
printf "PC0=%#lx\n", \$pc
stepi
printf "PC1=%#lx\n", \$pc
continue
GDB
# The printed command, as a person would paste it, plus batch mode.
(cd "$source" && eval "timeout 60 $attach -nx -batch -x '$work/commands.gdb'") </dev/null \
  >"$work/gdb.txt" 2>&1 || true
wait $run_pid && gdb_status=0 || gdb_status=$?
run_pid=

failed=0
expect() { # pattern, what it shows
  if ! grep -Eq -- "$1" "$work/gdb.txt"; then
    echo "FAIL: $2 (no match for: $1)"
    failed=1
  fi
}

# Where gdb puts DebugPrint and the level is where the image has them.
preferred=$(sed -n 's/.*Preferred load address is \([0-9a-fA-F]*\).*/\1/p' "$map")
load=$(grep -o "loaded at 0x[0-9a-f]*" "$work/stub.txt" | head -1 || true)
for symbol in DebugPrint mCurrentDebugLevel; do
  at=$(awk -v s="$symbol" '$2 == s { print $3 }' "$map")
  expected=$(printf "0x%x" $((0x$at - 0x$preferred + 0x1000000)))
  expect "\"?$symbol.* at address $expected\\." "gdb's $symbol is the image's ($expected)"
done
expect "^Breakpoint 1, ProgramUart \(Base=1016, Divisor=1\) at serial/SerialPortLib.cpp:[0-9]+" \
  "a static function by its plain name"
expect "^#1 .* in SerialPortInitialize \(\) at serial/SerialPortLib.cpp:[0-9]+" "ProgramUart's caller"
expect "^Breakpoint 2, DebugPrint \(ErrorLevel=64, Format=.*\"QuarnDxe - Start\\\\n\"\) at debug/DebugLib.cpp:[0-9]+" "the breakpoint by name"
expect "^[0-9]+\s+VA_START\(Marker, Format\);" "the source line at the stop"
expect "^#1 .* in QuarnDxeEntryPoint \(\) at driver/QuarnDxe.cpp:[0-9]+" "the caller in the backtrace"
# The handle may be optimised out in the frame; the function and its frame are the point.
expect "^#3 .*DriverImageEntry \(ImageHandle=[^,]*, SystemTable=" "the entry point at the bottom"
expect "^FORMAT=QuarnDxe - Start$" "the format argument as the banner"
expect '^\$1 = 0x[0-9a-f]+ "QuarnDxe - Start\\n"$' "print Format: the address and the text, no symbol"
expect "^Hardware watchpoint 3: mCurrentDebugLevel" "the watchpoint"
expect "^New value = 2147483718$" "the level the protocol set"
expect "^#0 .*SetDebugMask \(.*NewDebugMask=2147483718\) at debug/DebugLevelLib.cpp" "the watchpoint fires in SetDebugMask"
expect "^LEVEL=0x80000046$" "the level read through the symbol file"
expect "exited normally" "the run to its end"
# Each backtrace ends at DriverImageEntry; every frame is named plainly, with
# its source line, and none is the firmware's or a guess.
if ! awk '/^#/ { last = $0; n++ } /^BT-END$/ { if (last !~ /^#[0-9]+ +(0x[0-9a-f]+ in )?DriverImageEntry \(/) bad = 1; last = "" } END { exit bad || n < 6 }' "$work/gdb.txt"; then
  echo "FAIL: a backtrace that does not end at DriverImageEntry"
  failed=1
fi
if grep -E '^#' "$work/gdb.txt" | grep -Ev '^#[0-9]+ +(0x[0-9a-f]+ in )?[A-Za-z_][A-Za-z_0-9]* \(.*\) at [a-z/]+[A-Za-z]+\.cpp:[0-9]+$' | grep -q .; then
  echo "FAIL: a frame without a plain name and source line:"
  grep -E '^#' "$work/gdb.txt" | grep -Ev '^#[0-9]+ +(0x[0-9a-f]+ in )?[A-Za-z_][A-Za-z_0-9]* \(.*\) at [a-z/]+[A-Za-z]+\.cpp:[0-9]+$'
  failed=1
fi
if grep -q "(y or n)" "$work/gdb.txt"; then
  echo "FAIL: gdb asked (y or n)"
  failed=1
fi
pc0=$(sed -n 's/^PC0=//p' "$work/gdb.txt") pc1=$(sed -n 's/^PC1=//p' "$work/gdb.txt")
if [ -z "$pc0" ] || [ "$pc0" = "$pc1" ]; then
  echo "FAIL: stepi did not move the processor ($pc0 -> $pc1)"
  failed=1
fi

# The same boot as without gdb: status and every record but the wall clock.
strip_wall() { python3 -c 'import json,sys
def clean(v):
    if isinstance(v, dict): return {k: clean(x) for k, x in v.items() if k != "wallNs"}
    if isinstance(v, list): return [clean(x) for x in v]
    return v
print(json.dumps(clean(json.load(open(sys.argv[1]))), sort_keys=True))' "$1"; }
if [ "$gdb_status" != "$plain_status" ] || [ "$(strip_wall "$work/plain.json")" != "$(strip_wall "$work/gdb.json")" ]; then
  echo "FAIL: the run under gdb differs from the run without it (status $gdb_status vs $plain_status)"
  failed=1
fi

if [ $failed -ne 0 ] || [ -n "${QUARN_SHOW:-}" ]; then
  echo "---- stub"; cat "$work/stub.txt"; echo "---- gdb"; cat "$work/gdb.txt"
fi
exit $failed
