#!/usr/bin/env bash
# Builds every configuration and runs the whole test suite, one CMake workflow
# preset per suite (CMakePresets.json): each suite is its preset's configure,
# build and test steps, as `cmake --workflow --preset NAME` runs them.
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
# The suites run side by side: none waits for another's tests, only the
# native-wine tests wait for the two Windows builds, which they drive.  Each
# suite's output goes to build/logs/SUITE.log and is shown whole when the
# suite ends, with its time.  Every suite runs even when another failed; the
# exit status tells.  Builds and test runs use every CPU
# (CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, unless already set).
set -euo pipefail
cd "$(dirname "$0")/.."

started_all=$SECONDS
scripts/install-deps.sh all

# The five trees of a fresh run take about 15 GB. Short of room, compilers, linkers and Wine's
# prefixes fail with messages that do not say why (Wine: "could not load kernel32.dll").
free_gb() {
    df -Pk build 2>/dev/null | awk 'NR == 2 { printf "%.1f", $4 / 1048576 }'
}
mkdir -p build
if awk -v free="$(free_gb)" 'BEGIN { exit !(free < 16) }'; then
    echo "run-tests: warning: $(free_gb) GB free on the disk of $PWD/build; a fresh run needs" \
        "about 16 GB (an earlier run's trees there need less)" >&2
fi
echo "== dependencies ready after $((SECONDS - started_all)) s"

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.status

# A suite's steps, each appended to its log.
configure_and_build() {
    { cmake --preset "$1" && cmake --build --preset "$1"; } >>"$logs/$1.log" 2>&1
}
run_tests() {
    ctest --preset "$1" >>"$logs/$1.log" 2>&1
}
whole_suite() {
    configure_and_build "$1" && run_tests "$1"
}
# Runs "$@" for suite $1; its status file then holds 0 or 1 and the seconds since `since`.
suite() {
    local preset=$1 since=$2 status=0
    shift 2
    "$@" || status=1
    echo "$status $((SECONDS - since))" >"$logs/$preset.status"
}

# Every tree's build at once: the two Windows trees, whose builds the native tree's Wine tests
# need, and the native, sanitizer and fuzzing trees.
suite asan $SECONDS whole_suite asan &
suite fuzz $SECONDS whole_suite fuzz &
native_started=$SECONDS
configure_and_build native-wine &
native_build=$!
windows_started=$SECONDS
configure_and_build win32 &
win32_build=$!
configure_and_build win64 &
win64_build=$!

# Each Windows tree's own tests start once it is built.
for preset in win32 win64; do
    pid=$win32_build
    [ "$preset" = win64 ] && pid=$win64_build
    if wait "$pid"; then
        suite "$preset" "$windows_started" run_tests "$preset" &
    else
        echo "1 $((SECONDS - windows_started))" >"$logs/$preset.status"
    fi
done
echo "== both Windows trees built after $((SECONDS - windows_started)) s"

# The native tree's tests, its Wine suite among them, once it and both Windows trees are built.
if wait "$native_build"; then
    echo "== the native tree built after $((SECONDS - native_started)) s"
    suite native-wine "$native_started" run_tests native-wine &
else
    echo "1 $((SECONDS - native_started))" >"$logs/native-wine.status"
fi

# Each suite's log as soon as it ends.
status=0
shown=" "
while [ "$(wc -w <<<"$shown")" -lt 5 ]; do
    for preset in win32 win64 native-wine asan fuzz; do
        [[ $shown == *" $preset "* ]] && continue
        [ -f "$logs/$preset.status" ] || continue
        read -r failed seconds <"$logs/$preset.status"
        echo "== cmake --workflow --preset $preset (its log: $logs/$preset.log)"
        cat "$logs/$preset.log"
        if [ "$failed" != 0 ]; then
            status=1
            echo "== $preset failed" >&2
        fi
        echo "== $preset took $seconds s"
        shown+="$preset "
    done
    # Until the next suite ends.
    [ "$(wc -w <<<"$shown")" -lt 5 ] && { wait -n || true; }
done
wait
echo "== the whole suite took $((SECONDS - started_all)) s, its dependencies included"
if [ "$status" != 0 ] && awk -v free="$(free_gb)" 'BEGIN { exit !(free < 1) }'; then
    echo "run-tests: only $(free_gb) GB is left free on the disk of $PWD/build: failures above" \
        "may be that; free some room and run again" >&2
fi
exit $status
