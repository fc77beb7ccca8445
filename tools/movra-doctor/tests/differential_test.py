#!/usr/bin/env python3
"""A seeded differential test that keeps movra-doctor and the driver agreeing, on a clean line
and on a misbehaving one.

  differential_test.py --doctor build/native/movra-doctor --host build/native/movra-host \\
      --sim build/native/movra-sim [--seed N] [--cases N] [--jobs N] [--case K]... [--keep]
  xvfb-run -a differential_test.py --platform wine --winearch win32 \\
      --doctor build/win32/movra-doctor.exe --host build/win32/movra-host.exe \\
      --module build/win32/Movra.dll --sim build/native/movra-sim --wineprefix DIR [--cases N]
  (the 64-bit build likewise: --winearch win64, build/win64)

Each case draws a set-up from the seed and its number: a settings file that mixes valid and
mistaken entries (names in upper and lower case, keys given twice, misspelt sections and keys,
CRLF, comments, typos), the way its folder is found (APPDATA, XDG_CONFIG_HOME or HOME, each
there or missing), a movra-sim controller (device numbers, baud rate, axes, limits, warnings,
parked axes, with and without the parking commands), whether the doctor is run with
--try-moves, and in about half the cases one line fault (FAULT_KINDS: no answer, an answer late
past the read time-out or within it, garbage, another device's or another axis's answer, an
overlong answer, a bare line feed, no carriage return, bytes trickling in, extra bytes after
the line, a refusal) on the first or on every command of one kind to one axis, among every
command the doctor or the driver sends (FAULTED_COMMANDS: the status poll, "warnings",
"warnings clear", the homing command, the range and position reads, the moves and the parking
question).  With folders of its own and a simulator of its own for each run, so that each meets
the controller and its fault as the set-up has them, the case runs

  1. movra-doctor --json, and then
  2. a driver session through movra-host, one action per line at its prompt: open; on X and
     then on Y the range, the position, and a move to that position; close,

and checks that

  - the doctor's exit status agrees with whether the session worked: the open gave a handle and
    every call returned 1.  A "works" where the session failed is dangerous, a "fails" where it
    worked too strict; they are counted apart, and each fails the test unless a table explains
    it: OUT_OF_REACH for a fault that struck only an exchange the doctor never makes by design
    (it moves nothing unless asked, never homes, never clears warnings), KNOWN_DIFFERENCES for
    a too strict verdict;
  - the doctor left the configuration folders as it found them, byte for byte;
  - the defaults the doctor said the driver would write (default_written) are exactly the
    entries the session added to the settings file or wrote over an empty or 0 entry;
  - every notice the driver showed is among the doctor's notices, not marked as shown only
    later, with a "when" that fits the call that showed it (KNOWN_NOTICE_DIFFERENCES lists the
    notices a line fault can hide from the doctor, each with its reason).

A controller that does not report parking leaves the doctor unable to tell whether an axis is
parked: it says warn, and a session whose parked axis refuses to home or to move fails.  Such a
case counts apart ("could not tell") once the same session against the same controller with its
axes unparked works; the notices only the parked session showed are then not asked of the
doctor.  Every other disagreement fails the test and is printed with the seed, the case, its
set-up, the settings file, the doctor's output and the session; the figures at the end give
the counts and the seed.  To run one case again:

  differential_test.py --doctor ... --host ... --sim ... --seed S --case K

Under Wine the doctor and the host run in one prefix, made afresh, with COM5 mapped to the
simulator's terminal: the cases run one at a time, their settings in the prefix's own
application-data folder.  The profile functions there write the whole settings file out again
in their own layout, so the defaults written are compared by the values read.
"""

import argparse
import concurrent.futures
import ctypes
import difflib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field, replace

sys.dont_write_bytecode = True  # leave no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
import movra_rig as rig  # noqa: E402

# Upper bounds on waits for events, in seconds: generous, so that a busy machine fails nothing.
# The slowest session meets a silent controller at every call: about 16 s of read time-outs.
DOCTOR_TIMEOUT = 120
SESSION_TIMEOUT = 180
CASE_TIMEOUT = 600

RATES = (9600, 19200, 38400, 57600, 115200)
HOMING_WORDS = ("always", "if necessary", "never")
SECTION_OF = {"name": "port", "baudrate": "port", "number": "device", "axisX": "device",
              "axisY": "device", "home on startup": "MM"}
DEFAULTS = {"name": "COM1", "baudrate": "115200", "number": "1", "axisX": "2", "axisY": "1",
            "home on startup": "if necessary"}
INTEGER_KEYS = ("baudrate", "number", "axisX", "axisY")
MISSPELT_KEYS = {"name": ("nmae", "port name", "names"), "baudrate": ("baud", "baudrates"),
                 "number": ("numbr", "device number"), "axisX": ("axis X", "axis_x"),
                 "axisY": ("axis Y", "axesY"), "home on startup": ("home on start up", "home")}
MISSPELT_SECTIONS = {"port": ("prot", "ports"), "device": ("devices", "dvice"),
                     "MM": ("M M", "MMM")}
# The longest port name the driver reads; a longer one is cut to it.
PORT_NAME_UNITS = 31


def end_with_parent():
    """Has this process sent SIGTERM when the one that started it dies, and end tidily then."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))


# ---- The set-up ----------------------------------------------------------------------------

@dataclass
class Controller:
    """What the simulated controller is like."""
    devices: list
    baud: int
    axes: tuple
    limits: dict  # axis -> (minimum, maximum)
    positions: dict  # axis -> position
    warnings: list
    parked: list
    parking_commands: bool
    home_time: int  # ms

    def options(self, parked=None):
        """movra-sim's options; `parked` replaces the parked axes."""
        parked = self.parked if parked is None else parked
        words = ["--device", ",".join(map(str, self.devices)), "--baud", str(self.baud),
                 "--axes", "%d,%d" % self.axes, "--home-time", str(self.home_time),
                 "--warnings", ",".join(self.warnings) or "none",
                 "--parking-commands", "on" if self.parking_commands else "off"]
        for axis in self.axes:
            words += ["--limits", "%d,%d,%d" % ((axis,) + self.limits[axis]),
                      "--position", "%d,%d" % (axis, self.positions[axis])]
        if parked:
            words += ["--park", ",".join(map(str, parked))]
        return words

    def options_with(self, fault, parked=None):
        """movra-sim's options with the line fault, if any."""
        return self.options(parked) + (["--fault", fault.option()] if fault else [])


@dataclass
class Layout:
    """Where the settings file is looked for, and what of it is there."""
    source: str  # "APPDATA", "XDG_CONFIG_HOME" or "HOME"
    base_exists: bool  # the application-data folder (for HOME: ~/.config)
    folder: str  # "Movra Technologies": "folder", "missing" or "file"
    file: str  # "MetaMorph.ini": "file", "missing" or "folder"


@dataclass
class Draft:
    """The settings file before it is written out: each key's value (None: left out), each key
    and section header as written, and a section whose header line is missing."""
    values: dict
    key_names: dict = field(default_factory=lambda: {key: key for key in SECTION_OF})
    headers: dict = field(default_factory=lambda: {name: "[%s]" % name
                                                   for name in ("port", "device", "MM")})
    dropped_header: str = ""  # a section whose header line is missing


