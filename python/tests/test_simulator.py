"""The movra_sim fixture: its faults and controls as the driver meets them, and its clean-up
on every way out."""

from __future__ import annotations

import os
import tempfile
import time
import tty
from pathlib import Path

import pytest

import movra
from movra.simulator import Simulator, SimulatorError, SimulatorProcess, find_simulator, read_log

RECEIVING = "Movra: QueryCommand(): error receiving."
DECODING = "Movra: QueryCommand(): error decoding."


@pytest.mark.parametrize(
    "fault, value, failure_line",
    [
        ("silent", None, RECEIVING),
        ("late", 2500, RECEIVING),       # later than the driver's 2 s
        ("raw", r"garbage\r\n", DECODING),
        ("lf-alone", None, RECEIVING),
    ],
)
def test_a_fault_fails_the_exchange_and_clearing_it_brings_the_answers_back(
        movra_sim, fault, value, failure_line):
    with movra_sim.open() as stage:
        movra_sim.set_position("x", 4321)
        movra_sim.fault(fault, value)
        with pytest.raises(movra.CommunicationError) as failure:
            stage.x.position
        assert failure.value.trace[-1] == failure_line
        movra_sim.clear_faults()
        movra_sim.wait_until_sent()  # a late answer arrives after its exchange gave up ...
        assert stage.x.position == 4321  # ... and is not taken for the next one


def test_skip_and_count_choose_the_commands_a_fault_hits(movra_sim):
    with movra_sim.open() as stage:
        movra_sim.fault("silent", skip=1, count=1)
        assert stage.x.position == 0
        with pytest.raises(movra.CommunicationError):
            stage.x.position
        assert stage.x.position == 0


def test_a_hang_up_ends_the_stage_and_a_reopened_terminal_takes_a_new_one(movra_sim):
    first_port = movra_sim.port
    with movra_sim.open() as stage:
        movra_sim.fault("hangup", count=1)
        with pytest.raises(movra.CommunicationError):
            stage.x.position
        movra_sim.reopen()
        with pytest.raises(movra.CommunicationError):  # the old port is gone for good
            stage.x.position
    assert movra_sim.port != first_port
    with movra.Stage() as stage:  # the settings name the new terminal
        assert stage.x.limits == (0, 100000)


def test_power_off_silences_the_controller_and_power_on_brings_it_back_unhomed(movra_sim):
    with movra_sim.open() as stage:
        movra_sim.set_position("y", 500)
        movra_sim.power_off()
        with pytest.raises(movra.CommunicationError):
            stage.y.position
        movra_sim.power_on()
        assert stage.y.position == 0
    assert "warnings=WR" in movra_sim.status()


def test_a_control_command_the_simulator_refuses_says_why(movra_sim):
    with pytest.raises(SimulatorError, match=r"movra-sim refused 'fault bogus': unknown fault"):
        movra_sim.fault("bogus")
    with pytest.raises(ValueError, match="axis must be 'x', 'y' or 'both'"):
        movra_sim.park("z")


@pytest.fixture
def private_tempdir(tmp_path, monkeypatch) -> Path:
    """A temporary folder of this test's own for the simulator's files."""
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def leave_with_an_error(simulator: Simulator) -> None:
    with simulator:
        simulator.open()  # left open: the simulator closes it
        raise KeyError("the test failed")


def leave_normally(simulator: Simulator) -> None:
    with simulator:
        simulator.open()


@pytest.mark.parametrize("leave", [leave_normally, leave_with_an_error])
def test_the_simulator_is_stopped_and_its_files_removed(private_tempdir, monkeypatch, leave):
    monkeypatch.setenv("APPDATA", "/the/callers/appdata")
    simulator = Simulator()
    try:
        leave(simulator)
    except KeyError:
        pass
    assert simulator.pid is None and simulator.folder is None
    assert list(private_tempdir.iterdir()) == []
    assert os.environ["APPDATA"] == "/the/callers/appdata"


def test_a_simulator_that_will_not_start_says_why_and_leaves_nothing(private_tempdir):
    with pytest.raises(SimulatorError, match="ended at start: movra-sim: unknown option '--bogus'"):
        with Simulator(options=["--bogus"]):
            pass
    assert list(private_tempdir.iterdir()) == []


INNER_TESTS = '''
import os
import movra

def record(movra_sim):
    with open(os.environ["RECORD"], "a") as out:
        out.write(f"{movra_sim.pid} {movra_sim.folder}\\n")

def test_passes(movra_sim):
    record(movra_sim)
    with movra.Stage() as stage:
        assert stage.x.position == 0

def test_fails(movra_sim):
    record(movra_sim)
    stage = movra.Stage()
    assert stage.x.position == 1

def test_raises(movra_sim):
    record(movra_sim)
    raise RuntimeError("the acquisition script broke")
'''


def test_the_fixture_cleans_up_however_a_test_ends(pytester, tmp_path):
    record = tmp_path / "record.txt"
    pytester.makepyfile(test_inner=INNER_TESTS)
    os.environ["RECORD"] = str(record)
    try:
        result = pytester.runpytest_subprocess("-p", "movra.testing", "-p", "no:cacheprovider")
    finally:
        del os.environ["RECORD"]
    result.assert_outcomes(passed=1, failed=2)
    runs = [line.split() for line in record.read_text().splitlines()]
    assert len(runs) == 3
    for pid, folder in runs:
        assert not Path(folder).exists()
        with pytest.raises(ProcessLookupError):
            os.kill(int(pid), 0)


# Bytes a driver might send, and the line the log reader gives back for each: every escape
# of the log, a backslash that only looks like one, and a line longer than the log keeps.
LOG_CASES = [
    (b"/1 2 get pos\n", "/1 2 get pos\n"),
    (b"tab\tcr\rbackslash\\end\n", "tab\tcr\rbackslash\\end\n"),
    (b'"quoted" and \'quoted\'\n', '"quoted" and \'quoted\'\n'),
    (b"\x00\x01\x1f\x7f\x80\xc3\xa9\xff\n", "\x00\x01\x1f\x7f\x80\xc3\xa9\xff\n"),
    (b"\\x41 \\n \\\\ as text\n", "\\x41 \\n \\\\ as text\n"),
    (b"A" * 65546 + b"\n", "A" * 65536),  # the first 65536 bytes; the log's note goes
]


def test_the_log_reader_gives_back_the_bytes_the_controller_received(tmp_path):
    sim = SimulatorProcess(find_simulator(), tmp_path)
    try:
        terminal = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(terminal)  # no line discipline between these bytes and the simulator
            for data, _ in LOG_CASES:
                os.write(terminal, data)
            deadline = time.monotonic() + 30
            while len(read_log(sim.log_path)) < len(LOG_CASES):
                assert time.monotonic() < deadline, read_log(sim.log_path)
                time.sleep(0.01)
        finally:
            os.close(terminal)
        assert sim.received() == [line for _, line in LOG_CASES]
        stamps = [record.milliseconds for record in sim.received_times()]
        assert stamps == sorted(stamps) and stamps[0] >= 0
    finally:
        assert sim.stop() == 0
    assert sim.stop() == 0  # again: nothing happens


def test_a_control_command_to_a_stopped_simulator_says_so(tmp_path):
    sim = SimulatorProcess(find_simulator(), tmp_path, ["--home-time", "10"])
    assert sim.control("home-time 20") == ""
    sim.stop()
    with pytest.raises(SimulatorError, match="control command 'status'|does not answer"):
        sim.control("status")
