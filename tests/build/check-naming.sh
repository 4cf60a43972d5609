#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Host code's names against .clang-tidy's naming rule (clang-tidy's
# readability-identifier-naming), on every host compile of the host folders.
#
#   check-naming.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
command -v clang-tidy >/dev/null || { echo "clang-tidy is not installed"; exit 77; }
mapfile -t files < <(python3 - "$source_dir" "$build_dir/compile_commands.json" <<'PY'
import json, os, re, sys
source = os.path.realpath(sys.argv[1])
checked = re.compile(r"(host-common|board|simulated-firmware|runner|gdb-stub|views"
                     r"|real-firmware-tests|tools|tests|bench|fuzz)/")
seen = set()
for entry in json.load(open(sys.argv[2])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, source)
    if checked.match(relative) and path not in seen:
        seen.add(path)
        print(path)
PY
)
[ ${#files[@]} -gt 0 ] || { echo "no host sources in $build_dir/compile_commands.json"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if printf '%s\0' "${files[@]}" |
  xargs -0 -n 8 -P 4 clang-tidy --quiet -p "$build_dir" >"$log" 2>&1 &&
  ! grep -q 'warning:\|error:' "$log"; then
  echo "${#files[@]} host sources follow the naming rule"
else
  grep -E 'warning:|error:' "$log" | sort -u || cat "$log"
  exit 1
fi
