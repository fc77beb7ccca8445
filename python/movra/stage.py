"""The stage: the driver opened, its two axes and its component catalogue."""

from __future__ import annotations

import ctypes
import itertools
import logging
import math
import os
import re
import struct
import time
import warnings
import weakref
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

from ._capture import CallRecord, capture
from ._module import CONTINUOUS_CLASS, NO_DRIVER, Module, load_module
from .errors import (
    CommunicationError,
    MovraError,
    MovraWarning,
    NotConnected,
    Refused,
    SettingsRefused,
    StillMoving,
    class_of_notice,
)

__all__ = ["Axis", "Component", "Limits", "Position", "Stage", "DEFAULT_WAIT_TIMEOUT",
           "POLL_INTERVAL"]

log = logging.getLogger("movra")

# wait() reads the position about this often, as movra-host's "settle" does.
POLL_INTERVAL = 0.1
DEFAULT_WAIT_TIMEOUT = 30.0
# The longest time-out "settle" takes: a signed 32-bit number of milliseconds.
MAX_WAIT_TIMEOUT = (2**31 - 1) / 1000

# The trace lines of an exchange with the controller that failed.
EXCHANGE_FAILURES = (
    "Movra: QueryCommand(): error sending.",
    "Movra: QueryCommand(): error receiving.",
    "Movra: QueryCommand(): error decoding.",
)
# Command lines as the driver traces them before sending ("/<device> <axis> <command>"); a
# trace text without a line feed of its own may stand before one on its line.
SENT_COMMAND = re.compile(r"/\d+ \d+ [^/]*$")
SENT_MOVE = re.compile(r"/\d+ \d+ move abs (-?\d+)$")

NAME_BUFFER_BYTES = 64


class Limits(NamedTuple):
    """An axis's travel range, in the controller's position units."""

    minimum: float
    maximum: float


class Position(NamedTuple):
    """Where the two axes stand, in the controller's position units."""

    x: float
    y: float


@dataclass(frozen=True)
class Component:
    """One entry of the driver's component catalogue."""

    index: int
    name: str
    usage: int


class Stage:
    """The driver, opened: ``with movra.Stage() as stage: stage.x.move_to(1000)``.

    Opening reads the settings file, opens the configured port and homes the
    stage as "home on startup" says, which can take a while.  Raises
    :class:`SettingsRefused` when the driver refuses its settings file and
    :class:`NotConnected` when it does not open; both carry the driver's notice.
    ``module`` names the driver module to load (see :func:`movra.find_module`).
    """

    def __init__(self, module: str | os.PathLike[str] | None = None) -> None:
        self._handle: ctypes.c_void_p | None = None
        self._module: Module = load_module(module)
        handle = ctypes.c_void_p(NO_DRIVER)
        try:
            with capture.call() as record:
                result = self._module.OpenDriver(ctypes.byref(handle))
        except KeyboardInterrupt:
            # Ctrl-C while opening (homing, say) comes once the open is done: what it
            # opened is closed again, so that the port is free for the next try.
            if handle.value not in (None, NO_DRIVER):
                _close_driver(self._module, handle)
            raise
        if result == 0 or handle.value == NO_DRIVER:
            raise _open_failure(result, record)
        _warn_about(record, stacklevel=3)
        self._handle = ctypes.c_void_p(handle.value)
        self._closer = weakref.finalize(self, _close_driver, self._module, self._handle)
        self.x = Axis(self, 0, "X")
        """The X axis (component 0)."""
        self.y = Axis(self, 1, "Y")
        """The Y axis (component 1)."""

    @property
    def module(self) -> Path:
        """The driver module this stage runs on."""
        return self._module.path

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the driver (and its port); closing twice does nothing."""
        if self._handle is None:
            return
        self._closer.detach()
        handle, self._handle = self._handle, None
        with capture.call():
            self._module.CloseDriver(handle)

    def __enter__(self) -> Stage:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        module = getattr(self, "_module", None)  # None when the module did not load
        return f"<movra.Stage {state}, module {module.path if module else None}>"

    def move_to(self, x: float | None = None, y: float | None = None, *,
                timeout: float = DEFAULT_WAIT_TIMEOUT) -> Position:
        """Starts the moves of both axes (or of the one given), then waits until each has
        stopped (see :meth:`Axis.wait`; ``timeout`` seconds for both together), and
        returns where they stand.  Targets are clamped as :meth:`Axis.move_to` does."""
        if x is None and y is None:
            raise TypeError("Stage.move_to() needs a target: x=..., y=... or both")
        # Both targets are checked before either move is sent.
        moving = [(axis, _checked_target(axis.name, target))
                  for axis, target in ((self.x, x), (self.y, y)) if target is not None]
        for axis, target in moving:
            axis.move_to(target)
        deadline = time.monotonic() + _checked_timeout("the stage", timeout)
        stopped = {axis.name: axis.wait(max(0.0, deadline - time.monotonic()))
                   for axis, _ in moving}
        return Position(stopped["X"] if "X" in stopped else self.x.position,
                        stopped["Y"] if "Y" in stopped else self.y.position)

    @property
    def components(self) -> tuple[Component, ...]:
        """The components the driver's catalogue lists (class 1: the two axes)."""
        count = ctypes.c_int(0)
        self._checked("list the components", "GetNumberOfComponents", CONTINUOUS_CLASS,
                      ctypes.byref(count))
        listed = []
        for index in range(count.value):
            name = ctypes.create_string_buffer(NAME_BUFFER_BYTES)
            self._checked(f"name component {index}", "GetComponentName", CONTINUOUS_CLASS,
                          index, name, NAME_BUFFER_BYTES)
            usage = ctypes.c_int(0)
            self._checked(f"read the usage of component {index}", "ContinuousGetUsage", index,
                          ctypes.byref(usage))
            listed.append(Component(index, name.value.decode("latin-1"), usage.value))
        return tuple(listed)

    def _call(self, entry_point: str, *arguments: object) -> tuple[int, CallRecord]:
        if self._handle is None:
            raise NotConnected(
                "The stage is closed. Open a new movra.Stage() to go on."
            )
        with capture.call() as record:
            result = getattr(self._module, entry_point)(self._handle, *arguments)
        return result, record

    def _checked(self, what: str, entry_point: str, *arguments: object) -> CallRecord:
        """Calls an entry point; raises the failure its notices and trace describe."""
        result, record = self._call(entry_point, *arguments)
        if result != 1:
            raise _failure(what, entry_point, record)
        _warn_about(record, stacklevel=4)
        return record


