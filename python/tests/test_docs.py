"""docs/python.md tells the package as it is: the rehearsal example as the suite runs it, and
every public name in its tables."""

from __future__ import annotations

import inspect
import re
from pathlib import Path

import pytest

import movra
from movra.simulator import Simulator

PYTHON = Path(movra.__file__).resolve().parent.parent
DOCS = (PYTHON.parent / "docs" / "python.md").read_text(encoding="utf-8")


def test_the_rehearsal_example_is_shown_as_it_runs():
    example = (PYTHON / "examples" / "test_tiling_rehearsal.py").read_text(encoding="utf-8")
    assert f"```python\n{example}```\n" in DOCS


@pytest.mark.parametrize("name", movra.__all__)
def test_every_public_name_is_documented(name):
    assert f"`{name}" in DOCS


@pytest.mark.parametrize(
    "name", [name for name, _ in inspect.getmembers(Simulator) if not name.startswith("_")])
def test_every_simulator_member_is_documented(name):
    assert f"`{name}" in DOCS


def documented_notices() -> list[movra.Notice]:
    """The notices of troubleshooting.md's table, with its placeholders filled in."""
    text = (PYTHON.parent / "docs" / "troubleshooting.md").read_text(encoding="utf-8")
    table = text.split("## Notices", 1)[1].split("\n## ", 1)[0]
    notices = []
    for row in table.splitlines():
        cell = row.split(" | ")[0].removeprefix("| ")
        if not cell.startswith('"'):
            continue
        body, _, caption = cell[1:].rpartition('" (')
        body = re.sub(r"`<[^>]+>`", "PLACE", body.replace("<br>", "\n"))
        body = re.sub(r'"[NW]"', '"7"', body)
        body = re.sub(r"\bN\b", "7", body)
        caption = caption.removesuffix(")")
        notices.append(movra.Notice(None if caption == "none" else caption, body))
    return notices


def test_every_notice_of_the_troubleshooting_table_has_its_exception_class():
    notices = documented_notices()
    assert len(notices) >= 16
    rows = [movra.errors.notice_row(notice) for notice in notices]
    assert [notice for notice, row in zip(notices, rows) if row is None] == []
    # and every row of the table is a notice the guide lists
    assert [row for row in movra.errors.NOTICE_CLASSES if row not in rows] == []
    for notice, row in zip(notices, rows):
        if notice.caption == "Invalid Movra Configuration File":
            assert row.error is not None and issubclass(row.error, movra.SettingsRefused), notice
