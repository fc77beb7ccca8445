"""The cases run_vm.py runs in the QEMU guest: the Linux module on the kernel's 8250 driver (a
16550 UART, /dev/ttyS1) and on ftdi_sio (QEMU's FTDI USB adapter, /dev/ttyUSB0), each wired to a
movra-sim of its own on the host.

A case is a scenario as in tests/scenarios/scenarios.py (same fields, same texts, same
placeholders; {port} is the guest's device path), run by movra-host inside the guest at its
prompt.  The two simulators live as long as the boot, so every case first puts its simulator back
to a known state (RESET, then the case's `controls`); `sim_log` holds only what the simulator
received during the case.  Between actions a case may hold steps:

  Control(command)      a simulator control command, once every action before it is answered
  Check(held, **expect) vm-probe's view of the port in the guest: with held=True through the
                        descriptor movra-host holds (line settings, modem lines, exclusive flag),
                        always the flock and whether another user's open is refused
  Unplug()              the USB adapter removed through the QEMU monitor (device_del), once the
                        guest's device node is gone
  UnplugDuring(line, n) the same while the actions before it are still running: as soon as the
                        simulator has received `line` for the n-th time in this case
  Plug()                the adapter added back (device_add), once its node is there again
                        (the kernel gives it ttyUSB0 again only once the old port is closed)
  StopSim()             the simulator quits: the line goes silent
  OneOf(a, b, ...)      (in `trace`) one of these texts
"""

import os
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
from scenarios import (  # noqa: E402
    CLEAR, CLOSED, COMMUNICATION, Control, FINDRANGE, MAX_X, MAX_Y, MIN_X, MIN_Y, NOT_OPENED,
    OPENED, POLL, POS_X, POS_Y, Repeat, T_CLOSE, T_MOVE, T_OPEN, T_POS, T_RANGE,
    T_RECEIVE_ERROR, T_SEND_ERROR, actions, connect_failure, ini, move_x, move_y)

__all__ = ["Control", "Repeat"]


@dataclass
class Check:
    held: bool
    expect: dict


def held(**expect):
    return Check(True, expect)


def free(**expect):
    return Check(False, expect)


@dataclass
class Unplug:
    node: str = None   # the device node that goes away (default: the case's port)


@dataclass
class UnplugDuring:
    line: str
    count: int = 1


@dataclass
class Plug:
    node: str = None   # the device node the adapter comes back as (default: the case's port)


@dataclass
class StopSim:
    pass


@dataclass(frozen=True)
class OneOf:
    texts: tuple


@dataclass
class Case:
    name: str
    group: str
    port: str            # "uart" or "usb"
    settings: str
    actions: list
    output: list
    exit: int = 0
    controls: list = field(default_factory=list)
    notices: list = field(default_factory=list)
    trace: list = field(default_factory=list)
    sim_log: list = field(default_factory=list)
    line_speed: int = None   # the simulator's terminal speed afterwards, as QEMU set it
    timeout: float = 180


# Each case's simulator starts from this: no faults, a controller at 115200, homing done at once, WR pending, both axes
# at 0 within 0..100000, and moves that end at once (so that a position read after a move shows
# the target without a wait).
RESET = ["fault clear", "baud 115200", "home-time 0", "warnings WR", "unpark all", "limits 1 0 100000",
         "limits 2 0 100000", "position 1 0", "position 2 0", "speed 1000000000"]

# The line state the module asks for, as the driver holds it while the port is open...
RAW_8N1 = dict(bits=8, parity="none", stop=1, crtscts=0, clocal=1, cread=1, hupcl=0,
               iflag=0, oflag=0, lflag=0, vmin=1, vtime=0, dtr=0, rts=0,
               exclusive=1, locked=1, **{"other-user-open": "EBUSY"})
# ...and the port once it is closed: nobody's lock, open to anyone.
RELEASED = {"locked": 0, "other-user-open": "ok"}

POS_FAILED_X = "ContinuousGetPosition(handle, 0) -> 0"
OPEN_FAILED_HOMING = ("Homing Error", COMMUNICATION)


