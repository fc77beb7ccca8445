"""Axis.wait: movra-host's "settle" rule (a read about every 100 ms until two reads agree,
failing after the time-out), against a slow simulated stage."""

from __future__ import annotations

import logging
import math
import re
import select
import signal
import subprocess
import sys
import time

import pytest

import movra
from conftest import sent


def progress(caplog):
    """The positions wait() logged, and the line it ended with."""
    lines = [record.getMessage() for record in caplog.records if record.name == "movra"]
    positions = [int(re.fullmatch(r"X: position (-?\d+)( after \d+ ms)?", line)[1])
                 for line in lines[:-1]]
    return positions, lines[-1]


def test_wait_follows_a_slow_move_until_it_stops(movra_sim, caplog):
    movra_sim.set_speed(10000)  # 20000 units take 2 s: about 20 reads
    with movra_sim.open() as stage:
        caplog.set_level(logging.DEBUG, logger="movra")
        assert stage.x.move_to(20000) == 20000
        assert stage.x.wait(timeout=60) == 20000
    positions, last = progress(caplog)
    assert len(positions) >= 3, positions
    assert positions == sorted(set(positions)), "each read saw the axis further on"
    assert re.fullmatch(r"X: stopped at 20000 after \d+ ms", last)
    assert len(sent(movra_sim, "2 get pos")) == len(positions) + 1


def test_wait_gives_up_after_its_time_out(movra_sim, caplog):
    movra_sim.set_speed(1000)  # 20 s for the move
    with movra_sim.open() as stage:
        caplog.set_level(logging.DEBUG, logger="movra")
        stage.x.move_to(20000)
        with pytest.raises(movra.StillMoving) as failure:
            stage.x.wait(timeout=0.15)
    assert isinstance(failure.value, TimeoutError)
    elapsed = int(re.match(r"X is still moving after (\d+) ms", str(failure.value))[1])
    assert elapsed >= 150
    positions, last = progress(caplog)
    assert 0 < failure.value.position < 20000
    assert last == f"X: position {failure.value.position:.0f} after {elapsed} ms"
    assert len(positions) >= 1


@pytest.mark.parametrize("timeout", [0, 30])
def test_an_axis_at_rest_settles_with_two_reads(movra_sim, timeout):
    with movra_sim.open() as stage:
        movra_sim.set_position("x", 777)
        assert stage.x.wait(timeout=timeout) == 777
    assert sent(movra_sim, "2 get pos") == ["/1 2 get pos"] * 2


def test_a_read_that_fails_ends_the_wait(movra_sim):
    movra_sim.set_speed(1000)
    with movra_sim.open() as stage:
        stage.x.move_to(20000)
        movra_sim.power_off()
        with pytest.raises(movra.CommunicationError):
            stage.x.wait()


@pytest.mark.parametrize("timeout", [-0.001, math.nan, math.inf, 2147483.648])
def test_time_outs_beyond_settles_bounds_are_refused(movra_sim, timeout):
    with movra_sim.open() as stage:
        with pytest.raises(ValueError, match="X: the time-out must be 0 to 2147483.647 seconds"):
            stage.x.wait(timeout=timeout)
    assert not sent(movra_sim, "2 get pos")


# Run in a child Python of its own, so that SIGINT reaches a wait as Ctrl-C does: it says
# where it is on standard output and takes its next step from a line on standard input.
INTERRUPTED_SCRIPT = r"""
import logging, sys
import movra

class Say(logging.Handler):
    def emit(self, record):
        if record.name == "movra":  # wait()'s reads, not the trace lines of movra.trace
            print(record.getMessage(), flush=True)

logging.getLogger("movra").addHandler(Say())
logging.getLogger("movra").setLevel(logging.DEBUG)
with movra.Stage() as stage:
    stage.x.move_to(90000)
    try:
        stage.x.wait(timeout=600)
        print("settled", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    logging.getLogger("movra").setLevel(logging.WARNING)
    sys.stdin.readline()
    print("moved", stage.x.move_by(-stage.x.position + 300), stage.x.wait(), flush=True)
"""


def next_line(child: subprocess.Popen[str], timeout: float = 60) -> str:
    """The child's next line of output; fails when none comes within ``timeout`` s."""
    assert child.stdout is not None
    if not select.select([child.stdout], [], [], timeout)[0]:
        pytest.fail(f"no output from the script within {timeout:g} s")
    line = child.stdout.readline()
    if not line:
        assert child.stderr is not None
        pytest.fail(f"the script ended: {child.stderr.read()}")
    return line.rstrip("\n")


@pytest.mark.parametrize(
    "fault",
    [
        "late 1000",  # the interrupt comes while the driver waits for an answer that comes
        "silent",     # ... for one that never comes: the call ends with its failure's trace
    ],
)
def test_ctrl_c_ends_a_wait_after_the_exchange_under_way_and_the_stage_goes_on(movra_sim,
                                                                                fault):
    movra_sim.set_speed(1000)  # 90 s for the move
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_SCRIPT], text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        # Into the wait's loop (a read after the first), then into an exchange the fault
        # holds up: it has fired once the simulator lists no fault.
        while not re.fullmatch(r"X: position \d+ after \d+ ms", next_line(child)):
            pass
        name, *value = fault.split()
        movra_sim.fault(name, *value, count=1)
        while "faults=none" not in movra_sim.status():
            time.sleep(0.005)
        held = len(sent(movra_sim, "2 get pos"))
        child.send_signal(signal.SIGINT)  # in the middle of that exchange

        # The exchange ends as it would have, then the interrupt: no read follows, and the
        # next calls find the line as it should be.
        assert next_line(child) == "interrupted"
        assert len(sent(movra_sim, "2 get pos")) == held
        movra_sim.wait_until_sent()

        movra_sim.set_speed(1e9)
        child.stdin.write("go on\n")
        child.stdin.flush()
        assert next_line(child) == "moved 300.0 300.0"
        _, errors = child.communicate(timeout=60)
        assert child.returncode == 0, errors
        assert "Traceback" not in errors and "Exception ignored" not in errors, errors
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


OPEN_INTERRUPTED_SCRIPT = r"""
import movra
print("opening", flush=True)
try:
    movra.Stage()
    print("opened", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
with movra.Stage() as stage:  # the port is free again
    print("open again at", stage.x.position, flush=True)
"""


def test_ctrl_c_while_the_stage_opens_leaves_the_port_free(movra_sim):
    movra_sim.set_home_time(3)  # the open homes the stage (WR pending): 3 s
    child = subprocess.Popen([sys.executable, "-c", OPEN_INTERRUPTED_SCRIPT], text=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        assert next_line(child) == "opening"
        while "homing=yes" not in movra_sim.status():
            time.sleep(0.005)
        child.send_signal(signal.SIGINT)
        assert next_line(child) == "interrupted"
        assert next_line(child) == "open again at 0.0"
        _, errors = child.communicate(timeout=60)
        assert child.returncode == 0, errors
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
