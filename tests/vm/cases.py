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

A Doctor step with --watch may pull the adapter out while the watch runs (unplug_during, as
UnplugDuring) and compares fields of its watch object; its progress lines on standard error are
expected there.

A DoctorCase runs movra-doctor in the guest, on the kernel's own drivers, through its steps:
Doctor(...) runs it with --json and compares the document with what the step expects; Host(...)
has movra-host (at its prompt on ttyS3, started by the first Host of the case and ended at its
end) run actions; Hold(node, exclusive, user) and Release() have another program hold a port;
Shell(command) changes the guest (a node's owner and mode); Join(user, group) adds a user to a
group; Unplug() and Plug() as above.  Both simulators start each case from RESET and the case's
`controls`.
"""

import os
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scenarios"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from movra_rig import CORRECT_SETTINGS as CORRECT, settings_text as doctor_ini  # noqa: E402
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


# Each case's simulators start from this: switched on, device 1, no faults, a controller at
# 115200, homing done at once, WR pending, both axes at 0 within 0..100000, and moves that end
# at once (so that a position read after a move shows the target without a wait).
RESET = ["power on", "device 1", "fault clear", "baud 115200", "home-time 0", "warnings WR",
         "unpark all", "limits 1 0 100000", "limits 2 0 100000", "position 1 0", "position 2 0",
         "speed 1000000000"]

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
                "move:y=-10 → clamped to 0 (the range 0 to 20000 read before)",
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


# ---- movra-doctor in the guest ---------------------------------------------------------------

@dataclass
class Doctor:
    """movra-doctor ARGS --json in the guest, and what its document must say.  A text in `says`
    and `ports` matches one whole line; in it {port}, {ini}, {host} (movra-host's process id) and
    {holder} (the holding program's) stand for their values and {any} for any text."""
    args: list = field(default_factory=list)
    user: str = "root"        # "lab": run through su, a fresh login of that user
    joins: str = None         # a group `user` is added to after its login began, as when an
    #                           administrator adds a user who does not log in again
    exit: int = 0
    statuses: dict = None     # every check's status, by id (see statuses())
    says: dict = field(default_factory=dict)   # check id -> lines among its summary, found, fixes
    ports: list = None        # the port list, exactly, line by line
    notices: list = field(default_factory=list)  # (caption or None, text) among the notices
    answers: list = None      # (port, baud rate, device number) of every controller that answered
    scanned: list = None      # the ports --scan probed (and timed), in any order
    written: list = None      # the entries --write stored
    settings_after: str = None  # the settings file afterwards
    heard: dict = field(default_factory=dict)  # simulator -> lines it received during the run
    works: bool = None        # the document's "works" (default: exit status 0)
    watch: dict = None        # with --watch: fields of the watch object and their values
    unplug_during: UnplugDuring = None  # the adapter pulled out while the doctor runs


@dataclass
class Host:
    actions: list
    output: list
    received: dict = field(default_factory=dict)  # simulator -> every line it received meanwhile


@dataclass
class Hold:
    node: str
    exclusive: bool = False   # with the terminal's exclusive flag (TIOCEXCL), not the lock
    user: str = "lab"


@dataclass
class Release:
    pass


@dataclass
class Shell:
    command: str


@dataclass
class Join:
    """The user added to the group, as an administrator's usermod -aG does (in /etc/group)."""
    user: str
    group: str


@dataclass
class DoctorCase:
    name: str
    port: str                 # the configured port: "uart" or "usb"
    steps: list
    settings: str = CORRECT
    controls: dict = field(default_factory=dict)  # simulator -> control commands after RESET
    host_exit: int = 0
    group: str = "doctor"
    timeout: float = 300


def statuses(others="ok", **named):
    """Every check's status, by id: the checks named, and `others` for every other check of the
    doctor's table (run_vm.py takes its ids from movra-doctor --list-checks)."""
    return dict(named, **{"*": others})


ALL_OK = statuses()
# The checks after the port's are skipped.
PORT_FAILED = statuses("skip", settings="ok", port="FAIL")
PORT_REFUSED = dict(exit=1, statuses=PORT_FAILED,
                    notices=[(None, "Failed to connect to the Movra stage on {port}.\nPlease "
                                    "ensure the stage is connected and the correct port name is "
                                    "specified in {ini}")])

# The guest's UARTs as QEMU's pc machine has them (COM1 to COM4), each a 16550A on the 8250
# driver, which the firmware's tables bind under the name "serial"; ttyS0 carries the kernel's
# console.
UART_IO = ["0x3F8", "0x2F8", "0x3E8", "0x2E8"]
SHELL_TTY = "; in use by process {any} (sh)"  # ttyS2, the shell that runs these commands


def listed(node, configured=False, use=""):
    """The port list's line for a guest port: its driver, its chip and who has it open."""
    if node.startswith("/dev/ttyS"):
        number = int(node[len("/dev/ttyS"):])
        detail = "serial device, driver serial (16550A UART at I/O %s%s)" % (
            UART_IO[number], "; the kernel's console" if number == 0 else "")
    else:
        detail = "serial device, driver ftdi_sio"
    return ("* " if configured else "  ") + node + "  " + detail + use


def guest_ports(configured, uses=None, usb=("/dev/ttyUSB0",)):
    """The port list as root sees it: the four UARTs (ttyS2 in use by the runner's shell) and
    the adapter's nodes; `uses` adds to a node's line."""
    uses = dict({"/dev/ttyS2": SHELL_TTY}, **(uses or {}))
    nodes = ["/dev/ttyS%d" % number for number in range(4)] + list(usb)
    return [listed(node, node == configured, uses.get(node, "")) for node in nodes]


def busy(holder, name):
    return ["{port}: {port} is busy: another program holds it: process %s (%s)" % (holder, name),
            "Close %s (or end process %s) and try again." % (name, holder)]


def shared(holder, name):
    return ["process %s (%s) also has {port} open: it can take the controller's answers before "
            "the driver sees them" % (holder, name),
            "Close %s (or end process %s) before using the stage." % (name, holder)]


GONE_WHILE_HELD = [
    "{port}: {port} does not exist: it went away (unplugged?) while process {host} (movra-host) "
    "had it open, and it still holds the port that is gone",
    "Close movra-host (or end process {host}), then plug the adapter in again: until then the "
    "system gives it another name (see the ports listed)."]

SCAN_FIX = doctor_ini(name="/dev/ttyUSB0", baudrate="19200", number="7")

DOCTOR_CASES = [
    DoctorCase(
        # Every UART with a chip behind it and the adapter, each with its driver; the empty 8250
        # slots (ttyS4 and up, of type 0) are left out.
        name="doctor-port-list",
        port="uart",
        steps=[Doctor(statuses=ALL_OK, ports=guest_ports("/dev/ttyS1"),
                      says={"port": ["{port} opens ({port})"],
                            "controller": ["controller 1 answers on {port} at 115200 baud"]})]),
    DoctorCase(
        # The controller is on the adapter at 19200 as device 7; the UART's controller is off.
        # The scan leaves the kernel's console (ttyS0) and the shell's terminal (ttyS2) alone and
        # probes the other UARTs, which stay silent; --write stores where it answered, and the
        # driver opens there.
        name="doctor-scan-write",
        port="uart",
        controls={"uart": ["power off"], "usb": ["baud 19200", "device 7", "warnings none"]},
        steps=[
            Doctor(args=["--scan"], exit=1,
                   statuses=statuses("skip", settings="ok", port="ok", controller="FAIL"),
                   says={"controller": [
                       "controller 7 answers on /dev/ttyUSB0 at 19200 baud; the settings say "
                       "device 1 at 115200 baud on {port}",
                       "/dev/ttyS0 was not scanned: it is the kernel's console",
                       "/dev/ttyS2 was not scanned: it is a terminal (process {any}, has it as "
                       "its terminal)",
                       "Set name=/dev/ttyUSB0 baudrate=19200 number=7 in {ini} (movra-doctor "
                       "--write --scan does it)."]},
                   answers=[("/dev/ttyUSB0", 19200, 7)],
                   scanned=["/dev/ttyS1", "/dev/ttyS3", "/dev/ttyUSB0"],
                   heard={"uart": ["/1 0 \n", "/99 0 \n"]}),
            Doctor(args=["--scan", "--write"], statuses=ALL_OK,
                   says={"controller": ["controller 7 answers on /dev/ttyUSB0 at 19200 baud"]},
                   written=["name=/dev/ttyUSB0", "baudrate=19200", "number=7"],
                   settings_after=SCAN_FIX),
            Host(actions("open pos:x close"),
                 [OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 0", CLOSED],
                 received={"usb": ["/7 0 warnings\n", "/7 2 get pos\n"], "uart": []})]),
    DoctorCase(
        # A node of group dialout, mode 0660: for a user outside the group, then for one added
        # to it whose login is older, then for a fresh login.
        name="doctor-dialout",
        port="uart",
        steps=[
            Shell("chown root:dialout {port} && chmod 0660 {port}"),
            Doctor(user="lab", **PORT_REFUSED, says={"port": [
                "{port}: no permission to open {port} (owner group dialout, mode 0660); user "
                "lab is not in dialout",
                "Add yourself to dialout (sudo usermod -aG dialout lab) and log in again."]}),
            Doctor(user="lab", joins="dialout", **PORT_REFUSED, says={"port": [
                "{port}: no permission to open {port} (owner group dialout, mode 0660); user "
                "lab is listed in dialout, but this session started before that",
                "Log out and in again (or run: newgrp dialout)."]}),
            Doctor(user="lab", statuses=ALL_OK, says={"port": ["{port} opens ({port})"]})]),
    DoctorCase(
        # The port held for exclusive use, by the driver in movra-host (its lock and the
        # terminal's exclusive flag) and by a terminal program (the exclusive flag alone, which
        # only root gets past), then held without it.  Each time the holder is named, to root
        # and to a user, who sees the lock of another user's process but not its descriptors.
        # ttyS2 (the runner's shell) and ttyS3 (movra-host's prompt) are rightly in use.
        name="doctor-held-port",
        port="uart",
        steps=[
            Shell("chown root:dialout {port} && chmod 0660 {port}"),
            Join("lab", "dialout"),
            Host(["open"], [OPENED]),
            Doctor(**PORT_REFUSED, says={"port": busy("{host}", "movra-host")},
                   ports=guest_ports("/dev/ttyS1", {
                       "/dev/ttyS1": "; busy: held by process {host} (movra-host)",
                       "/dev/ttyS3": "; in use by process {any}{host} (movra-host)"})),
            Doctor(user="lab", **PORT_REFUSED, says={"port": busy("{host}", "movra-host")}),
            Host(["close"], [CLOSED]),
            Hold("{port}", exclusive=True),
            Doctor(user="lab", **PORT_REFUSED, says={"port": busy("{holder}", "vm-probe")}),
            Doctor(statuses=statuses(port="warn"), says={"port": shared("{holder}", "vm-probe")}),
            Release(),
            Hold("{port}"),
            Doctor(user="lab", statuses=statuses(port="warn"),
                   says={"port": shared("{holder}", "vm-probe")}),
            Doctor(statuses=statuses(port="warn"), says={"port": shared("{holder}", "vm-probe")},
                   ports=guest_ports("/dev/ttyS1", {
                       "/dev/ttyS1": "; in use by process {holder} (vm-probe)",
                       "/dev/ttyS3": "; in use by process {any}(movra-host)"})),
            Release()]),
    DoctorCase(
        # The adapter pulled out: its port is gone from the list and the configured one does not
        # exist.  Pulled out while movra-host holds it, the doctor names the holder, which keeps
        # the adapter from getting its name back when it is plugged in again (ttyUSB1).
        name="doctor-adapter-unplugged",
        port="usb",
        steps=[
            Doctor(statuses=ALL_OK, ports=guest_ports("/dev/ttyUSB0")),
            Unplug(),
            Doctor(**PORT_REFUSED, ports=guest_ports(None, usb=()), says={"port": [
                "{port}: {port} does not exist",
                "Plug the controller in, or set name= in [port] to one of the ports listed."]}),
            Plug(),
            Host(["open"], [OPENED]),
            Unplug(),
            Doctor(**PORT_REFUSED, says={"port": GONE_WHILE_HELD}, ports=guest_ports(
                None, {"/dev/ttyS3": "; in use by process {any}{host} (movra-host)"}, usb=())),
            Plug("/dev/ttyUSB1"),
            Doctor(**PORT_REFUSED, says={"port": GONE_WHILE_HELD}, ports=guest_ports(
                None, {"/dev/ttyS3": "; in use by process {any}{host} (movra-host)"},
                usb=("/dev/ttyUSB1",))),
            Host(["close"], [CLOSED]),
            Unplug("/dev/ttyUSB1"),
            Plug(),
            Doctor(statuses=ALL_OK)]),
]

# --watch on the kernel's own drivers: a clean line on the UART, and the USB adapter pulled out
# in the middle of a watch, which ends it with its verdict and exit status 4, not a hang.
DOCTOR_CASES += [
    DoctorCase(
        name="doctor-watch-uart",
        port="uart",
        steps=[Doctor(args=["--watch", "3000"], statuses=ALL_OK,
                      watch={"ended": "done", "failed": 0, "baud_rate": 115200})]),
    DoctorCase(
        name="doctor-watch-adapter-pulled",
        port="usb",
        steps=[
            Doctor(args=["--watch", "1000000"], exit=4, works=True, statuses=ALL_OK,
                   unplug_during=UnplugDuring("/1 2 get pos\n", 200),
                   watch={"ended": "line-lost",
                          "failures": {"no-answer": 1, "late": 0, "garbled": 0,
                                       "other-device": 0, "refused": 0}}),
            Plug(),
            Doctor(statuses=ALL_OK)]),
]


def groups():
    named = {}
    for case in CASES + DOCTOR_CASES:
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
