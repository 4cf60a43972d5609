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
# product. --key and --cert come together: a key signs only with its own
# certificate. An encrypted key's pass phrase comes from the environment
# variable QUARN_SIGN_PASSPHRASE (Debian's test key: "snakeoil", its package's
# README says); the decrypted copy lives only in a private temporary folder.
# OUT appears, whole, only once the signed image verifies: its folder must
# exist and be writable, and an OUT already there must be a regular file.
#
# Exit status 0 when OUT is signed and verified; 1 when sbsign or sbverify
# fails; 2 for usage, an input that cannot be read, a key that cannot be
# decrypted or an OUT that cannot be written, with one line naming the cause.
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
passphrase_from=QUARN_SIGN_PASSPHRASE
given_key=no given_cert=no
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || { echo "sign-image.sh: --key needs a file" >&2; exit 2; }
      key=$2; given_key=yes; shift 2 ;;
    --cert) [ $# -ge 2 ] || { echo "sign-image.sh: --cert needs a file" >&2; exit 2; }
      cert=$2; given_cert=yes; shift 2 ;;
    *) echo "sign-image.sh: unknown option $1 (known: --key KEY, --cert CERT)" >&2; exit 2 ;;
  esac
done
# Half of the test pair with a key or certificate of one's own can only make
# a signature that nothing verifies.
if [ $given_key != $given_cert ]; then
  echo "sign-image.sh: --key and --cert go together (only $([ $given_key = yes ] && echo --key || echo --cert) given)" >&2
  exit 2
fi
if [ $given_key = no ] && [ -z "$passphrase" ]; then
  passphrase=snakeoil
  passphrase_from="Debian's test key"
fi
for tool in sbsign sbverify openssl; do
  command -v "$tool" >/dev/null || { echo "sign-image.sh: $tool is not installed (Debian: sbsigntool, openssl)" >&2; exit 2; }
done
for file in "$in" "$key" "$cert"; do
  [ -f "$file" ] && [ -r "$file" ] || { echo "sign-image.sh: cannot read '$file'" >&2; exit 2; }
done
# OUT is checked before anything is signed: the signed image is written
# beside it under a temporary name and renamed over it, so that it appears
# whole (a rename within one folder) and replaces only a regular file.
if [ -d "$out" ]; then
  echo "sign-image.sh: cannot write '$out': it is a folder" >&2
  exit 2
elif [ -e "$out" ] && [ ! -f "$out" ]; then
  echo "sign-image.sh: cannot write '$out': it is not a regular file" >&2
  exit 2
fi
out_dir=$(dirname -- "$out")
if [ ! -d "$out_dir" ]; then
  echo "sign-image.sh: cannot write '$out': no folder '$out_dir'" >&2
  exit 2
fi
private= partial=
trap 'rm -rf "$private"; [ -z "$partial" ] || rm -f "$partial"' EXIT
if ! partial=$(mktemp "$out_dir/.$(basename -- "$out").XXXXXX" 2>/dev/null); then
  partial=
  echo "sign-image.sh: cannot write '$out': the folder '$out_dir' is not writable" >&2
  exit 2
fi

private=$(mktemp -d)
chmod 700 "$private"
# sbsign asks for an encrypted key's pass phrase at the terminal: hand it a
# decrypted copy instead.
if ! (umask 077 && PASSPHRASE=$passphrase openssl pkey -in "$key" -passin env:PASSPHRASE \
  -out "$private/key.pem") 2>"$private/openssl.log"; then
  # openssl says only that it could not read the key; an encrypted key is
  # named in its PEM header, so the cause can be told apart.
  if grep -q -e '^-----BEGIN ENCRYPTED PRIVATE KEY-----' -e '^Proc-Type: 4,ENCRYPTED' "$key"; then
    if [ -z "$passphrase" ]; then
      echo "sign-image.sh: the key '$key' is encrypted and QUARN_SIGN_PASSPHRASE gives no pass phrase" >&2
    else
      echo "sign-image.sh: cannot decrypt the key '$key' with the pass phrase from $passphrase_from" >&2
    fi
  else
    echo "sign-image.sh: cannot read the key '$key': not a private key openssl reads (PEM or DER)" >&2
  fi
  exit 2
fi
if ! sbsign --key "$private/key.pem" --cert "$cert" --output "$private/signed.efi" "$in" \
  >"$private/sbsign.log" 2>&1; then
  echo "sign-image.sh: sbsign refused '$in': $(grep -v '^Signing' "$private/sbsign.log" | head -n 1)" >&2
  exit 1
fi
if ! sbverify --cert "$cert" "$private/signed.efi" >"$private/sbverify.log" 2>&1; then
  echo "sign-image.sh: the signed image does not verify: $(head -n 1 "$private/sbverify.log")" >&2
  exit 1
fi
if ! { cp "$private/signed.efi" "$partial" && chmod 644 "$partial"; } 2>"$private/write.log" ||
  ! mv -fT "$partial" "$out" 2>>"$private/write.log"; then
  echo "sign-image.sh: cannot write '$out': $(head -n 1 "$private/write.log")" >&2
  exit 2
fi
partial=