class Axis:
    """One axis of an open :class:`Stage`; positions are the controller's units."""

    def __init__(self, stage: Stage, index: int, name: str) -> None:
        self._stage = stage
        self.index = index
        self.name = name

    def __repr__(self) -> str:
        return f"<movra.Axis {self.name} (component {self.index})>"

    @property
    def position(self) -> float:
        """The position the controller reports now (it changes while the axis moves)."""
        position = ctypes.c_double(0.0)
        self._stage._checked(f"{self.name}: reading the position", "ContinuousGetPosition",
                             self.index, ctypes.byref(position))
        return position.value

    @property
    def limits(self) -> Limits:
        """The travel range the controller reports."""
        minimum = ctypes.c_double(0.0)
        maximum = ctypes.c_double(0.0)
        self._stage._checked(f"{self.name}: reading the travel range", "ContinuousGetRange",
                             self.index, ctypes.byref(minimum), ctypes.byref(maximum))
        return Limits(minimum.value, maximum.value)

    def move_to(self, target: float) -> float:
        """Starts a move to ``target`` and returns the target the driver sent: clamped
        to the travel range and cut to a whole number.  Returns once the controller
        has taken the move; :meth:`wait` waits until the axis stops."""
        target = _checked_target(self.name, target)
        record = self._stage._checked(f"{self.name}: moving to {target:g}",
                                      "ContinuousSetPosition", self.index, target)
        return self._sent_target(record, target)

    def move_by(self, delta: float) -> float:
        """Starts a move by ``delta`` from the position the controller reports now, and
        returns the target the driver sent, clamped and cut as :meth:`move_to` does."""
        if isinstance(delta, bool) or not isinstance(delta, (int, float)):
            raise TypeError(f"{self.name}: the distance must be a number, not "
                            f"{type(delta).__name__} {delta!r}")
        if not math.isfinite(delta):
            raise ValueError(f"{self.name}: the distance must be a finite number, not {delta}")
        return self.move_to(self.position + delta)

    def _sent_target(self, record: CallRecord, target: float) -> float:
        for line in reversed(record.trace):
            sent = SENT_MOVE.search(line)
            if sent:
                return float(sent.group(1))
        # No command line in the trace: the driver's own rule, on the range now.
        minimum, maximum = self.limits
        return float(math.trunc(min(max(target, minimum), maximum)))

    def wait(self, timeout: float = DEFAULT_WAIT_TIMEOUT) -> float:
        """Reads the position about every 100 ms until two reads in a row agree, and
        returns it.  Raises :class:`StillMoving` when the axis is still moving after
        ``timeout`` seconds (the first two reads are made in any case).  The rule
        and bounds are movra-host's "settle"; each read is logged at DEBUG level.
        Ctrl-C raises KeyboardInterrupt at once between reads, or as soon as the read under
        way has had its answer, so the stage stays open and can be used on.
        """
        _checked_timeout(self.name, timeout)
        start = time.monotonic()
        previous = self.position
        log.debug("%s: position %s", self.name, _number(previous))
        for poll in itertools.count(1):
            _sleep_until(start + poll * POLL_INTERVAL)
            current = self.position
            elapsed_ms = round((time.monotonic() - start) * 1000)
            if _same_bits(current, previous):
                log.debug("%s: stopped at %s after %d ms", self.name, _number(current), elapsed_ms)
                return current
            log.debug("%s: position %s after %d ms", self.name, _number(current), elapsed_ms)
            previous = current
            if elapsed_ms >= timeout * 1000:
                raise StillMoving(
                    f"{self.name} is still moving after {elapsed_ms} ms (at {_number(current)}). "
                    "Wait longer, or check the controller's speed.",
                    position=current,
                )
        raise AssertionError("itertools.count() ended")


