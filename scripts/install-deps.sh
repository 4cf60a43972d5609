#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the Debian packages the build, the tests and the main job need,
# skipping the archive entirely when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build pkgconf clang lld llvm clang-format clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev libunicorn-dev nlohmann-json3-dev libtomlplusplus-dev libcapstone-dev
  liblzma-dev libcli11-dev lcov qemu-system-x86 ovmf gdb uefitool-cli valgrind python3 sigrok-cli
  sbsigntool openssl afl++ rsync
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# The packages of the real-firmware tests are optional: without them those tests report themselves skipped.
required=()
optional=()
for package in "${missing[@]}"; do
  case "$package" in
    qemu-system-x86|ovmf|uefitool-cli|sbsigntool) optional+=("$package") ;;
    *) required+=("$package") ;;
  esac
done
if [ ${#required[@]} -gt 0 ]; then
  $sudo apt-get install -y -qq --no-install-recommends "${required[@]}"
fi
if [ ${#optional[@]} -gt 0 ]; then
  $sudo apt-get install -y -qq --no-install-recommends "${optional[@]}" ||
    echo "warning: could not install ${optional[*]}; the firmware tests will be skipped"
fi
