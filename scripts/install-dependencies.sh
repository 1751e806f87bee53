#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when
# any of it is missing. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-dev libgtest-dev
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  wine wine64
  qemu-system-x86 busybox-static cpio kmod xz-utils
  python3 python3-serial time
  clang-tidy cppcheck pyflakes3 shellcheck
  git dpkg-dev mandoc
  lintian
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_command=()
if [ "$(id -u)" -ne 0 ]; then sudo_command=(sudo); fi
"${sudo_command[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_command[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