def session(group, port):
    """A whole session at 115200: homing, line state, ranges, positions, moves (one clamped),
    close, and the port released."""
    return Case(
        name=port + "-session-115200",
        group=group, port=port,
        settings=ini(home="always"),
        controls=["limits 2 -5000 5000", "position 2 1234", "limits 1 0 20000",
                  "position 1 700"],
        actions=["open", held(speed=115200, ispeed=115200, **RAW_8N1)]
        + actions("pos:x pos:y range:x range:y move:x=2500 move:y=-10 pos:x pos:y close")
        + [free(**RELEASED)],
        output=[OPENED,
                "ContinuousGetPosition(handle, 0) -> 1, position -5000",
                "ContinuousGetPosition(handle, 1) -> 1, position 0",
                "ContinuousGetRange(handle, 0) -> 1, minimum -5000, maximum 5000",
                "ContinuousGetRange(handle, 1) -> 1, minimum 0, maximum 20000",
                "ContinuousSetPosition(handle, 0, 2500) -> 1",
                "ContinuousSetPosition(handle, 1, -10) -> 1",
                "ContinuousGetPosition(handle, 0) -> 1, position 2500",
                "ContinuousGetPosition(handle, 1) -> 1, position 0",
                CLOSED],
        trace=[T_OPEN, FINDRANGE, CLEAR, POLL,
               T_POS, POS_X, T_POS, POS_Y,
               T_RANGE, MIN_X, MAX_X, T_RANGE, MIN_Y, MAX_Y,
               T_MOVE, T_RANGE, MIN_X, MAX_X, move_x(2500),
               T_MOVE, T_RANGE, MIN_Y, MAX_Y, move_y(0),
               T_POS, POS_X, T_POS, POS_Y, T_CLOSE],
        sim_log=[FINDRANGE, CLEAR, POLL, POS_X, POS_Y, MIN_X, MAX_X, MIN_Y, MAX_Y,
                 MIN_X, MAX_X, move_x(2500), MIN_Y, MAX_Y, move_y(0), POS_X, POS_Y],
        line_speed=115200)


def open_9600(group, port):
    """The open at 9600: the driver holds 9600, and the controller, itself at 9600, hears the
    commands (QEMU set the simulator's line to the guest's speed)."""
    return Case(
        name=port + "-open-9600",
        group=group, port=port,
        settings=ini(extra="baudrate=9600\n"),
        controls=["baud 9600", "warnings none", "position 2 77"],
        actions=["open", held(speed=9600, ispeed=9600, **RAW_8N1)]
        + actions("pos:x range:x close") + [free(**RELEASED)],
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 77",
                "ContinuousGetRange(handle, 0) -> 1, minimum 0, maximum 100000", CLOSED],
        trace=[T_OPEN, T_POS, POS_X, T_RANGE, MIN_X, MAX_X, T_CLOSE],
        sim_log=[POS_X, MIN_X, MAX_X],
        line_speed=9600)


def baud_mismatch(group, port):
    """The module at 9600, the controller at 115200: what each side sends reaches the other as
    garbage, as on a cable, so no command is taken and every exchange ends at its time-out.
    (The simulator's log holds the bytes that reached its terminal, not what it made of them.)"""
    return Case(
        name=port + "-baud-mismatch",
        group=group, port=port,
        settings=ini(extra="baudrate=9600\n"),
        controls=["warnings none", "position 2 77"],
        actions=actions("open pos:x close"),
        output=[OPENED, POS_FAILED_X, CLOSED],
        exit=1,
        trace=[T_OPEN, T_POS, POS_X, T_RECEIVE_ERROR, T_CLOSE],
        sim_log=[POS_X],
        line_speed=9600)


# After the adapter is gone every exchange fails at once: the port's descriptor is hung up, so
# the command cannot be written.
MOVE_AFTER_UNPLUG = dict(
    output="ContinuousSetPosition(handle, 0, 1500) -> 0",
    notices=[("Failed to Get Range", COMMUNICATION), ("Failed to Set Position", COMMUNICATION)],
    trace=[T_MOVE, T_RANGE, MIN_X, T_SEND_ERROR, "Command 'get limit.min' failed.",
           move_x(1500), T_SEND_ERROR, "Command 'move abs' failed."])

# After the adapter is back: a new open and a position read.
REOPENED = dict(
    actions=actions("open pos:x close"),
    output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 42", CLOSED],
    trace=[T_OPEN, T_POS, POS_X, T_CLOSE],
    sim_log=[POS_X])


