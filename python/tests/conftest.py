"""Shared helpers of the package's tests; the movra_sim fixture comes from the plugin
(loaded with -p movra.testing)."""

from __future__ import annotations

import os
from pathlib import Path

import pytest


@pytest.fixture
def module_path() -> Path:
    """The driver module under test, as the test run names it."""
    path = os.environ.get("MOVRA_MODULE")
    if not path:
        pytest.fail("MOVRA_MODULE must name the libmovra.so under test (ctest sets it)")
    return Path(path)


def sent(simulator, command: str) -> list[str]:
    """The received lines that end in `command` ("/1 2 get pos" for "2 get pos")."""
    return [line for line in simulator.received() if line.endswith(" " + command)]
