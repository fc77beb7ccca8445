"""What the driver says during one call: its notices and its trace.

On Linux the module appends each notice to the file named by MOVRA_NOTICE_LOG
(one line: caption, a tab, the text, with backslash, line feed and tab escaped
as \\\\, \\n and \\t) and each trace text to the file named by MOVRA_TRACE; it
reads both variables at every call.  For the length of each call the package
points them at files of its own, takes what the call wrote, and passes it on to
wherever the caller's own variables pointed, so that nothing is lost.  On
Windows the notices are message boxes and the trace goes to the debugger: no
channel reaches the package there.
"""

from __future__ import annotations

import atexit
import logging
import os
import shutil
import sys
import tempfile
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

from .errors import Notice

__all__ = ["CallRecord", "capture"]

NOTICE_VARIABLE = "MOVRA_NOTICE_LOG"
TRACE_VARIABLE = "MOVRA_TRACE"

trace_log = logging.getLogger("movra.trace")

_UNESCAPED = {"\\": "\\", "n": "\n", "t": "\t"}


@dataclass
class CallRecord:
    """The notices and trace lines of one call."""

    notices: list[Notice] = field(default_factory=list)
    trace: list[str] = field(default_factory=list)


def parse_notice_records(text: str) -> list[Notice]:
    """The notices of a notice-log text, one record per line."""
    notices = []
    for record in text.split("\n"):
        if not record:
            continue
        caption, _, body = record.partition("\t")
        notices.append(Notice(_unescape(caption) or None, _unescape(body)))
    return notices


def _unescape(text: str) -> str:
    out = []
    characters = iter(text)
    for character in characters:
        if character == "\\":
            following = next(characters, "")
            out.append(_UNESCAPED.get(following, "\\" + following))
        else:
            out.append(character)
    return "".join(out)


def trace_lines(text: str) -> list[str]:
    """The trace text split at its line feeds."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


class _Capture:
    """Points the module's notice and trace channels at private files per call."""

    available = sys.platform != "win32"

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._folder: Path | None = None

    def _files(self) -> tuple[Path, Path]:
        if self._folder is None:
            self._folder = Path(tempfile.mkdtemp(prefix="movra-calls-"))
            atexit.register(shutil.rmtree, self._folder, True)
        return self._folder / "notices.log", self._folder / "trace.log"

    @contextmanager
    def call(self) -> Iterator[CallRecord]:
        """Runs the body as one call to the module (one at a time, as the module
        expects) and fills the record it yields once the body has run."""
        with self._lock:
            record = CallRecord()
            if not self.available:
                yield record
                return
            notice_file, trace_file = self._files()
            own = {NOTICE_VARIABLE: str(notice_file), TRACE_VARIABLE: str(trace_file)}
            callers = {name: os.environ.get(name) for name in own}
            os.environ.update(own)
            try:
                yield record
            finally:
                for name, value in callers.items():
                    if value is None:
                        del os.environ[name]
                    else:
                        os.environ[name] = value
                notices = _take(notice_file)
                trace = _take(trace_file)
                _pass_on(notices, callers[NOTICE_VARIABLE], dash_is_stderr=False)
                _pass_on(trace, callers[TRACE_VARIABLE], dash_is_stderr=True)
                record.notices = parse_notice_records(notices.decode("utf-8", "replace"))
                record.trace = trace_lines(trace.decode("utf-8", "backslashreplace"))
                for line in record.trace:
                    trace_log.debug("%s", line)


def _take(path: Path) -> bytes:
    """What the module appended to the file, which is emptied again (the module opens it
    for appending at every write)."""
    try:
        with open(path, "r+b") as file:
            data = file.read()
            file.truncate(0)
            return data
    except FileNotFoundError:
        return b""


def _pass_on(data: bytes, target: str | None, *, dash_is_stderr: bool) -> None:
    """Sends `data` where the caller's own variable pointed, as the module would have."""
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


capture = _Capture()
