#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the shipped image a second time, in a fresh tree, and requires the
# result to be byte-identical to the image under test.
set -euo pipefail
source_dir=$1
image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source_dir" -B "$work" -G Ninja -DQUARN_IMAGE_BUILD=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/uefi-image.cmake" >/dev/null
cmake --build "$work" --target QuarnDxe >/dev/null
if ! cmp "$image" "$work/QuarnDxe.efi"; then
  echo "second build differs from $image"
  exit 1
fi
echo "byte-identical: $(stat -c %s "$image") bytes"