@dataclass(frozen=True)
class LineFault:
    """A fault of the line on one command: the first time it is sent (or every time), to one
    axis, the controller's answer comes as `kind` says."""
    kind: str  # a row of FAULT_KINDS
    words: str  # movra-sim's fault name and argument
    text: str  # a raw or trailing text (escaped as movra-sim reads it), else ""
    command: str  # the command text after the device and axis ("move abs*": any move)
    axis: int
    every: bool

    def option(self):
        """The words of movra-sim's --fault."""
        words = [self.words, "command=" + self.command.replace(" ", "\\x20"),
                 "axis=%d" % self.axis] + ([] if self.every else ["count=1"])
        return " ".join(words + ([self.text] if self.text else []))

    def hits(self, line):
        """Whether a received line (as the simulator logged it) is a command the fault is on."""
        match = re.match(r"/\d+ (\d+) ?(.*?)\r?\n?$", line, re.S)
        if not match or int(match.group(1)) != self.axis:
            return False
        if self.command.endswith("*"):
            return match.group(2).startswith(self.command[:-1])
        return match.group(2) == self.command

    def describe(self):
        return "%s on %s the command %r to axis %d (movra-sim --fault %r)" % (
            self.kind, "every" if self.every else "the first", self.command, self.axis,
            self.option())


@dataclass
class SetUp:
    """One case's set-up, drawn from the seed and the case's number."""
    number: int
    link: str  # the simulator's terminal appears here
    controller: Controller
    layout: Layout
    settings: bytes
    drawn: list  # what was drawn, one line each, for the report
    fault: object = None  # a LineFault, or None
    try_moves: bool = False  # the doctor is run with --try-moves


class Places:
    """The paths of one case: short, since the port's path is its name in the settings."""
    sources = ("APPDATA", "XDG_CONFIG_HOME", "HOME")

    def __init__(self, folder):
        self.folder = folder
        self.config = os.path.join(folder, "cfg")
        self.link = self.port_name = os.path.join(folder, "tty")
        self.long_link = os.path.join(folder, "t" * (PORT_NAME_UNITS - len(folder) - 1))
        self.absent = os.path.join(folder, "nope")
        self.scratch = os.path.join(folder, "tmp")

    def reset(self):
        """Leaves the configuration folders empty, for lay_out."""
        shutil.rmtree(self.config, ignore_errors=True)
        os.makedirs(os.path.join(self.config, "home"))

    def watched(self):
        """What the doctor must leave as it was: every folder and file below here."""
        return snapshot(self.config)

    def base(self, source):
        """The application-data folder the driver derives from `source`."""
        return {"APPDATA": os.path.join(self.config, "appdata"),
                "XDG_CONFIG_HOME": os.path.join(self.config, "xdg", "config"),
                "HOME": os.path.join(self.config, "home", ".config")}[source]

    def settings_file(self, source):
        return os.path.join(self.base(source), "Movra Technologies", "MetaMorph.ini")

    def environment(self, source):
        environment = dict(os.environ)
        for name in ("APPDATA", "XDG_CONFIG_HOME", "MOVRA_TRACE", "MOVRA_NOTICE_LOG"):
            environment.pop(name, None)
        environment["HOME"] = os.path.join(self.config, "home")
        if source != "HOME":
            environment[source] = self.base(source)
        environment["TMPDIR"] = self.scratch  # the doctor's scratch copy of the settings file
        return environment


class WinePlaces:
    """The paths of one case under Wine: the prefix's application-data folder, and COM5, the
    port mapped to the simulator's terminal."""
    sources = ("APPDATA",)

    def __init__(self, folder, wine):
        self.folder = folder
        self.wine = wine
        self.link = wine.link
        self.port_name = rig.WINE_PORT
        self.long_link = None
        self.absent = rig.WINE_ABSENT_PORT
        self.scratch = os.path.join(folder, "tmp")

    def base(self, source):
        return self.wine.appdata

    def settings_file(self, source):
        return os.path.join(self.wine.folder, "MetaMorph.ini")

    def environment(self, source):
        return self.wine.environment()

    def reset(self):
        if os.path.isdir(self.wine.folder) and not os.path.islink(self.wine.folder):
            shutil.rmtree(self.wine.folder)
        elif os.path.lexists(self.wine.folder):
            os.remove(self.wine.folder)

    def watched(self):
        return {path: found for path, found in snapshot(self.wine.appdata).items()
                if path.split(os.sep)[0] == os.path.basename(self.wine.folder)}


def draw_controller(rng):
    """A controller that mostly answers as the defaults expect, with its own limits, positions
    and warnings; its axes are parked only by the mistake that parks them."""
    devices = [1] if rng.random() < 0.6 else sorted(rng.sample(range(1, 100), rng.choice((1, 2))))
    axes = (1, 2) if rng.random() < 0.6 else tuple(rng.sample(range(1, 10), 2))
    limits, positions = {}, {}
    for axis in axes:
        low = rng.choice((0, 0, rng.randint(-50000, -1), rng.randint(1, 1000)))
        limits[axis] = (low, low + rng.randint(1000, 200000))
        positions[axis] = rng.randint(*limits[axis])
    warnings = [flag for flag, chance in (("WR", 0.6), ("WV", 0.15), ("WT", 0.1), ("WL", 0.05))
                if rng.random() < chance]
    return Controller(devices=devices, baud=115200 if rng.random() < 0.5 else rng.choice(RATES),
                      axes=axes, limits=limits, positions=positions, warnings=warnings, parked=[],
                      parking_commands=rng.random() < 0.5, home_time=rng.randint(0, 80))


def other_than(rng, choices, taken):
    """One of `choices` that is not in `taken`."""
    return rng.choice([choice for choice in choices if choice not in taken])


# Mistakes: each changes the draft, the controller or the layout, and says what it did.
def wrong_port(rng, draft, controller, layout, places):
    draft.values["name"] = rng.choice((places.absent, "", None))
    return "port name %r" % draft.values["name"]


def misspelt_key(rng, draft, controller, layout, places):
    key = rng.choice(list(MISSPELT_KEYS))
    draft.key_names[key] = rng.choice(MISSPELT_KEYS[key])
    return "key %s written %r" % (key, draft.key_names[key])


def misspelt_section(rng, draft, controller, layout, places):
    section = rng.choice(list(MISSPELT_SECTIONS))
    draft.headers[section] = "[%s]" % rng.choice(MISSPELT_SECTIONS[section])
    return "section [%s] written %s" % (section, draft.headers[section])


def dropped_header(rng, draft, controller, layout, places):
    draft.dropped_header = rng.choice(("device", "MM"))
    return "no header line for [%s]" % draft.dropped_header


def wrong_baud(rng, draft, controller, layout, places):
    draft.values["baudrate"] = rng.choice((
        str(other_than(rng, RATES, (controller.baud,))), "300", "14400", "-9600", "0", "", "abc",
        None))
    return "baudrate %r, the controller at %d" % (draft.values["baudrate"], controller.baud)


def wrong_device(rng, draft, controller, layout, places):
    draft.values["number"] = rng.choice((
        str(other_than(rng, range(1, 100), controller.devices)), "100", "-3", "0", "abc", None))
    return "number %r, the controller answers to %s" % (draft.values["number"], controller.devices)


