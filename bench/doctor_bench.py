#!/usr/bin/env python3
"""How long movra-doctor takes, against movra-sim on a pseudo-terminal.

  python3 bench/doctor_bench.py --doctor build/native/movra-doctor --sim build/native/movra-sim \\
      [--runs 3] [--no-scan]

Three situations, each timed as the wall time of a whole movra-doctor run:
  answering  the default check with a controller that answers at the configured speed
             (target: within 3 s)
  silent     the default check with the controller switched off ("power off"): no answer at
             any of the five baud rates (target: within 10 s)
  scan       --scan with the controller switched off: every device number 1-99 at every baud
             rate on the simulator's terminal; the figure is that port's scan time as the
             doctor reports it in its JSON document ("scans"), since --scan also covers the
             other ports of the machine (target: within 60 s)
Prints a "target met" or "target MISSED" line for each; exits 0 when the measurement itself
worked.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import movra_rig as rig  # noqa: E402

SETTINGS = rig.settings_text()


def timed(command, environment):
    started = time.monotonic()
    done = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=600)
    return time.monotonic() - started, done


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--doctor", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-scan", action="store_true", help="leave out the scan (a smoke run)")
    options = parser.parse_args(arguments)

    folder = tempfile.mkdtemp(prefix="mvb-", dir="/tmp")
    link = os.path.join(folder, "tty")
    appdata = os.path.join(folder, "appdata")
    os.makedirs(os.path.join(appdata, "Movra Technologies"))
    with open(os.path.join(appdata, "Movra Technologies", "MetaMorph.ini"), "w") as ini:
        ini.write(SETTINGS.replace("{port}", link))
    environment = dict(os.environ, APPDATA=appdata)
    for name in ("MOVRA_TRACE", "MOVRA_NOTICE_LOG"):
        environment.pop(name, None)

    figures = {"answering": [], "silent": [], "scan": [], "scan run": []}
    try:
        simulator = rig.Simulator(options.sim, folder, link, ["--warnings", "none"])
        try:
            for _ in range(options.runs):
                simulator.control("power on")
                seconds, done = timed([options.doctor], environment)
                if done.returncode != 0:
                    raise SystemExit("the answering check failed:\n" + done.stdout)
                figures["answering"].append(seconds)
                simulator.control("power off")
                seconds, done = timed([options.doctor], environment)
                if done.returncode != 1 or "no answer from controller 1" not in done.stdout:
                    raise SystemExit("the silent check did not fail as expected:\n" + done.stdout)
                figures["silent"].append(seconds)
                if options.no_scan:
                    continue
                seconds, done = timed([options.doctor, "--scan", "--json"], environment)
                document = json.loads(done.stdout)
                own = [scan["seconds"] for scan in document["scans"] if scan["port"] == link]
                if len(own) != 1 or document["answers"]:
                    raise SystemExit("the scan did not cover the terminal:\n" + done.stdout)
                figures["scan"].append(own[0])
                figures["scan run"].append(seconds)
        finally:
            simulator.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    for name, values in figures.items():
        if values:
            print("%-10s %s s (min %.3f, max %.3f)" % (
                name, " ".join("%.3f" % value for value in values), min(values), max(values)))
    status = 0
    for name, limit in (("answering", 3.0), ("silent", 10.0), ("scan", 60.0)):
        if figures[name]:
            worst = max(figures[name])
            print("%s within %.0f s: target %s (worst %.3f s)" % (
                name, limit, "met" if worst <= limit else "MISSED", worst))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
