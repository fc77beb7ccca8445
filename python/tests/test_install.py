"""The package as a user installs it: "pip install ./python" into a fresh virtual environment
with no package index, under each Python 3.11 of this machine, and the pytest plugin
registered by that install running the tiling example against the simulator."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import movra

SOURCE = Path(movra.__file__).resolve().parent.parent
PIP_TIMEOUT = 300


def interpreters() -> list[str]:
    """This Python and the first python3 on PATH (another CPython 3.11 on some machines)."""
    found = [sys.executable]
    on_path = shutil.which("python3")
    if on_path and Path(on_path).resolve() != Path(sys.executable).resolve():
        found.append(on_path)
    return found


def run(command: list[str], **options) -> subprocess.CompletedProcess[str]:
    done = subprocess.run(command, capture_output=True, text=True, timeout=PIP_TIMEOUT,
                          stdin=subprocess.DEVNULL, **options)
    assert done.returncode == 0, f"{command} failed:\n{done.stdout}\n{done.stderr}"
    return done


SESSION = """
import movra
from movra.simulator import Simulator
with Simulator() as sim:
    with movra.Stage() as stage:
        print(movra.__file__)
        print(stage.x.move_to(1e9), stage.components[1].name)
"""

PLUGIN_TEST = """
import movra

def test_plugin_came_with_the_install(movra_sim):
    movra_sim.set_limits("y", 0, 10)
    with movra.Stage() as stage:
        assert stage.y.limits == (0, 10)
"""


@pytest.mark.parametrize("python", interpreters())
def test_pip_installs_the_package_offline(python, tmp_path):
    source = tmp_path / "python"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("__pycache__"))
    venv = tmp_path / "venv"
    run([python, "-m", "venv", "--system-site-packages", str(venv)])
    venv_python = str(venv / "bin" / "python")
    run([venv_python, "-m", "pip", "install", "--no-index", "--no-cache-dir", str(source)])

    # The installed package on its own, and its fixture through its entry point.
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("PYTHONPATH", "PYTEST_DISABLE_PLUGIN_AUTOLOAD")}
    session = run([venv_python, "-c", SESSION], cwd=tmp_path, env=environment)
    installed, moved = session.stdout.splitlines()
    assert installed.startswith(str(venv)), installed
    assert moved == "100000.0 Movra Stage Y"

    has_pytest = subprocess.run([venv_python, "-c", "import pytest"], capture_output=True)
    if python == sys.executable:  # the Python with pytest, whose venv sees Debian's pytest
        assert has_pytest.returncode == 0, has_pytest.stderr
    if has_pytest.returncode == 0:
        # Plain pytest, as a lab runs its tests: no -p, no conftest.py; the fixture comes
        # through the install's pytest11 entry point.
        (tmp_path / "test_plugin.py").write_text(PLUGIN_TEST)
        shutil.copytree(SOURCE / "examples", tmp_path / "examples",
                        ignore=shutil.ignore_patterns("__pycache__"))
        result = run([venv_python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                      "test_plugin.py", "examples"], cwd=tmp_path, env=environment)
        assert "2 passed" in result.stdout, result.stdout


def test_the_version_is_the_projects():
    project_version = os.environ.get("MOVRA_PROJECT_VERSION")
    assert project_version, "MOVRA_PROJECT_VERSION must name the project's version (ctest sets it)"
    assert movra.__version__ == project_version
