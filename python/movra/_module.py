"""Finding and loading the driver module (libmovra.so, Movra.dll) and declaring
its eight entry points to ctypes."""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
import threading
from collections.abc import Callable
from pathlib import Path

from ._capture import attach_sinks
from .errors import MovraError

__all__ = ["Module", "find_module", "load_module", "NO_DRIVER", "CONTINUOUS_CLASS"]

IS_WINDOWS = sys.platform == "win32"
MODULE_NAME = "Movra.dll" if IS_WINDOWS else "libmovra.so"

# The handle value that means "no driver" (-1, all bits set).
NO_DRIVER: int = ctypes.c_void_p(-1).value  # type: ignore[assignment]
# The component class of the two axes.
CONTINUOUS_CLASS = 1


def _installed_locations() -> tuple[Path, ...]:
    """Where the Debian package puts the library: the multiarch folder, by soname."""
    if IS_WINDOWS:
        return ()
    multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
    return (Path("/usr/lib") / multiarch / "libmovra.so.1",)


# Looked up in this order when no path is given; names kept as module attributes so that
# the search order itself can be rehearsed on files in a temporary folder.
INSTALLED_LOCATIONS: tuple[Path, ...] = _installed_locations()
PACKAGE_FOLDER: Path = Path(__file__).resolve().parent

_Handle = ctypes.c_void_p
_Int = ctypes.c_int
_IntOut = ctypes.POINTER(ctypes.c_int)
_DoubleOut = ctypes.POINTER(ctypes.c_double)

# Each entry point's arguments; every one returns a C int.
_PROTOTYPES: dict[str, tuple[type, ...]] = {
    "OpenDriver": (ctypes.POINTER(_Handle),),
    "CloseDriver": (_Handle,),
    "GetNumberOfComponents": (_Handle, _Int, _IntOut),
    "GetComponentName": (_Handle, _Int, _Int, ctypes.c_char_p, _Int),
    "ContinuousGetUsage": (_Handle, _Int, _IntOut),
    "ContinuousGetPosition": (_Handle, _Int, _DoubleOut),
    "ContinuousGetRange": (_Handle, _Int, _DoubleOut, _DoubleOut),
    "ContinuousSetPosition": (_Handle, _Int, ctypes.c_double),
}
# The extension entry points through which the package takes the notices and trace.
_SINK_SETTERS = ("MovraSetNoticeSink", "MovraSetTraceSink")


class Module:
    """One loaded driver module and its entry points, callable as attributes
    (``module.OpenDriver(...)``)."""

    OpenDriver: Callable[..., int]
    CloseDriver: Callable[..., int]
    GetNumberOfComponents: Callable[..., int]
    GetComponentName: Callable[..., int]
    ContinuousGetUsage: Callable[..., int]
    ContinuousGetPosition: Callable[..., int]
    ContinuousGetRange: Callable[..., int]
    ContinuousSetPosition: Callable[..., int]

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            # cdecl on Windows as well: the DLL exports plain C functions.
            library = ctypes.CDLL(str(path))
        except OSError as error:
            raise MovraError(
                f"The driver module {path} will not load: {error}. "
                f"Point MOVRA_MODULE (or Stage(module=...)) at a {MODULE_NAME} built for "
                f"this machine{_bitness_hint()}."
            ) from error
        missing = [name for name in _PROTOTYPES if not hasattr(library, name)]
        if missing:
            raise MovraError(
                f"{path} loaded, but it lacks the entry point(s) {', '.join(missing)}: "
                f"it is not the Movra driver module. Point MOVRA_MODULE at {MODULE_NAME}."
            )
        missing = [name for name in _SINK_SETTERS if not hasattr(library, name)]
        if missing:
            raise MovraError(
                f"{path} is a Movra driver module older than this package: it lacks "
                f"{' and '.join(missing)}, through which the package takes its notices. "
                f"Install the {MODULE_NAME} of this package's release."
            )
        attach_sinks(library)
        for name, arguments in _PROTOTYPES.items():
            function = getattr(library, name)
            function.argtypes = arguments
            function.restype = ctypes.c_int
            setattr(self, name, function)
        self._library = library


def _bitness_hint() -> str:
    if not IS_WINDOWS:
        return ""
    if ctypes.sizeof(ctypes.c_void_p) == 8:
        return " (this Python is 64-bit: it loads the Movra.dll of the archive's x64 folder)"
    return " (this Python is 32-bit: it loads the Movra.dll of the archive's x86 folder)"


def find_module(path: str | os.PathLike[str] | None = None) -> Path:
    """The driver module that :class:`movra.Stage` loads.

    An explicit ``path`` is used as it is, then ``MOVRA_MODULE``; otherwise the
    place the Debian package installs the library, then beside this package
    (in its folder, or in the folder that holds it).  Raises :class:`MovraError`
    naming every place it tried when none holds the module.
    """
    if path is not None:
        return _existing(Path(path), "the path given")
    from_environment = os.environ.get("MOVRA_MODULE")
    if from_environment:
        return _existing(Path(from_environment), "MOVRA_MODULE")
    candidates = [
        *INSTALLED_LOCATIONS,
        PACKAGE_FOLDER / MODULE_NAME,
        PACKAGE_FOLDER.parent / MODULE_NAME,
    ]
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    tried = "; ".join(f"{candidate} (not there)" for candidate in candidates)
    raise MovraError(
        f"No {MODULE_NAME} found. Tried: {tried}; MOVRA_MODULE is not set. "
        + (
            "Copy Movra.dll beside the movra package, or set MOVRA_MODULE to its path."
            if IS_WINDOWS
            else "Install the movra Debian package, or set MOVRA_MODULE to the library's "
            "path (build/native/libmovra.so in a build)."
        )
    )


def _existing(path: Path, source: str) -> Path:
    if not path.is_file():
        reason = "is a folder" if path.is_dir() else "does not exist"
        raise MovraError(
            f"The driver module {path} ({source}) {reason}. "
            f"Name the {MODULE_NAME} file itself."
        )
    return path


_loaded: dict[Path, Module] = {}
_loading = threading.Lock()


def load_module(path: str | os.PathLike[str] | None = None) -> Module:
    """Loads the module :func:`find_module` finds, once per file."""
    found = find_module(path).resolve()
    with _loading:
        if found not in _loaded:
            _loaded[found] = Module(found)
        return _loaded[found]
