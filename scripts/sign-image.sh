#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Signs a UEFI image for Secure Boot with sbsign and checks the signature
# with sbverify.
#
#   scripts/sign-image.sh IN OUT [--key KEY --cert CERT]
#
# Without --key and --cert it signs with Debian's OVMF test key pair
# (/usr/share/ovmf/PkKek-1-snakeoil.key and .pem), the one that
# OVMF_VARS_4M.snakeoil.fd enrolls: good for the test firmware, never for a
# product. An encrypted key's pass phrase comes from the environment variable
# QUARN_SIGN_PASSPHRASE (Debian's test key: "snakeoil", its package's README
# says); the decrypted copy lives only in a private temporary folder.
set -euo pipefail

usage() {
  sed -n '3,/^set -euo pipefail/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
}
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  usage
  exit 0
fi
[ $# -ge 2 ] || { echo "sign-image.sh: needs IN and OUT (try --help)" >&2; exit 2; }
in=$1 out=$2
shift 2
key=/usr/share/ovmf/PkKek-1-snakeoil.key
cert=/usr/share/ovmf/PkKek-1-snakeoil.pem
passphrase=${QUARN_SIGN_PASSPHRASE-}
given_key=no
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || { echo "sign-image.sh: --key needs a file" >&2; exit 2; }
      key=$2; given_key=yes; shift 2 ;;
    --cert) [ $# -ge 2 ] || { echo "sign-image.sh: --cert needs a file" >&2; exit 2; }
      cert=$2; shift 2 ;;
    *) echo "sign-image.sh: unknown option $1 (known: --key KEY, --cert CERT)" >&2; exit 2 ;;
  esac
done
if [ $given_key = no ] && [ -z "$passphrase" ]; then
  passphrase=snakeoil
fi
for tool in sbsign sbverify openssl; do
  command -v "$tool" >/dev/null || { echo "sign-image.sh: $tool is not installed (Debian: sbsigntool, openssl)" >&2; exit 2; }
done
for file in "$in" "$key" "$cert"; do
  [ -f "$file" ] && [ -r "$file" ] || { echo "sign-image.sh: cannot read '$file'" >&2; exit 2; }
done
if [ -e "$out" ] && [ ! -f "$out" ]; then
  echo "sign-image.sh: '$out' is not a regular file" >&2
  exit 2
fi

private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
# sbsign asks for an encrypted key's pass phrase at the terminal: hand it a
# decrypted copy instead.
if ! (umask 077 && PASSPHRASE=$passphrase openssl pkey -in "$key" -passin env:PASSPHRASE \
  -out "$private/key.pem") 2>"$private/openssl.log"; then
  echo "sign-image.sh: cannot read the key '$key': $(head -n 1 "$private/openssl.log")" >&2
  exit 2
fi
# The signed file appears whole or not at all.
if ! sbsign --key "$private/key.pem" --cert "$cert" --output "$private/signed.efi" "$in" \
  >"$private/sbsign.log" 2>&1; then
  echo "sign-image.sh: sbsign refused '$in': $(grep -v '^Signing' "$private/sbsign.log" | head -n 1)" >&2
  exit 1
fi
if ! sbverify --cert "$cert" "$private/signed.efi" >"$private/sbverify.log" 2>&1; then
  echo "sign-image.sh: the signed image does not verify: $(head -n 1 "$private/sbverify.log")" >&2
  exit 1
fi
chmod 644 "$private/signed.efi"
mv -f "$private/signed.efi" "$out"
