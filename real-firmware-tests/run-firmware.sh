#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# scripts/run.sh --firmware as a person or a script uses it, against Debian's
# QEMU and OVMF. Bounded: every boot and gdb is killed after 150 s.
#
#   run-firmware.sh SOURCE BUILD exit-at-shell
#     the boot powers off at the shell with status 0 and the banner among
#     COM1's lines, laid out as a terminal shows them (no clear-screen or other
#     codes left); at level 0 the status is 1.
#   run-firmware.sh SOURCE BUILD secure-boot
#     --secure-boot on variables that do not enforce Secure Boot (Debian's
#     plain OVMF_VARS_4M.fd): the unsigned copy loads, and the status is 1 with
#     one line naming the failed check; on the Secure Boot pair at level 0 (the
#     application resets instead of powering off) every check passes, status 0.
#   run-firmware.sh SOURCE BUILD gdb
#     gdb in batch mode by the printed commands file: a static function breaks
#     by its plain name, backtraces name every frame plainly with its source
#     line and end at DriverImageEntry, and the format prints as its text.
# Exit status 77 (skipped) without QEMU, OVMF or gdb, or when BUILD is not
# the tree scripts/run.sh builds (SOURCE/build/host).
set -euo pipefail
source=$1 build=$2 mode=$3
work=$(mktemp -d)
run_pid=
trap '[ -z "$run_pid" ] || kill -- -$run_pid 2>/dev/null || true; rm -rf "$work"' EXIT

[ "$(cd "$build" && pwd -P)" = "$(cd "$source/build/host" 2>/dev/null && pwd -P)" ] ||
  { echo "skipped: scripts/run.sh builds $source/build/host, not $build"; exit 77; }
for need in "${QUARN_QEMU:-qemu-system-x86_64}" gdb; do
  command -v "$need" >/dev/null || { echo "skipped: no $need"; exit 77; }
done
[ -f "${QUARN_OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}" ] || { echo "skipped: no OVMF"; exit 77; }
cd "$source"

failed=0
expect() { # file, pattern, what it shows
  if ! grep -Eq -- "$2" "$1"; then
    echo "FAIL: $3 (no match for: $2)"
    failed=1
  fi
}

