#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The main job: builds QuarnDxe.efi and quarn-board (nothing else) and boots
# the image on the default simulated board. Quiet when the build is up to
# date; the build's output appears only when it fails. Extra arguments go to
# `quarn-board run` (try --help).
#
# scripts/run.sh --firmware [--level HEX]: builds QuarnDxe.ffs and quarn-fv,
# inserts the driver into Debian's OVMF_CODE_4M.fd and boots that firmware in
# QEMU with COM1 on this terminal (COM2 goes to build/host/firmware-boot/com2.log).
# The firmware's own DXE dispatcher runs the driver. CMOS 0x7A-0x7D is set to the
# level first (default 0x80000040: DEBUG_ERROR and DEBUG_INFO, so the banner
# shows). The machine ends in the firmware's shell: `reset -s` or Ctrl-C ends it.
# COM1 is also kept in build/host/firmware-boot/com1.log.
#
# scripts/run.sh --firmware --secure-boot: the same on Debian's Secure Boot
# pair (OVMF_CODE_4M.snakeoil.fd, OVMF_VARS_4M.snakeoil.fd: Secure Boot
# enforced, Debian's test key enrolled). The firmware refuses its own unsigned
# shell, so the machine boots a disk instead: QuarnSecureBootCheck.efi and
# QuarnDxe.efi signed with that test key by scripts/sign-image.sh, and an
# unsigned copy of QuarnDxe.efi. The application shows the flash driver's
# Debug Mask, has the firmware load both copies and ends the machine.
#
# scripts/run.sh --firmware --gdb PORT: the same, with QEMU's gdb stub on
# 127.0.0.1:PORT and the machine halted before its first instruction. It
# prints the gdb command that follows the firmware to the driver's entry and
# loads QuarnDxe.debug where the firmware put it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Builds only the named targets; the build's output is shown only when it fails.
build() {
  scripts/install-deps.sh >&2
  local log
  log=$(mktemp)
  if ! { cmake --preset host && cmake --build --preset host -j 8 --target "$@"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "run.sh: the build failed" >&2
    exit 2
  fi
  rm -f "$log"
}

if [ "${1:-}" != "--firmware" ]; then
  build quarn-board
  if [ "${1:-}" = "--help" ] || [ "${1:-}" = "--version" ]; then
    exec build/host/tools/quarn-board/quarn-board "$@"
  fi
  exec build/host/tools/quarn-board/quarn-board run "$@"
fi
shift
level=0x80000040
gdb_port=
gdb=no
secure=no
while [ $# -gt 0 ]; do
  case "$1" in
    --level)
      [ $# -ge 2 ] || { echo "run.sh: --level needs a value" >&2; exit 2; }
      level=$2; shift 2 ;;
    --gdb)
      [ $# -ge 2 ] || { echo "run.sh: --gdb needs a port" >&2; exit 2; }
      gdb=yes; gdb_port=$2; shift 2 ;;
    --secure-boot) secure=yes; shift ;;
    *) echo "run.sh: unknown option for --firmware: $1 (known: --level HEX, --gdb PORT, --secure-boot)" >&2; exit 2 ;;
  esac
