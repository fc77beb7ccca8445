"""The controller simulator, movra-sim, run in place of the stage.

:class:`Simulator` starts movra-sim on a pseudo-terminal, writes a settings file
naming that terminal into a temporary application-data folder and points
``APPDATA`` at it, so that ``movra.Stage()`` (in the test, or in the script
under test) opens the simulated stage.  Through the simulator's control channel
it sets limits, parks axes, raises warnings, switches the power and injects
faults.  Leaving it stops the simulator and removes its files, whatever happened.
movra-sim runs on Linux only.

:class:`SimulatorProcess` is the process alone, in a folder the caller owns: started on its
terminal (or a link to it), its control channel, its log of received lines and its stop.
:func:`read_log` reads that log.  The project's own test runners drive movra-sim through
them too.
"""

from __future__ import annotations

import ctypes
import os
import re
import select
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import IO, NamedTuple

from ._module import find_module
from .errors import MovraError
from .settings import SETTINGS_KEYS
from .stage import Stage

__all__ = ["LogRecord", "Simulator", "SimulatorError", "SimulatorProcess", "find_simulator",
           "read_log"]

SIM_NAME = "movra-sim"
# Upper bounds on waits for events, in seconds: generous, so that a busy machine fails nothing.
START_TIMEOUT = 30.0
CONTROL_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0
SENT_TIMEOUT = 30.0
SENT_POLL_INTERVAL = 0.005

# A quick homing, so that the first open of each test does not take the default 1.5 s.
DEFAULT_OPTIONS: tuple[str, ...] = ("--home-time", "200")

DEFAULT_SETTINGS: dict[str, object] = {
    "baud_rate": 115200,
    "device_number": 1,
    "axis_x": 2,
    "axis_y": 1,
    "home_on_startup": "if necessary",
}

_LOG_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}
# What the log writes after a line too long to log whole.
_NOT_LOGGED = re.compile(r"\[\+\d+ bytes not logged\]$")


class SimulatorError(RuntimeError):
    """movra-sim did not start, stop or take a control command."""


def find_simulator(program: str | os.PathLike[str] | None = None) -> Path:
    """movra-sim: ``program``, else ``MOVRA_SIM``, else beside the driver module, else PATH."""
    for given in (program, os.environ.get("MOVRA_SIM")):
        if given:
            if not Path(given).is_file():
                raise SimulatorError(f"movra-sim {given} does not exist: name the program file.")
            return Path(given)
    try:
        beside = find_module().parent / SIM_NAME
        if beside.is_file():
            return beside
    except MovraError:
        pass
    on_path = shutil.which(SIM_NAME)
    if on_path:
        return Path(on_path)
    raise SimulatorError(
        "movra-sim is not found (not in MOVRA_SIM, beside the driver module, nor on PATH). "
        "Install the movra package, which brings it, or set MOVRA_SIM to its path."
    )


class LogRecord(NamedTuple):
    """One line the controller received: when (milliseconds after the simulator started) and
    its bytes as text, one character per byte, line feed included."""

    milliseconds: float
    line: str


def read_log(path: str | os.PathLike[str]) -> list[LogRecord]:
    """The records of a movra-sim log (``--log``), unescaped; what the log cut off a line too
    long to keep whole is left out, with its "[+N bytes not logged]" note.  A log not yet
    written reads as no records."""
    try:
        with open(path, encoding="utf-8", errors="replace", newline="") as log:
            text = log.read()
    except FileNotFoundError:
        return []
    records = []
    for record in text.splitlines():
        stamp, _, line = record.partition("\t")
        records.append(LogRecord(float(stamp), _unescape_log(_NOT_LOGGED.sub("", line))))
    return records