def wrong_axis(rng, draft, controller, layout, places):
    key = rng.choice(("axisX", "axisY"))
    other = draft.values["axisY" if key == "axisX" else "axisX"]
    draft.values[key] = rng.choice((
        str(other_than(rng, range(1, 10), controller.axes)), other, "10", "-1", "0", "", None))
    return "%s %r, the controller's axes %s" % (key, draft.values[key], controller.axes)


def wrong_homing_word(rng, draft, controller, layout, places):
    draft.values["home on startup"] = rng.choice(("Always", "yes", "NEVER", "ifnecessary",
                                                  "if necessary please", ""))
    return "home on startup %r" % draft.values["home on startup"]


def parked_axes(rng, draft, controller, layout, places):
    controller.parked = sorted(rng.sample(controller.axes, rng.choice((1, 1, 2))))
    return "axes %s parked" % controller.parked


def wrong_layout(rng, draft, controller, layout, places):
    # Under Wine the application-data folder is the prefix's own.
    choices = ["no APPDATA folder"] if layout.source == "APPDATA" and len(places.sources) > 1 \
        else []
    if layout.base_exists and layout.folder == "folder" and layout.file == "file":
        choices += ["folder is a file", "file is a folder", "no file"]
    if not choices:
        return wrong_port(rng, draft, controller, layout, places)
    choice = rng.choice(choices)
    if choice == "no APPDATA folder":
        layout.base_exists = False
    elif choice == "folder is a file":
        layout.folder = "file"
    else:
        layout.file = "folder" if choice == "file is a folder" else "missing"
    return choice


MISTAKES = (wrong_port, misspelt_key, misspelt_section, dropped_header, wrong_baud, wrong_device,
            wrong_axis, wrong_axis, wrong_homing_word, parked_axes, parked_axes, wrong_layout)


# ---- Line faults ---------------------------------------------------------------------------

def other_device(rng, controller, fault_axis):
    return "as-device %d" % other_than(rng, range(1, 100), controller.devices), ""


def other_axis(rng, controller, fault_axis):
    return "as-axis %d" % other_than(rng, list(controller.axes) + [0, 7],
                                     (fault_axis,)), ""


def garbage(rng, controller, fault_axis):
    # Undecodable lines, and bytes with no line end that run into the next answer.
    return "raw", rng.choice(("\\x15\\xfe?%q\\r\\n", "zz\\r\\n", "\\xff\\xff\\xff\\xff"))


def extra_bytes(rng, controller, fault_axis):
    # An empty line, stray bytes, or a whole line more: each waits for the next exchange.
    return "trail", rng.choice(("\\r\\n", "zz", "@%02d %d OK IDLE -- 0\\r\\n"
                                % (controller.devices[0], fault_axis)))


def fixed(words):
    return lambda rng, controller, fault_axis: (words, "")


# Each kind of line fault, and how movra-sim makes it.
FAULT_KINDS = {
    "no answer": fixed("silent"),
    "late past the read time-out": fixed("late 2600"),
    "late within the read time-out": fixed("late 600"),
    "garbage": garbage,
    "another device's answer": other_device,
    "another axis's answer": other_axis,
    "an overlong answer": fixed("overlong 90"),
    "a bare line feed": fixed("lf-alone"),
    "no carriage return": fixed("bare-lf"),
    "bytes trickling in": fixed("slow 120"),
    "extra bytes after the line": extra_bytes,
    "a refusal": fixed("refuse"),
}

# Every command the doctor or the driver sends, and whether it goes to an axis (else to 0).
FAULTED_COMMANDS = (("", False), ("warnings", False), ("warnings clear", False),
                    ("tools findrange", False), ("get limit.min", True), ("get limit.max", True),
                    ("get pos", True), ("move abs*", True), ("tools parking state", True))


def draw_fault(rng, controller):
    """A line fault on one command, or none."""
    if rng.random() < 0.5:
        return None
    command, to_axis = rng.choice(FAULTED_COMMANDS)
    axis = rng.choice(controller.axes) if to_axis else 0
    kind = rng.choice(list(FAULT_KINDS))
    words, text = FAULT_KINDS[kind](rng, controller, axis)
    return LineFault(kind, words, text, command, axis, every=rng.random() < 0.25)


def draw_layout(rng, places):
    """One of the ways the folder is found; now and then with nothing there yet."""
    source = rng.choice(places.sources)
    # The driver makes a missing XDG_CONFIG_HOME or ~/.config, with the settings folder and file.
    if source != "APPDATA" and rng.random() < 0.1:
        return Layout(source, False, "missing", "missing")
    if rng.random() < 0.05:
        return Layout(source, True, "missing", "missing")
    return Layout(source, True, "folder", "file")


def leave_out_defaults(rng, draft, drawn):
    """Entries whose value is the driver's default are sometimes left out, empty or 0: the
    driver then writes the default."""
    for key, value in draft.values.items():
        if value == DEFAULTS[key] and rng.random() < 0.35:
            draft.values[key] = rng.choice((None, "", "0") if key in INTEGER_KEYS else (None, ""))
            drawn.append("%s %r (the default)" % (key, draft.values[key]))


def name_variant(rng, name):
    """A name as written, in one of the cases the driver reads alike."""
    return rng.choice((name, name, name.upper(), name.lower(), name[:1].upper() + name[1:]))


def entry_line(rng, key_name, value):
    """An entry as a person may write it: blanks around "=" or the value, quotes, a comment."""
    if value and rng.random() < 0.1:
        value = '"%s"' % value
    elif value and rng.random() < 0.05:
        value += " ; set by the lab"
    equals = rng.choice(("=", "=", " = ", "= ", " ="))
    return key_name + equals + value + rng.choice(("", "", "", "  "))


def section_lines(rng, draft, section):
    """A section's entries, with a key given twice and other lines now and then."""
    keys = [key for key in SECTION_OF if SECTION_OF[key] == section]
    if rng.random() < 0.3:
        rng.shuffle(keys)
    lines = []
    for key in keys:
        value = draft.values[key]
        if value is None:
            continue
        lines.append(entry_line(rng, name_variant(rng, draft.key_names[key]), value))
        if rng.random() < 0.08:  # a key given twice: the driver reads the first
            lines.append(entry_line(rng, draft.key_names[key], rng.choice(("7", "COM9", "never"))))
    for extra in ("; %s settings" % section, "note=keep me", "%s 9600" % keys[0], ""):
        if rng.random() < 0.1:  # a comment, an unknown key, a line without "=", a blank line
            lines.insert(rng.randint(0, len(lines)), extra)
    return lines


def render(rng, draft):
    """The settings file's bytes."""
    sections = ["port", "device", "MM"]
    if rng.random() < 0.3:
        rng.shuffle(sections)
    lines = ["; Movra stage, bench %d" % rng.randint(1, 9)] if rng.random() < 0.2 else []
    for section in sections:
        header = draft.headers[section]
        if header == "[%s]" % section:
            header = rng.choice((header, header, "[%s]" % name_variant(rng, section),
                                 "[ %s ]" % section))
        if draft.dropped_header != section:
            lines.append(header)
        lines += section_lines(rng, draft, section)
    if rng.random() < 0.1:  # the driver reads only the first section of a name
        lines += ["[device]", "number=42", "axisX=7"]
    if rng.random() < 0.1:
        lines += ["[other]", "number=7"]
    ending = "\r\n" if rng.random() < 0.25 else "\n"
    text = "".join(line + (ending if rng.random() < 0.95 else "\r\n") for line in lines)
    if text and rng.random() < 0.1:
        text = text.rstrip("\r\n")  # no line end after the last line
    data = text.encode("utf-8")
    return (b"\xef\xbb\xbf" + data) if rng.random() < 0.05 else data


