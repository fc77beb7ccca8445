#!/usr/bin/env python3
"""The "get pos" round trip of the Windows module under Wine beside the Linux module's.

  bench/wine_roundtrip.py --native-dir build/native --win32-dir build/win32 \\
      [--wineprefix DIR] [--calls N] [--runs R]

Each run starts movra-sim (stage homed: no warnings), opens the driver through movra-host with
no homing and calls ContinuousGetPosition N times in a row:

  movra-host open pos:x pos:x ... close

once with libmovra.so and once with Movra.dll under Wine (the two alternate, R runs each).  The
simulator's log stamps every received line to the microsecond, so the time between two
consecutive "get pos" lines is one full cycle: the module writes the command, the simulator
answers, the module reads the answer byte by byte and decodes it, movra-host prints the result
and calls again.  The first 10 intervals of each run are left out (warm-up).  The figures are
the median, mean, 95th percentile and minimum of those intervals over all runs; "host wall" is
movra-host's run time divided by the number of calls, start-up and the open included.

Neither host observes the module: Linux discards the trace (MOVRA_TRACE unset); under Wine the
module's OutputDebugString calls find no debugger and no monitor, as on a Windows machine
without a debug-output viewer.  The Wine prefix is made afresh (about 10 s).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

sys.dont_write_bytecode = True  # leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import movra_rig as rig  # noqa: E402

GET_POS = "/1 2 get pos\n"
WARM_UP = 10
SETTINGS = "[port]\nname={port}\n[MM]\nhome on startup=never\n"


def measure(system, sim_program, folder, calls):
    """One run: the intervals between consecutive get pos lines (ms), and the host's wall time
    per call (ms)."""
    rig.prepare_settings(system, SETTINGS)
    simulator = rig.Simulator(sim_program, folder, system.link, ["--warnings", "none"])
    try:
        command = system.host_command(["--module", system.host_path(system.options.module),
                                       "open"] + ["pos:x"] * calls + ["close"])
        # Standard error goes to a file: helper processes that Wine starts inherit it and keep
        # it open while the wineserver runs.
        with open(os.path.join(folder, "host-stderr.txt"), "w+") as errors:
            started = time.monotonic()
            done = subprocess.run(command, env=system.host_environment(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=errors, text=True, timeout=120 + calls * 0.05)
            wall = time.monotonic() - started
            errors.seek(0)
            done.stderr = errors.read()
    finally:
        simulator.stop()
    if done.returncode != 0:
        raise rig.Failure("movra-host failed (%d): %s" % (done.returncode,
                                                          done.stderr.strip()))
    answered = [line for line in done.stdout.splitlines()
                if line.startswith("ContinuousGetPosition(handle, 0) -> 1")]
    stamps = [stamp for stamp, line in simulator.received_times() if line == GET_POS]
    if len(answered) != calls or len(stamps) != calls:
        raise rig.Failure("%d calls answered and %d received, %d expected"
                          % (len(answered), len(stamps), calls))
    intervals = [later - earlier for earlier, later in zip(stamps, stamps[1:])][WARM_UP:]
    return intervals, wall * 1000 / calls


def summary(name, intervals, walls):
    ordered = sorted(intervals)
    p95 = ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]
    return ("| %s | %.1f µs | %.1f µs | %.1f µs | %.1f µs | %.1f µs |"
            % (name, statistics.median(ordered) * 1000, statistics.fmean(ordered) * 1000,
               p95 * 1000, ordered[0] * 1000, statistics.fmean(walls) * 1000))


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native-dir", default="build/native",
                        help="holds libmovra.so, movra-host and movra-sim")
    parser.add_argument("--win32-dir", default="build/win32",
                        help="holds Movra.dll and movra-host.exe")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--wineprefix", default=None,
                        help="Wine prefix to make afresh (default: a temporary one)")
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args(arguments)
    if options.calls <= WARM_UP + 1 or options.runs < 1:
        parser.error("--calls must exceed %d and --runs be at least 1" % (WARM_UP + 1))

    native_dir = os.path.abspath(options.native_dir)
    win32_dir = os.path.abspath(options.win32_dir)
    sim = os.path.join(native_dir, "movra-sim")
    run_folder = tempfile.mkdtemp(prefix="mvb-", dir="/tmp")
    prefix = options.wineprefix or os.path.join(run_folder, "wineprefix")
    native = rig.Native(SimpleNamespace(host=os.path.join(native_dir, "movra-host"),
                                        module=os.path.join(native_dir, "libmovra.so")),
                        run_folder)
    wine = rig.Wine(SimpleNamespace(host=os.path.join(win32_dir, "movra-host.exe"),
                                    module=os.path.join(win32_dir, "Movra.dll"),
                                    wine=options.wine, wineserver=None, wineprefix=prefix),
                    run_folder)
    results = {"native": ([], []), "wine": ([], [])}
    try:
        native.start()
        # No notice is shown, so no display is needed.
        wine.start(needs_display=False)
        for run in range(options.runs):
            for system in (native, wine):
                folder = os.path.join(run_folder, "%s-%d" % (system.name, run))
                os.makedirs(folder)
                intervals, wall = measure(system, sim, folder, options.calls)
                results[system.name][0].extend(intervals)
                results[system.name][1].append(wall)
                median = statistics.median(intervals) * 1000
                print("run %d %s: median %.1f µs" % (run + 1, system.name, median),
                      file=sys.stderr)
    except rig.Failure as error:
        print("wine_roundtrip: %s" % error, file=sys.stderr)
        return 1
    finally:
        try:
            wine.finish()
        except rig.Failure as error:
            print("clean-up: %s" % error, file=sys.stderr)
        shutil.rmtree(run_folder, ignore_errors=True)

    print("get pos round trip, %d calls per run, %d runs per module, first %d intervals of each "
          "run left out" % (options.calls, options.runs, WARM_UP))
    print()
    print("| module | median | mean | 95th percentile | minimum | host wall per call |")
    print("|---|---|---|---|---|---|")
    print(summary("libmovra.so (Linux)", *results["native"]))
    print(summary("Movra.dll (Wine)", *results["wine"]))
    ratio = statistics.median(results["wine"][0]) / statistics.median(results["native"][0])
    print()
    print("Wine/Linux ratio of the medians: %.2f" % ratio)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
