#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The main job: builds what the README's commands use (quarn-board, quarn-fv,
# quarn-flash-plan, QuarnDxe.efi with its .debug, .map and .ffs) and boots the
# image on the default simulated board. It says what it builds as it goes and
# is silent when everything is up to date; the build's full output appears only
# when it fails. Extra arguments go to `quarn-board run` (try --help).
# QUARN_JOBS=N sets the build's parallel jobs (8).
#
# scripts/run.sh --firmware [--level HEX]: inserts the driver into Debian's
# OVMF_CODE_4M.fd and boots that firmware in QEMU with COM1 on this terminal
# (COM2 goes to build/host/firmware-boot/com2.log). The firmware's own DXE
# dispatcher runs the driver. The CMOS debug-level bytes are set to the level
# first (default: the server board's, DEBUG_ERROR and DEBUG_INFO, so the banner
# shows; `quarn-flash-plan server-level` prints it). The machine ends in the
# firmware's shell: `reset -s` or Ctrl-C ends it. COM1 is also kept in
# build/host/firmware-boot/com1.log.
#
# scripts/run.sh --firmware --exit-at-shell [--time-limit SECONDS]: the same
# boot for scripts: once the shell's prompt appears, `reset -s` is typed into
# it and the machine powers off; QEMU is stopped at the time limit (default
# 120 s) otherwise. Exit status 0 when the driver's banner came on COM1, 1 when
# it did not.
#
# scripts/run.sh --firmware --secure-boot: the same on Debian's Secure Boot
# pair (OVMF_CODE_4M.snakeoil.fd, OVMF_VARS_4M.snakeoil.fd: Secure Boot
# enforced, Debian's test key enrolled). The firmware refuses its own unsigned
# shell, so the machine boots a disk instead: QuarnSecureBootCheck.efi and
# QuarnDxe.efi signed with that test key by scripts/sign-image.sh, and an
# unsigned copy of QuarnDxe.efi. The application shows the flash driver's
# Debug Mask, has the firmware load both copies and ends the machine. Exit
# status 0 when the application came to its end (powered off, or at level 0
# reset) with every check passed, 1 when a check failed or it never came
# there. COM1 goes to standard output as it comes; the closing verdict line
# ("run.sh: all N Secure Boot checks passed", or the failed checks) to
# standard error. --level HEX works here as above.
#
# scripts/run.sh --firmware --gdb PORT: the same, with QEMU's gdb stub on
# 127.0.0.1:PORT and the machine halted before its first instruction. It
# prints the gdb command that follows the firmware to the driver's entry and
# loads QuarnDxe.debug where the firmware put it, with the frame help.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the README's commands run, one build for all of them.
targets=(quarn-board quarn-fv quarn-flash-plan QuarnDxeFfs)

# Builds the targets. Quiet when there is nothing to do (the image tree's
# always-run steps aside); otherwise one line says so and one line names each
# program or file as it is made. The build's whole output is shown only when
# it fails.
build() {
  scripts/install-deps.sh >&2
  local log status
  log=$(mktemp)
  if [ ! -f build/host/build.ninja ]; then
    echo "run.sh: configuring build/host (cmake --preset host)" >&2
    if ! cmake --preset host >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      echo "run.sh: the configuration failed" >&2
      exit 2
    fi
  fi
  set +o pipefail
  cmake --build --preset host -j "${QUARN_JOBS:-8}" --target "${targets[@]}" 2>&1 | tee "$log" |
    perl -ne 'BEGIN { $| = 1 } next unless /^\[\d+\/\d+\] (.*)$/; my $step = $1;
      next if $step =~ /(build|install) step for .quarn_image.|^Completed .quarn_image./;
      print "run.sh: building '"${targets[*]}"' in build/host\n" unless $said++;
      print "run.sh:   $1\n" if $step =~ /^(?:Linking \S+ \S+ |Generating |Wrapping .* into )(\S+)$/' >&2
  status=${PIPESTATUS[0]}
  set -o pipefail
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    rm -f "$log"
    echo "run.sh: the build failed" >&2
    exit 2
  fi
  rm -f "$log"
}