def draw_set_up(seed, number, places):
    """The case's set-up, the same for the same seed and number."""
    rng = random.Random("%s/%d" % (seed, number))
    controller = draw_controller(rng)
    layout = draw_layout(rng, places)
    axes = list(controller.axes)
    rng.shuffle(axes)
    link, name = places.link, places.port_name
    drawn = []
    if places.long_link is not None and rng.random() < 0.1:
        # A name beyond the driver's 31 units is cut to them; the first 31 name the terminal.
        link = places.long_link
        name = link + "-extra"
        drawn.append("port name %d units, cut to %d" % (len(name), PORT_NAME_UNITS))
    draft = Draft(values={"name": name, "baudrate": str(controller.baud),
                          "number": str(rng.choice(controller.devices)), "axisX": str(axes[0]),
                          "axisY": str(axes[1]), "home on startup": rng.choice(HOMING_WORDS)})
    leave_out_defaults(rng, draft, drawn)
    for _ in range(rng.choices((0, 1, 2, 3), weights=(40, 35, 17, 8))[0]):
        drawn.append(rng.choice(MISTAKES)(rng, draft, controller, layout, places))
    settings = render(rng, draft)
    fault = draw_fault(rng, controller)
    if fault is not None:
        drawn.append(fault.describe())
    return SetUp(number=number, link=link, controller=controller, layout=layout,
                 settings=settings, drawn=drawn, fault=fault, try_moves=rng.random() < 0.3)


def lay_out(set_up, places):
    """Makes the case's configuration folders afresh, as the set-up says."""
    places.reset()
    layout = set_up.layout
    if not layout.base_exists:
        return
    folder = os.path.dirname(places.settings_file(layout.source))
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    if layout.folder == "file":
        with open(folder, "w") as file:
            file.write("not a folder\n")
    if layout.folder != "folder":
        return
    os.makedirs(folder)
    path = places.settings_file(layout.source)
    if layout.file == "folder":
        os.makedirs(path)
    elif layout.file == "file":
        with open(path, "wb") as file:
            file.write(set_up.settings)


def snapshot(root):
    """Every folder and file below `root` with its mode, and each file's bytes."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            content = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as file:
                    content = file.read()
            found[os.path.relpath(path, root)] = (status.st_mode, content)
    return found


# ---- The settings file as lines ----------------------------------------------------------

def ini_lines(data):
    """The file's lines without their line ends (a byte-order mark left out)."""
    text = data.decode("utf-8", errors="surrogateescape")
    if text.startswith("\ufeff"):
        text = text[1:]
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()  # what follows the last line end is no line
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def classify(line):
    """("section", name), ("entry", key, value) or ("other",), as the driver reads a line."""
    stripped = line.strip(" \t")
    if stripped.startswith("["):
        return ("section", stripped[1:].split("]", 1)[0].strip(" \t"))
    if not stripped or stripped[0] in ";#" or "=" not in line:
        return ("other",)
    key, value = line.split("=", 1)
    value = value.strip(" \t")
    if len(value) >= 2 and value[0] == value[-1] == '"':
        value = value[1:-1]
    return ("entry", key.strip(" \t"), value)


def section_at(lines, index):
    """The section that line `index` belongs to ("" before the first header)."""
    for line in reversed(lines[:index]):
        kind = classify(line)
        if kind[0] == "section":
            return kind[1]
    return ""


def in_sections(lines):
    """Each line with the name of its section, in lower case."""
    return [(section_at(lines, index).lower(), line) for index, line in enumerate(lines)]


def entries_written(before, after):
    """What the session wrote into the settings file: {(section, key): value} of each entry it
    added or wrote over (names in lower case), and the lines it changed otherwise."""
    old, new = ini_lines(before or b""), ini_lines(after or b"")
    written, other = {}, []
    # Each line is compared with its section: the same line in two sections (a key in the wrong
    # one, and the driver's own in the right one) must not be matched across them.
    matcher = difflib.SequenceMatcher(None, in_sections(old), in_sections(new), autojunk=False)
    for tag, old_from, old_to, new_from, new_to in matcher.get_opcodes():
        if tag == "equal":
            continue
        for index in range(new_from, new_to):
            kind = classify(new[index])
            if kind[0] == "entry":
                written[(section_at(new, index).lower(), kind[1].lower())] = kind[2]
            elif kind[0] != "section" and new[index]:
                other.append("added %r" % new[index])
        for index in range(old_from, old_to):
            kind = classify(old[index])
            # An entry written over is one whose old value read as missing.
            if kind[0] != "entry" or (section_at(old, index).lower(),
                                      kind[1].lower()) not in written:
                other.append("removed %r" % old[index])
    return written, other


# ---- The doctor and the session ----------------------------------------------------------

def run_doctor(tools, environment, folder, try_moves):
    """movra-doctor --json: its exit status, the parsed document (None when it does not parse),
    its output and its standard error (kept in `folder`)."""
    arguments = ["--json"] + (["--try-moves"] if try_moves else [])
    status, output, errors = rig.run_through_files(tools.doctor(arguments), environment,
                                                   DOCTOR_TIMEOUT, folder=folder)
    try:
        document = json.loads(output)
    except ValueError:
        document = None
    return status, document, output, errors


ESCAPED = {"n": "\n", "t": "\t"}


def unescape_notice(text):
    """A text of notices.log as the module showed it (\\n, \\t and \\\\ undone)."""
    return re.sub(r"\\(.)", lambda match: ESCAPED.get(match.group(1), match.group(1)), text)


@dataclass
class Call:
    action: str
    result: str  # the host's line for the call
    status: int  # the entry point's result, -1 when the line shows none
    notices: list  # (caption, text) shown during the call; "" is the default caption


@dataclass
class Session:
    calls: list
    exit: int
    trace: str
    errors: str

    def opened(self):
        return bool(self.calls) and ", handle 0x" in self.calls[0].result

    def worked(self):
        return self.opened() and all(call.status == 1 for call in self.calls)

    def notices(self):
        return [(call.action, notice) for call in self.calls for notice in call.notices]

    def transcript(self):
        lines = []
        for call in self.calls:
            lines.append("movra> %s\n%s" % (call.action, call.result))
            lines += ["  notice %r: %r" % notice for notice in call.notices]
        lines.append("movra-host exit status %d" % self.exit)
        if self.errors.strip():
            lines.append("standard error:\n" + self.errors.rstrip())
        return "\n".join(lines) + "\ntrace:\n" + self.trace


