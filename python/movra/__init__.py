"""Drive a Movra two-axis motorised stage from Python.

    import movra

    with movra.Stage() as stage:
        stage.x.move_to(25000)
        stage.x.wait()
        print(stage.x.position, stage.x.limits)

The package calls the stage driver module (libmovra.so on Linux, Movra.dll on
Windows) through ctypes; every failure raises a :class:`MovraError` that carries
the driver's notices and trace lines.  :mod:`movra.testing` is a pytest plugin
whose ``movra_sim`` fixture runs the controller simulator in place of the stage.
"""

from ._module import find_module
from .errors import (
    AxisRefused,
    BaudRateRefused,
    CommunicationError,
    MovraError,
    MovraWarning,
    NotConnected,
    Notice,
    Refused,
    SettingsRefused,
    SettingsUnreachable,
    StillMoving,
)
from .settings import Settings, read_settings, settings_path
from .stage import Axis, Component, Limits, Position, Stage

__version__ = "1.0.0"

__all__ = [
    "Axis",
    "AxisRefused",
    "BaudRateRefused",
    "CommunicationError",
    "Component",
    "Limits",
    "MovraError",
    "MovraWarning",
    "NotConnected",
    "Notice",
    "Position",
    "Refused",
    "Settings",
    "SettingsRefused",
    "SettingsUnreachable",
    "Stage",
    "StillMoving",
    "find_module",
    "read_settings",
    "settings_path",
]
