#!/usr/bin/env bash
# Runs a whole driver session against the controller simulator: no hardware
# and no set-up by hand.  movra-sim plays the stage controller on a
# pseudo-terminal; movra-host loads libmovra.so and drives it as the imaging
# host does, with the driver's trace lines shown.  Everything lives in a
# temporary folder that is removed at the end, and nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."

# MOVRA_BUILD_DIR names an existing build to use as it is (the test suite
# runs this session that way); otherwise the native preset is built.
build=${MOVRA_BUILD_DIR:-}
if [ -z "$build" ]; then
    scripts/install-deps.sh native
    cmake --preset native >/dev/null
    cmake --build --preset native -j "$(nproc)" --target movra movra-host movra-sim >/dev/null
    build=build/native
fi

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

# The stage: X (axis 2) travels 0..50000, Y (axis 1) 0..30000; it needs
# homing, which takes two seconds.
"$build/movra-sim" --home-time 2000 --speed 25000 \
    --limits 2,0,50000 --limits 1,0,30000 \
    --warnings WR --log "$work/received.log" >"$work/sim.out" &
sim_pid=$!
# Its first line comes at once; up to 30 s are allowed for a busy machine.
for _ in $(seq 600); do
    [ -s "$work/sim.out" ] && break
    sleep 0.05
done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || { echo "run-demo: the simulator did not start" >&2; exit 1; }
echo "== controller simulator on $port"

export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Movra Technologies"
settings="$APPDATA/Movra Technologies/MetaMorph.ini"
cat >"$settings" <<INI
[port]
name=$port
baudrate=115200
[device]
number=1
axisX=2
axisY=1
[MM]
home on startup=if necessary
INI
echo "== settings file $settings:"
sed 's/^/   /' "$settings"

echo "== movra-host session (trace lines on standard error)"
MOVRA_TRACE=- "$build/movra-host" \
    open list \
    range:x range:y pos:x pos:y \
    move:x=30000 move:y=45000 \
    settle:x settle:y \
    pos:x pos:y \
    close && status=0 || status=$?

echo "== lines the controller received:"
cut -f2 "$work/received.log" | uniq -c | sed "s/^ *\([0-9]*\) /   \1 x /"
exit $status