done
if [ $gdb = yes ]; then
  if ! [[ $gdb_port =~ ^[0-9]{1,5}$ ]] || [ $((10#$gdb_port)) -lt 1 ] || [ $((10#$gdb_port)) -gt 65535 ]; then
    echo "run.sh: --gdb '$gdb_port' is not a TCP port (1-65535)" >&2
    exit 2
  fi
  gdb_port=$((10#$gdb_port))
  if (exec 3<>"/dev/tcp/127.0.0.1/$gdb_port") 2>/dev/null; then
    echo "run.sh: --gdb $gdb_port: port 127.0.0.1:$gdb_port is in use" >&2
    exit 2
  fi
fi
if ! [[ $level =~ ^(0x)?[0-9a-fA-F]{1,8}$ ]]; then
  echo "run.sh: --level $level is not a 32-bit hexadecimal number" >&2
  exit 2
fi
level=$((16#${level#0x}))

build quarn-fv QuarnDxeFfs
code=${QUARN_OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
vars=${QUARN_OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
if [ $secure = yes ]; then
  code=${QUARN_OVMF_SECURE_CODE:-/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd}
  vars=${QUARN_OVMF_SECURE_VARS:-/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd}
fi
qemu=${QUARN_QEMU:-qemu-system-x86_64}
for file in "$code" "$vars"; do
  [ -f "$file" ] || { echo "run.sh: no $file (Debian package ovmf)" >&2; exit 2; }
done
command -v "$qemu" >/dev/null || { echo "run.sh: no $qemu (Debian package qemu-system-x86)" >&2; exit 2; }

work=build/host/firmware-boot
mkdir -p "$work"
build/host/tools/quarn-fv/quarn-fv insert "$code" build/host/image/QuarnDxe.ffs \
  -o "$work/OVMF_CODE_4M.QuarnDxe.fd" >&2
cp "$vars" "$work/vars.fd"
chmod u+w "$work/vars.fd"
secure_args=()
if [ $secure = yes ]; then
  disk=$work/secure-boot-disk
  rm -rf "$disk"
  mkdir -p "$disk/EFI/BOOT"
  scripts/sign-image.sh build/host/image/QuarnSecureBootCheck.efi "$disk/EFI/BOOT/BOOTX64.EFI"
  scripts/sign-image.sh build/host/image/QuarnDxe.efi "$disk/EFI/BOOT/QuarnDxe.efi"
  cp build/host/image/QuarnDxe.efi "$disk/EFI/BOOT/QuarnDxe.unsigned.efi"
  # The Secure Boot code stops unless the machine has SMM and its variable
  # flash is reachable only from SMM. The application ends the machine: it
  # powers it off, or at level 0 resets it (the flash test's next boot).
  secure_args=(-machine smm=on -global driver=cfi.pflash01,property=secure,value=on
    -drive "format=raw,file=fat:rw:$disk" -no-reboot)
  echo "signed QuarnSecureBootCheck.efi and QuarnDxe.efi with Debian's test key (never for a product)" >&2
fi

# QEMU waits (-S) until its monitor has written the level into CMOS, so the
# driver reads it on this very boot. The monitor listens on a local port
# picked at random.
port=$((20000 + RANDOM % 20000))
[ "$port" != "$gdb_port" ] || port=$((port + 1))
gdb_args=()
go=cont
if [ -n "$gdb_port" ]; then
  # gdb starts the machine: the monitor only writes the level. The commands
  # file hands FlashBootWatch.py what it needs to find the driver.
  gdb_args=(-gdb "tcp:127.0.0.1:$gdb_port")
  go=
  {
    echo "python import os"
    build/host/firmware-test/quarn-flash-plan watch "$work/OVMF_CODE_4M.QuarnDxe.fd" \
      build/host/image/QuarnDxe.map | sed 's/^\([A-Z_0-9]*\)=\(.*\)$/python os.environ["\1"] = "\2"/'
    for setting in "QUARN_WATCH_SOCKET=127.0.0.1:$gdb_port" QUARN_WATCH_MODE=attach \
      "QUARN_WATCH_COM1=$PWD/$work/com1.log" "QUARN_WATCH_COM2=$PWD/$work/com2.log" \
      "QUARN_WATCH_RESULT=$PWD/$work/watch.txt" \
      "QUARN_WATCH_SYMBOL_TOOL=$PWD/build/host/firmware-test/quarn-flash-plan" \
      "QUARN_WATCH_IMAGE=$PWD/build/host/image/QuarnDxe.efi"; do
      echo "python os.environ[\"${setting%%=*}\"] = \"${setting#*=}\""
    done
    echo "source $PWD/firmware-test/FlashBootWatch.py"
  } >"$work/attach.gdb"
fi
(
  for _ in $(seq 100); do
    if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
      for byte in 0 1 2 3; do
        printf 'o /b 0x70 0x%x\no /b 0x71 0x%x\n' $((0x7A + byte)) $(((level >> (8 * byte)) & 0xFF)) >&3
      done
      [ -z "$go" ] || printf '%s\n' "$go" >&3
      sleep 1
      exit 0
    fi
    sleep 0.1
  done
  echo "run.sh: QEMU's monitor did not answer on port $port" >&2
) 2>/dev/null &
echo "booting OVMF with QuarnDxe in flash (CMOS level $(printf '0x%08X' "$level")); Ctrl-C ends QEMU" >&2
if [ -n "$gdb_port" ]; then
  cat >&2 <<EOF
run.sh: halted before the first instruction; QEMU's gdb stub listens on 127.0.0.1:$gdb_port.
run.sh: in a second terminal, from the source tree:
run.sh:   gdb -q -x $work/attach.gdb
run.sh: gdb follows the firmware to the driver's entry, loads QuarnDxe.debug where the
run.sh: firmware loaded it and prints that add-symbol-file line; then break, continue, ...
run.sh: (plain gdb: target remote 127.0.0.1:$gdb_port; for a load address found another way,
run.sh: build/host/firmware-test/quarn-flash-plan symbol-line build/host/image/QuarnDxe.efi ADDRESS)
EOF
fi
# The firmware clears the screen and homes the cursor as its console starts,
# which would wipe the banner off the terminal: clear-screen codes are dropped
# on the way, and a cursor move becomes a new line (or, back to the row it
# moved to last, a return along that line, as for a countdown or an edit).
"$qemu" -machine q35 -accel tcg -m 256 -display none -nic none -S \
  -drive "if=pflash,format=raw,readonly=on,file=$work/OVMF_CODE_4M.QuarnDxe.fd" \
  -drive "if=pflash,format=raw,file=$work/vars.fd" \
  -chardev "stdio,id=com1,signal=on,logfile=$work/com1.log" -serial chardev:com1 \
  -serial "file:$work/com2.log" \
  -monitor "tcp:127.0.0.1:$port,server=on,wait=off" "${gdb_args[@]}" "${secure_args[@]}" |
  perl -e '$| = 1; my $row = 0;
    while (sysread(STDIN, my $chunk, 4096)) {
      $chunk =~ s/\e\[2J//g;
      $chunk =~ s/\e\[(\d+);(\d+)H/my $move = ($1 == $row ? "\r" : "\r\n") . ($2 > 1 ? "\e[" . ($2 - 1) . "C" : ""); $row = $1; $move/ge;
      print $chunk;
    }'
