#!/usr/bin/env bash
# Builds every configuration and runs the whole test suite:
#   native  unit, Linux end-to-end and simulator tests, benchmarks' smoke run
#   asan    the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz    each libFuzzer target for a bounded time
#   win32   the cross-built Movra.dll's exports, its backend and movra-host.exe
#           under Wine; the native tree then runs the scenario table against
#           Movra.dll under Wine
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh all

jobs=$(nproc)
# The Windows build comes first: the native tree's Wine suite drives it.
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
cmake --preset native -DMOVRA_WINE_TESTS=ON >/dev/null
cmake --build --preset native -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

# Every suite runs even when an earlier one failed; the exit status tells.
status=0
ctest --preset win32 --no-tests=error || status=1
ctest --preset native -j "$jobs" --no-tests=error || status=1
ctest --preset asan -j "$jobs" -LE wine --no-tests=error || status=1
ctest --preset fuzz -j "$jobs" --no-tests=error || status=1
exit $status
