#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The shipped image can be signed for Secure Boot as it ships: sbsign signs
# it with Debian's OVMF test key and sbverify accepts the result, while the
# unsigned image does not verify. Invocations that cannot sign (half a key
# pair, an encrypted key without its pass phrase, an OUT that cannot be
# written) are refused with exit status 2 and one line naming the cause,
# before anything is signed and with nothing left behind. Without sbsigntool
# the check is skipped (exit 77).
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

# Refused invocations: the arguments after IN, QUARN_SIGN_PASSPHRASE, and a
# piece of the one line on standard error. Each runs in an empty folder with
# its own temporary folder, both of which must stay empty.
scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
openssl req -new -x509 -newkey rsa:2048 -subj "/CN=QuarnDxe encrypted test key/" -days 1 \
  -passout pass:right-pass -keyout "$scratch/enc.key" -out "$scratch/enc.pem" 2>/dev/null
mkdir "$scratch/locked" "$scratch/a-folder"
chmod 555 "$scratch/locked"
failed=0
while IFS='|' read -r args passphrase expected; do
  [ -n "$args" ] || continue
  if [ "$args" = "out/signed.efi" ] && [ -w "$scratch/locked" ]; then
    continue # root writes into any folder
  fi
  run=$(mktemp -d "$scratch/run.XXXXXX")
  mkdir "$run/tmp"
  ln -s "$scratch/locked" "$run/out"
  ln -s "$scratch/a-folder" "$run/a-folder"
  read -ra words <<<"${args//@/$scratch/}"
  expected=${expected//@/$scratch/}
  status=0
  (cd "$run" && env QUARN_SIGN_PASSPHRASE="$passphrase" TMPDIR="$run/tmp" \
    "$source_dir/scripts/sign-image.sh" "$image" "${words[@]}") >"$scratch/out.txt" \
    2>"$scratch/err.txt" || status=$?
  message=$(cat "$scratch/err.txt")
  left=$(cd "$run" && find . -mindepth 1 ! -path ./tmp ! -path ./out ! -path ./a-folder)
  left+=$(find "$run/tmp" "$scratch/locked" "$scratch/a-folder" -mindepth 1)
  if [ "$status" != 2 ] || [ "$(wc -l <"$scratch/err.txt")" != 1 ] ||
    [[ $message != *"$expected"* ]] || [ -n "$left" ] ||
    { [ -n "$passphrase" ] && [[ $message == *"$passphrase"* ]]; }; then
    echo "FAIL: sign-image.sh IN $args (QUARN_SIGN_PASSPHRASE='$passphrase'): exit $status," \
      "expected 2 and one line with: $expected"
    echo "  said: $message"
    [ -z "$left" ] || echo "  left behind: $left"
    failed=1
  fi
  rm -rf "$run"
done <<'TABLE'
signed.efi --key @enc.key||--key and --cert go together
signed.efi --cert @enc.pem||--key and --cert go together
signed.efi --key @enc.key --cert @enc.pem||is encrypted and QUARN_SIGN_PASSPHRASE gives no pass phrase
signed.efi --key @enc.key --cert @enc.pem|wrong-pass|cannot decrypt the key '@enc.key' with the pass phrase from QUARN_SIGN_PASSPHRASE
signed.efi|wrong-pass|cannot decrypt the key '/usr/share/ovmf/PkKek-1-snakeoil.key' with the pass phrase from QUARN_SIGN_PASSPHRASE
missing/signed.efi||cannot write 'missing/signed.efi': no folder 'missing'
a-folder||cannot write 'a-folder': it is a folder
out/signed.efi||cannot write 'out/signed.efi': the folder 'out' is not writable
TABLE
exit $failed
