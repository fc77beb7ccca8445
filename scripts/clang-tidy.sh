#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, on every source of this
# repository that the build tree BUILD_DIR compiles (its compile_commands.json),
# on up to six files at a time.  Fails on any finding.
# Usage: scripts/clang-tidy.sh [BUILD_DIR]   (default: build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/native}

if [ ! -f "$build/compile_commands.json" ]; then
    echo "clang-tidy.sh: no $build/compile_commands.json; configure that tree first" \
         "(cmake --preset native)" >&2
    exit 1
fi
for tool in run-clang-tidy clang-tidy; do
    if ! command -v "$tool" >/dev/null; then
        echo "clang-tidy.sh: $tool not found; scripts/install-deps.sh installs it" >&2
        exit 1
    fi
done

jobs=${MOVRA_TIDY_JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
# The build uses GCC: clang-tidy ignores the warning options it does not know.
exec run-clang-tidy -p "$build" -j "$jobs" -quiet \
    -extra-arg=-Wno-unknown-warning-option \
    "^$root/(src|tools|tests|bench|fuzz)/"
