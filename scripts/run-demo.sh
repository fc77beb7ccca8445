#!/usr/bin/env bash
# Runs a whole driver session against the controller simulator: no hardware
# and no set-up by hand.  movra-sim plays the stage controller on a
# pseudo-terminal; movra-host loads libmovra.so and drives it as the imaging
# host does, with the driver's trace lines shown.  Afterwards the lines the
# controller received are listed and explained: how long homing took and how
# many status polls it made, and what each move asked for and what was sent.
# Everything lives in a temporary folder that is removed at the end, and
# nothing is left running.  A failed session, or one whose lines do not show
# what they should, is said on a line that starts with "run-demo: " and ends
# the script with exit status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

# The stage: controller 1; X is axis 2 and travels 0..50000, Y is axis 1 and
# travels 0..30000.  It needs homing, which takes two seconds.  The session
# moves X within its range and Y beyond it, so that the clamp shows.
device=1
x_axis=2 x_min=0 x_max=50000 x_target=30000
y_axis=1 y_min=0 y_max=30000 y_target=45000

fail() {
    echo "run-demo: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/movra-demo.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# What the quick start builds: the module and every tool the documents name in
# build/native (the session itself runs movra-host and movra-sim; the
# troubleshooting guide sends the user on to movra-doctor).
demo_targets=(movra movra-host movra-sim movra-doctor)

# Configures the native preset and builds the targets above; quiet unless it
# fails, when its whole output is shown.
build_native() {
    local started=$SECONDS
    echo "== building the driver and tools (the first time about 20 s with many CPUs, a minute with two)"
    if ! { cmake --preset native &&
        cmake --build --preset native -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
            --target "${demo_targets[@]}"; } >"$work/build.log" 2>&1; then
        cat "$work/build.log" >&2
        fail "the build failed; its output is above. A missing package is named there" \
            "(as root, scripts/install-deps.sh demo installs what the demo needs);" \
            "for a compiler error, look for the first \"error:\" line. Then run $0 again."
    fi
    echo "   built in $((SECONDS - started)) s"
}

# MOVRA_BUILD_DIR names an existing build to use as it is (the test suite
# runs this session that way); otherwise the native preset is built.
build=${MOVRA_BUILD_DIR:-}
if [ -z "$build" ]; then
    scripts/install-deps.sh demo
    build_native
    build=build/native
fi

"$build/movra-sim" --home-time 2000 --speed 25000 \
    --limits "$x_axis,$x_min,$x_max" --limits "$y_axis,$y_min,$y_max" \
    --warnings WR --log "$work/received.log" >"$work/sim.out" &
sim_pid=$!
# Its first line comes at once; up to 30 s are allowed for a busy machine.
for _ in $(seq 600); do
    [ -s "$work/sim.out" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || fail "the simulator $build/movra-sim did not start (its messages, if any, are above);" \
    "check that it was built and runs: $build/movra-sim --help"
echo "== controller simulator on $port"

export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Movra Technologies"
settings="$APPDATA/Movra Technologies/MetaMorph.ini"
cat >"$settings" <<INI
[port]
name=$port
baudrate=115200
[device]
number=$device
axisX=$x_axis
axisY=$y_axis
[MM]
home on startup=if necessary
INI
echo "== settings file $settings:"
sed 's/^/   /' "$settings"

echo "== movra-host session (trace lines on standard error)"
MOVRA_TRACE=- "$build/movra-host" \
    open list \
    range:x range:y pos:x pos:y \
    "move:x=$x_target" "move:y=$y_target" \
    settle:x settle:y \
    pos:x pos:y \
    close && status=0 || status=$?

# The simulator's log has one record per received line: the milliseconds
# since it started, a tab, and the line with its line feed written as \n.
poll_line="/$device 0 \\n"
homing_line="/$device 0 tools findrange\\n"

# Each run of equal lines once, with its count; the status polls are marked.
list_received() {
    POLL="$poll_line" LC_ALL=C awk -F'\t' '
        function flush() {
            if (count > 0)
                printf "   %d x %s%s\n", count, line, (line == ENVIRON["POLL"] ? "   ← homing status polls" : "")
        }
        $2 != line { flush(); line = $2; count = 0 }
        { count++ }
        END { flush() }' "$work/received.log"
}

# "homing: N status polls, T s": the polls after the homing command, and the
# time from that command to the last poll (the one that found homing done).
explain_homing() {
    local summary
    summary=$(POLL="$poll_line" HOMING="$homing_line" LC_ALL=C awk -F'\t' '
        $2 == ENVIRON["HOMING"] { started = $1; homed = 1; polls = 0; last = $1; next }
        homed && $2 == ENVIRON["POLL"] { polls++; last = $1 }
        END {
            if (!homed) exit 1
            printf "%d status polls, %.1f s", polls, (last - started) / 1000
        }' "$work/received.log") ||
        fail "the controller received no homing command (\"${homing_line%\\n}\") although it" \
            "reported WR (the stage needs homing) and the settings say \"if necessary\":" \
            "the driver did not home the stage; its trace lines above say how far it got"
    echo "   homing: $summary"
}

# "move:AXIS=TARGET → ...": what the session asked for against the target of
# the "move abs" line the controller received for that axis.
explain_move() {
    local name=$1 axis=$2 minimum=$3 maximum=$4 target=$5 sent expected
    sent=$(MOVE="/$device $axis move abs " awk -F'\t' '
        index($2, ENVIRON["MOVE"]) == 1 {
            value = substr($2, length(ENVIRON["MOVE"]) + 1)
            sub(/\\n$/, "", value)
            print value
            exit
        }' "$work/received.log")
    [ -n "$sent" ] || fail "the controller received no move for ${name^^} (axis $axis);" \
        "the ContinuousSetPosition line and the trace lines above say why"
    expected=$((target < minimum ? minimum : target > maximum ? maximum : target))
    [ "$sent" = "$expected" ] ||
        fail "move:$name=$target reached the controller as \"move abs $sent\", but ${name^^}'s" \
            "range is $minimum..$maximum, so the driver should have sent $expected: the driver" \
            "clamps wrongly (the ContinuousGetRange lines above show the range it read)"
    if [ "$sent" = "$target" ]; then
        echo "   move:$name=$target → within the range, sent as asked"
    else
        echo "   move:$name=$target → clamped to the range, $sent"
    fi
}

echo "== lines the controller received:"
list_received
[ "$status" -eq 0 ] ||
    fail "the session failed: movra-host exited with status $status; the call above whose" \
        "result is not 1, and the notice or trace line after it, say why" \
        "(docs/troubleshooting.md lists every notice and trace line, with its causes)"
echo "== what they show:"
explain_homing
explain_move x "$x_axis" "$x_min" "$x_max" "$x_target"
explain_move y "$y_axis" "$y_min" "$y_max" "$y_target"
