"""The end-to-end scenarios of the Movra module: one table, run by run_scenarios.py against the
Linux module (libmovra.so) and against the Windows module (Movra.dll under Wine).

Each scenario starts its own movra-sim controller (with the options in `sim`, then the control
commands in `controls`), writes the settings file (`settings`: the file's text, or one of the
variants below), runs movra-host with the `actions` listed, and then compares everything that can
be seen from outside the module:

  output     the lines movra-host prints after its "module ..." line; "{handle}" stands for the
             driver handle, whose value differs from run to run and between the systems
  exit       movra-host's exit status (0 all actions succeeded, 1 an action failed)
  notices    the message boxes, in order: (caption, text); "" is the default caption.  On Windows
             each must also have shown the error icon
  trace      the module's trace texts, in order, exactly as written (a text without a line feed
             runs into the next one)
  sim_log    the lines the controller received, byte for byte
  settings_after   the settings file's lines afterwards (None: not checked)
  pty_speed  the line speed the module left on the controller's terminal (None: not checked)

Placeholders, filled in per system:
  {port}     the port name that reaches the simulator: its terminal's path on Linux, COM5 under
             Wine (mapped to that terminal)
  {absent}   a port name that names no device
  {ini}      the settings file's path as the module names it in notices
  {folder}   the settings folder's path as the module names it

A scenario's `native` and `wine` dictionaries replace fields for that system only; each such
difference comes with the reason in a comment.

Actions are movra-host's own words.  A Control item between them is a command for the
simulator's control channel, sent once every action before it has been answered (movra-host then
reads its actions line by line, as at its prompt); an AnswersSent item there waits until the
simulator has sent every answer it owes.
"""

import os
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from movra_rig import (  # noqa: E402,F401  (the table's own words, re-exported for its users)
    FILE_IS_FOLDER, FOLDER_IS_FILE, NO_FOLDER, AnswersSent, Control, Repeat)


@dataclass
class Scenario:
    name: str
    settings: str
    actions: list
    output: list
    exit: int = 0
    sim: list = field(default_factory=list)
    controls: list = field(default_factory=list)
    notices: list = field(default_factory=list)
    trace: list = field(default_factory=list)
    sim_log: list = field(default_factory=list)
    settings_after: list = None
    pty_speed: int = None
    timeout: float = 90
    native: dict = field(default_factory=dict)
    wine: dict = field(default_factory=dict)

    def on(self, platform):
        """This scenario as it is expected on `platform` ("native" or "wine")."""
        overrides = self.native if platform == "native" else self.wine
        merged = {name: getattr(self, name) for name in self.__dataclass_fields__
                  if name not in ("native", "wine")}
        merged.update(overrides)
        return Scenario(**merged)


def actions(text):
    """Host actions written as one line; Control items are added to the list separately."""
    return text.split()


# ---- Texts -----------------------------------------------------------------------------------

OPENED = "OpenDriver(&handle) -> 1, handle {handle}"
NOT_OPENED = ("OpenDriver(&handle) -> 1, no driver: the driver did not open (1 means only that "
              "the settings file was not refused); its notice says why")
SETTINGS_REFUSED = "OpenDriver(&handle) -> 0, no driver"
CLOSED = "CloseDriver(handle) -> 1"

T_OPEN = "Movra: OpenDriver()\n"
T_CLOSE = "Movra: CloseDriver()\n"
T_USAGE = "Movra: ContinuousGetUsage()\n"
T_POS = "Movra: ContinuousGetPosition()\n"
T_RANGE = "Movra: ContinuousGetRange()\n"
T_MOVE = "Movra: ContinuousSetPosition()\n"
T_SEND_ERROR = "Movra: QueryCommand(): error sending.\n"
T_RECEIVE_ERROR = "Movra: QueryCommand(): error receiving.\n"
T_DECODE_ERROR = "Movra: QueryCommand(): error decoding.\n"