class Host:
    """movra-host at its prompt, given one action per line, so that each notice is known by the
    call that showed it (the module appends it to notices.log before the call returns)."""

    def __init__(self, tools, environment, folder):
        self.observed = os.path.join(folder, "observed")
        self.errors = open(os.path.join(folder, "host-stderr.txt"), "w+b")
        self.process = subprocess.Popen(
            tools.host(["--prompt", "--observe-dir", tools.path(self.observed)]),
            env=environment, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.errors, start_new_session=True,
            preexec_fn=rig.end_with_parent)
        self.prompt = rig.HostPrompt(rig.PipeOutput(self.process), rig.send_to(self.process),
                                     SESSION_TIMEOUT)
        self.notices_seen = 0
        self.prompt.read_to_prompt()

    def new_notices(self):
        path = os.path.join(self.observed, "notices.log")
        if not os.path.exists(path):
            raise rig.Failure("movra-host --observe-dir made no notices.log")
        with open(path, encoding="utf-8", errors="replace") as log:
            lines = log.read().splitlines()
        fresh = lines[self.notices_seen:]
        self.notices_seen = len(lines)
        return [tuple(unescape_notice(part) for part in line.split("\t", 1)) for line in fresh]

    def call(self, action):
        result = self.prompt.call(action)
        status = re.search(r"\) -> (-?\d+)", result)
        return Call(action, result, int(status.group(1)) if status else -1, self.new_notices())

    def finish(self):
        """Ends the host: its exit status, trace and standard error."""
        self.process.stdin.close()
        try:
            status = self.process.wait(timeout=max(1.0, self.prompt.remaining()))
        except subprocess.TimeoutExpired:
            raise rig.Failure("movra-host did not end within %d s of its last action"
                              % SESSION_TIMEOUT)
        with open(os.path.join(self.observed, "trace.log"), encoding="utf-8",
                  errors="replace") as trace:
            text = trace.read()
        self.errors.seek(0)
        return status, text, self.errors.read().decode(errors="replace")

    def close(self):
        for stream in (self.process.stdin, self.process.stdout):
            if not stream.closed:
                stream.close()
        if self.process.poll() is None:
            rig.stop_group(self.process)
        self.errors.close()


def run_session(tools, environment, folder):
    """Open; the range, the position and a move to it on X and on Y; close."""
    host = Host(tools, environment, folder)
    try:
        calls = [host.call("open")]
        for axis in ("x", "y"):
            calls.append(host.call("range:" + axis))
            calls.append(host.call("pos:" + axis))
            position = re.search(r", position (\S+)$", calls[-1].result)
            # With no position read the session has failed already; the move still shows what
            # the driver shows at a move.
            calls.append(host.call("move:%s=%s" % (axis, position.group(1) if position else 0)))
        calls.append(host.call("close"))
        status, trace, errors = host.finish()
    finally:
        host.close()
    return Session(calls, status, trace, errors)


# ---- One case ----------------------------------------------------------------------------

def read_settings(path):
    """The settings file's bytes, or None when it is not a file."""
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as file:
        return file.read()


@dataclass
class Observed:
    """Everything one case saw."""
    doctor_exit: int
    document: object
    doctor_output: str
    doctor_errors: str
    tree_before: dict
    tree_after_doctor: dict
    settings_before: object
    settings_after: object
    session: Session
    unparked: object = None  # the session again with the axes unparked, when it was needed
    doctor_faulted: list = field(default_factory=list)  # the commands the fault is on, as the
    session_faulted: list = field(default_factory=list)  # doctor and the session sent them
    unparked_faulted: list = field(default_factory=list)  # ... and the unparked session


def could_not_tell(set_up, document):
    """Whether the doctor said it cannot tell if an axis is parked (the controller does not
    report parking, or its answer to the doctor's question was lost), and one is."""
    found = [line for check in document["checks"] if check["id"] == "axes"
             for line in check["found"]]
    return (bool(set_up.controller.parked) and
            any(line.startswith("the controller does not say whether") for line in found))


def fits_the_call(notice, action):
    """Whether the doctor's "when" of a notice covers the call that showed it."""
    when = notice["when"]
    if action == "open":
        return when.startswith("at open") or "homes" in when
    axis = action.split(":")[1][0].upper()
    return ("of " + axis) in when or "reads a range" in when


def listed_notices(document):
    return [notice for check in document["checks"] for notice in check["notices"]]


def unlisted_notice(listed, action, caption, text):
    """Why the doctor's list does not hold a notice the driver showed at `action`, or None."""
    same = [notice for notice in listed
            if (notice["caption"] or "") == caption and notice["text"] == text]
    if not same:
        return "at %s the driver showed %r captioned %r; the doctor lists no such notice" % (
            action, text, caption or "(default)")
    if any(not notice["later"] and fits_the_call(notice, action) for notice in same):
        return None
    return "at %s the driver showed %r captioned %r; the doctor says it is shown %s" % (
        action, text, caption or "(default)", "; ".join(
            ("later, " if notice["later"] else "") + notice["when"] for notice in same))


def notice_problems(set_up, observed):
    """Each notice the driver showed that the doctor did not list as it was shown; how many
    were let pass because only a parked axis the doctor could not see made the driver show
    them (they are missing from the session with the axes unparked); and the rows of
    KNOWN_NOTICE_DIFFERENCES that let others pass."""
    listed = listed_notices(observed.document)
    parked_only = set()
    if observed.unparked is not None:
        parked_only = ({notice for _, notice in observed.session.notices()} -
                       {notice for _, notice in observed.unparked.notices()})
    problems, excused, known = [], 0, []
    for action, (caption, text) in observed.session.notices():
        problem = unlisted_notice(listed, action, caption, text)
        row = None if problem is None else first_that_applies(
            KNOWN_NOTICE_DIFFERENCES, set_up, observed, (caption, text))
        if problem is not None and (caption, text) in parked_only:
            excused += 1
        elif row is not None:
            known.append(row.name)
        elif problem is not None:
            problems.append(problem)
    return problems, excused, known


def entries_read(data):
    """{(section, key): value} of each entry as read (names in lower case, the first of each)."""
    lines = ini_lines(data or b"")
    entries = {}
    for index, line in enumerate(lines):
        kind = classify(line)
        if kind[0] == "entry":
            entries.setdefault((section_at(lines, index).lower(), kind[1].lower()), kind[2])
    return entries


def entries_changed(before, after):
    """What the session wrote, by the values read before and after: for the profile functions
    under Wine, which write the whole file out again in their own layout."""
    old, new = entries_read(before), entries_read(after)
    return {key: value for key, value in new.items() if old.get(key) != value}, [
        "removed [%s] %s" % key for key in old if key not in new]


def default_problems(observed, rewritten):
    """The doctor's default_written against the entries the session wrote."""
    said = {(row["section"].lower(), row["key"].lower()): row["default_written"]
            for row in observed.document["settings"] if row["default_written"] is not None}
    written, other = (entries_changed if rewritten else entries_written)(
        observed.settings_before, observed.settings_after)
    problems = []
    if said != written:
        problems.append("the doctor said the driver writes %s; the session wrote %s"
                        % (format_entries(said), format_entries(written)))
    if other:
        problems.append("the session also changed the settings file otherwise: " +
                        "; ".join(other))
    return problems


def format_entries(entries):
    return ", ".join("[%s] %s=%r" % (section, key, value)
                     for (section, key), value in sorted(entries.items())) or "nothing"


def tree_problems(before, after):
    changed = sorted(path for path in set(before) | set(after)
                     if before.get(path) != after.get(path))
    return ["the doctor changed the configuration folders: " + ", ".join(
        "%s (%s)" % (path, "created" if path not in before else
                     "removed" if path not in after else "changed") for path in changed)] \
        if changed else []


# ---- Verdicts -------------------------------------------------------------------------------

@dataclass(frozen=True)
class Difference:
    """A way the doctor's verdict may differ from the driver's, and why that is sound."""
    name: str
    reason: str
    applies: object  # (set_up, observed) -> bool


