#!/usr/bin/env bash
# Runs the native and asan suites again and again on two CPUs that a CPU load
# keeps busy, and reports every test that failed at least once. See --help.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'EOF'
Usage: scripts/stress-tests.sh [--cpus A,B] [--load PERCENT] [--keep-going] [RUNS]

Finds tests that fail only now and then: builds the win32, win64, native-wine and asan
presets as scripts/run-tests.sh does, then runs the native suite (the Wine
scenario table included) and the asan suite RUNS times (default 10), pinned to
two CPUs with taskset while stress-ng keeps those two CPUs busy beside them
(one worker per CPU), as on a small machine with other work running. ctest
runs two tests at a time, as run-tests does on two CPUs.

At the end it lists every test that failed at least once, how often, and the
output of each of its failures; the exit status is 0 only when no test failed.
The result files stay in build/stress/RUN-SUITE.xml (JUnit) and
build/stress/RUN-SUITE.log.

A tool for developers, not part of CI. It takes roughly RUNS times the
duration of one native and one asan suite on two CPUs; the first run's time is
printed, so that the rest can be judged.

Options:
  --cpus A,B      the two CPUs to run on (default: the last two, here $default_cpus)
  --load PERCENT  the load each stress-ng worker puts on its CPU, 1 to 100
                  (default 100)
  --keep-going    carry on after a run in which a build or a suite could not
                  start (by default the script stops)
  -h, --help      show this text

Left out of the runs: tests labelled `package` (they install a .deb into this
machine's system, which repeated runs must not do) and `vm` (they boot a
virtual machine and take minutes each for reasons of their own); neither
tells anything about the timing of the other tests. The fuzz suite is left
out too: it runs each target for a fixed time and has no waits to stress.

Needs taskset (util-linux), stress-ng and python3; scripts/install-deps.sh
installs them.
EOF
}

cpu_count=$(nproc --all)
default_cpus="$((cpu_count >= 2 ? cpu_count - 2 : 0)),$((cpu_count - 1))"
cpus=$default_cpus
load=100
runs=10
keep_going=0
while [ $# -gt 0 ]; do
    case $1 in
        -h | --help)
            usage | sed "s/\$default_cpus/$default_cpus/"
            exit 0
            ;;
        --cpus)
            cpus=${2:-}
            shift 2 || { echo "stress-tests: --cpus needs two CPU numbers, e.g. --cpus 2,3" >&2; exit 2; }
            ;;
        --load)
            load=${2:-}
            shift 2 || { echo "stress-tests: --load needs a percentage, e.g. --load 80" >&2; exit 2; }
            ;;
        --keep-going)
            keep_going=1
            shift
            ;;
        -*)
            echo "stress-tests: unknown option $1 (see scripts/stress-tests.sh --help)" >&2
            exit 2
            ;;
        *)
            runs=$1
            shift
            ;;
    esac
done
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
    echo "stress-tests: RUNS must be a whole number above 0, not '$runs'" >&2
    exit 2
fi
if ! [[ $cpus =~ ^[0-9]+,[0-9]+$ ]] || [ "${cpus%,*}" = "${cpus#*,}" ]; then
    echo "stress-tests: --cpus takes two different CPU numbers such as 2,3, not '$cpus'" >&2
    exit 2
fi
for cpu in ${cpus/,/ }; do
    if [ "$cpu" -ge "$cpu_count" ]; then
        echo "stress-tests: this machine has CPUs 0 to $((cpu_count - 1)), no CPU $cpu" >&2
        exit 2
    fi
done
if ! [[ $load =~ ^[0-9]+$ ]] || [ "$load" -lt 1 ] || [ "$load" -gt 100 ]; then
    echo "stress-tests: --load takes a percentage from 1 to 100, not '$load'" >&2
    exit 2
fi

scripts/install-deps.sh all
for tool in taskset stress-ng python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "stress-tests: $tool is missing; run scripts/install-deps.sh as root" >&2
        exit 1
    fi
done

# The builds as run-tests.sh makes them (the Windows build first: the native
# tree's Wine suite drives it), on every CPU.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
for preset in win32 win64 native-wine asan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done

results=build/stress
rm -rf "$results"
mkdir -p "$results"
stress_pid=
stop_load() {
    if [ -n "$stress_pid" ]; then
        kill "$stress_pid" 2>/dev/null || true
        wait "$stress_pid" 2>/dev/null || true
        stress_pid=
    fi
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT TERM

exclude='^(package|vm)$'
started=$(date +%s)
for run in $(seq 1 "$runs"); do
    run_started=$(date +%s)
    stress-ng --cpu 2 --cpu-load "$load" --taskset "$cpus" --timeout 0 --quiet &
    stress_pid=$!
    for suite in native-wine asan; do
        name=$(printf '%02d-%s' "$run" "$suite")
        set +e
        CTEST_PARALLEL_LEVEL=2 taskset -c "$cpus" \
            ctest --preset "$suite" -LE "$exclude" \
            --output-junit "$PWD/$results/$name.xml" >"$results/$name.log" 2>&1
        code=$?
        set -e
        summary=$(grep -E '^[0-9]+% tests passed' "$results/$name.log" || true)
        echo "run $run/$runs $suite: ${summary:-no test summary, see $results/$name.log}"
        if [ ! -s "$results/$name.xml" ] && [ "$keep_going" -eq 0 ]; then
            echo "stress-tests: the $suite suite did not run (exit $code); see $results/$name.log" >&2
            exit 1
        fi
    done
    stop_load
    if [ "$run" -eq 1 ]; then
        echo "the first run took $(($(date +%s) - run_started)) s"
    fi
done
echo "$runs runs in $(($(date +%s) - started)) s on CPUs $cpus at ${load}% load"

# Every test that failed at least once, with the output of each failure.
python3 - "$results" <<'EOF'
import glob
import os
import sys
import xml.etree.ElementTree as ElementTree

failures = {}
runs = 0
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.xml"))):
    runs += 1
    suite = os.path.basename(path)[:-len(".xml")]
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
            output = case.findtext("system-out") or ""
            failures.setdefault(suite.split("-", 1)[1] + ": " + case.get("name"), []).append(
                (suite, output))
if not failures:
    print("no test failed in %d suite runs" % runs)
    sys.exit(0)
print("%d test(s) failed at least once in %d suite runs:" % (len(failures), runs))
for name, seen in sorted(failures.items()):
    print("\n==== %s: failed %d time(s)" % (name, len(seen)))
    for suite, output in seen:
        print("---- run %s" % suite)
        print(output.rstrip())
sys.exit(1)
EOF