CASES = [
    session("uart", "uart"),
    open_9600("uart", "uart"),
    baud_mismatch("uart", "uart"),
    Case(
        # The controller goes away: nothing on a UART tells, so each exchange ends at its read
        # time-out (2 s) and the next one tries again.
        name="uart-controller-stopped",
        group="uart", port="uart",
        settings=ini(),
        controls=["warnings none", "position 2 5"],
        actions=actions("open pos:x") + [StopSim()] + actions("pos:x pos:x close")
        + [free(**RELEASED)],
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 5", POS_FAILED_X,
                POS_FAILED_X, CLOSED],
        exit=1,
        trace=[T_OPEN, T_POS, POS_X, T_POS, POS_X, T_RECEIVE_ERROR, T_POS, POS_X,
               T_RECEIVE_ERROR, T_CLOSE],
        sim_log=[POS_X]),

    session("usb", "usb"),
    open_9600("usb", "usb"),
    baud_mismatch("usb", "usb"),

    Case(
        # Removed between two calls: every later call fails at once, close works, and once the
        # adapter is back a new open works.
        name="usb-unplug-between-calls",
        group="unplug", port="usb",
        settings=ini(),
        controls=["warnings none", "position 2 42"],
        actions=actions("open pos:x") + [Unplug()] + actions("pos:x move:x=1500 close")
        + [Plug(), free(**RELEASED)] + REOPENED["actions"],
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 42", POS_FAILED_X,
                MOVE_AFTER_UNPLUG["output"], CLOSED] + REOPENED["output"],
        exit=1,
        notices=MOVE_AFTER_UNPLUG["notices"],
        trace=[T_OPEN, T_POS, POS_X, T_POS, POS_X, T_SEND_ERROR]
        + MOVE_AFTER_UNPLUG["trace"] + [T_CLOSE] + REOPENED["trace"],
        sim_log=[POS_X] + REOPENED["sim_log"]),
    Case(
        # Removed while the module waits for an answer (the controller keeps silent): the read
        # fails, so does every later call; close works; after the adapter is back a new open
        # works.
        name="usb-unplug-during-call",
        group="unplug", port="usb",
        settings=ini(),
        controls=["warnings none", "position 2 42", "fault silent count=1"],
        actions=actions("open pos:x") + [UnplugDuring(POS_X)]
        + actions("pos:x move:x=1500 close") + [Plug(), free(**RELEASED)]
        + REOPENED["actions"],
        output=[OPENED, POS_FAILED_X, POS_FAILED_X, MOVE_AFTER_UNPLUG["output"], CLOSED]
        + REOPENED["output"],
        exit=1,
        notices=MOVE_AFTER_UNPLUG["notices"],
        trace=[T_OPEN, T_POS, POS_X, T_RECEIVE_ERROR, T_POS, POS_X, T_SEND_ERROR]
        + MOVE_AFTER_UNPLUG["trace"] + [T_CLOSE] + REOPENED["trace"],
        sim_log=[POS_X] + REOPENED["sim_log"]),
    Case(
        # Put back while the driver still holds the removed port: the kernel cannot give the
        # adapter its old name yet, so it comes back as ttyUSB1 and an open of ttyUSB0 fails
        # with the connect notice.  Once the old port is closed, a removal and a new plug-in
        # bring ttyUSB0 back.
        name="usb-replugged-while-still-open",
        group="unplug", port="usb",
        settings=ini(),
        controls=["warnings none", "position 2 42"],
        actions=actions("open") + [Unplug(), Plug("/dev/ttyUSB1")]
        + actions("open handle:last close") + [Unplug("/dev/ttyUSB1"), Plug()]
        + REOPENED["actions"],
        output=[OPENED, NOT_OPENED, "handle set to {handle}", CLOSED] + REOPENED["output"],
        exit=1,
        notices=[connect_failure("{port}")],
        trace=[T_OPEN, T_OPEN, T_CLOSE] + REOPENED["trace"],
        sim_log=REOPENED["sim_log"]),
    Case(
        # Removed while homing polls the busy controller: the poll under way (its write or its
        # read, whichever the removal meets) fails, the open fails with the homing notice and
        # leaves no driver; after the adapter is back a new open homes and works.
        name="usb-unplug-during-homing",
        group="unplug", port="usb",
        settings=ini(home="always"),
        controls=["home-time 600000", "position 2 42"],
        actions=["open", UnplugDuring(POLL, 2), "pos:x", Plug(), free(**RELEASED),
                 Control("home-time 0")] + actions("open pos:x close"),
        output=[NOT_OPENED, POS_FAILED_X, OPENED,
                "ContinuousGetPosition(handle, 0) -> 1, position 0", CLOSED],
        exit=1,
        notices=[OPEN_FAILED_HOMING],
        trace=[T_OPEN, FINDRANGE, CLEAR, Repeat(POLL, 2, 6000),
               OneOf((T_SEND_ERROR, T_RECEIVE_ERROR)), "Failed to get Movra stage status.\n",
               T_POS, T_OPEN, FINDRANGE, CLEAR, POLL, T_POS, POS_X, T_CLOSE],
        sim_log=[FINDRANGE, CLEAR, Repeat(POLL, 2, 6000), FINDRANGE, CLEAR, POLL, POS_X]),
]


def groups():
    named = {}
    for case in CASES:
        named.setdefault(case.group, []).append(case)
    return named


def runs(items):
    """The action lines of a case: (words, steps while they run, steps after they ended)."""
    out = [([], [], [])]
    for item in items:
        if isinstance(item, str):
            if out[-1][1] or out[-1][2]:
                out.append(([], [], []))
            out[-1][0].append(item)
        elif isinstance(item, UnplugDuring):
            out[-1][1].append(item)
        else:
            out[-1][2].append(item)
    return out