case "$mode" in
  exit-at-shell)
    status=0
    timeout 150 scripts/run.sh --firmware --exit-at-shell --time-limit 100 </dev/null \
      >"$work/com1.txt" 2>"$work/err.txt" || status=$?
    [ "$status" = 0 ] || { echo "FAIL: exit status $status with the banner's level"; failed=1; }
    expect "$work/com1.txt" '^QuarnDxe - Start$' "the banner on a line of its own"
    expect "$work/com1.txt" '^Shell> reset -s$' "the shell reached and told to power off"
    expect "$work/err.txt" 'the banner "QuarnDxe - Start" came on COM1' "the verdict"
    if grep -q $'\e' "$work/com1.txt"; then
      echo "FAIL: terminal codes left in COM1's text"
      failed=1
    fi
    status=0
    timeout 150 scripts/run.sh --firmware --level 0 --exit-at-shell --time-limit 100 </dev/null \
      >"$work/quiet.txt" 2>"$work/quiet-err.txt" || status=$?
    [ "$status" = 1 ] || { echo "FAIL: exit status $status at level 0 (expected 1)"; failed=1; }
    expect "$work/quiet.txt" '^Shell> reset -s$' "the shell reached at level 0"
    if grep -q "QuarnDxe" "$work/quiet.txt"; then
      echo "FAIL: the driver printed at level 0"
      failed=1
    fi
    ;;
  secure-boot)
    for need in sbsign sbverify openssl; do
      command -v "$need" >/dev/null || { echo "skipped: no $need"; exit 77; }
    done
    for file in /usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd /usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd \
      /usr/share/OVMF/OVMF_VARS_4M.fd; do
      [ -f "$file" ] || { echo "skipped: no $file"; exit 77; }
    done
    status=0
    QUARN_OVMF_SECURE_VARS=/usr/share/OVMF/OVMF_VARS_4M.fd timeout 150 \
      scripts/run.sh --firmware --secure-boot </dev/null >"$work/open.txt" 2>"$work/open-err.txt" ||
      status=$?
    [ "$status" = 1 ] || { echo "FAIL: exit status $status without Secure Boot enforced (expected 1)"; failed=1; }
    expect "$work/open-err.txt" \
      '^run\.sh: Secure Boot check failed: unsigned-driver/load-refused \(status=0\); the firmware reports secure-boot 00 setup-mode 01' \
      "the verdict names the failed check and the firmware's state"
    status=0
    timeout 150 scripts/run.sh --firmware --secure-boot --level 0 </dev/null \
      >"$work/quiet.txt" 2>"$work/quiet-err.txt" || status=$?
    [ "$status" = 0 ] || { echo "FAIL: exit status $status at level 0 on the Secure Boot pair"; failed=1; }
    expect "$work/quiet.txt" '^QUARN-FWTEST RESET$' "the application's last line at level 0"
    expect "$work/quiet-err.txt" '^run\.sh: all [0-9]+ Secure Boot checks passed \(secure-boot 01 setup-mode 00\)$' \
      "the verdict at level 0"
    ;;
  gdb)
    for attempt in 1 2 3; do
      port=$((20000 + RANDOM % 20000))
      setsid timeout 150 scripts/run.sh --firmware --gdb "$port" </dev/null \
        >"$work/com1.txt" 2>"$work/err.txt" &
      run_pid=$!
      for _ in $(seq 600); do
        grep -q "gdb -q -x" "$work/err.txt" 2>/dev/null && break
        kill -0 $run_pid 2>/dev/null || break
        sleep 0.1
      done
      grep -q "gdb -q -x" "$work/err.txt" && break
      wait $run_pid || true
      run_pid=
    done
    attach=$(sed -n 's/^run.sh:   gdb -q -x \(.*\)$/\1/p' "$work/err.txt")
    [ -n "$attach" ] || { cat "$work/err.txt"; exit 1; }
    cat >"$work/commands.gdb" <<'GDB'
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
kill
GDB
    timeout 150 gdb -q -nx -batch -x "$attach" -x "$work/commands.gdb" </dev/null \
      >"$work/gdb.txt" 2>&1 || true
    wait $run_pid || true
    run_pid=
    file=$work/gdb.txt
    expect "$file" "^QuarnDxe: stopped at its entry in the firmware" "the driver's entry reached"
    expect "$file" "^Breakpoint [0-9]+, ProgramUart \(Base=1016, Divisor=1\) at serial/SerialPortLib.cpp:[0-9]+" \
      "a static function by its plain name"
    expect "$file" "^#1 .* in SerialPortInitialize \(\) at serial/SerialPortLib.cpp:[0-9]+" "its caller"
    expect "$file" "^#0  DebugPrint \(ErrorLevel=64, Format=0x[0-9a-f]+ \"QuarnDxe - Start\\\\n\"\)" \
      "DebugPrint with the banner as its format"
    expect "$file" '^\$1 = 0x[0-9a-f]+ "QuarnDxe - Start\\n"$' "print Format: the address and the text"
    if ! awk '/^#/ { last = $0; n++ } /^BT-END$/ { if (last !~ /^#[0-9]+ +(0x[0-9a-f]+ in )?DriverImageEntry \(/) bad = 1; last = "" } END { exit bad || n < 6 }' "$file"; then
      echo "FAIL: a backtrace that does not end at DriverImageEntry"
      failed=1
    fi
    frame='^#[0-9]+ +(0x[0-9a-f]+ in )?[A-Za-z_][A-Za-z_0-9]* \(.*\) at [a-z/]+[A-Za-z]+\.cpp:[0-9]+$'
    if grep -E '^#' "$file" | grep -Evq "$frame"; then
      echo "FAIL: a frame without a plain name and source line:"
      grep -E '^#' "$file" | grep -Ev "$frame"
      failed=1
    fi
    ;;
  *) echo "usage: run-firmware.sh SOURCE BUILD exit-at-shell|secure-boot|gdb"; exit 2 ;;
esac

if [ $failed -ne 0 ] || [ -n "${QUARN_SHOW:-}" ]; then
  for f in "$work"/*.txt; do echo "---- $(basename "$f")"; cat -v "$f"; done
fi
exit $failed
