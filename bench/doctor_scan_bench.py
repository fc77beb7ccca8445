#!/usr/bin/env python3
"""How long movra-doctor takes to find a controller among several ports.

  sudo python3 bench/doctor_scan_bench.py --doctor build/native/movra-doctor \\
      --sim build/native/movra-sim [--runs 3]

Five simulated controllers on pseudo-terminals stand for five serial ports; the doctor finds
them as it finds a USB adapter, through /dev/serial/by-id, which this script makes in a private
mount namespace (so it needs root) over a private /dev, with the machine's own ports hidden.
Four of the five are switched off (silent).  Each figure is the wall time of a whole run:

  wrong baud     the default check, the controller on the configured port at 38400 baud while
                 the settings say 115200 (target: within 3 s)
  wrong port     --scan, the controller at the configured device number and rate, but on the
                 fifth port while the settings name the first (target: within 3 s)
  elsewhere      --scan, the controller on the fifth port at device 3 and 38400 baud while the
                 settings name the first port, device 1, 115200 (target: within 15 s)

Prints a "target met" or "target MISSED" line for each; exits 0 when the measurement itself
worked, 77 when it cannot be made here (not root, no unshare).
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

PORTS = 5
SETTINGS = rig.settings_text("/dev/serial/by-id/usb-sim-1", home_on_startup="never")

# Inside the namespace: a /dev of its own with the terminals, a few devices and the by-id links,
# and no tty class in /sys, so that the doctor lists exactly the simulated ports.
NAMESPACE = r"""
set -e
old=$1; shift
links=$1; shift
mkdir -p "$old"
mount --rbind /dev "$old"
mount -t tmpfs none /dev
for name in null zero tty urandom random ptmx; do
    touch "/dev/$name"
    mount --bind "$old/$name" "/dev/$name"
done
mkdir /dev/pts
mount --rbind "$old/pts" /dev/pts
mkdir -p /dev/serial/by-id
for link in $links; do
    ln -s "${link#*=}" "/dev/serial/by-id/${link%%=*}"
done
mount -t tmpfs none /sys/class/tty
exec "$@"
"""


def run_in_namespace(folder, simulators, command, environment):
    links = " ".join("usb-sim-%d=%s" % (i + 1, sim.pty) for i, sim in enumerate(simulators))
    started = time.monotonic()
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE, "namespace",
         os.path.join(folder, "old-dev"), links] + command,
        env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if done.returncode not in (0, 1):
        raise SystemExit("the run failed (exit %d): %s" % (done.returncode, done.stderr))
    return time.monotonic() - started, done


def arrange(simulators, answering, device, baud):
    """Every controller off but `answering`, which answers as `device` at `baud`."""
    for i, simulator in enumerate(simulators):
        simulator.control("power off" if i != answering else "power on")
    simulators[answering].control("device %d" % device)
    simulators[answering].control("baud %d" % baud)


def measure(options, folder, simulators, environment):
    doctor = [options.doctor]
    figures = {"wrong baud": [], "wrong port": [], "elsewhere": []}
    situations = [
        ("wrong baud", 0, 1, 38400, doctor + ["--json"], (0, 1, 38400)),
        ("wrong port", PORTS - 1, 1, 115200, doctor + ["--scan", "--json"], (PORTS - 1, 1, 115200)),
        ("elsewhere", PORTS - 1, 3, 38400, doctor + ["--scan", "--json"], (PORTS - 1, 3, 38400)),
    ]
    for _ in range(options.runs):
        for name, answering, device, baud, command, wanted in situations:
            arrange(simulators, answering, device, baud)
            seconds, done = run_in_namespace(folder, simulators, command, environment)
            document = json.loads(done.stdout)
            port = "/dev/serial/by-id/usb-sim-%d" % (wanted[0] + 1)
            found = [(a["port"], a["device"], a["baudrate"]) for a in document["answers"]]
            if (port, wanted[1], wanted[2]) not in found:
                raise SystemExit("%s: the doctor did not find the controller: %s\n%s"
                                 % (name, found, done.stdout))
            figures[name].append(seconds)
    return figures


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--doctor", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args(arguments)
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("SKIP: the ports are made in a private mount namespace, which needs root and "
              "unshare (util-linux)")
        return 77

    folder = tempfile.mkdtemp(prefix="mvs-", dir="/tmp")
    appdata = os.path.join(folder, "appdata")
    os.makedirs(os.path.join(appdata, "Movra Technologies"))
    with open(os.path.join(appdata, "Movra Technologies", "MetaMorph.ini"), "w") as ini:
        ini.write(SETTINGS)
    environment = dict(os.environ, APPDATA=appdata)
    simulators = []
    try:
        for i in range(PORTS):
            own = os.path.join(folder, "sim-%d" % (i + 1))
            os.makedirs(own)
            simulators.append(rig.Simulator(options.sim, own, os.path.join(own, "tty"),
                                            ["--warnings", "none"]))
        figures = measure(options, folder, simulators, environment)
    finally:
        for simulator in simulators:
            simulator.stop()
        shutil.rmtree(folder, ignore_errors=True)

    for name, values in figures.items():
        print("%-11s %s s (min %.3f, max %.3f)" % (
            name, " ".join("%.3f" % value for value in values), min(values), max(values)))
    for name, limit in (("wrong baud", 3.0), ("wrong port", 3.0), ("elsewhere", 15.0)):
        worst = max(figures[name])
        print("%s within %.0f s: target %s (worst %.3f s)" % (
            name, limit, "met" if worst <= limit else "MISSED", worst))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
