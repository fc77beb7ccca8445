#!/usr/bin/env python3
"""What a position read costs through the Python package, against the module's own
ContinuousGetPosition called from C (movra_position_read_bench), in one run.

    python3 bench/package_bench.py --build-dir build/native --reads 2000 --runs 3

Both read the X axis of the same movra-sim (no warnings pending, no homing), on two lines:

* paced: a relay between the driver's terminal and the simulator's holds every byte for its
  time on a 115200-baud 8N1 wire (10 bits, 86.8 us), each way, one byte after the other, as a
  serial line does.  Target: the package at most 3 % slower per read.
* instant: the simulator's pseudo-terminal itself, where bytes take no wire time; the figure is
  the microseconds the package adds to a read.

A third reader calls the entry point through ctypes alone, without the package, to tell what a
Python process costs by itself from what the package adds.

Each run makes one pass of each reader per line, in alternating order; each pass opens
the driver, makes 20 untimed reads and then --reads timed ones (each timed alone: a monotonic
clock read before and after the call), each reader in a fresh process of its own.  The
package's reads are `stage.x.position`, with its notice and trace sinks as a script has
them.  Figures are over all timed reads of all runs.
"""

import argparse
import ctypes
import os
import select
import statistics
import subprocess
import sys
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import movra  # noqa: E402
from movra.simulator import Simulator, end_with_parent  # noqa: E402

WARM_UP_READS = 20
BAUD = 115200
BYTE_SECONDS = 10 / BAUD  # start bit, 8 data bits, stop bit
PACKAGE_TARGET = 1.03     # on the paced line
RELAY_START_TIMEOUT = 30
SPIN_SECONDS = 0.00005    # the relay spins this last stretch before a byte is due
# Where allowed (root), the relay, the simulator and both readers run under SCHED_FIFO, so that
# the other work of a busy machine does not stand between a byte and its reader.
REAL_TIME_PRIORITY = 10


def real_time(pid=0):
    """Puts a process under SCHED_FIFO; whether that was allowed."""
    try:
        os.sched_setscheduler(pid, os.SCHED_FIFO, os.sched_param(REAL_TIME_PRIORITY))
        return True
    except PermissionError:
        return False


def child_set_up():
    end_with_parent()
    real_time()


# ---- The paced relay (a process of its own: --relay) ----------------------------------------

def relay(sim_pty):
    """Passes bytes between a new terminal (named on the first line of output) and the
    simulator's, each byte leaving when it would have crossed a 115200-baud wire."""
    master, slave = os.openpty()
    tty.setraw(slave)
    sim = os.open(sim_pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(sim)
    attributes = termios.tcgetattr(sim)
    attributes[4] = attributes[5] = termios.B115200  # the simulator reads the client's speed
    termios.tcsetattr(sim, termios.TCSANOW, attributes)
    print(os.ttyname(slave), flush=True)
    # Each way: where its bytes go, the bytes on the wire with the time each arrives there,
    # and when the wire is free again.
    ways = {master: [sim, [], 0.0], sim: [master, [], 0.0]}
    # It sleeps until just before the next byte is due and spins the rest of the way: a
    # process woken by the kernel takes a while to run again.  (Spinning all the time would
    # have SCHED_FIFO's throttling stop it for 50 ms each second.)  A UART takes a byte the
    # moment it is written.
    while True:
        due = [queue[0][0] for _, queue, _ in ways.values() if queue]
        wait = max(0.0, min(due) - time.perf_counter() - SPIN_SECONDS) if due else None
        ready = select.select(list(ways), [], [], wait)[0]
        for source in ready:
            data = os.read(source, 4096)
            if not data:
                return
            way = ways[source]
            now = time.perf_counter()
            for byte in data:
                way[2] = max(now, way[2]) + BYTE_SECONDS
                way[1].append((way[2], bytes([byte])))
        for target, queue, _ in ways.values():
            while queue and queue[0][0] - time.perf_counter() < SPIN_SECONDS:
                while time.perf_counter() < queue[0][0]:
                    pass
                os.write(target, queue.pop(0)[1])


def start_relay(sim_pty):
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--relay", sim_pty],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               preexec_fn=child_set_up)
    if not select.select([process.stdout], [], [], RELAY_START_TIMEOUT)[0]:
        process.kill()
        raise SystemExit("the relay did not start")
    return process, process.stdout.readline().decode().strip()


# ---- The two readers ------------------------------------------------------------------------

def reader_pass(command, reads):
    """One pass of a reader in a fresh process of its own: the read times it printed."""
    done = subprocess.run(command, capture_output=True, text=True, timeout=600,
                          stdin=subprocess.DEVNULL, preexec_fn=child_set_up)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed: {done.stderr.strip()}")
    words = done.stdout.split()
    assert words[0] == "ns" and len(words) == reads + 1, done.stdout[:200]
    return [int(word) for word in words[1:]]


def package_reads(module, reads):
    """The package's side, as the C reader does it: the times of ``reads`` position reads."""
    times = []
    with movra.Stage(module) as stage:
        axis = stage.x
        for _ in range(WARM_UP_READS):
            axis.position
        for _ in range(reads):
            start = time.perf_counter_ns()
            axis.position
            times.append(time.perf_counter_ns() - start)
    print("ns", *times)


def ctypes_reads(module, reads):
    """The entry point called through ctypes alone, without the package: what a Python
    process costs by itself.  The module is loaded without the package's sinks."""
    library = ctypes.CDLL(module)
    get_position = library.ContinuousGetPosition
    get_position.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_double))
    handle = ctypes.c_void_p()
    no_driver = ctypes.c_void_p(-1).value
    if library.OpenDriver(ctypes.byref(handle)) == 0 or handle.value in (None, no_driver):
        raise SystemExit("the driver did not open")
    position = ctypes.c_double()
    times = []
    for _ in range(WARM_UP_READS):
        get_position(handle, 0, ctypes.byref(position))
    for _ in range(reads):
        start = time.perf_counter_ns()
        if get_position(handle, 0, ctypes.byref(position)) != 1:
            raise SystemExit("a position read failed")
        times.append(time.perf_counter_ns() - start)
    library.CloseDriver(handle)
    print("ns", *times)