def only_the_session_sent(command, set_up, observed):
    """Whether the fault is on `command`, and only the session sent it: the doctor never met
    the fault."""
    fault = set_up.fault
    return (fault is not None and fault.command == command and not observed.doctor_faulted
            and bool(observed.session_faulted))


# Exchanges that the driver makes and the doctor never does, by design: a fault on one of them
# alone cannot show in the doctor's verdict.  A verdict of "works" that such a fault proves
# wrong is counted apart; every other wrong "works" fails the test.
OUT_OF_REACH = (
    Difference("a move",
               "the doctor moves an axis only with --try-moves, and then only where the "
               "controller does not report whether the axis is parked",
               lambda set_up, observed: only_the_session_sent("move abs*", set_up, observed)),
    Difference("the homing move",
               "the doctor never homes the stage: homing drives both axes to their limits",
               lambda set_up, observed: only_the_session_sent("tools findrange", set_up,
                                                              observed)),
    Difference("the clearing of warnings",
               "the doctor leaves the controller's warnings pending, as it found them",
               lambda set_up, observed: only_the_session_sent("warnings clear", set_up,
                                                              observed)),
)

def out_of_reach(set_up, observed):
    """Whether the fault is on an exchange the doctor does not make, and only the session met
    it (the rows of OUT_OF_REACH)."""
    return first_that_applies(OUT_OF_REACH, set_up, observed) is not None


# Where the doctor may fail a set-up that the driver opens and uses, each with its reason.
# Every other such verdict fails the test.
KNOWN_DIFFERENCES = (
    Difference("an answer without its carriage return",
               "the driver takes such an answer with its last character dropped in place of "
               "the carriage return, and so reads a wrong value (a position of 10538 as 1053), "
               "or none where the line gets too short: the doctor fails it, though a session "
               "may get through with the wrong values",
               lambda set_up, observed: set_up.fault is not None
               and set_up.fault.kind == "no carriage return" and bool(observed.doctor_faulted)),
)

# Faults that leave an answer, or part of one, for the next exchange to read.
SHIFTING_FAULTS = ("late past the read time-out", "an overlong answer", "garbage",
                   "extra bytes after the line")

SUPPLY_WARNING = ("Warning", "The Movra stage supply voltage is out of range or system "
                  "temperature is too high.\nPlease remedy the condition before continuing.")

# Notices the driver may show that the doctor cannot list, each with its reason: applies(set_up,
# observed, (caption, text)).  Every other notice missing from the doctor's list fails the test.
KNOWN_NOTICE_DIFFERENCES = (
    Difference("the supply warning, with the doctor's \"warnings\" answer damaged",
               "the doctor learns of a pending WV or WT from its one \"warnings\" answer; the "
               "driver learns of it from \"warnings clear\", which the doctor never sends",
               lambda set_up, observed, notice: notice == SUPPLY_WARNING
               and set_up.fault is not None and set_up.fault.command == "warnings"
               and bool(observed.doctor_faulted)),
    Difference("a notice at another call, after a late or leftover answer",
               "an answer that comes after its exchange gave up, or bytes left after a line, are "
               "read by the driver's next exchange, and every later exchange then reads the "
               "answer before its own: the doctor lists the notice, but for the call whose "
               "exchange the fault struck",
               lambda set_up, observed, notice: set_up.fault is not None
               and set_up.fault.kind in SHIFTING_FAULTS and any(
                   ((listed["caption"] or ""), listed["text"]) == notice
                   for listed in listed_notices(observed.document))),
    Difference("what a parked axis makes the driver show, after the doctor's axes check failed",
               "the doctor asks whether an axis is parked (or tries a move) only once the "
               "driver's own reads of it have worked; where the fault failed one of them, the "
               "verdict already fails, and the parking, which makes the controller refuse to "
               "home and to move, goes unseen",
               lambda set_up, observed, notice: notice[0] in ("Homing Error",
                                                              "Failed to Set Position")
               and bool(set_up.controller.parked) and not observed.document["works"]
               and any(check["id"] == "axes" and check["status"] == "FAIL"
                       for check in observed.document["checks"])),
    Difference("a notice of an exchange out of the doctor's reach",
               "the fault struck only an exchange that the doctor does not make (a row of "
               "OUT_OF_REACH): it cannot foresee the notice that follows",
               lambda set_up, observed, notice: out_of_reach(set_up, observed)),
)


def first_that_applies(differences, set_up, observed, *more):
    return next((difference for difference in differences
                 if difference.applies(set_up, observed, *more)), None)


def check_problems(observed, rewritten):
    """What is wrong whatever the verdicts: exit statuses, folders, the defaults written."""
    document = observed.document
    problems = tree_problems(observed.tree_before, observed.tree_after_doctor)
    if observed.doctor_exit not in (0, 1) or document["works"] != (observed.doctor_exit == 0):
        problems.append("movra-doctor exit status %d with \"works\": %s"
                        % (observed.doctor_exit, json.dumps(document["works"])))
    session = observed.session
    if session.exit != (0 if session.worked() else 1):
        problems.append("movra-host exit status %d, yet its calls show the session %s"
                        % (session.exit, "worked" if session.worked() else "failed"))
    return problems + default_problems(observed, rewritten)


def verdict_of(set_up, observed, rewritten=False):
    """The verdict, what it rests on (a reason, for a difference allowed), and the problems
    found.  The verdicts: "agreed"; "could not tell"; "dangerous" (the doctor says the set-up
    works, and the session failed) or "too strict" (the other way round), or "out of reach" and
    "known difference" where one of the tables above explains them; and "disagreed" for every
    other problem."""
    if observed.document is None:
        return "disagreed", "", ["movra-doctor --json printed no JSON document"]
    problems = check_problems(observed, rewritten)
    unlisted, excused, known = notice_problems(set_up, observed)
    doctor_works, worked = observed.doctor_exit == 0, observed.session.worked()
    mismatch = ("dangerous" if doctor_works else "too strict") if doctor_works != worked else None
    reached = observed
    if mismatch == "dangerous" and observed.unparked is not None:
        if observed.unparked.worked():
            # The doctor says works and warns; the session failed only on the parked axis.
            mismatch, excused = None, excused + 1
        else:
            # Unparked, the session still failed: it is that session that may have met the fault
            # on an exchange that the doctor does not make.
            reached = replace(observed, session=observed.unparked,
                              session_faulted=observed.unparked_faulted)
    if mismatch is not None:
        problems.insert(0, "the doctor says the driver %s; the session %s" % (
            "will work" if doctor_works else "will not work", "worked" if worked else "failed"))
        allowed = first_that_applies(
            OUT_OF_REACH if mismatch == "dangerous" else KNOWN_DIFFERENCES, set_up, reached)
        # The notices the driver showed then come from that same exchange.
        if allowed is not None and len(problems) == 1:
            return ("out of reach" if mismatch == "dangerous" else "known difference"), \
                allowed.name, []
        return mismatch, "", problems + unlisted
    problems += unlisted
    if problems:
        return "disagreed", "", problems
    if known:
        return "known difference", known[0], []
    return ("could not tell" if excused else "agreed"), "", []


def with_simulator(options, set_up, folder, run, parked=None):
    """Runs `run()` with a simulator of the set-up's own; its result, and the lines the
    simulator received that the set-up's line fault is on."""
    os.makedirs(folder, exist_ok=True)
    simulator = rig.Simulator(options.sim, folder, set_up.link,
                              set_up.controller.options_with(set_up.fault, parked))
    try:
        result = run()
    finally:
        simulator.stop()
    fault = set_up.fault
    return result, [line for line in simulator.received() if fault is not None and fault.hits(line)]


