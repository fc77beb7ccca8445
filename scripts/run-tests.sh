#!/usr/bin/env bash
# Builds every configuration and runs the whole test suite, one CMake workflow
# preset per suite (CMakePresets.json):
#   win32        Movra.dll and movra-host.exe cross-built; their exports, the
#                Windows backend and movra-host.exe under Wine
#   native-wine  unit, Linux end-to-end and simulator tests, benchmarks' smoke
#                run, and the scenario table against Movra.dll under Wine
#   asan         the Linux suite under AddressSanitizer and
#                UndefinedBehaviorSanitizer
#   fuzz         each libFuzzer target for a bounded time
# Builds and test runs use every CPU (CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL, unless already set).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh all

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# The Windows build comes first: the native tree's Wine suite drives it.
# Every suite runs even when an earlier one failed; the exit status tells.
status=0
for workflow in win32 native-wine asan fuzz; do
    echo "== cmake --workflow --preset $workflow"
    cmake --workflow --preset "$workflow" || { status=1; echo "== $workflow failed" >&2; }
done
exit $status
