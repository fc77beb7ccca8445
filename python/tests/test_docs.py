"""docs/python.md tells the package as it is: the rehearsal example as the suite runs it, and
every public name in its tables."""

from __future__ import annotations

import inspect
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