def observe(options, set_up, places):
    """Runs the doctor and then the session on the case's own folders, each with a simulator
    of its own, so that each meets the controller, and its line fault, as the set-up has it."""
    tools = options.tools
    lay_out(set_up, places)
    environment = places.environment(set_up.layout.source)
    settings_path = places.settings_file(set_up.layout.source)
    tree_before = places.watched()
    settings_before = read_settings(settings_path)
    (doctor_exit, document, output, errors), doctor_faulted = with_simulator(
        options, set_up, os.path.join(places.folder, "doctor"),
        lambda: run_doctor(tools, environment, places.folder, set_up.try_moves))
    tree_after_doctor = places.watched()
    session_folder = os.path.join(places.folder, "session")
    session, session_faulted = with_simulator(
        options, set_up, session_folder,
        lambda: run_session(tools, environment, session_folder))
    observed = Observed(doctor_exit, document, output, errors, tree_before, tree_after_doctor,
                        settings_before, read_settings(settings_path), session,
                        doctor_faulted=doctor_faulted, session_faulted=session_faulted)
    if document is not None and could_not_tell(set_up, document):
        listed = listed_notices(document)
        if (doctor_exit == 0 and not session.worked()) or any(
                unlisted_notice(listed, action, *notice) for action, notice in session.notices()):
            observed.unparked, observed.unparked_faulted = unparked_session(
                options, set_up, places, environment)
    return observed


def unparked_session(options, set_up, places, environment):
    """The same session on the same set-up, the axes unparked: does parking alone fail it?  The
    session, and the commands it sent that the fault is on."""
    folder = os.path.join(places.folder, "unparked")
    lay_out(set_up, places)
    return with_simulator(options, set_up, folder,
                          lambda: run_session(options.tools, environment, folder), parked=[])


def describe(options, set_up, places, observed, problems):
    """The report of a case that disagreed: enough to see why and to run it again."""
    controller, layout = set_up.controller, set_up.layout
    lines = ["FAIL case %d (seed %s)" % (set_up.number, options.seed)]
    lines += ["    " + problem for problem in problems]
    lines.append("  run it again: %s %s --seed %s --case %d"
                 % (os.path.abspath(__file__), " ".join(tool_arguments(options)), options.seed,
                    set_up.number))
    lines.append("  the folder found through %s (%s); settings folder: %s; settings file: %s; %s"
                 % (layout.source, "there" if layout.base_exists else "missing", layout.folder,
                    layout.file, places.settings_file(layout.source)))
    lines.append("  movra-sim " + " ".join(controller.options_with(set_up.fault)))
    lines.append("  movra-doctor --json" + (" --try-moves" if set_up.try_moves else ""))
    lines += ["  drawn: " + line for line in set_up.drawn]
    lines.append("  settings file:")
    lines += ["    " + repr(line) for line in set_up.settings.splitlines(keepends=True)]
    if observed is not None:
        if set_up.fault is not None:
            lines.append("  the commands the fault is on, as the doctor sent them: %r; as the "
                         "session sent them: %r" % (observed.doctor_faulted,
                                                    observed.session_faulted))
        lines.append("  movra-doctor, exit %d:" % observed.doctor_exit)
        lines += ["    " + line for line in observed.doctor_output.splitlines()]
        if observed.doctor_errors.strip():
            lines.append("  its standard error: " + observed.doctor_errors.strip())
        lines.append("  session:")
        lines += ["    " + line for line in observed.session.transcript().splitlines()]
        if observed.unparked is not None:
            lines.append("  the session with the axes unparked:")
            lines += ["    " + line for line in observed.unparked.transcript().splitlines()]
        lines.append("  settings file afterwards:")
        lines += ["    " + repr(line)
                  for line in (observed.settings_after or b"").splitlines(keepends=True)]
    return "\n".join(lines)


def run_case(options):
    """One case, in this process: its result as one JSON line on standard output."""
    end_with_parent()
    number = options.run_case
    places = options.tools.case_places(os.path.join(options.run_folder, "%04d" % number))
    os.makedirs(places.scratch)
    observed = None
    started = time.monotonic()
    try:
        set_up = draw_set_up(options.seed, number, places)
        try:
            observed = observe(options, set_up, places)
            verdict, reason, problems = verdict_of(set_up, observed,
                                                   options.tools.rewrites_settings)
        except rig.Failure as error:
            verdict, reason, problems = "error", "", ["the case could not be run: %s" % error]
        fault = set_up.fault
        result = {"number": number, "verdict": verdict, "reason": reason,
                  "fault": None if fault is None else [fault.kind, fault.command],
                  "opened": observed is not None and observed.session.opened(),
                  "worked": observed is not None and observed.session.worked(),
                  "doctor_works": observed is not None and observed.doctor_exit == 0,
                  "seconds": time.monotonic() - started,
                  "report": describe(options, set_up, places, observed, problems)
                  if problems else ""}
    finally:
        if not options.keep:
            shutil.rmtree(places.folder, ignore_errors=True)
    print(json.dumps(result))
    return 0


# ---- The run -----------------------------------------------------------------------------

def unrun(number, verdict, report=""):
    """The result of a case that did not run to its end."""
    return {"number": number, "verdict": verdict, "reason": "", "fault": None, "opened": False,
            "worked": False, "doctor_works": False, "seconds": 0, "report": report}


