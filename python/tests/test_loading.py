"""Finding and loading the driver module: the search order, and a module that will not load."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import _ctypes
import pytest

import movra
from movra import _module


@pytest.fixture
def places(tmp_path, monkeypatch, module_path):
    """The three default places, in a temporary folder, with nothing in them yet; MOVRA_MODULE
    unset.  Returns a function that puts a copy of the real module into one of them."""
    installed = tmp_path / "usr-lib" / "libmovra.so.1"
    package = tmp_path / "site" / "movra"
    package.mkdir(parents=True)
    monkeypatch.setattr(_module, "INSTALLED_LOCATIONS", (installed,))
    monkeypatch.setattr(_module, "PACKAGE_FOLDER", package)
    monkeypatch.delenv("MOVRA_MODULE", raising=False)
    folders = {"installed": installed, "package": package / "libmovra.so",
               "beside package": package.parent / "libmovra.so"}

    def put(place: str) -> Path:
        folders[place].parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(module_path, folders[place])
        return folders[place]

    put.folders = folders
    return put


@pytest.mark.parametrize(
    "present, chosen",
    [
        (["installed", "package", "beside package"], "installed"),
        (["package", "beside package"], "package"),
        (["beside package"], "beside package"),
    ],
)
def test_the_default_places_are_searched_in_order(places, present, chosen):
    for place in present:
        places(place)
    found = movra.find_module()
    assert found == places.folders[chosen]
    assert _module.load_module().path == found.resolve()  # and it really loads


def test_movra_module_and_an_explicit_path_come_before_the_default_places(
        places, monkeypatch, tmp_path, module_path):
    places("installed")
    monkeypatch.setenv("MOVRA_MODULE", str(module_path))
    assert movra.find_module() == module_path
    explicit = tmp_path / "mine.so"
    shutil.copy(module_path, explicit)
    assert movra.find_module(explicit) == explicit


def test_nothing_found_names_every_place_tried(places):
    with pytest.raises(movra.MovraError) as failure:
        movra.Stage()
    message = str(failure.value)
    for place in places.folders.values():
        assert f"{place} (not there)" in message
    assert "MOVRA_MODULE is not set" in message
    assert "set MOVRA_MODULE to the library's path" in message


def not_a_library(tmp_path: Path) -> Path:
    path = tmp_path / "libmovra.so"
    path.write_text("not a shared object\n" * 50)  # long enough to be read as a header
    return path


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda tmp: tmp / "missing.so", r"\(the path given\) does not exist"),
        (lambda tmp: tmp, r"\(the path given\) is a folder"),
        (not_a_library, r"will not load: .*invalid ELF header"),
        (lambda tmp: Path(_ctypes.__file__),
         r"loaded, but it lacks the entry point\(s\) OpenDriver, CloseDriver, .*"
         r"ContinuousSetPosition: it is not the Movra driver module"),
    ],
    ids=["missing", "a folder", "not a library", "another library"],
)
def test_a_module_that_will_not_load_names_the_path_and_why(tmp_path, make, reason):
    path = make(tmp_path)
    with pytest.raises(movra.MovraError, match=reason) as failure:
        movra.Stage(path)
    assert str(path) in str(failure.value)


def test_an_older_module_without_the_sinks_is_refused_with_what_to_install():
    path = Path(os.environ["MOVRA_MODULE_WITHOUT_SINKS"])
    with pytest.raises(movra.MovraError) as failure:
        movra.Stage(path)
    assert str(failure.value) == (
        f"{path} is a Movra driver module older than this package: it lacks "
        f"MovraSetNoticeSink and MovraSetTraceSink, through which the package takes its "
        f"notices. Install the {_module.MODULE_NAME} of this package's release.")


def test_a_movra_module_that_is_not_there_is_not_passed_over(places, monkeypatch, tmp_path):
    places("installed")
    monkeypatch.setenv("MOVRA_MODULE", str(tmp_path / "gone.so"))
    with pytest.raises(movra.MovraError, match=r"gone.so \(MOVRA_MODULE\) does not exist"):
        movra.Stage()
