#!/usr/bin/env bash
# Installs what building and testing the driver needs on a Debian machine.
# Usage: install-deps.sh [native|all]   (native: Linux build only)
set -euo pipefail

what=${1:-all}
packages=(cmake make g++ googletest libgtest-dev libgmock-dev libbenchmark-dev clang
          clang-format clang-tidy binutils python3 git libedit-dev
          # man pages and the Debian package (native tree's "package" target); groff renders
          # the man pages in their test
          help2man gzip groff-base dpkg-dev file
          # the virtual-machine suite: an emulator, a kernel with its modules, a shell
          qemu-system-x86 linux-image-amd64 busybox-static
          # scripts/stress-tests.sh
          stress-ng)
if [ "$what" = all ]; then
    packages+=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 xvfb xauth
               # the package test: lintian, the archive, version resources
               lintian zip unzip icoutils)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
    exit 1
fi
if [ "$what" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
