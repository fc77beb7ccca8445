"""A build backend (PEP 517, PEP 660) for the movra package, from the standard library alone.

The package is a folder of pure Python modules, so a wheel is that folder zipped with its
metadata; the metadata comes from pyproject.toml and the version from movra/__init__.py.
"""

from __future__ import annotations

import base64
import hashlib
import io
import re
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path
from typing import Any

Config = dict[str, Any] | None

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "movra"
TAG = "py3-none-any"


def _project() -> dict[str, Any]:
    with open(ROOT / "pyproject.toml", "rb") as file:
        project: dict[str, Any] = tomllib.load(file)["project"]
    return project


def _version() -> str:
    text = (PACKAGE / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"$', text, re.MULTILINE)
    if not found:
        raise RuntimeError(f"no __version__ line in {PACKAGE / '__init__.py'}")
    return found.group(1)


def _dist_info() -> str:
    return f"movra-{_version()}.dist-info"


def _metadata() -> dict[str, str]:
    """The files of the .dist-info folder but RECORD."""
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
        f"License: {project['license']['text']}",
        *(f"Author: {author['name']}" for author in project.get("authors", [])),
        *(f"Classifier: {classifier}" for classifier in project.get("classifiers", [])),
    ]
    entry_points = ""
    for group, entries in project.get("entry-points", {}).items():
        entry_points += f"[{group}]\n" + "".join(f"{k} = {v}\n" for k, v in entries.items())
    return {
        "METADATA": "\n".join(lines) + "\n",
        "WHEEL": f"Wheel-Version: 1.0\nGenerator: movra_build\nRoot-Is-Purelib: true\nTag: {TAG}\n",
        "entry_points.txt": entry_points,
        "top_level.txt": "movra\n",
    }


def _package_files() -> dict[str, bytes]:
    return {
        f"movra/{path.name}": path.read_bytes()
        for path in sorted(PACKAGE.iterdir())
        if path.suffix == ".py" or path.name == "py.typed"
    }


def _write_wheel(folder: str, files: dict[str, bytes]) -> str:
    name = f"movra-{_version()}-{TAG}.whl"
    dist_info = _dist_info()
    files = {**files, **{f"{dist_info}/{k}": v.encode() for k, v in _metadata().items()}}
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(Path(folder) / name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0)), data)
    return name


# ---- PEP 517 -------------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings: Config = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: Config = None) -> list[str]:
    return []


def get_requires_for_build_editable(config_settings: Config = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Config = None) -> str:
    folder = Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in _metadata().items():
        (folder / name).write_text(text, encoding="utf-8")
    return folder.name


def build_wheel(wheel_directory: str, config_settings: Config = None,
                metadata_directory: str | None = None) -> str:
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory: str, config_settings: Config = None,
                   metadata_directory: str | None = None) -> str:
    """A wheel whose .pth file puts this source folder on sys.path."""
    return _write_wheel(wheel_directory, {"movra.pth": f"{ROOT}\n".encode()})


def build_sdist(sdist_directory: str, config_settings: Config = None) -> str:
    base = f"movra-{_version()}"
    name = f"{base}.tar.gz"
    sources = ["pyproject.toml", *(f"build_backend/{p.name}" for p in
                                   sorted((ROOT / "build_backend").glob("*.py")))]
    sources += list(_package_files())
    with tarfile.open(Path(sdist_directory) / name, "w:gz") as archive:
        for source in sources:
            archive.add(ROOT / source, arcname=f"{base}/{source}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata()["METADATA"].encode()
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return name


# ---- For a system package ------------------------------------------------------------------

def main(arguments: list[str]) -> int:
    """``movra_build.py dist-info FOLDER``: writes the package's .dist-info folder into FOLDER,
    for a system package that installs the modules itself (the Debian package), so that
    importlib.metadata finds the package, its version and its pytest11 entry point there."""
    if len(arguments) != 2 or arguments[0] != "dist-info":
        print("usage: movra_build.py dist-info FOLDER", file=sys.stderr)
        return 2
    print(prepare_metadata_for_build_wheel(arguments[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
