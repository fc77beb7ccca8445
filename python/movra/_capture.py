"""What the driver says during one call: its notices and its trace.

The package hands the module two callbacks through its sink entry points
(MovraSetNoticeSink, MovraSetTraceSink), on Linux and Windows alike, so that the
module neither shows a message box nor writes to standard error.  The module calls
them on the thread that made the entry-point call, before that call returns; the
package makes one call at a time (a lock), and each callback adds to the record of
the call under way on its thread.  Every notice is also logged on the logger
"movra" at WARNING, every trace line on "movra.trace" (a child of "movra") at
DEBUG; the package adds only a NullHandler, so nothing is printed unless the
script's own logging says so.  Where the caller's own MOVRA_TRACE or
MOVRA_NOTICE_LOG name a target, each call's text is passed on there as the module
would have written it.
"""

from __future__ import annotations

import ctypes
import logging
import os
import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

from .errors import Notice

__all__ = ["CallRecord", "capture", "attach_sinks"]

NOTICE_VARIABLE = "MOVRA_NOTICE_LOG"
TRACE_VARIABLE = "MOVRA_TRACE"

notice_log = logging.getLogger("movra")
trace_log = logging.getLogger("movra.trace")
notice_log.addHandler(logging.NullHandler())

_ESCAPED = str.maketrans({"\\": "\\\\", "\n": "\\n", "\t": "\\t"})


@dataclass
class CallRecord:
    """The notices and trace lines of one call."""

    notices: list[Notice] = field(default_factory=list)
    trace: list[str] = field(default_factory=list)
    trace_text: str = ""
    """The trace texts as written, joined."""
    interrupted: bool = False
    """Ctrl-C came while a callback ran: raised once the call has returned."""


def trace_lines(text: str) -> list[str]:
    """The trace text split at its line feeds."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


class _Capture:
    """The record of the call under way, filled by the module's sinks."""

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._current = threading.local()
        # Ctrl-C during a call of the module is noted, and raised once the call has returned:
        # raised in a sink, it would be lost there (it cannot cross into the module) and
        # take the call's trace with it.
        self._interrupted = False

    @contextmanager
    def call(self) -> Iterator[CallRecord]:
        """Runs the body as one call to the module (one at a time, as the module
        expects) and fills the record it yields once the body has run."""
        with self._lock:
            record = CallRecord()
            outer: CallRecord | None = getattr(self._current, "record", None)
            self._current.record = record
            holds = outer is None and self._hold_interrupts()
            try:
                yield record
            finally:
                if holds:
                    signal.signal(signal.SIGINT, signal.default_int_handler)
                self._current.record = outer
                record.trace = trace_lines(record.trace_text)
                for line in record.trace:
                    trace_log.debug("%s", line)
                _pass_on(record)
            if (holds and self._interrupted) or record.interrupted:
                raise KeyboardInterrupt

    def _hold_interrupts(self) -> bool:
        """Notes Ctrl-C rather than raising it, where Python's own handler has it (in the
        main thread, unless the script set a handler of its own)."""
        if (threading.current_thread() is not threading.main_thread()
                or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
            return False
        self._interrupted = False
        signal.signal(signal.SIGINT, self._note_interrupt)
        return True

    def _note_interrupt(self, _signal: int, _frame: object) -> None:
        self._interrupted = True

    def interrupt(self) -> None:
        """A KeyboardInterrupt met a callback, which cannot pass it through the module."""
        record: CallRecord | None = getattr(self._current, "record", None)
        if record is None:
            raise KeyboardInterrupt
        record.interrupted = True

    def take_notice(self, caption: str, text: str) -> None:
        notice = Notice(caption or None, text)
        notice_log.warning("%s", notice)
        record: CallRecord | None = getattr(self._current, "record", None)
        if record is not None:
            record.notices.append(notice)

    def take_trace(self, text: str) -> None:
        record: CallRecord | None = getattr(self._current, "record", None)
        if record is not None:
            record.trace_text += text
        else:  # a call outside any record: a stage closed by the garbage collector
            for line in trace_lines(text):
                trace_log.debug("%s", line)


capture = _Capture()

# void (*)(void* context, const char* caption, const char* text), and the trace's.
NOTICE_SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)
TRACE_SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


def _decoded(text: bytes | None) -> str:
    return (text or b"").decode("utf-8", "replace")


def _on_notice(_context: Any, caption: bytes | None, text: bytes | None) -> None:
    try:
        capture.take_notice(_decoded(caption), _decoded(text))
    except KeyboardInterrupt:
        capture.interrupt()
    except Exception:  # noqa: BLE001  (an exception cannot cross into the module)
        logging.getLogger("movra").exception("taking a notice of the driver failed")


def _on_trace(_context: Any, text: bytes | None) -> None:
    try:
        capture.take_trace(_decoded(text))
    except KeyboardInterrupt:
        capture.interrupt()
    except Exception:  # noqa: BLE001
        logging.getLogger("movra").exception("taking a trace text of the driver failed")


# A callback runs while the module's call is under way, on its thread: an exception cannot
# pass through the module, so each one is logged, and a Ctrl-C is raised after the call.
# The module keeps calling these for as long as it is loaded: they live as long as
# the package does.
_NOTICE_CALLBACK = NOTICE_SINK(_on_notice)
_TRACE_CALLBACK = TRACE_SINK(_on_trace)


def attach_sinks(library: ctypes.CDLL) -> None:
    """Gives the module the package's sinks; done once, when it is loaded, before any
    other call into it."""
    set_notice_sink = library.MovraSetNoticeSink
    set_notice_sink.argtypes = (NOTICE_SINK, ctypes.c_void_p)
    set_notice_sink.restype = None
    set_trace_sink = library.MovraSetTraceSink
    set_trace_sink.argtypes = (TRACE_SINK, ctypes.c_void_p)
    set_trace_sink.restype = None
    with capture.call():
        set_notice_sink(_NOTICE_CALLBACK, None)
        set_trace_sink(_TRACE_CALLBACK, None)


def _pass_on(record: CallRecord) -> None:
    """Sends the call's texts where the caller's own variables point, as the module
    itself writes them without sinks."""
    notices = "".join(
        f"{(notice.caption or '').translate(_ESCAPED)}\t{notice.text.translate(_ESCAPED)}\n"
        for notice in record.notices)
    _append(notices.encode("utf-8"), os.environ.get(NOTICE_VARIABLE), dash_is_stderr=False)
    _append(record.trace_text.encode("utf-8"), os.environ.get(TRACE_VARIABLE),
            dash_is_stderr=True)


def _append(data: bytes, target: str | None, *, dash_is_stderr: bool) -> None:
    if not data or not target:
        return
    try:
        if dash_is_stderr and target == "-":
            os.write(2, data)  # the descriptor itself, as the module writes
        else:
            with open(target, "ab") as file:
                file.write(data)
    except OSError:
        pass  # the module, too, writes nothing when the target cannot be opened