class SimulatorProcess:
    """One movra-sim process, its files in ``folder`` (which the caller owns and removes).

    It starts at once and has its terminal's name in :attr:`pty` (``link``, when given, is a
    link that movra-sim keeps to it).  :meth:`control` speaks its control channel,
    :meth:`received` reads its log, :meth:`stop` ends it.  Should the Python process die
    first, the simulator is sent SIGTERM.
    """

    def __init__(
        self,
        program: str | os.PathLike[str],
        folder: str | os.PathLike[str],
        options: Sequence[str] = (),
        *,
        link: str | os.PathLike[str] | None = None,
    ) -> None:
        self.program = Path(program)
        self.options = tuple(options)
        self.control_path = Path(folder) / "control"
        self.log_path = Path(folder) / "received.log"
        for stale in (self.control_path, self.log_path):
            stale.unlink(missing_ok=True)
        self._channel: socket.socket | None = None
        self._errors: IO[bytes] = open(Path(folder) / "sim-stderr.txt", "w+b")
        where = ["--link", str(link)] if link is not None else []
        self.process: subprocess.Popen[bytes] = subprocess.Popen(
            [str(self.program), *where, "--control", str(self.control_path),
             "--log", str(self.log_path), *self.options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._errors,
            start_new_session=True, preexec_fn=end_with_parent)
        try:
            self.pty: str = self._first_line()
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self) -> int:
        return self.process.pid

    def _first_line(self) -> str:
        assert self.process.stdout is not None
        deadline = time.monotonic() + START_TIMEOUT
        data = b""
        while b"\n" not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.process.stdout], [], [], remaining)[0]:
                raise SimulatorError(f"{self.program} did not start within {START_TIMEOUT:g} s"
                                     f"{self._stderr_note()}")
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise SimulatorError(f"{self.program} {' '.join(self.options)} ended at start"
                                     f"{self._stderr_note()}")
            data += chunk
        return data.split(b"\n", 1)[0].decode()

    def error_text(self) -> str:
        """What the simulator wrote to its standard error so far."""
        if self._errors.closed:
            return ""
        self._errors.seek(0)
        return self._errors.read().decode(errors="replace").strip()

    def _stderr_note(self) -> str:
        text = self.error_text()
        return f": {text}" if text else ""

    def send(self, command: str) -> str:
        """Sends one control command; its answer line, "ok ..." or "error: ...", as it came."""
        if self._channel is None:
            self._channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._channel.settimeout(CONTROL_TIMEOUT)
            try:
                self._channel.connect(str(self.control_path))
            except OSError as error:
                self._close_channel()
                raise SimulatorError(f"movra-sim's control channel {self.control_path} does "
                                     f"not answer at {command!r}: {error}"
                                     f"{self._stderr_note()}") from error
        try:
            self._channel.sendall(command.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = self._channel.recv(4096)
                if not chunk:
                    raise SimulatorError(f"movra-sim closed its control channel at "
                                         f"{command!r}{self._stderr_note()}")
                answer += chunk
        except OSError as error:
            self._close_channel()
            raise SimulatorError(f"control command {command!r}: {error}") from error
        except SimulatorError:
            self._close_channel()
            raise
        return answer.decode(errors="replace").strip()

    def control(self, command: str) -> str:
        """Sends one control command (see movra-sim --help); the answer after "ok"."""
        answer = self.send(command)
        if not answer.startswith("ok"):
            raise SimulatorError(f"movra-sim refused {command!r}: "
                                 f"{answer.removeprefix('error: ')}")
        return answer[2:].strip()

    def wait_until_sent(self, timeout: float = SENT_TIMEOUT) -> None:
        """Waits until every answer the simulator owes (late or slow ones) has gone out."""
        deadline = time.monotonic() + timeout
        while not self.control("status").endswith(" unsent=0"):
            if time.monotonic() >= deadline:
                raise SimulatorError(f"movra-sim still had answers to send after {timeout:g} s")
            time.sleep(SENT_POLL_INTERVAL)

    def received(self) -> list[str]:
        """The lines the controller received so far, line feeds included."""
        return [record.line for record in read_log(self.log_path)]

    def received_times(self) -> list[LogRecord]:
        """The lines received so far with the time each arrived."""
        return read_log(self.log_path)

    def stop(self) -> int | None:
        """Asks the simulator to quit, then signals its group if it will not; its exit
        status.  Safe to call more than once."""
        if self.process.poll() is None:
            try:
                self.send("quit")
            except SimulatorError:
                pass
            _wait_or_signal(self.process)
        self._close_channel()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self._errors.close()
        return self.process.returncode

    def _close_channel(self) -> None:
        if self._channel is not None:
            self._channel.close()
            self._channel = None


class Simulator:
    """One movra-sim and the settings file that names it; a context manager.

    Axes are named as the stage names them, "x" and "y" ("both" for both); the
    simulator is told the controller's axis numbers that the settings map them
    to.  ``options`` are movra-sim's command-line options, ``settings`` entries
    for the settings file by the field names of :class:`movra.Settings`.
    """

    def __init__(
        self,
        program: str | os.PathLike[str] | None = None,
        *,
        options: Sequence[str] = DEFAULT_OPTIONS,
        settings: Mapping[str, object] | None = None,
    ) -> None:
        self.program = find_simulator(program)
        self.options = tuple(options)
        self.settings: dict[str, object] = {**DEFAULT_SETTINGS, **(settings or {})}
        _check_setting_names(self.settings)
        self.folder: Path | None = None
        self._process: SimulatorProcess | None = None
        self._stages: list[Stage] = []
        self._saved_appdata: str | None = None

    # ---- Files --------------------------------------------------------------------------

    def _path(self, name: str) -> Path:
        if self.folder is None:
            raise SimulatorError("the simulator is not running: use it in a with block")
        return self.folder / name

    @property
    def port(self) -> str:
        """The port the settings name: the simulator's terminal.  (Its own path rather than
        a link in the temporary folder, since the driver reads at most 31 characters of a
        port name.)"""
        return self._running().pty

    @property
    def pty(self) -> str | None:
        """The simulator's terminal while it runs."""
        return self._process.pty if self._process is not None else None

    @property
    def pid(self) -> int | None:
        """The simulator's process id while it runs."""
        return self._process.pid if self._process is not None else None

    def _running(self) -> SimulatorProcess:
        if self._process is None:
            raise SimulatorError("the simulator is not running: use it in a with block")
        return self._process

    @property
    def appdata(self) -> Path:
        """The application-data folder that APPDATA names while the simulator runs."""
        return self._path("appdata")

    @property
    def settings_file(self) -> Path:
        return self.appdata / "Movra Technologies" / "MetaMorph.ini"

    def write_settings(self, **changes: object) -> None:
        """Changes settings and writes the file again; a value of None leaves its key out
        (the driver then writes its default)."""
        _check_setting_names(changes)
        self.settings.update(changes)
        sections: dict[str, list[str]] = {}
        for name, (section, key) in SETTINGS_KEYS.items():
            value = self.settings.get(name, self.port if name == "port_name" else None)
            lines = sections.setdefault(section, [])
            if value is not None:
                lines.append(f"{key}={value}")
        text = "".join(f"[{section}]\n" + "".join(f"{line}\n" for line in lines)
                       for section, lines in sections.items())
        self.settings_file.parent.mkdir(parents=True, exist_ok=True)
        self.settings_file.write_text(text, encoding="utf-8")

    def received(self) -> list[str]:
        """The lines the controller received so far, without their line feeds."""
        return [line.removesuffix("\n") for line in self._running().received()]

    # ---- Starting and stopping ------------------------------------------------------------

    def __enter__(self) -> Simulator:
        self.start()
        return self

    def __exit__(self, *exception: object) -> None:
        self.stop()

    def start(self) -> None:
        """Starts movra-sim, writes the settings file and points APPDATA at its folder."""
        if sys.platform == "win32":
            raise SimulatorError("movra-sim runs on Linux only (it plays the controller on a "
                                 "pseudo-terminal); rehearse there")
        self.folder = Path(tempfile.mkdtemp(prefix="movra-sim-"))
        try:
            self._process = SimulatorProcess(self.program, self.folder, self.options)
            self.write_settings()
            self._saved_appdata = os.environ.get("APPDATA")
            os.environ["APPDATA"] = str(self.appdata)
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        """Closes the stages opened through :meth:`open`, stops the simulator, removes its
        files and gives APPDATA its value back; safe to call more than once."""
        try:
            while self._stages:
                self._stages.pop().close()
        finally:
            try:
                self._end_process()
            finally:
                self._restore_appdata()
                if self.folder is not None:
                    shutil.rmtree(self.folder, ignore_errors=True)
                    self.folder = None

    def _end_process(self) -> None:
        process, self._process = self._process, None
        if process is not None:
            process.stop()

    def _restore_appdata(self) -> None:
        if self.folder is None or os.environ.get("APPDATA") != str(self.appdata):
            return
        if self._saved_appdata is None:
            del os.environ["APPDATA"]
        else:
            os.environ["APPDATA"] = self._saved_appdata

    # ---- The stage ------------------------------------------------------------------------

    def open(self, module: str | os.PathLike[str] | None = None) -> Stage:
        """Opens a :class:`movra.Stage` on the simulated controller; it is closed at the
        latest when the simulator stops."""
        stage = Stage(module)
        self._stages.append(stage)
        return stage

    # ---- The control channel --------------------------------------------------------------

    def control(self, command: str) -> str:
        """Sends one control command (see movra-sim --help); the answer after "ok"."""
        return self._running().control(command)

    def _axis(self, axis: str) -> str:
        numbers = {"x": self.settings["axis_x"], "y": self.settings["axis_y"], "both": "all"}
        if axis not in numbers:
            raise ValueError(f"axis must be 'x', 'y' or 'both', not {axis!r}")
        return str(numbers[axis])

    def set_limits(self, axis: str, minimum: int, maximum: int) -> None:
        self.control(f"limits {self._axis(axis)} {minimum} {maximum}")

    def set_position(self, axis: str, position: int) -> None:
        """Puts an axis at a position at once, as if it had been moved there."""
        self.control(f"position {self._axis(axis)} {position}")

    def set_speed(self, units_per_second: float) -> None:
        self.control(f"speed {units_per_second:g}")

    def set_home_time(self, seconds: float) -> None:
        self.control(f"home-time {round(seconds * 1000)}")

    def park(self, axis: str = "both") -> None:
        self.control(f"park {self._axis(axis)}")

    def unpark(self, axis: str = "both") -> None:
        self.control(f"unpark {self._axis(axis)}")

    def set_warnings(self, *flags: str) -> None:
        """Sets the pending warnings, e.g. ``set_warnings("WV")`` for a supply-voltage
        warning; none clears them."""
        self.control("warnings " + (" ".join(flags) if flags else "none"))

    def power_off(self) -> None:
        """Switches the controller off: it hears lines but answers none."""
        self.control("power off")

    def power_on(self) -> None:
        """Switches it on again, as a controller that was off: at 0, needing homing."""
        self.control("power on")

    def fault(self, name: str, value: object = None, *, skip: int = 0,
              count: int | None = None) -> None:
        """Injects a fault into the answers to come: "silent" (no answer), "late" and
        "slow" (``value`` milliseconds), "raw" (``value`` is the garbage sent instead,
        with \\r \\n \\xNN escapes), "overlong", "bare-lf", "lf-alone", "hangup".  The
        first ``skip`` commands are answered normally; ``count`` limits how many are hit."""
        words = ["fault", name]
        if skip:
            words.append(f"skip={skip}")
        if count is not None:
            words.append(f"count={count}")
        if value is not None:
            words.append(str(value))  # last: the text of "raw" runs to the end of the line
        self.control(" ".join(words))

    def clear_faults(self, name: str | None = None) -> None:
        self.control("fault clear" + (f" {name}" if name else ""))

    def hang_up(self) -> None:
        """Closes the terminal now, as a cable pulled out; :meth:`reopen` makes a new one."""
        self.control("hangup")

    def reopen(self) -> None:
        """A new terminal, as a plug put back in; like a USB adapter, it comes back under
        another name, which the settings file is rewritten to name (unless ``port_name``
        was set by hand)."""
        self._running().pty = self.control("reopen")
        self.write_settings()

    def status(self) -> str:
        """The simulator's one-line summary of its state."""
        return self.control("status")

    def wait_until_sent(self, timeout: float = SENT_TIMEOUT) -> None:
        """Waits until every answer the simulator owes (late or slow ones) has gone out."""
        self._running().wait_until_sent(timeout)


def _check_setting_names(settings: Mapping[str, object]) -> None:
    unknown = sorted(set(settings) - set(SETTINGS_KEYS))
    if unknown:
        raise ValueError(f"unknown setting(s) {', '.join(unknown)}; the settings are "
                         f"{', '.join(SETTINGS_KEYS)}")


def _unescape_log(text: str) -> str:
    """Undoes the log's escapes: \\n \\r \\t \\\\ and \\xNN; anything else stands as it is."""
    out = []
    i = 0
    while i < len(text):
        code = text[i + 1:i + 2] if text[i] == "\\" else ""
        digits = text[i + 2:i + 4]
        if code == "x" and len(digits) == 2 and all(c in string.hexdigits for c in digits):
            out.append(chr(int(digits, 16)))
            i += 4
        elif code in _LOG_ESCAPES:
            out.append(_LOG_ESCAPES[code])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def _wait_or_signal(process: subprocess.Popen[bytes]) -> None:
    """Waits for a process asked to quit; then SIGTERM, then SIGKILL to its group."""
    for stop in (None, signal.SIGTERM, signal.SIGKILL):
        if stop is not None:
            try:
                os.killpg(process.pid, stop)
            except ProcessLookupError:
                return
        try:
            process.wait(timeout=STOP_TIMEOUT)
            return
        except subprocess.TimeoutExpired:
            continue


def end_with_parent() -> None:
    """In a child about to run a program (a ``preexec_fn``): have it sent SIGTERM should
    this process die first, so that no simulator outlives the script that started it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
