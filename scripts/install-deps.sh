#!/usr/bin/env bash
# Installs what building and testing the driver needs on a Debian machine.
# Usage: install-deps.sh [demo|native|all]
#   demo    what scripts/run-demo.sh needs (and installs first): the native tree
#           configured, the module, movra-host, movra-sim and movra-doctor built
#   native  the Linux trees' suites too (native, asan, fuzz) but for Wine's
#   all     the Windows build, the Wine suites and the package test too (the default)
set -euo pipefail

what=${1:-all}
case $what in
    demo | native | all) ;;
    *)
        echo "install-deps: unknown tier '$what'; use demo, native or all (see the top of $0)" >&2
        exit 2
        ;;
esac
# configuring the native tree (which finds the test and benchmark libraries), building the
# module, movra-host (libedit), movra-sim and movra-doctor, and the demo session
packages=(cmake make g++ googletest libgtest-dev libgmock-dev libbenchmark-dev python3 libedit-dev)
if [ "$what" != demo ]; then
    packages+=(clang clang-format clang-tidy binutils git
          # man pages and their test (groff renders them), the Debian package
          help2man gzip groff-base dpkg-dev file
          # the virtual-machine suite: an emulator, a kernel with its modules, a shell
          qemu-system-x86 linux-image-amd64 busybox-static
          # scripts/stress-tests.sh
          stress-ng
          # the python suite: pytest for Debian's python3, virtual environments with pip,
          # mypy for the package's type hints
          python3-pytest python3-venv mypy)
fi
if [ "$what" = all ]; then
    packages+=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
               # the 64-bit Windows build and its Wine (beside the 32-bit one)
               g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
               xvfb xauth
               # the package test: lintian, the archive, version resources
               lintian zip unzip icoutils
               # the doctor's report rendered in a headless browser
               chromium)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: install them as root: sudo $0 $what (or sudo apt-get install ${missing[*]})" >&2
    exit 1
fi
if [ "$what" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
