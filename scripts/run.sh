#!/usr/bin/env bash
# The main job: builds QuarnDxe.efi and boots it on the default simulated board.
# Extra arguments go to `quarn-board run` (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" >&2
exec build/host/tools/quarn-board/quarn-board run "$@"