SETTINGS_CAPTION = "Invalid Movra Configuration File"
COMMUNICATION = "There was an error communicating with the Movra stage.\nIs the stage connected?"
SUPPLY = ("The Movra stage supply voltage is out of range or system temperature is too high.\n"
          "Please remedy the condition before continuing.")
PARKED = "The Movra stage cannot move because it is currently parked."


def settings_problem(message):
    """A settings notice: the message, then the file it is about."""
    return (SETTINGS_CAPTION, message + "\nProblem in file {ini}")


def connect_failure(port):
    return ("", "Failed to connect to the Movra stage on " + port + ".\nPlease ensure the stage "
            "is connected and the correct port name is specified in {ini}")


# Command lines as the module sends them to device 1 (X is axis 2, Y axis 1 by default).
WARNINGS = "/1 0 warnings\n"
FINDRANGE = "/1 0 tools findrange\n"
CLEAR = "/1 0 warnings clear\n"
POLL = "/1 0 \n"
POS_X = "/1 2 get pos\n"
POS_Y = "/1 1 get pos\n"
MIN_X = "/1 2 get limit.min\n"
MAX_X = "/1 2 get limit.max\n"
MIN_Y = "/1 1 get limit.min\n"
MAX_Y = "/1 1 get limit.max\n"


def move_x(target):
    return "/1 2 move abs %d\n" % target


def move_y(target):
    return "/1 1 move abs %d\n" % target


def ini(home="never", extra=""):
    """A settings file naming the simulator's port, with a homing word and more lines."""
    return "[port]\nname={port}\n" + extra + "[MM]\nhome on startup=" + home + "\n"


# Homing against a simulator whose stage needs homing (WR pending, as it starts): the start
# reply carries the warning flag WR, so the warnings are cleared; the start reply says BUSY, and
# with a home time of 0 the first status poll finds the stage idle.
HOMING = [FINDRANGE, CLEAR, POLL]
# A stage whose X axis is away from its lower limit, so that homing shows in its position.
STAGE_AWAY = ["--home-time", "0", "--limits", "2,-5000,5000", "--position", "2,1234"]


