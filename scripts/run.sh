#!/usr/bin/env bash
# The main job: builds QuarnDxe.efi and quarn-board (nothing else) and boots
# the image on the default simulated board. Quiet when the build is up to
# date; the build's output appears only when it fails. Extra arguments go to
# `quarn-board run` (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2
log=$(mktemp)
if ! { cmake --preset host && cmake --build --preset host -j 8 --target quarn-board; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "run.sh: the build failed" >&2
  exit 2
fi
rm -f "$log"
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "--version" ]; then
  exec build/host/tools/quarn-board/quarn-board "$@"
fi
exec build/host/tools/quarn-board/quarn-board run "$@"
