"""Every failure raises its class of MovraError, carrying the driver's notices and trace;
notices of calls that succeed are warnings; the caller's own channels still get it all."""

from __future__ import annotations

import logging
import os
import threading
from dataclasses import dataclass, field
from typing import Callable

import pytest

import movra
from movra import Notice

COMMUNICATION = "There was an error communicating with the Movra stage.\nIs the stage connected?"
RECEIVING = "Movra: QueryCommand(): error receiving."
PARKED = "The Movra stage cannot move because it is currently parked."
SUPPLY = ("The Movra stage supply voltage is out of range or system temperature is too high.\n"
          "Please remedy the condition before continuing.")


def nothing(sim):
    pass


@dataclass
class Case:
    name: str
    error: type[movra.MovraError]
    notices: Callable[[object], list[Notice]]  # of the simulator, for the paths it names
    trace: list[str]
    before_open: Callable[[object], None] = nothing
    after_open: Callable[[object], None] = nothing
    action: Callable[[movra.Stage], object] | None = None  # None: the open itself fails
    extra: dict = field(default_factory=dict)


CASES = [
    Case("device number out of range", movra.SettingsRefused,
         lambda sim: [Notice("Invalid Movra Configuration File",
                             'Invalid device number "100".\nValid device numbers are 1-99.\n'
                             f"Problem in file {sim.settings_file}")],
         ["Movra: OpenDriver()"],
         before_open=lambda sim: sim.write_settings(device_number=100)),
    Case("port missing", movra.NotConnected,
         lambda sim: [Notice(None, "Failed to connect to the Movra stage on /dev/ttyMOVRAnone.\n"
                                   "Please ensure the stage is connected and the correct port "
                                   f"name is specified in {sim.settings_file}")],
         ["Movra: OpenDriver()"],
         before_open=lambda sim: sim.write_settings(port_name="/dev/ttyMOVRAnone")),
    Case("controller switched off at the open", movra.NotConnected,
         lambda sim: [Notice("Homing Error", COMMUNICATION)],
         ["Movra: OpenDriver()", "/1 0 warnings", RECEIVING],
         before_open=lambda sim: sim.power_off()),
    Case("controller switched off, range", movra.CommunicationError,
         lambda sim: [Notice("Failed to Get Range", COMMUNICATION)],
         ["Movra: ContinuousGetRange()", "/1 2 get limit.min", RECEIVING,
          "Command 'get limit.min' failed."],
         after_open=lambda sim: sim.power_off(), action=lambda stage: stage.x.limits),
    Case("controller switched off, position", movra.CommunicationError,
         lambda sim: [],
         ["Movra: ContinuousGetPosition()", "/1 1 get pos", RECEIVING],
         after_open=lambda sim: sim.power_off(), action=lambda stage: stage.y.position),
    Case("parked axis", movra.Refused,
         lambda sim: [Notice("Failed to Set Position", PARKED)],
         ["Movra: ContinuousSetPosition()", "Movra: ContinuousGetRange()", "/1 2 get limit.min",
          "/1 2 get limit.max", "/1 2 move abs 10"],
         after_open=lambda sim: sim.park("x"), action=lambda stage: stage.x.move_to(10)),
    Case("baud rate the driver does not take", movra.BaudRateRefused,
         lambda sim: [Notice("Invalid Movra Configuration File",
                             'Invalid port baud rate "1234".\nValid baud rates are 9600, 19200, '
                             "38400, 57600, and 115200.\n"
                             f"Problem in file {sim.settings_file}")],
         ["Movra: OpenDriver()"],
         before_open=lambda sim: sim.write_settings(baud_rate=1234)),
    Case("axis the controller lacks", movra.AxisRefused,
         lambda sim: [Notice("Invalid Movra Configuration File", "Invalid axis number 5")],
         ["Movra: ContinuousGetRange()", "/1 5 get limit.min"],
         before_open=lambda sim: sim.write_settings(axis_x=5), action=lambda stage: stage.x.limits),
    # The range query fails, so the move goes out unclamped, and the controller refuses it:
    # the last exchange was answered.
    Case("unclamped move refused", movra.Refused,
         lambda sim: [Notice("Failed to Get Range", COMMUNICATION)],
         ["Movra: ContinuousSetPosition()", "Movra: ContinuousGetRange()", "/1 2 get limit.min",
          RECEIVING, "Command 'get limit.min' failed./1 2 move abs 150000",
          "Command 'move abs' refused: BADDATA."],
         after_open=lambda sim: sim.fault("silent", count=1),
         action=lambda stage: stage.x.move_to(150000)),
]


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_each_failure_raises_its_class_with_the_notice_and_trace(movra_sim, case, capfd):
    case.before_open(movra_sim)
    with pytest.raises(movra.MovraError) as failure:
        with movra.Stage() as stage:
            case.after_open(movra_sim)
            assert case.action is not None, "the open should have failed"
            case.action(stage)
    assert type(failure.value) is case.error
    assert list(failure.value.notices) == case.notices(movra_sim)
    assert list(failure.value.trace) == case.trace
    for notice in failure.value.notices:  # the message shows them
        assert notice.text.replace("\n", " / ") in str(failure.value)
    # The notices came through the package's sink: the module printed none of them.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "arrange, action, expected, notice",
    [
        (lambda sim: sim.set_warnings("WV"), lambda stage: stage.x.limits, (0, 100000),
         Notice("Warning", SUPPLY)),
        # A silent range query: the move still goes out, unclamped.
        (lambda sim: sim.fault("silent", count=1), lambda stage: stage.x.move_to(5000.9), 5000,
         Notice("Failed to Get Range", COMMUNICATION)),
    ],
    ids=["supply warning", "move without a range"],
)
def test_notices_of_calls_that_succeed_are_warnings(movra_sim, arrange, action, expected, notice):
    with movra_sim.open() as stage:
        arrange(movra_sim)
        with pytest.warns(movra.MovraWarning) as shown:
            assert action(stage) == expected
    assert [warning.message.notice for warning in shown] == [notice]


