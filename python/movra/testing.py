"""A pytest plugin: the ``movra_sim`` fixture, a simulated stage for each test.

    def test_tiles(movra_sim):
        movra_sim.set_limits("x", 0, 50000)
        with movra.Stage() as stage:          # opens the simulated stage
            ...

The fixture yields a :class:`~movra.simulator.Simulator` that runs for the
test: movra-sim on a pseudo-terminal, a settings file naming it in a temporary
application-data folder that ``APPDATA`` names for the test, and the control
channel (limits, parking, warnings, power, faults).  It is stopped and its files
removed however the test ends.

Installed with pip, the plugin loads by itself; otherwise name it in a
conftest.py (``pytest_plugins = ["movra.testing"]``) or with ``-p movra.testing``.
movra-sim is taken from ``--movra-sim``, ``MOVRA_SIM``, beside the driver
module, or PATH.
"""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from .simulator import Simulator, SimulatorError, find_simulator

__all__ = ["Simulator", "SimulatorError", "find_simulator", "movra_sim"]


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("movra", "Movra stage simulator")
    group.addoption(
        "--movra-sim",
        metavar="PATH",
        default=None,
        help="the movra-sim program (default: MOVRA_SIM, beside the driver module, or PATH)",
    )


@pytest.fixture
def movra_sim(request: pytest.FixtureRequest) -> Iterator[Simulator]:
    """A simulated stage controller for this test, with the settings naming it."""
    with Simulator(request.config.getoption("movra_sim")) as simulator:
        yield simulator