SCENARIOS = [
    # ---- Opening, by homing mode --------------------------------------------------------------
    Scenario(
        name="open-home-always",
        settings=ini(home="always"),
        sim=STAGE_AWAY,
        actions=actions("open pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position -5000", CLOSED],
        trace=[T_OPEN, *HOMING, T_POS, POS_X, T_CLOSE],
        sim_log=[*HOMING, POS_X]),
    Scenario(
        name="open-home-if-necessary-with-wr",
        settings=ini(home="if necessary"),
        sim=STAGE_AWAY,
        actions=actions("open pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position -5000", CLOSED],
        trace=[T_OPEN, WARNINGS, *HOMING, T_POS, POS_X, T_CLOSE],
        sim_log=[WARNINGS, *HOMING, POS_X]),
    Scenario(
        name="open-home-if-necessary-without-wr",
        settings=ini(home="if necessary"),
        sim=STAGE_AWAY + ["--warnings", "none"],
        actions=actions("open pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 1234", CLOSED],
        trace=[T_OPEN, WARNINGS, T_POS, POS_X, T_CLOSE],
        sim_log=[WARNINGS, POS_X]),
    Scenario(
        name="open-home-never",
        settings=ini(home="never"),
        sim=STAGE_AWAY,
        actions=actions("open pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 1234", CLOSED],
        trace=[T_OPEN, T_POS, POS_X, T_CLOSE],
        sim_log=[POS_X],
        # The terminal starts at 38400 bits per second; the module set it to 115200.
        pty_speed=115200),
    Scenario(
        # Polls follow one another about 100 ms apart while the controller says BUSY: at most
        # five within 400 ms of homing (four busy and the idle one), at least two.
        name="open-home-always-while-homing-takes-time",
        settings=ini(home="always"),
        sim=["--home-time", "400", "--limits", "2,-5000,5000", "--position", "2,1234"],
        actions=actions("open pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position -5000", CLOSED],
        trace=[T_OPEN, FINDRANGE, CLEAR, Repeat(POLL, 2, 5), T_POS, POS_X, T_CLOSE],
        sim_log=[FINDRANGE, CLEAR, Repeat(POLL, 2, 5), POS_X]),
    Scenario(
        name="supply-warning-while-homing",
        settings=ini(home="always"),
        sim=["--home-time", "0", "--warnings", "WR,WV"],
        actions=actions("open close"),
        output=[OPENED, CLOSED],
        notices=[("Warning", SUPPLY)],
        trace=[T_OPEN, *HOMING, T_CLOSE],
        sim_log=HOMING),

    # ---- Homing failures ---------------------------------------------------------------------
    Scenario(
        name="homing-error-warnings-unanswered",
        settings=ini(home="if necessary"),
        sim=["--fault", "silent"],
        actions=actions("open pos:x"),
        output=[NOT_OPENED, "ContinuousGetPosition(handle, 0) -> 0"],
        exit=1,
        notices=[("Homing Error", COMMUNICATION)],
        trace=[T_OPEN, WARNINGS, T_RECEIVE_ERROR, T_POS],
        sim_log=[WARNINGS]),
    Scenario(
        name="homing-error-findrange-unanswered",
        settings=ini(home="always"),
        sim=["--fault", "silent"],
        actions=actions("open"),
        output=[NOT_OPENED],
        exit=1,
        notices=[("Homing Error", COMMUNICATION)],
        trace=[T_OPEN, FINDRANGE, T_RECEIVE_ERROR,
               "Failed Movra stage command tools findrange.\n"],
        sim_log=[FINDRANGE]),
    Scenario(
        name="homing-error-status-poll-unanswered",
        settings=ini(home="always"),
        sim=["--home-time", "5000", "--fault", "silent skip=2"],
        actions=actions("open"),
        output=[NOT_OPENED],
        exit=1,
        notices=[("Homing Error", COMMUNICATION)],
        trace=[T_OPEN, FINDRANGE, CLEAR, POLL, T_RECEIVE_ERROR,
               "Failed to get Movra stage status.\n"],
        sim_log=[FINDRANGE, CLEAR, POLL]),

    Scenario(
        # A parked axis makes the controller refuse homing (RJ PARKED): the stage would stay
        # unreferenced, so the port is refused as for any failed homing.
        name="homing-refused-with-a-parked-axis",
        settings=ini(home="if necessary"),
        sim=["--park", "2"],
        actions=actions("open pos:x"),
        output=[NOT_OPENED, "ContinuousGetPosition(handle, 0) -> 0"],
        exit=1,
        notices=[("Homing Error", COMMUNICATION)],
        trace=[T_OPEN, WARNINGS, FINDRANGE, "Failed Movra stage command tools findrange.\n",
               T_POS],
        sim_log=[WARNINGS, FINDRANGE]),

    # ---- Settings file -------------------------------------------------------------------------
    Scenario(
        # Everything missing: the folder and the file are created, every default is written,
        # and the default port COM1 names no device here.
        name="first-open-without-settings-folder",
        settings=NO_FOLDER,
        actions=actions("open"),
        output=[NOT_OPENED],
        exit=1,
        notices=[connect_failure("COM1")],
        trace=[T_OPEN],
        settings_after=["[port]", "name=COM1", "baudrate=115200", "[device]", "number=1",
                        "axisX=2", "axisY=1", "[MM]", "home on startup=if necessary"]),
    Scenario(
        # Empty values and zeros count as missing and get their defaults in place; other
        # sections stay.
        name="empty-and-zero-entries-get-defaults",
        settings="[port]\nname={port}\nbaudrate=0\n[device]\nnumber=\naxisX=0\n"
                 "[other]\nkeep=this\n",
        sim=["--warnings", "none"],
        actions=actions("open close"),
        output=[OPENED, CLOSED],
        trace=[T_OPEN, WARNINGS, T_CLOSE],
        sim_log=[WARNINGS],
        settings_after=["[port]", "name={port}", "baudrate=115200", "[device]", "number=1",
                        "axisX=2", "axisY=1", "[other]", "keep=this", "[MM]",
                        "home on startup=if necessary"]),
    Scenario(
        # The axes are not read after the device number is refused, so no default of theirs is
        # written.
        name="invalid-device-number",
        settings="[port]\nname={port}\n[device]\nnumber=100\n",
        actions=actions("open"),
        output=[SETTINGS_REFUSED],
        exit=1,
        notices=[settings_problem('Invalid device number "100".\n'
                                  'Valid device numbers are 1-99.')],
        trace=[T_OPEN],
        settings_after=["[port]", "name={port}", "baudrate=115200", "[device]", "number=100"]),
    Scenario(
        name="invalid-x-axis-number",
        settings="[port]\nname={port}\n[device]\naxisX=10\n",
        actions=actions("open"),
        output=[SETTINGS_REFUSED],
        exit=1,
        notices=[settings_problem('Invalid axis number "10".')],
        trace=[T_OPEN],
        settings_after=["[port]", "name={port}", "baudrate=115200", "[device]", "axisX=10",
                        "number=1"]),
    Scenario(
        name="invalid-y-axis-number",
        settings="[port]\nname={port}\n[device]\naxisY=-1\n",
        actions=actions("open"),
        output=[SETTINGS_REFUSED],
        exit=1,
        notices=[settings_problem('Invalid axis number "-1".')],
        trace=[T_OPEN],
        settings_after=["[port]", "name={port}", "baudrate=115200", "[device]", "axisY=-1",
                        "number=1", "axisX=2"]),
    Scenario(
        name="identical-axis-numbers",
        settings="[port]\nname={port}\n[device]\naxisX=3\naxisY=3\n",
        actions=actions("open"),
        output=[SETTINGS_REFUSED],
        exit=1,
        notices=[settings_problem("Axis numbers cannot be identical.")],
        trace=[T_OPEN]),
    Scenario(
        # The X axis takes its default 2, which is written back, and then equals the Y axis.
        name="identical-axis-numbers-by-default",
        settings="[port]\nname={port}\n[device]\naxisY=2\n",
        actions=actions("open"),
        output=[SETTINGS_REFUSED],
        exit=1,
        notices=[settings_problem("Axis numbers cannot be identical.")],
        trace=[T_OPEN],
        settings_after=["[port]", "name={port}", "baudrate=115200", "[device]", "axisY=2",
                        "number=1", "axisX=2"]),
    Scenario(
        # Compared with regard to case; the word stays in the file.
        name="invalid-homing-word",
        settings=ini(home="Always"),
        actions=actions("open"),
        output=[SETTINGS_REFUSED],
        exit=1,
        notices=[settings_problem('Invalid home on startup value "Always".\n'
                                  'Possible values are "always", "if necessary", and "never".')],
        trace=[T_OPEN],
        settings_after=["[port]", "name={port}", "baudrate=115200", "[MM]",
                        "home on startup=Always", "[device]", "number=1", "axisX=2", "axisY=1"]),
    Scenario(
        # The rate is refused only once the port is open: the terminal's speed shows that the
        # port was opened and set up at 115200 before it was closed again.
        name="unsupported-baud-rate",
        settings=ini(extra="baudrate=300\n"),
        actions=actions("open"),
        output=[NOT_OPENED],
        exit=1,
        notices=[settings_problem('Invalid port baud rate "300".\n'
                                  'Valid baud rates are 9600, 19200, 38400, 57600, and 115200.')],
        trace=[T_OPEN],
        pty_speed=115200),
    Scenario(
        name="settings-file-cannot-be-opened",
        settings=FILE_IS_FOLDER,
        actions=actions("open"),
        output=[SETTINGS_REFUSED],
        exit=1,
        notices=[("", "Could not access Movra stage configuration file {ini}")],
        trace=[T_OPEN]),
    Scenario(
        # A plain file where the settings folder belongs.
        name="settings-folder-is-a-file",
        settings=FOLDER_IS_FILE,
        actions=actions("open"),
        output=[NOT_OPENED],
        exit=1,
        notices=[("", "Could not create directory {folder}")],
        trace=[T_OPEN],
        # Windows reports ERROR_ALREADY_EXISTS for a file of the folder's name as well, so the
        # module takes the folder as being there and fails one step later, on the settings file
        # inside it, as a refused settings file.  The Linux backend tells a file from a folder.
        wine=dict(output=[SETTINGS_REFUSED],
                  notices=[("", "Could not access Movra stage configuration file {ini}")])),

    # ---- Serial port ---------------------------------------------------------------------------
    Scenario(
        name="connect-failure",
        settings="[port]\nname={absent}\n[MM]\nhome on startup=never\n",
        actions=actions("open pos:x"),
        output=[NOT_OPENED, "ContinuousGetPosition(handle, 0) -> 0"],
        exit=1,
        notices=[connect_failure("{absent}")],
        trace=[T_OPEN, T_POS]),
    Scenario(
        name="baud-rate-9600",
        settings=ini(extra="baudrate=9600\n"),
        sim=["--baud", "9600", "--position", "2,77", "--warnings", "none"],
        actions=actions("open pos:x range:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 77",
                "ContinuousGetRange(handle, 0) -> 1, minimum 0, maximum 100000", CLOSED],
        trace=[T_OPEN, T_POS, POS_X, T_RANGE, MIN_X, MAX_X, T_CLOSE],
        sim_log=[POS_X, MIN_X, MAX_X],
        pty_speed=9600),
    Scenario(
        # The first handle keeps the port.  Linux refuses a second open of a terminal that is
        # held; the second open fails with the connect notice and the first handle still works.
        name="second-open-while-the-port-is-held",
        settings=ini(home="if necessary"),
        sim=["--warnings", "none", "--position", "2,42"],
        actions=actions("open open pos:x handle:last pos:x close"),
        output=[OPENED, NOT_OPENED, "ContinuousGetPosition(handle, 0) -> 0",
                "handle set to {handle}", "ContinuousGetPosition(handle, 0) -> 1, position 42",
                CLOSED],
        exit=1,
        notices=[connect_failure("{port}")],
        trace=[T_OPEN, WARNINGS, T_OPEN, T_POS, T_POS, POS_X, T_CLOSE],
        sim_log=[WARNINGS, POS_X],
        # Wine lets a second open of a COM port succeed where Windows refuses it: the second
        # driver opens too (with its own start-up exchange) and both handles work.
        wine=dict(output=[OPENED, OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 42",
                          "handle set to {handle}",
                          "ContinuousGetPosition(handle, 0) -> 1, position 42", CLOSED],
                  exit=0,
                  notices=[],
                  trace=[T_OPEN, WARNINGS, T_OPEN, WARNINGS, T_POS, POS_X, T_POS, POS_X,
                         T_CLOSE],
                  sim_log=[WARNINGS, WARNINGS, POS_X, POS_X])),
    Scenario(
        # Closing sends nothing and releases the port, which the next open takes again.
        name="close-and-open-again",
        settings=ini(),
        sim=["--position", "2,5"],
        actions=actions("close pos:x open close pos:x open pos:x close"),
        output=[CLOSED, "ContinuousGetPosition(handle, 0) -> 0", OPENED, CLOSED,
                "ContinuousGetPosition(handle, 0) -> 0", OPENED,
                "ContinuousGetPosition(handle, 0) -> 1, position 5", CLOSED],
        exit=1,
        trace=[T_CLOSE, T_POS, T_OPEN, T_CLOSE, T_POS, T_OPEN, T_POS, POS_X, T_CLOSE],
        sim_log=[POS_X]),
    Scenario(
        # The controller's terminal goes away after the first answer: the read waiting for the
        # second answer fails, and the next command can no longer be written.  (On Linux the
        # read fails at once; under Wine it ends as a read time-out after 2 s: the same result.)
        name="controller-hangs-up",
        settings=ini(),
        sim=["--position", "2,9", "--fault", "hangup skip=1"],
        actions=actions("open pos:x pos:x pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 9",
                "ContinuousGetPosition(handle, 0) -> 0", "ContinuousGetPosition(handle, 0) -> 0",
                CLOSED],
        exit=1,
        trace=[T_OPEN, T_POS, POS_X, T_POS, POS_X, T_RECEIVE_ERROR, T_POS, POS_X, T_SEND_ERROR,
               T_CLOSE],
        sim_log=[POS_X, POS_X]),

    # ---- Components, positions, ranges, moves ------------------------------------------------
    Scenario(
        # The catalogue answers without a driver as well, and writes no trace.
        name="component-list",
        settings=ini(),
        actions=actions("count name:y open list count:2 name:1/2 usage:5 close"),
        output=["GetNumberOfComponents(handle, 1) -> 1, count 2",
                'GetComponentName(handle, 1, 1, 64) -> 1, name "Movra Stage Y" (terminated)',
                OPENED,
                "GetNumberOfComponents(handle, 1) -> 1, count 2",
                'GetComponentName(handle, 1, 0, 64) -> 1, name "Movra Stage X" (terminated)',
                "ContinuousGetUsage(handle, 0) -> 1, usage 2",
                'GetComponentName(handle, 1, 1, 64) -> 1, name "Movra Stage Y" (terminated)',
                "ContinuousGetUsage(handle, 1) -> 1, usage 3",
                "GetNumberOfComponents(handle, 2) -> 1, count 0",
                'GetComponentName(handle, 1, 2, 64) -> 0, name "" (terminated)',
                "ContinuousGetUsage(handle, 5) -> 0",
                CLOSED],
        exit=1,
        trace=[T_OPEN, T_USAGE, T_USAGE, T_USAGE, T_CLOSE]),
    Scenario(
        name="positions",
        settings=ini(),
        sim=["--position", "2,1500", "--position", "1,-250"],
        actions=actions("open pos:x pos:y pos:2 close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 1500",
                "ContinuousGetPosition(handle, 1) -> 1, position -250",
                "ContinuousGetPosition(handle, 2) -> 0", CLOSED],
        exit=1,
        trace=[T_OPEN, T_POS, POS_X, T_POS, POS_Y, T_POS, T_CLOSE],
        sim_log=[POS_X, POS_Y]),
    Scenario(
        name="ranges",
        settings=ini(),
        sim=["--limits", "2,-1000,20000", "--limits", "1,-5000,5000", "--warnings", "none"],
        actions=actions("open range:x range:y close"),
        output=[OPENED, "ContinuousGetRange(handle, 0) -> 1, minimum -1000, maximum 20000",
                "ContinuousGetRange(handle, 1) -> 1, minimum -5000, maximum 5000", CLOSED],
        trace=[T_OPEN, T_RANGE, MIN_X, MAX_X, T_RANGE, MIN_Y, MAX_Y, T_CLOSE],
        sim_log=[MIN_X, MAX_X, MIN_Y, MAX_Y]),
    Scenario(
        # A stage that has not been homed has WR pending, so every range reply carries a
        # warning flag and the warnings are cleared after it; WR stays (only homing clears it)
        # and is no supply warning, so no notice is shown.
        name="ranges-of-a-stage-not-homed",
        settings=ini(),
        sim=["--limits", "2,-1000,20000"],
        actions=actions("open range:x close"),
        output=[OPENED, "ContinuousGetRange(handle, 0) -> 1, minimum -1000, maximum 20000",
                CLOSED],
        trace=[T_OPEN, T_RANGE, MIN_X, CLEAR, MAX_X, CLEAR, T_CLOSE],
        sim_log=[MIN_X, CLEAR, MAX_X, CLEAR]),
    Scenario(
        # Each move reads the range first and clamps its target to it; fractions are cut off.
        # The stage moves 20000 units a second, so the sleeps let each move end.
        name="clamped-moves",
        settings=ini(),
        sim=["--limits", "2,0,20000", "--limits", "1,-5000,5000", "--warnings", "none"],
        actions=actions("open move:x=25000 sleep:1500 pos:x move:x=-30 move:y=100.7 sleep:500 "
                        "pos:y move:y=-5000 close"),
        output=[OPENED, "ContinuousSetPosition(handle, 0, 25000) -> 1", "sleep 1500 ms",
                "ContinuousGetPosition(handle, 0) -> 1, position 20000",
                "ContinuousSetPosition(handle, 0, -30) -> 1",
                "ContinuousSetPosition(handle, 1, 100.7) -> 1", "sleep 500 ms",
                "ContinuousGetPosition(handle, 1) -> 1, position 100",
                "ContinuousSetPosition(handle, 1, -5000) -> 1", CLOSED],
        trace=[T_OPEN,
               T_MOVE, T_RANGE, MIN_X, MAX_X, move_x(20000),
               T_POS, POS_X,
               T_MOVE, T_RANGE, MIN_X, MAX_X, move_x(0),
               T_MOVE, T_RANGE, MIN_Y, MAX_Y, move_y(100),
               T_POS, POS_Y,
               T_MOVE, T_RANGE, MIN_Y, MAX_Y, move_y(-5000),
               T_CLOSE],
        sim_log=[MIN_X, MAX_X, move_x(20000), POS_X, MIN_X, MAX_X, move_x(0),
                 MIN_Y, MAX_Y, move_y(100), POS_Y, MIN_Y, MAX_Y, move_y(-5000)]),
    Scenario(
        # The X axis is parked: the move is refused with a notice and no trace; once the axis
        # is unparked the same move is taken.
        name="parked-axis",
        settings=ini(),
        sim=["--warnings", "none"],
        controls=["park 2"],
        actions=actions("open move:x=1500") + [Control("unpark 2")] + actions("move:x=1500 close"),
        output=[OPENED, "ContinuousSetPosition(handle, 0, 1500) -> 0",
                "ContinuousSetPosition(handle, 0, 1500) -> 1", CLOSED],
        exit=1,
        notices=[("Failed to Set Position", PARKED)],
        trace=[T_OPEN, T_MOVE, T_RANGE, MIN_X, MAX_X, move_x(1500),
               T_MOVE, T_RANGE, MIN_X, MAX_X, move_x(1500), T_CLOSE],
        sim_log=[MIN_X, MAX_X, move_x(1500), MIN_X, MAX_X, move_x(1500)]),
    Scenario(
        # The controller has no axis 3.  A range query shows the notice; a move shows it too,
        # then sends the target unclamped, which is refused; so is the position query.
        name="bad-axis",
        settings=ini(extra="[device]\naxisX=3\naxisY=1\n"),
        sim=["--warnings", "none"],
        actions=actions("open range:x move:x=10 pos:x close"),
        output=[OPENED, "ContinuousGetRange(handle, 0) -> 0",
                "ContinuousSetPosition(handle, 0, 10) -> 0",
                "ContinuousGetPosition(handle, 0) -> 0", CLOSED],
        exit=1,
        notices=[(SETTINGS_CAPTION, "Invalid axis number 3"),
                 (SETTINGS_CAPTION, "Invalid axis number 3")],
        trace=[T_OPEN, T_RANGE, "/1 3 get limit.min\n",
               T_MOVE, T_RANGE, "/1 3 get limit.min\n", "/1 3 move abs 10\n",
               "Command 'move abs' refused: BADAXIS.",
               T_POS, "/1 3 get pos\n", "Command 'get pos' refused: BADAXIS.",
               T_CLOSE],
        sim_log=["/1 3 get limit.min\n", "/1 3 get limit.min\n", "/1 3 move abs 10\n",
                 "/1 3 get pos\n"]),
    Scenario(
        # A warning appears while the driver is open: the next range reply carries its flag, the
        # warnings are cleared, and the supply warning is shown once.
        name="supply-warning-on-range",
        settings=ini(),
        sim=["--warnings", "none"],
        actions=actions("open range:x") + [Control("warnings WV")] + actions("range:x range:x "
                                                                             "close"),
        output=[OPENED] + ["ContinuousGetRange(handle, 0) -> 1, minimum 0, maximum 100000"] * 3
        + [CLOSED],
        notices=[("Warning", SUPPLY)],
        trace=[T_OPEN, T_RANGE, MIN_X, MAX_X, T_RANGE, MIN_X, CLEAR, MAX_X, T_RANGE, MIN_X, MAX_X,
               T_CLOSE],
        sim_log=[MIN_X, MAX_X, MIN_X, CLEAR, MAX_X, MIN_X, MAX_X]),

    # ---- Failed exchanges --------------------------------------------------------------------
    Scenario(
        # A silent controller: a position query fails without a notice; a move shows the range
        # notice, sends the target unclamped and shows the move notice.
        name="silent-controller",
        settings=ini(),
        sim=["--fault", "silent"],
        actions=actions("open pos:x move:x=1500 close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 0",
                "ContinuousSetPosition(handle, 0, 1500) -> 0", CLOSED],
        exit=1,
        notices=[("Failed to Get Range", COMMUNICATION),
                 ("Failed to Set Position", COMMUNICATION)],
        trace=[T_OPEN, T_POS, POS_X, T_RECEIVE_ERROR,
               T_MOVE, T_RANGE, MIN_X, T_RECEIVE_ERROR, "Command 'get limit.min' failed.",
               move_x(1500), T_RECEIVE_ERROR, "Command 'move abs' failed.",
               T_CLOSE],
        sim_log=[POS_X, MIN_X, move_x(1500)]),
    Scenario(
        name="refused-command",
        settings=ini(),
        sim=["--position", "2,321", "--fault", r"raw count=1 @01 2 RJ IDLE -- BADDATA\r\n"],
        actions=actions("open pos:x pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 0",
                "ContinuousGetPosition(handle, 0) -> 1, position 321", CLOSED],
        exit=1,
        trace=[T_OPEN, T_POS, POS_X, "Command 'get pos' refused: BADDATA.", T_POS, POS_X,
               T_CLOSE],
        sim_log=[POS_X, POS_X]),
    Scenario(
        # A line of no known kind fails to decode.
        name="undecodable-reply",
        settings=ini(),
        sim=["--position", "2,321", "--fault", r"raw count=1 ?01 2 OK IDLE -- 321\r\n"],
        actions=actions("open pos:x pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 0",
                "ContinuousGetPosition(handle, 0) -> 1, position 321", CLOSED],
        exit=1,
        trace=[T_OPEN, T_POS, POS_X, T_DECODE_ERROR, T_POS, POS_X, T_CLOSE],
        sim_log=[POS_X, POS_X]),
    Scenario(
        # The receiver drops the byte before the line feed, whatever it is: an answer that ends
        # in a bare line feed loses its last digit.
        name="reply-without-carriage-return",
        settings=ini(),
        sim=["--position", "2,1500", "--fault", "bare-lf count=1"],
        actions=actions("open pos:x pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 150",
                "ContinuousGetPosition(handle, 0) -> 1, position 1500", CLOSED],
        trace=[T_OPEN, T_POS, POS_X, T_POS, POS_X, T_CLOSE],
        sim_log=[POS_X, POS_X]),
    Scenario(
        # An answer that comes after the read gave up (2 s) is waiting when the next command
        # goes out; it is discarded, and the next exchange reads the fresh answer (800), not
        # the stale one (700).
        name="late-answer-is-discarded",
        settings=ini(),
        sim=["--position", "2,700", "--fault", "late 2500 count=1"],
        actions=actions("open pos:x") + [Control("position 2 800"), AnswersSent()]
        + actions("pos:x close"),
        output=[OPENED, "ContinuousGetPosition(handle, 0) -> 0",
                "ContinuousGetPosition(handle, 0) -> 1, position 800", CLOSED],
        exit=1,
        trace=[T_OPEN, T_POS, POS_X, T_RECEIVE_ERROR, T_POS, POS_X, T_CLOSE],
        sim_log=[POS_X, POS_X]),
]


def by_name():
    names = {}
    for scenario in SCENARIOS:
        assert scenario.name not in names, "two scenarios named " + scenario.name
        names[scenario.name] = scenario
    return names
