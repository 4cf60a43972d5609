#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Debian's gdb going back through a boot under quarn-board --gdb: reverse-stepi
# from the breakpoint on SetDebugMask, reverse-continue with a watchpoint on
# the debug level from the run's last instruction, reverse-finish out of
# SerialPortWrite. Each stop reached going back must hold what a forward run
# stopped at the same instruction count (--stop-at-instruction) holds: the
# registers, and the memory the image may write (its own, the firmware's
# region, the top of the stack). Bounded: each gdb and run is killed after 60 s.
set -euo pipefail
board=$1 source=$2
work=$(mktemp -d)
run_pid=
trap 'kill $run_pid 2>/dev/null || true; rm -rf "$work"' EXIT

. "$(dirname "$0")/gdb-stub.sh"
command -v gdb >/dev/null || { echo "gdb is not installed (scripts/install-deps.sh)"; exit 1; }
args=(run --json --set-debug-mask 0x80000046)
"$board" "${args[@]}" >"$work/plain.json"
read -r total load size < <(python3 -c 'import json,sys
j = json.load(open(sys.argv[1])); print(j["instructions"], j["loadBase"], j["imageSize"])' "$work/plain.json")

# debug_run NAME EXTRA-OPTIONS...: runs quarn-board under gdb with the commands in
# $work/NAME.gdb (after the connection and the symbols); output in $work/NAME.txt.
debug_run() {
  local name=$1
  shift
  start_stub "$work/$name.json" "$work/$name.stub" "${args[@]}" "$@"
  { printf 'set pagination off\nset confirm off\ntarget remote 127.0.0.1:%s\n%s\n' "$port" "$symbols"
    printf 'source %s/tools/gdb/quarn-frames.py\n' "$source"
    cat "$work/$name.gdb"; } >"$work/$name.commands"
  (cd "$source" && timeout 60 gdb -nx -batch -x "$work/$name.commands") >"$work/$name.txt" 2>&1 || true
  wait $run_pid || true
  run_pid=
}

# What a stop holds, into files named after it.
state() {
  cat <<GDB
pipe monitor position | cat >$work/$1.position
pipe info registers rax rbx rcx rdx rsi rdi rbp rsp r8 r9 r10 r11 r12 r13 r14 r15 rip eflags | cat >$work/$1.registers
dump binary memory $work/$1.image $load $((load + size))
dump binary memory $work/$1.firmware 0x10000 0x100000
dump binary memory $work/$1.stack 0x2fc000 0x300000
GDB
}

cat >"$work/back.gdb" <<GDB
break SetDebugMask
continue
delete
$(state atbreak)
reverse-stepi
$(state stepped)
kill
GDB
debug_run back

cat >"$work/watch.gdb" <<GDB
watch mCurrentDebugLevel
reverse-continue
printf "LEVEL=%#x\n", mCurrentDebugLevel
$(state watched)
delete
break SerialPortWrite
reverse-continue
reverse-finish
$(state finished)
kill
GDB
debug_run watch --stop-at-instruction $((total - 1))

failed=0
fail() {
  echo "FAIL: $1"
  failed=1
}
expect() { # file, pattern, what it shows
  grep -Eq -- "$2" "$work/$1.txt" || fail "$3 (no match in $1 for: $2)"
}
position() { sed -n 's/^instruction \([0-9]*\)$/\1/p' "$work/$1.position" 2>/dev/null; }

at_break=$(position atbreak) stepped=$(position stepped)
[ -n "$at_break" ] && [ "$stepped" = "$((at_break - 1))" ] ||
  fail "reverse-stepi goes one instruction back ($at_break -> $stepped)"
expect watch "^Hardware watchpoint 1: mCurrentDebugLevel" "the watchpoint"
expect watch "^Old value = 2147483718$" "going back, the level the protocol set is the old value"
expect watch "^New value = 2147483712$" "and the level before it the new one"
expect watch "^SetDebugMask \(NewDebugMask=2147483718\) at debug/DebugLevelLib.cpp:[0-9]+" "the watchpoint stops in SetDebugMask"
expect watch "^LEVEL=0x80000040$" "before the write, the level it replaced"
expect watch "^Breakpoint 2, SerialPortWrite \(Buffer=.*\"QuarnDxe - Start\\\\r\\\\n\"" "reverse-continue back to SerialPortWrite"
expect watch "in DebugPrint[A-Za-z]* \(.* at debug/DebugLib.cpp:[0-9]+" "reverse-finish into DebugPrint's part that writes the message"
expect watch "^[0-9]+\s+SerialPortWrite\(" "at the call"

# Each stop reached going back against a forward run stopped at its count.
for stop in stepped watched finished; do
  n=$(position $stop)
  if [ -z "$n" ]; then
    fail "no position for the $stop stop"
    continue
  fi
  cat >"$work/forward-$stop.gdb" <<GDB
$(state forward-$stop)
kill
GDB
  debug_run forward-$stop --stop-at-instruction "$n"
  [ "$(position forward-$stop)" = "$n" ] || fail "the forward run stops at $n"
  for part in registers image firmware stack; do
    cmp -s "$work/$stop.$part" "$work/forward-$stop.$part" ||
      fail "the $stop stop's $part differ from a forward run stopped at instruction $n"
  done
done

if [ $failed -ne 0 ] || [ -n "${QUARN_SHOW:-}" ]; then
  for name in back watch; do
    echo "---- $name stub"; cat "$work/$name.stub"; echo "---- $name gdb"; cat "$work/$name.txt"
  done
fi
exit $failed
