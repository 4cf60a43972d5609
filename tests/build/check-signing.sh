#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The shipped image can be signed for Secure Boot as it ships: sbsign signs
# it with Debian's OVMF test key and sbverify accepts the result, while the
# unsigned image does not verify. Without sbsigntool the check is skipped
# (exit 77).
#
#   check-signing.sh SOURCE_DIR QuarnDxe.efi SIGNED_OUT
set -euo pipefail
source_dir=$1 image=$2 signed=$3
cert=/usr/share/ovmf/PkKek-1-snakeoil.pem
for tool in sbsign sbverify openssl; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -f "$cert" ] || { echo "SKIPPED: no $cert (Debian's ovmf package)"; exit 77; }
if sbverify --cert "$cert" "$image" >/dev/null 2>&1; then
  echo "$image verifies before it is signed"
  exit 1
fi
rm -f "$signed"
"$source_dir/scripts/sign-image.sh" "$image" "$signed"
sbverify --cert "$cert" "$signed"
# Signing appends the certificate table and changes nothing in the headers
# but the checksum and the security directory: every section's bytes stay.
headers=$(od -An -t u4 -j $((0x58 + 60)) -N 4 "$image" | tr -d ' ')
size=$(stat -c %s "$image")
if ! cmp -s <(tail -c +$((headers + 1)) "$image") \
  <(head -c "$size" "$signed" | tail -c +$((headers + 1))); then
  echo "signing changed the image's sections"
  exit 1
fi
echo "$signed: signed, $(stat -c %s "$signed") bytes"