# ---- The run ------------------------------------------------------------------------------

def measure(options, simulator, line):
    """All runs on one line: the C and the package read times in nanoseconds."""
    relay_process = None
    if line == "paced":
        relay_process, port = start_relay(simulator.port)
        simulator.write_settings(port_name=port)
    else:
        simulator.write_settings(port_name=simulator.port)  # its own terminal
    try:
        readers = {
            "C": [options.reader, str(options.reads), str(WARM_UP_READS)],
            "ctypes": [sys.executable, os.path.abspath(__file__), "--ctypes-reads",
                       str(options.reads), "--module", options.module],
            "package": [sys.executable, os.path.abspath(__file__), "--package-reads",
                        str(options.reads), "--module", options.module],
        }
        times = {name: [] for name in readers}
        for run in range(options.runs):
            order = list(readers) if run % 2 == 0 else list(reversed(readers))
            for name in order:
                times[name].extend(reader_pass(readers[name], options.reads))
        return times
    finally:
        if relay_process is not None:
            relay_process.kill()
            relay_process.wait()


def us(values):
    ordered = sorted(values)
    figures = [statistics.median(values), statistics.mean(values), ordered[0],
               ordered[len(ordered) // 10], ordered[len(ordered) * 9 // 10]]
    return " ".join(f"{figure / 1000:8.1f}" for figure in figures)


def report(line, times):
    c_times, package_times = times["C"], times["package"]
    print(f"{line}: {len(c_times)} reads each  "
          "      median     mean      min      p10      p90 (us)")
    print(f"  C  ContinuousGetPosition   {us(c_times)}")
    print(f"  ctypes alone, no package   {us(times['ctypes'])}")
    print(f"  package stage.x.position   {us(package_times)}")
    median_added = (statistics.median(package_times) - statistics.median(c_times)) / 1000
    mean_added = (statistics.mean(package_times) - statistics.mean(c_times)) / 1000
    ratio = statistics.median(package_times) / statistics.median(c_times)
    print(f"  package adds {median_added:.1f} us (median), {mean_added:.1f} us (mean); "
          f"package/C {ratio:.4f} (medians)")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--relay", metavar="PTY", help=argparse.SUPPRESS)
    parser.add_argument("--package-reads", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--ctypes-reads", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--module", help=argparse.SUPPRESS)
    parser.add_argument("--build-dir", default="build/native",
                        help="the tree with libmovra.so, movra-sim and the C reader")
    parser.add_argument("--reads", type=int, default=2000, help="timed reads per pass")
    parser.add_argument("--runs", type=int, default=3, help="C and package passes per line")
    parser.add_argument("--lines", default="paced,instant", help="paced, instant or both")
    options = parser.parse_args()
    if options.relay:
        relay(options.relay)
        return 0
    if options.package_reads is not None:
        package_reads(options.module, options.package_reads)
        return 0
    if options.ctypes_reads is not None:
        ctypes_reads(options.module, options.ctypes_reads)
        return 0
    build = os.path.abspath(options.build_dir)
    options.module = os.path.join(build, "libmovra.so")
    options.reader = os.path.join(build, "bench", "movra_position_read_bench")
    for path in (options.module, options.reader):
        if not os.path.isfile(path):
            raise SystemExit(f"{path} is missing: build the tree first (cmake --build "
                             f"{options.build_dir} --target movra movra-sim "
                             "movra_position_read_bench)")
    for name in ("MOVRA_TRACE", "MOVRA_NOTICE_LOG"):
        os.environ.pop(name, None)
    with Simulator(os.path.join(build, "movra-sim"), options=["--warnings", "none"],
                   settings={"home_on_startup": "never"}) as simulator:
        scheduling = "SCHED_FIFO" if real_time(simulator.pid) else "normal (not root)"
        print(f"scheduling of the relay, the simulator and the readers: {scheduling}")
        ratios = {}
        for line in options.lines.split(","):
            ratios[line] = report(line, measure(options, simulator, line))
    if "paced" in ratios:
        verdict = "met" if ratios["paced"] <= PACKAGE_TARGET else "MISSED"
        print(f"target {verdict}: on the paced line the package costs "
              f"{(ratios['paced'] - 1) * 100:+.2f} % per read (at most +3 %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