# The header comment above, as the script's own help.
usage() {
  sed -n '3,/^set -euo pipefail/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
}
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ] ||
  { [ "${1:-}" = "--firmware" ] && [ "${2:-}" = "--help" ]; }; then
  usage
  [ "${1:-}" = "--firmware" ] && exit 0
  echo
  echo "quarn-board's options (building it first if needed):"
  build
  exec build/host/tools/quarn-board/quarn-board --help
fi

if [ "${1:-}" != "--firmware" ]; then
  build
  if [ "${1:-}" = "--version" ]; then
    exec build/host/tools/quarn-board/quarn-board "$@"
  fi
  exec build/host/tools/quarn-board/quarn-board run "$@"
fi
shift
level=
gdb_port=
gdb=no
exit_at_shell=no
time_limit=120
secure=no
while [ $# -gt 0 ]; do
  case "$1" in
    --level)
      [ $# -ge 2 ] || { echo "run.sh: --level needs a value" >&2; exit 2; }
      level=$2; shift 2 ;;
    --gdb)
      [ $# -ge 2 ] || { echo "run.sh: --gdb needs a port" >&2; exit 2; }
      gdb=yes; gdb_port=$2; shift 2 ;;
    --exit-at-shell) exit_at_shell=yes; shift ;;
    --time-limit)
      [ $# -ge 2 ] || { echo "run.sh: --time-limit needs a number of seconds" >&2; exit 2; }
      [[ $2 =~ ^[0-9]{1,5}$ ]] && [ $((10#$2)) -gt 0 ] ||
        { echo "run.sh: --time-limit '$2' is not a number of seconds (1-99999)" >&2; exit 2; }
      time_limit=$((10#$2)); shift 2 ;;
    --secure-boot) secure=yes; shift ;;
    *) echo "run.sh: unknown option for --firmware: $1 (known: --level HEX, --gdb PORT, --exit-at-shell, --time-limit SECONDS, --secure-boot)" >&2; exit 2 ;;
  esac
done
if [ $exit_at_shell = yes ] && [ $gdb = yes ]; then
  echo "run.sh: --exit-at-shell and --gdb contradict each other (gdb holds the machine)" >&2
  exit 2
fi
if [ $exit_at_shell = yes ] && [ $secure = yes ]; then
  echo "run.sh: --exit-at-shell is not for --secure-boot, which ends by itself (that firmware refuses its own unsigned shell)" >&2
  exit 2
fi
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
if [ -n "$level" ] && ! [[ $level =~ ^(0x)?[0-9a-fA-F]{1,8}$ ]]; then
  echo "run.sh: --level $level is not a 32-bit hexadecimal number" >&2
  exit 2
fi

if [ $secure = yes ]; then
  targets+=(quarn-fwtest-verdict)
fi
build
plan=build/host/tools/quarn-flash-plan/quarn-flash-plan
[ -n "$level" ] || level=$("$plan" server-level)
level=$((16#${level#0x}))
# The index and data port writes that put the level into CMOS.
cmos_writes=$("$plan" cmos-writes "$level")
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
    plan=$(build/host/tools/quarn-flash-plan/quarn-flash-plan watch "$work/OVMF_CODE_4M.QuarnDxe.fd" \
      build/host/image/QuarnDxe.map) || exit 2
    printf '%s\n' "$plan" | sed 's/^\([A-Z_0-9]*\)=\(.*\)$/python os.environ["\1"] = "\2"/'
    for setting in "QUARN_WATCH_SOCKET=127.0.0.1:$gdb_port" QUARN_WATCH_MODE=attach \
      "QUARN_WATCH_COM1=$PWD/$work/com1.log" "QUARN_WATCH_COM2=$PWD/$work/com2.log" \
      "QUARN_WATCH_RESULT=$PWD/$work/watch.txt" \
      "QUARN_WATCH_SYMBOL_TOOL=$PWD/build/host/tools/quarn-flash-plan/quarn-flash-plan" \
      "QUARN_WATCH_IMAGE=$PWD/build/host/image/QuarnDxe.efi"; do
      echo "python os.environ[\"${setting%%=*}\"] = \"${setting#*=}\""
    done
    echo "source $PWD/tools/gdb/quarn-frames.py"
    echo "source $PWD/real-firmware-tests/FlashBootWatch.py"
  } >"$work/attach.gdb.partial"
  mv -f "$work/attach.gdb.partial" "$work/attach.gdb"
fi
(
  for _ in $(seq 100); do
    if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
      printf '%s\n' "$cmos_writes" >&3
      [ -z "$go" ] || printf '%s\n' "$go" >&3
      sleep 1
      exit 0
    fi
    sleep 0.1
  done
  echo "run.sh: QEMU's monitor did not answer on port $port" >&2
) 2>/dev/null &
if [ $exit_at_shell = yes ]; then
  # The banner the driver prints at the default level: what the shipped image
  # sends to COM1 on the simulated board.
  banner=$(build/host/tools/quarn-board/quarn-board run --json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["uarts"][0]["text"].splitlines()[0])')
  echo "booting OVMF with QuarnDxe in flash (CMOS level $(printf '0x%08X' "$level")); powered off at the shell or after $time_limit s" >&2
else
  echo "booting OVMF with QuarnDxe in flash (CMOS level $(printf '0x%08X' "$level")); Ctrl-C ends QEMU" >&2
fi
if [ -n "$gdb_port" ]; then
  cat >&2 <<EOF
run.sh: halted before the first instruction; QEMU's gdb stub listens on 127.0.0.1:$gdb_port.
run.sh: in a second terminal, from the source tree:
run.sh:   gdb -q -x $work/attach.gdb
run.sh: gdb follows the firmware to the driver's entry, loads QuarnDxe.debug where the
run.sh: firmware loaded it and prints that add-symbol-file line; then break, continue, ...
run.sh: (plain gdb: target remote 127.0.0.1:$gdb_port; for a load address found another way,
run.sh: build/host/tools/quarn-flash-plan/quarn-flash-plan symbol-line build/host/image/QuarnDxe.efi ADDRESS)
EOF
fi
# COM1's input: the terminal, or for --exit-at-shell a pipe the filter below
# types `reset -s` into once the shell's prompt has come.
com1_in=/dev/stdin
stopper=()
shell_input=
if [ $exit_at_shell = yes ]; then
  com1_in=$work/com1.in
  shell_input=$com1_in
  rm -f "$com1_in"
  mkfifo "$com1_in"
  exec 4<>"$com1_in"
  stopper=(timeout "$time_limit")
fi
# The firmware clears the screen and homes the cursor as its console starts,
# which would wipe the banner off the terminal: clear-screen codes (and its
# screen-mode codes, which mean nothing to a terminal) are dropped
# on the way, and a cursor move becomes a new line (or, back to the row it
# moved to last or on a line still empty, a return along that line, as for a
# countdown or an edit). QEMU hands the bytes over in pieces, so a code cut
# at a piece's end waits for the rest.
set +o pipefail
"${stopper[@]}" "$qemu" -machine q35 -accel tcg -m 256 -display none -nic none -S \
  -drive "if=pflash,format=raw,readonly=on,file=$work/OVMF_CODE_4M.QuarnDxe.fd" \
  -drive "if=pflash,format=raw,file=$work/vars.fd" \
  -chardev "stdio,id=com1,signal=on,logfile=$work/com1.log" -serial chardev:com1 \
  -serial "file:$work/com2.log" \
  -monitor "tcp:127.0.0.1:$port,server=on,wait=off" "${gdb_args[@]}" "${secure_args[@]}" <"$com1_in" |
  QUARN_SHELL_INPUT=$shell_input perl -e '
    $| = 1;
    my ($last, $moved, $blank, $held, $seen, $typed) = (0, 0, 1, "", "", 0);
    our ($line, $column) = ("", 0);
    while (sysread(STDIN, my $chunk, 4096)) {
      $chunk = $held . $chunk;
      $held = $chunk =~ s/(\e(?:\[[\d;=?]*)?)\z// ? $1 : "";
      my $out = "";
      while ($chunk =~ /\G(?:(\e\[2J|\e\[=\d*h)|\e\[(\d+);(\d+)H|(\n)|(\e\[[\d;=?]*[A-Za-z]|\e|\r)|([^\e\r\n]+))/gc) {
        if (defined $2) {
          my ($row, $column) = ($2, $3);
          if (($row == $last && $moved) || $blank) {
            $out .= "\r";
          } else {
            ($out, $blank) = ($out . "\r\n", 1);
          }
          $out .= "\e[" . ($column - 1) . "C" if $column > 1;
          ($last, $moved) = ($row, 1);
        } elsif (defined $4) {
          ($out, $moved, $blank) = ($out . "\n", 0, 1);
        } elsif (defined $5) {
          $out .= $5;
        } elsif (defined $6) {
          my $text = $6;
          $out .= $text;
          $blank = 0 if $text =~ /\S/;
          $seen .= $text;
          $seen = substr($seen, -16) if length($seen) > 16;
        }
      }
      render($out);
      if ($ENV{QUARN_SHELL_INPUT} && !$typed && $seen =~ /Shell> $/) {
        open(my $input, ">", $ENV{QUARN_SHELL_INPUT}) or die "run.sh: $ENV{QUARN_SHELL_INPUT}: $!\n";
        print $input "reset -s\r";
        close($input);
        $typed = 1;
      }
    }
    render($held . "\n") if !-t STDOUT && $line ne "";
    print $held if -t STDOUT;
    # At a terminal the codes go through; elsewhere (a pipe, a file) the text
    # is laid out as a terminal would show it: colours dropped, a return or a
    # move along the line overwriting what is there.
    sub render {
      my ($text) = @_;
      return print $text if -t STDOUT;
      while ($text =~ /\G(?:(\n)|(\r)|\e\[(\d+)C|\e\[[\d;]*[A-Za-z]|([^\e\r\n]))/gc) {
        if (defined $1) { $line =~ s/ +$//; print "$line\n"; ($line, $column) = ("", 0); }
        elsif (defined $2) { $column = 0; }
        elsif (defined $3) { $column += $3; }
        elsif (defined $4) {
          $line .= " " x ($column - length($line)) if length($line) < $column;
          substr($line, $column, 1) = $4;
          $column++;
        }
      }
    }'
status=${PIPESTATUS[0]}
set -o pipefail
if [ $secure = yes ]; then
  # The application's verdict from its lines on COM1: every check passed
  # and its last line (END when it powers off, RESET at level 0) came. A
  # firmware that does not enforce Secure Boot starts the unsigned copy,
  # which fails load-refused; the state it reports is named then.
  echo >&2
  build/host/real-firmware-tests/quarn-fwtest-verdict "$work/com1.log" "$status" || exit 1
  exit 0
fi
[ $exit_at_shell = yes ] || exit "$status"
exec 4<&-
rm -f "$com1_in"
echo >&2
if [ "$status" = 124 ]; then
  echo "run.sh: no shell prompt within $time_limit s; QEMU stopped" >&2
fi
if grep -qF -- "$banner" "$work/com1.log"; then
  echo "run.sh: the banner \"$banner\" came on COM1" >&2
  exit 0
fi
echo "run.sh: no banner (\"$banner\") on COM1" >&2
exit 1
