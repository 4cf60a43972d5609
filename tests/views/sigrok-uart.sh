#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Debian's sigrok-cli decodes the value-change dump of quarn-board --vcd: its
# UART decoder, at the rate the driver programmed, reads on com1_tx and
# com2_tx exactly the bytes the board's UART model recorded, on the default
# board and at the other rates CMOS byte 0x6F selects.
set -euo pipefail
board=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v sigrok-cli >/dev/null || { echo "sigrok-cli is not installed (scripts/install-deps.sh)"; exit 1; }

failed=0
# options | the rate both UARTs run at
while IFS='|' read -r options rate; do
  # shellcheck disable=SC2086
  "$board" run --json --vcd "$work/wires.vcd" $options >"$work/boot.json" || true
  for uart in 1 2; do
    expected=$(python3 -c 'import json,sys
u = json.load(open(sys.argv[1]))["uarts"][int(sys.argv[2]) - 1]
rates = {s["rate"] for s in u["segments"]}
assert rates == {int(sys.argv[3])}, "the board recorded rates %s" % rates
print(" ".join("%02x" % ord(c) for c in u["text"]))' "$work/boot.json" "$uart" "$rate")
    decoded=$(timeout 60 sigrok-cli -i "$work/wires.vcd" -I vcd \
      -P "uart:tx=com${uart}_tx:baudrate=${rate}:format=hex" -A uart=tx-data |
      sed -n 's/^uart-1: //p' | tr 'A-F' 'a-f' | tr '\n' ' ' | sed 's/ $//')
    if [ -z "$expected" ] || [ "$decoded" != "$expected" ]; then
      echo "FAIL: com${uart}_tx with '$options' at $rate bit/s"
      echo "  recorded: $expected"
      echo "  decoded:  $decoded"
      failed=1
    fi
  done
done <<'CASES'
|115200
--cmos 0x6F=0x02|57600
--cmos 0x6F=0x04|19200
--cmos 0x6F=0x06 --end-of-dxe|9600
CASES
exit $failed