def _checked_timeout(what: str, timeout: float) -> float:
    if not 0 <= timeout <= MAX_WAIT_TIMEOUT:
        raise ValueError(
            f"{what}: the time-out must be 0 to {MAX_WAIT_TIMEOUT} seconds, not {timeout!r}"
        )
    return timeout


def _checked_target(axis: str, target: object) -> float:
    """A move's target as the driver takes it, checked before anything is sent: a real
    number (not a text, not a bool), and finite."""
    if isinstance(target, bool) or not isinstance(target, (int, float)):
        raise TypeError(
            f"{axis}: the target must be a number (int or float), not {type(target).__name__} "
            f"{target!r}"
        )
    value = float(target)
    if math.isnan(value):
        raise ValueError(f"{axis}: the target must be a number, not NaN")
    if math.isinf(value):
        raise ValueError(f"{axis}: the target must be finite, not {value!r}")
    return value


# What to do next, for each class an open can fail with.
_OPEN_ADVICE: dict[type[MovraError], str] = {
    SettingsRefused: "The driver refused its settings file and opened nothing. Correct the "
    "value the notice names (movra-doctor shows each entry as the driver reads it).",
    NotConnected: "The driver did not open (OpenDriver gave no driver). The notice says why; "
    "movra-doctor checks the port, the baud rate and the controller.",
}


def _open_failure(result: int, record: CallRecord) -> MovraError:
    """The exception for an open that refused its settings (0) or gave no driver, by the
    notice it showed."""
    fallback: type[MovraError] = SettingsRefused if result == 0 else NotConnected
    error = class_of_notice(record.notices, "OpenDriver") or fallback
    advice = next(text for kind, text in _OPEN_ADVICE.items() if issubclass(error, kind))
    return error(advice, notices=record.notices, trace=record.trace)


# What to do next, for each class another call can fail with (the first that applies).
_CALL_ADVICE: dict[type[MovraError], str] = {
    SettingsRefused: "{what} failed ({entry_point}): the settings file names something the "
    "controller does not have. Correct the entry the notice names (movra-doctor lists the "
    "controller's axes), then open the stage again.",
    CommunicationError: "{what} failed: the controller did not answer as it should "
    "({entry_point}). Check that it is switched on and connected (movra-doctor tells the "
    "causes apart), then close the stage and open it again.",
    Refused: "{what} was refused ({entry_point}): the controller answered, but would not. "
    "The notice or trace says why: a parked axis, an axis number it does not have, or "
    "homing under way.",
}


def _failure(what: str, entry_point: str, record: CallRecord) -> MovraError:
    """The exception for a call that gave 0, by the driver's own account of it: the
    notice that made it fail, else its trace."""
    error = class_of_notice(record.notices, entry_point)
    if error is None:
        error = CommunicationError if _last_exchange_failed(record.trace) else Refused
    advice = next((text for kind, text in _CALL_ADVICE.items() if issubclass(error, kind)),
                  "{what} failed ({entry_point}); the notice says why.")
    return error(advice.format(what=what, entry_point=entry_point), notices=record.notices,
                 trace=record.trace)


def _last_exchange_failed(trace: list[str]) -> bool:
    """Whether the call's last exchange failed (a failure line after its command line),
    rather than being answered with something the driver would not take."""
    failed = False
    for line in trace:
        if line.endswith(EXCHANGE_FAILURES):
            failed = True
        elif SENT_COMMAND.search(line):
            failed = False
    return failed


def _warn_about(record: CallRecord, *, stacklevel: int) -> None:
    """Notices of a call that succeeded, as warnings at the caller's line."""
    for notice in record.notices:
        warnings.warn(MovraWarning(notice), stacklevel=stacklevel)


def _close_driver(module: Module, handle: ctypes.c_void_p) -> None:
    """Closes a driver whose Stage was dropped without being closed."""
    module.CloseDriver(handle)


def _same_bits(a: float, b: float) -> bool:
    """Equal bit for bit, so that a NaN equals itself and 0 differs from -0."""
    return struct.pack("<d", a) == struct.pack("<d", b)


def _number(value: float) -> str:
    return f"{value:.0f}" if value.is_integer() else repr(value)


def _sleep_until(moment: float) -> None:
    remaining = moment - time.monotonic()
    if remaining > 0:
        time.sleep(remaining)
