"""The exceptions of the movra package, and the notices they carry.

Every failure of the driver raises a :class:`MovraError`.  The exception carries
what the driver itself said during the failing call: the notices it showed the
operator and the trace lines it wrote.  Its message adds what to do next.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass

__all__ = [
    "CommunicationError",
    "MovraError",
    "MovraWarning",
    "Notice",
    "NotConnected",
    "Refused",
    "SettingsRefused",
    "StillMoving",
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


def _one_line(text: str) -> str:
    return text.replace("\n", " / ")
