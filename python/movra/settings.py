"""The driver's settings file and the values the driver takes from it.

Both come from ``movra-doctor --json``, which reads the file with the driver's
own code (on a scratch copy: the file is not changed), so that this package
keeps no rules of its own about where the file is or how it is read.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ._module import find_module
from .errors import MovraError, Notice, SettingsRefused

__all__ = ["Settings", "find_doctor", "read_settings", "settings_path"]

DOCTOR_NAME = "movra-doctor.exe" if sys.platform == "win32" else "movra-doctor"
# The doctor also tries the port and the controller; without --scan that takes seconds.
DOCTOR_TIMEOUT = 120


# Where each value of Settings stands in the settings file: its section and key.
SETTINGS_KEYS = {
    "port_name": ("port", "name"),
    "baud_rate": ("port", "baudrate"),
    "device_number": ("device", "number"),
    "axis_x": ("device", "axisX"),
    "axis_y": ("device", "axisY"),
    "home_on_startup": ("MM", "home on startup"),
}


@dataclass(frozen=True)
class Settings:
    """The settings the driver will use at its next open."""

    path: Path
    """The settings file."""
    port_name: str
    baud_rate: int
    device_number: int
    axis_x: int
    axis_y: int
    home_on_startup: str
    """"always", "if necessary" or "never"."""


def find_doctor() -> Path:
    """movra-doctor beside the driver module, else on PATH."""
    tried = []
    try:
        beside = find_module().parent / DOCTOR_NAME
    except MovraError:
        beside = None
    if beside is not None:
        if beside.is_file():
            return beside
        tried.append(f"{beside} (not there)")
    on_path = shutil.which(DOCTOR_NAME)
    if on_path:
        return Path(on_path)
    tried.append("PATH (not on it)")
    raise MovraError(
        f"{DOCTOR_NAME} is needed to read the driver's settings, but it is not found: tried "
        f"{'; '.join(tried)}. Install the movra package, which brings it, or put the folder "
        "that holds it on PATH."
    )


def settings_path() -> Path:
    """The settings file the driver reads (it need not exist yet)."""
    report = _doctor_report()
    if not report.get("settings_file"):
        raise _refusal(report, "The driver finds no application-data folder for its settings")
    return Path(report["settings_file"])


def read_settings() -> Settings:
    """The values the driver takes from its settings file, defaults included.

    Raises :class:`SettingsRefused`, with the notice the driver would show, when
    the driver would refuse the file.
    """
    report = _doctor_report()
    used = {(row["section"], row["key"]): row["used"] for row in report.get("settings", [])}
    values = {name: used.get(place) for name, place in SETTINGS_KEYS.items()}
    if not report.get("settings_file") or None in values.values():
        raise _refusal(report, "The driver would refuse its settings file")
    return Settings(
        path=Path(report["settings_file"]),
        port_name=values["port_name"],  # a plain string: the doctor's JSON is typed
        baud_rate=int(values["baud_rate"]),
        device_number=int(values["device_number"]),
        axis_x=int(values["axis_x"]),
        axis_y=int(values["axis_y"]),
        home_on_startup=values["home_on_startup"],
    )


def _doctor_report() -> dict[str, Any]:
    doctor = find_doctor()
    try:
        done = subprocess.run(
            [str(doctor), "--json"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=DOCTOR_TIMEOUT,
            env=os.environ.copy(),
        )
    except (OSError, subprocess.TimeoutExpired) as error:
        raise MovraError(f"{doctor} --json did not run to its end: {error}") from error
    # 0: the driver will work; 1: a check failed, which the report tells; 2: bad usage.
    if done.returncode not in (0, 1):
        raise MovraError(
            f"{doctor} --json failed with exit status {done.returncode}: "
            f"{done.stderr.decode(errors='replace').strip()}. Is it the doctor of this driver?"
        )
    try:
        report = json.loads(done.stdout)
    except ValueError as error:
        raise MovraError(f"{doctor} --json printed no JSON document: {error}") from error
    if not isinstance(report, dict):
        raise MovraError(f"{doctor} --json printed {type(report).__name__}, not a report")
    return report


def _refusal(report: dict[str, Any], what: str) -> SettingsRefused:
    check: dict[str, Any] = next(
        (c for c in report.get("checks", []) if c.get("id") == "settings"), {})
    notices = [
        Notice(notice.get("caption"), notice.get("text", ""))
        for notice in check.get("notices", [])
        if not notice.get("later")
    ]
    fixes = " ".join(check.get("fixes", [])) or "Run movra-doctor for the details."
    return SettingsRefused(f"{what}. {fixes}", notices=notices)