class Cases:
    """Runs each case in a process of its own, some at a time, and ends them all when told."""

    def __init__(self, options, run_folder):
        self.options = options
        self.run_folder = run_folder
        self.running = set()
        self.lock = threading.Lock()
        self.stopping = False

    def command(self, number):
        return [sys.executable, os.path.abspath(__file__), "--run-case", str(number),
                "--run-folder", self.run_folder, "--seed", str(self.options.seed)] + \
            tool_arguments(self.options) + (["--keep"] if self.options.keep else [])

    def run(self, number):
        with self.lock:
            if self.stopping:
                return unrun(number, "not run")
            process = subprocess.Popen(self.command(number), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.running.add(process)
        try:
            out, err = process.communicate(timeout=CASE_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.end(process)
            out, err = process.communicate()
            err += b"\n(ended after %d s)" % CASE_TIMEOUT
        finally:
            with self.lock:
                self.running.discard(process)
        lines = out.decode(errors="replace").strip().splitlines()
        try:
            return json.loads(lines[-1])
        except (IndexError, ValueError):
            return unrun(number, "error", "FAIL case %d (seed %s): it ended with status %s\n%s\n%s"
                         % (number, self.options.seed, process.returncode,
                            out.decode(errors="replace"), err.decode(errors="replace")))

    @staticmethod
    def end(process):
        process.terminate()  # the case ends its simulator and host, and removes its folder
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()

    def stop(self):
        with self.lock:
            self.stopping = True
            running = list(self.running)
        for process in running:
            self.end(process)


FAILING = ("dangerous", "too strict", "disagreed", "error")


def print_figures(results, seconds, options):
    ran = [result for result in results if result["verdict"] != "not run"]

    def count(test):
        return sum(1 for result in ran if test(result))

    def verdict(name):
        return lambda result: result["verdict"] == name

    print("seed %s on %s: %d cases (%d with a line fault) in %.0f s, %d at a time"
          % (options.seed, options.tools.name, len(ran), count(lambda r: r["fault"]), seconds,
             options.jobs))
    print("  the driver opened in %d; the whole session worked in %d; the doctor said it would "
          "work in %d" % (count(lambda r: r["opened"]), count(lambda r: r["worked"]),
                          count(lambda r: r["doctor_works"])))
    print("  agreed exactly: %d" % count(verdict("agreed")))
    print("  warn where the doctor could not tell (parking not reported, or its answer lost; "
          "the parked axis alone failed the session or made the driver show a notice the "
          "doctor did not list): %d"
          % count(verdict("could not tell")))
    print("  dangerous (the doctor says it works, the driver failed): %d" % count(
        verdict("dangerous")))
    print("  too strict (the doctor says it fails, the driver worked): %d" % count(
        verdict("too strict")))
    for title, name, table in (("out of the doctor's reach", "out of reach", OUT_OF_REACH),
                               ("known differences", "known difference",
                                KNOWN_DIFFERENCES + KNOWN_NOTICE_DIFFERENCES)):
        print("  %s: %d" % (title, count(verdict(name))))
        for row in table:
            found = count(lambda r: r["verdict"] == name and r["reason"] == row.name)
            if found:
                print("    %d: %s (%s)" % (found, row.name, row.reason))
    print("  other disagreements: %d; could not be run: %d"
          % (count(verdict("disagreed")), count(verdict("error"))))
    slowest = sorted(ran, key=lambda result: -result["seconds"])[:3]
    print("  the slowest cases: " + ", ".join("%d (%.0f s, %s)" % (
        result["number"], result["seconds"],
        "%s on %r" % tuple(result["fault"]) if result["fault"] else "no line fault")
        for result in slowest))
    wrong = [result for result in ran if result["verdict"] in ("dangerous", "too strict")]
    for result in wrong:
        print("  %s: case %d, %s on %r" % (result["verdict"], result["number"],
                                           *(result["fault"] or ("no line fault", "-"))))


# ---- The tools, natively and under Wine ---------------------------------------------------

class NativeTools:
    name = "native"
    rewrites_settings = False  # the driver writes a default into the file's own lines

    def __init__(self, options):
        self.options = options

    def doctor(self, arguments):
        return [self.options.doctor] + arguments

    def host(self, arguments):
        return [self.options.host] + arguments

    @staticmethod
    def path(path):
        return path

    @staticmethod
    def case_places(folder):
        return Places(folder)

    def start(self):
        pass

    def finish(self):
        pass


class WineTools(rig.Wine):
    """movra-doctor.exe, and movra-host.exe with Movra.dll, in one Wine prefix: the cases run
    one at a time, since they share its application-data folder and its COM5."""
    rewrites_settings = True

    def doctor(self, arguments):
        return [self.options.wine, self.options.doctor] + arguments

    def host(self, arguments):
        return [self.options.wine, self.options.host, "--module",
                self.host_path(self.options.module)] + arguments

    def path(self, path):
        return self.host_path(path)

    def case_places(self, folder):
        self.find_appdata()
        return WinePlaces(folder, self)


def tool_arguments(options):
    """The options that name the tools, as a case's process or a rerun is given them."""
    words = ["--doctor", options.doctor, "--host", options.host, "--sim", options.sim]
    if options.platform == "wine":
        words += ["--platform", "wine", "--module", options.module, "--wine", options.wine,
                  "--wineprefix", options.wineprefix] + (
                      ["--winearch", options.winearch] if options.winearch else [])
    return words


def parse_options(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--doctor", required=True, help="movra-doctor (movra-doctor.exe)")
    parser.add_argument("--host", required=True,
                        help="movra-host (natively it loads the libmovra.so beside it)")
    parser.add_argument("--sim", required=True, help="movra-sim")
    parser.add_argument("--platform", choices=("native", "wine"), default="native")
    parser.add_argument("--module", help="under Wine: Movra.dll")
    parser.add_argument("--wine", default="wine", help="the wine program (default: wine)")
    parser.add_argument("--wineserver", help="the wineserver program (default: beside wine)")
    parser.add_argument("--wineprefix", help="under Wine: the prefix to make afresh and use")
    parser.add_argument("--winearch", choices=("win32", "win64"),
                        help="under Wine: the kind of prefix to make")
    parser.add_argument("--seed", type=int, help="the seed (default: a new one, printed)")
    parser.add_argument("--cases", type=int, default=300, help="how many cases (default 300)")
    parser.add_argument("--case", type=int, action="append", default=[],
                        help="run only case K of the seed (may be repeated)")
    # A case mostly waits for its simulator, the doctor and the host: more cases than
    # processors keep them busy.  Under Wine they run one at a time.
    parser.add_argument("--jobs", type=int, default=min(8, 2 * (os.cpu_count() or 1)),
                        help="cases at a time (default: twice the processors, at most 8; 1 "
                             "under Wine)")
    parser.add_argument("--keep", action="store_true", help="keep each case's folder")
    parser.add_argument("--run-case", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--run-folder", help=argparse.SUPPRESS)
    options = parser.parse_args(arguments)
    wine = options.platform == "wine"
    if wine and (options.module is None or options.wineprefix is None):
        parser.error("under Wine it needs --module and --wineprefix")
    for name in ("doctor", "host", "sim") + (("module",) if wine else ()):
        setattr(options, name, os.path.abspath(getattr(options, name)))
        if not os.path.isfile(getattr(options, name)):
            parser.error("no such file: " + getattr(options, name))
    if wine:
        options.jobs = 1
        options.wineprefix = os.path.abspath(options.wineprefix)
    return options


def run_all(options, run_folder):
    """Every case, some at a time; their results."""
    cases = Cases(options, run_folder)
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        futures = [pool.submit(cases.run, number)
                   for number in (options.case or range(1, options.cases + 1))]
        try:
            for future in concurrent.futures.as_completed(futures):
                result = future.result()
                results.append(result)
                if result.get("report"):
                    print(result["report"])
                elif result["verdict"] == "could not tell":
                    print("case %d: warn where the doctor could not tell" % result["number"])
                sys.stdout.flush()
        finally:
            cases.stop()
    return results


def main(arguments):
    options = parse_options(arguments)
    # Short and of fixed length: each case's terminal path is a port name of at most 31 units.
    run_folder = options.run_folder or tempfile.mkdtemp(prefix="mvx-", dir="/tmp")
    options.tools = (WineTools(options, run_folder) if options.platform == "wine"
                     else NativeTools(options))
    if options.run_case is not None:
        return run_case(options)
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 32)
    print("seed %s (run again with --seed %s)" % (options.seed, options.seed))
    sys.stdout.flush()
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    started = time.monotonic()
    results = []
    try:
        options.tools.start()
        results = run_all(options, run_folder)
    except rig.Failure as error:
        print("set-up failed: %s" % error)
        return 1
    finally:
        options.tools.finish()
        if options.keep:
            print("kept " + run_folder)
        else:
            shutil.rmtree(run_folder, ignore_errors=True)
    print_figures(sorted(results, key=lambda result: result["number"]),
                  time.monotonic() - started, options)
    if any(result["verdict"] in FAILING for result in results):
        print("FAIL seed %s: run it again with --seed %s" % (options.seed, options.seed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
