"""settings_path() and read_settings(): what movra-doctor --json reports the driver uses."""

from __future__ import annotations

import shutil

import pytest

import movra


def test_the_settings_of_the_simulated_stage(movra_sim):
    assert movra.settings_path() == movra_sim.settings_file
    assert movra.read_settings() == movra.Settings(
        path=movra_sim.settings_file, port_name=movra_sim.port, baud_rate=115200,
        device_number=1, axis_x=2, axis_y=1, home_on_startup="if necessary")


@pytest.mark.parametrize(
    "changes, expected",
    [
        # Missing entries are given the driver's defaults.
        (dict(port_name=None, baud_rate=None, device_number=None, axis_x=None, axis_y=None,
              home_on_startup=None),
         dict(port_name="COM1", baud_rate=115200, device_number=1, axis_x=2, axis_y=1,
              home_on_startup="if necessary")),
        (dict(baud_rate=9600, device_number=7, axis_x=4, axis_y=3, home_on_startup="never"),
         dict(baud_rate=9600, device_number=7, axis_x=4, axis_y=3, home_on_startup="never")),
        # The file's surrounding quotation marks go, as the driver reads them; others stay.
        (dict(port_name='"quoted"'), dict(port_name="quoted")),
        (dict(port_name='a"b"'), dict(port_name='a"b"')),
    ],
    ids=["all missing", "all given", "quoted port name",
         "quotes in the port name"],
)
def test_read_settings_gives_what_the_driver_takes_and_changes_nothing(
        movra_sim, changes, expected):
    movra_sim.write_settings(**changes)
    before = movra_sim.settings_file.read_bytes()
    settings = movra.read_settings()
    assert {name: getattr(settings, name) for name in expected} == expected
    assert movra_sim.settings_file.read_bytes() == before


@pytest.mark.parametrize(
    "changes, entry",
    [
        (dict(device_number=100), "[device] number = 100 (line "),
        (dict(axis_x=3, axis_y=3), "[device] axisY = 3 (line "),
        (dict(home_on_startup="sometimes"), "[MM] home on startup = sometimes (line "),
        # Refused only once the port is open, as the driver does it.
        (dict(baud_rate=300), "[port] baudrate = 300 (line "),
        (dict(baud_rate=1234), "[port] baudrate = 1234 (line "),
    ],
    ids=["device number", "identical axes", "homing word", "baud rate 300", "baud rate 1234"],
)
def test_a_refused_file_gives_the_notice_the_driver_shows(movra_sim, changes, entry):
    movra_sim.write_settings(**changes)
    with pytest.raises(movra.SettingsRefused) as from_doctor:
        movra.read_settings()
    with pytest.raises(movra.SettingsRefused) as from_driver:
        movra.Stage()
    assert from_doctor.value.notices == from_driver.value.notices
    assert type(from_doctor.value) is type(from_driver.value)
    assert len(from_doctor.value.notices) == 1
    assert entry in str(from_doctor.value)  # the line it names
    line = int(str(from_doctor.value).split(entry, 1)[1].split(")", 1)[0])
    assert movra_sim.settings_file.read_text().splitlines()[line - 1].strip().endswith(
        entry.split(" = ")[1].removesuffix(" (line "))
    assert "Set " in str(from_doctor.value) or "Give " in str(from_doctor.value)  # the fix


def test_without_the_doctor_it_says_where_it_looked(tmp_path, monkeypatch, module_path):
    lonely = tmp_path / "libmovra.so"
    shutil.copy(module_path, lonely)
    monkeypatch.setenv("MOVRA_MODULE", str(lonely))
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(movra.MovraError) as failure:
        movra.settings_path()
    assert f"movra-doctor is needed to read the driver's settings, but it is not found: tried " \
           f"{tmp_path / 'movra-doctor'} (not there); PATH (not on it)" in str(failure.value)
