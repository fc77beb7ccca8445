#!/usr/bin/env bash
# Builds every configuration and runs the whole test suite, one CMake workflow
# preset per suite (CMakePresets.json):
#   win32        Movra.dll, movra-host.exe and movra-doctor.exe cross-built for
#                32-bit Windows; their exports, the Windows backend and
#                movra-host.exe under 32-bit Wine
#   win64        the same for 64-bit Windows, under 64-bit Wine
#   native-wine  unit, Linux end-to-end and simulator tests, benchmarks' smoke
#                run, the package test, and the scenario table and the doctor's
#                table against each Movra.dll under the Wine of its width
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

# The Windows builds come first: the native tree's Wine suite drives them.
# Every suite runs even when an earlier one failed; the exit status tells.
status=0
for workflow in win32 win64 native-wine asan fuzz; do
    echo "== cmake --workflow --preset $workflow"
    started=$SECONDS
    cmake --workflow --preset "$workflow" || { status=1; echo "== $workflow failed" >&2; }
    echo "== $workflow took $((SECONDS - started)) s"
done
exit $status
