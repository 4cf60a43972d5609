# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the gdb tests. start_stub OUT ERR ARGS...: runs "$board" ARGS
# --gdb PORT in the background (killed after 60 s) on a port picked at
# random, tried again when another program takes it meanwhile, and waits
# until the stub listens. Sets port, run_pid, attach (the gdb command
# quarn-board printed; empty when it never listened) and symbols (its
# add-symbol-file line).
start_stub() {
  local out=$1 err=$2
  shift 2
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    timeout 60 "$board" "$@" --gdb "$port" >"$out" 2>"$err" &
    run_pid=$!
    for _ in $(seq 100); do
      grep -q "^quarn-board:   gdb " "$err" 2>/dev/null && break
      kill -0 $run_pid 2>/dev/null || break
      sleep 0.05
    done
    grep -q "^quarn-board:   gdb " "$err" && break
    wait $run_pid || true
  done
  attach=$(sed -n 's/^quarn-board:   \(gdb .*\)$/\1/p' "$err")
  symbols=$(printf '%s\n' "$attach" | sed -n "s/.*-ex '\(add-symbol-file [^']*\)'.*/\1/p")
}