@pytest.mark.parametrize("channel", ["file", "standard error"])
def test_the_callers_own_trace_and_notice_log_still_get_everything(
        movra_sim, tmp_path, monkeypatch, capfd, channel):
    trace_target = str(tmp_path / "trace.log") if channel == "file" else "-"
    monkeypatch.setenv("MOVRA_TRACE", trace_target)
    monkeypatch.setenv("MOVRA_NOTICE_LOG", str(tmp_path / "notices.log"))
    with movra_sim.open() as stage:
        movra_sim.park("x")
        with pytest.raises(movra.Refused) as failure:
            stage.x.move_to(10)
    assert os.environ["MOVRA_TRACE"] == trace_target  # given back after every call
    trace = (tmp_path / "trace.log").read_text() if channel == "file" else capfd.readouterr().err
    lines = trace.splitlines()
    assert lines[-len(failure.value.trace) - 1:-1] == list(failure.value.trace)
    assert lines[-1] == "Movra: CloseDriver()"
    assert (tmp_path / "notices.log").read_text() == f"Failed to Set Position\t{PARKED}\n"


def test_every_settings_notice_raises_settings_refused(movra_sim):
    """The class follows the notice: each row captioned as a settings problem gives
    SettingsRefused or a class of it, whichever call met it."""
    settings_rows = [row for row in movra.errors.NOTICE_CLASSES
                     if row.caption == "Invalid Movra Configuration File"]
    assert settings_rows
    for row in settings_rows:
        assert row.error is not None and issubclass(row.error, movra.SettingsRefused), row
    # The two that also keep their older meaning for code that catches it.
    assert issubclass(movra.BaudRateRefused, movra.NotConnected)
    assert issubclass(movra.AxisRefused, movra.Refused)


class Recorder(logging.Handler):
    """Records each log record with what the process looked like when it was emitted."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.seen: list[tuple[str, int, str, int, str | None]] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.seen.append((record.name, record.levelno, record.getMessage(),
                          threading.get_ident(), os.environ.get("MOVRA_NOTICE_LOG")))


def test_notices_and_trace_go_to_logging_from_the_calling_thread_and_not_to_stderr(
        movra_sim, capfd, monkeypatch):
    monkeypatch.delenv("MOVRA_NOTICE_LOG", raising=False)
    monkeypatch.delenv("MOVRA_TRACE", raising=False)
    recorder = Recorder()
    logger = logging.getLogger("movra")
    logger.addHandler(recorder)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    failures: list[movra.MovraError] = []

    def park_and_move() -> None:
        with movra_sim.open() as stage:
            movra_sim.park("x")
            try:
                stage.x.move_to(10)
            except movra.Refused as error:
                failures.append(error)

    try:
        worker = threading.Thread(target=park_and_move)
        worker.start()
        worker.join()
    finally:
        logger.removeHandler(recorder)
        logger.setLevel(level)
    notices = [seen for seen in recorder.seen if seen[1] == logging.WARNING]
    assert [(name, message) for name, _, message, _, _ in notices] == [
        ("movra", f"Failed to Set Position: {PARKED}")]
    # Logged while the driver's call was under way, on the thread that made it, with no
    # variable of the process changed for it.
    assert notices[0][3] == worker.ident
    assert notices[0][4] is None
    trace = [message for name, level_, message, _, _ in recorder.seen
             if name == "movra.trace" and level_ == logging.DEBUG]
    assert trace[-len(failures[0].trace) - 1:-1] == list(failures[0].trace)
    assert failures[0].notices == (Notice("Failed to Set Position", PARKED),)
    assert capfd.readouterr().err == ""  # nothing printed: this test's logging has no stderr


class Interrupting(logging.Handler):
    """Ctrl-C while the notice is being taken: raised inside the module's callback."""

    def emit(self, record: logging.LogRecord) -> None:
        if record.levelno == logging.WARNING:
            raise KeyboardInterrupt


def test_ctrl_c_in_a_callback_is_raised_once_the_call_has_returned(movra_sim, capfd):
    logger = logging.getLogger("movra")
    with movra_sim.open() as stage:
        movra_sim.park("x")
        handler = Interrupting()
        logger.addHandler(handler)
        try:
            with pytest.raises(KeyboardInterrupt):
                stage.x.move_to(10)
        finally:
            logger.removeHandler(handler)
        movra_sim.unpark("x")
        assert stage.x.move_to(20) == 20  # the driver is still open and usable
    assert "ctypes callback" not in capfd.readouterr().err
