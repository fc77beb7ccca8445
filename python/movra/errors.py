"""The exceptions of the movra package, and the notices they carry.

Every failure of the driver raises a :class:`MovraError`.  The exception carries
what the driver itself said during the failing call: the notices it showed the
operator and the trace lines it wrote.  Its message adds what to do next.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from dataclasses import dataclass

__all__ = [
    "AxisRefused",
    "BaudRateRefused",
    "CommunicationError",
    "MovraError",
    "MovraWarning",
    "NOTICE_CLASSES",
    "Notice",
    "NoticeClass",
    "NotConnected",
    "Refused",
    "SettingsRefused",
    "SettingsUnreachable",
    "StillMoving",
    "class_of_notice",
]


@dataclass(frozen=True)
class Notice:
    """A notice the driver showed the operator: a message box on Windows, a line
    on standard error on Linux."""

    caption: str | None
    """The box's caption; None for the system's default caption ("Error")."""
    text: str
    """The notice text, line feeds included."""

    def __str__(self) -> str:
        return f"{self.caption or 'Error'}: {self.text}"


class MovraError(Exception):
    """A failure of the stage driver, or of loading it.

    ``notices`` holds the notices the driver showed during the failing call and
    ``trace`` its trace lines, each without its line feed (a trace text that has
    no line feed of its own runs into the next one, as in the driver's trace
    file).  Both are empty where the driver was not reached, and on Windows,
    where the notices are message boxes and the trace goes to the debugger.
    """

    def __init__(
        self,
        message: str,
        *,
        notices: Iterable[Notice] = (),
        trace: Iterable[str] = (),
    ) -> None:
        super().__init__(message)
        self.message = message
        self.notices: tuple[Notice, ...] = tuple(notices)
        self.trace: tuple[str, ...] = tuple(trace)

    def __str__(self) -> str:
        lines = [self.message]
        lines += [f"  notice: {_one_line(str(notice))}" for notice in self.notices]
        return "\n".join(lines)


class SettingsRefused(MovraError):
    """The driver refused its settings file (a value out of range, a file it
    cannot open); it opened no port.  The notice names the file and the value."""


class NotConnected(MovraError):
    """The driver did not open, or the stage has been closed: the port is
    missing or busy, the baud rate is not one the port takes, or the controller
    did not answer while the driver opened (the "Homing Error" notice)."""


class CommunicationError(MovraError):
    """An exchange with the controller failed: no answer within the driver's
    time-out, an answer that is no reply line, or a port that went away."""


class Refused(MovraError):
    """The controller answered but refused: a parked axis, an axis number it
    does not have, a command it will not take now (homing under way)."""


class BaudRateRefused(SettingsRefused, NotConnected):
    """The settings file names a baud rate that is none of the five the driver
    takes; the driver had opened the port, then closed it again."""


class SettingsUnreachable(SettingsRefused, NotConnected):
    """The driver finds no application-data folder, or cannot create its settings
    folder in it, and so opened nothing."""


class AxisRefused(SettingsRefused, Refused):
    """The controller has no axis of the number the settings file gives
    (``axisX``/``axisY``): it refused the range query."""


class StillMoving(MovraError, TimeoutError):
    """An axis was still moving when :meth:`movra.Axis.wait` gave up."""

    def __init__(self, message: str, *, position: float) -> None:
        super().__init__(message)
        self.position = position
        """The last position read."""


class MovraWarning(UserWarning):
    """A notice the driver showed during a call that still succeeded: a supply
    voltage or temperature warning, or a range query that failed before a move
    that went out unclamped."""

    def __init__(self, notice: Notice) -> None:
        super().__init__(str(notice))
        self.notice = notice


# ---- Which class a notice raises --------------------------------------------

SETTINGS_CAPTION = "Invalid Movra Configuration File"
COMMUNICATION = "There was an error communicating with the Movra stage.\nIs the stage connected?"


@dataclass(frozen=True)
class NoticeClass:
    """One notice of the driver (its caption, None for none, and a pattern its
    text matches from the start) and the class of the failure it reports."""

    caption: str | None
    text: re.Pattern[str]
    error: type[MovraError] | None
    """None: a warning that never makes a call fail."""
    goes_on: frozenset[str] = frozenset()
    """Entry points that go on after this notice, so that it is not what made them
    fail (a move without a range still goes out)."""


def _row(caption: str | None, text: str, error: type[MovraError] | None,
         *goes_on: str) -> NoticeClass:
    return NoticeClass(caption, re.compile(text), error, frozenset(goes_on))


# Every notice of the driver (docs/troubleshooting.md lists them with their causes), in
# the order they are looked up; the class follows the notice, whichever call met it.
NOTICE_CLASSES: tuple[NoticeClass, ...] = (
    _row(None, re.escape("Could not access %APPDATA%/"), SettingsUnreachable),
    _row(None, "Could not create directory ", SettingsUnreachable),
    _row(None, "Could not access Movra stage configuration file ", SettingsRefused),
    _row(SETTINGS_CAPTION, 'Invalid port baud rate "', BaudRateRefused),
    _row(SETTINGS_CAPTION, r"Invalid axis number -?\d+$", AxisRefused),
    _row(SETTINGS_CAPTION, "", SettingsRefused),
    _row(None, "Failed to connect to the Movra stage on ", NotConnected),
    _row(None, "Failed to set .* baud rate to -?\\d+\\.$", NotConnected),
    _row("Homing Error", re.escape(COMMUNICATION) + "$", NotConnected),
    _row("Failed to Get Range", re.escape(COMMUNICATION) + "$", CommunicationError,
         "ContinuousSetPosition"),
    _row("Failed to Set Position", re.escape(COMMUNICATION) + "$", CommunicationError),
    _row("Failed to Set Position", "The Movra stage cannot move because it is currently "
         "parked\\.$", Refused),
    _row("Warning", "The Movra stage supply voltage is out of range", None),
)


def notice_row(notice: Notice) -> NoticeClass | None:
    """The row of NOTICE_CLASSES that `notice` matches, None for a notice the table
    does not know."""
    for row in NOTICE_CLASSES:
        if row.caption == notice.caption and row.text.match(notice.text):
            return row
    return None


def class_of_notice(notices: Iterable[Notice], entry_point: str) -> type[MovraError] | None:
    """The class of a failure of `entry_point` that showed `notices`: that of the last
    notice which made it fail; None when none did."""
    for notice in reversed(tuple(notices)):
        row = notice_row(notice)
        if row is not None and row.error is not None and entry_point not in row.goes_on:
            return row.error
    return None


def _one_line(text: str) -> str:
    return text.replace("\n", " / ")
