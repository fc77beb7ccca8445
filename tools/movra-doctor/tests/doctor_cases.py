"""The movra-doctor scenario table: one set-up mistake per case, rehearsed with movra-sim, and
what the doctor must say about it.

Places in texts: {port} the simulator's terminal as the settings name it (COM5 under Wine),
{absent} a port that does not exist, {ini} the settings file as the doctor names it, {pid} the
runner's own process, {group} the group that owns the terminal, {user} the user the doctor runs
as.  An `expect` item is a text that must occur in the doctor's output (after the places are
filled), or a compiled pattern that must match somewhere in it.
"""

import os
import re
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
from movra_rig import FOLDER_IS_FILE, settings_text  # noqa: E402

CORRECT = settings_text()

# Every check of the doctor's table (its --list-checks) ok; dict(ALL_OK, axes="warn") names
# the one that is not.
ALL_OK = {"*": "ok"}


def ini(**changes):
    """The correct settings with some lines replaced: key=value, or key=None to drop it."""
    return settings_text(**changes)


def connect_failure(port):
    return (None, "Failed to connect to the Movra stage on %s.\nPlease ensure the stage is "
                  "connected and the correct port name is specified in {ini}" % port)


@dataclass
class Case:
    name: str
    statuses: dict
    exit: int
    settings: object = CORRECT  # None: no settings file, nor its folder
    sim: list = field(default_factory=list)
    control: list = field(default_factory=list)  # control commands before each run of the doctor
    args: list = field(default_factory=list)
    expect: list = field(default_factory=list)
    notices: list = field(default_factory=list)  # (caption or None, text) among the JSON notices
    setup: str = ""  # "busy" (another process holds the port's lock), "shared" (another
    #                  process has it open without the lock), "no-permission" (the terminal is
    #                  root's alone, the doctor runs as nobody), "group-permission" (the terminal
    #                  is mode 0660 of group dialout, the doctor runs as nobody), "fresh-home",
    #                  "long-link" ({port} + the runner's LONG_SUFFIX links to the terminal),
    #                  or "terminal:ANSWER" (the doctor runs at a terminal and is given ANSWER to
    #                  its question)
    after: object = None  # the settings file's expected bytes afterwards; None: unchanged
    platforms: tuple = ("native", "wine")
    wine_expect: list = None  # replaces `expect` under Wine
    sends: list = field(default_factory=list)  # patterns of what the doctor may send besides
    #                                            its questions (a move with --try-moves)
    defaults_written: dict = None  # key -> the default the JSON says is written, or None
    json_settings: dict = None  # key -> fields its row in the JSON document must hold
    settings_file: str = "{ini}"  # the JSON document's settings_file: "" where the driver
    #                               never gets as far as the file


WRITE_BEFORE = ("; lab stage, bench 2\r\n[port]\r\nname = {port}\r\nbaudrate = 115200  \r\n"
                "\r\n[device]\r\nnumber=1\r\naxisX=2\r\naxisY=1\r\nnote=keep me\r\n"
                "[MM]\r\nhome on startup=if necessary\r\n[other]\r\nnumber=7\r\n")

CASES = [
    Case("correct-setup", ALL_OK, 0, sim=["--warnings", "none"],
         expect=["ok    controller       controller 1 answers on {port} at 115200 baud",
                 "X (axisX=2): travel 0 to 100000; not parked",
                 "Y (axisY=1): travel 0 to 100000; not parked",
                 "* home on startup=if necessary: the driver opens without homing",
                 "The driver will open and work with these settings."],
         # Under Wine the port list names the Linux device behind each COM port.
         wine_expect=["ok    controller       controller 1 answers on {port} at 115200 baud",
                      re.compile(r"\* \{port\}  .*; under Wine /dev/pts/\d+ "
                                 r"\(link /.+/dosdevices/com5\)\n"),
                      "The driver will open and work with these settings."]),
    Case("wrong-port", {"settings": "ok", "port": "FAIL", "controller": "skip"}, 1,
         settings=ini(name="{absent}"),
         expect=["FAIL  port             {absent}: {absent} does not exist",
                 "fix: Plug the controller in, or set name= in [port] to one of the ports listed."],
         # Wine opens a COM port whose device is missing and fails its line settings.
         wine_expect=["FAIL  port             {absent}: {absent} opens, but does not work as a "
                      "serial port"],
         notices=[connect_failure("{absent}")]),
    Case("busy-port", {"settings": "ok", "port": "FAIL", "controller": "skip"}, 1,
         setup="busy", platforms=("native",),
         expect=[re.compile(r"\{port\}: \{port\} is busy: another program holds it: "
                            r"process \{pid\} \([^)]+\)"),
                 re.compile(r"fix: Close [^ ]+ \(or end process \{pid\}\) and try again\.")],
         notices=[connect_failure("{port}")]),
    # Only the terminal's owner may open it: joining its group would not help, so the advice
    # is a rule that gives the port to a group, and how to see what the rule can match.
    Case("no-permission", {"settings": "ok", "port": "FAIL", "controller": "skip"}, 1,
         setup="no-permission", platforms=("native",),
         expect=[re.compile(r"no permission to open \{port\} \(owner group \{group\}, mode 0600\); "
                            r"user \{user\} may not open it: only its owner root may"),
                 "udevadm info -a -n {port}",
                 re.compile(r"fix: Ask the administrator to give \{port\} to a group of yours with "
                            r"a udev rule")],
         notices=[connect_failure("{port}")]),
    Case("no-permission-group", {"settings": "ok", "port": "FAIL", "controller": "skip"}, 1,
         setup="group-permission", platforms=("native",),
         expect=["no permission to open {port} (owner group dialout, mode 0660); user {user} is "
                 "not in dialout",
                 "fix: Add yourself to dialout (sudo usermod -aG dialout {user}) and log in "
                 "again."],
         notices=[connect_failure("{port}")]),
    # A process that has the port open without its lock lets the driver open it, and can then
    # take the controller's answers.
    Case("shared-port", {"settings": "ok", "port": "warn", "controller": "ok"}, 0,
         setup="shared", platforms=("native",),
         expect=[re.compile(r"process \{pid\} \([^)]+\) also has \{port\} open: it can take the "
                            r"controller's answers"),
                 re.compile(r"fix: Close [^ ]+ \(or end process \{pid\}\) before using the "
                            r"stage\.")]),
    Case("wrong-baud", {"settings": "ok", "port": "ok", "controller": "FAIL", "axes": "ok"}, 1,
         sim=["--baud", "38400"],
         expect=["controller 1 answers on {port} at 38400 baud; the settings say device 1 at "
                 "115200 baud",
                 "fix: Set baudrate=38400 in {ini} (movra-doctor --write does it)."]),
    Case("wrong-device", {"port": "ok", "controller": "FAIL", "axes": "skip"}, 1,
         sim=["--device", "3"],
         expect=["no answer from controller 1 on {port} at any of the five baud rates",
                 "run movra-doctor --scan to look for it under another device number or port"]),
    Case("silent-controller", {"port": "ok", "controller": "FAIL", "axes": "skip"}, 1,
         control=["power off"],
         expect=["no answer from controller 1 on {port} at any of the five baud rates",
                 "fix: Switch the controller on and check its cable"]),
    Case("unknown-axis", {"controller": "ok", "axes": "FAIL"}, 1, settings=ini(axisX="3"),
         expect=["X (axisX=3): the controller has no axis 3 (it has 1, 2)",
                 "fix: Change axisX= in [device] (line 6) of {ini} to one of the controller's "
                 "axes: 1, 2."],
         notices=[("Invalid Movra Configuration File", "Invalid axis number 3")]),
    Case("parked-axis", {"controller": "ok", "axes": "FAIL"}, 1, sim=["--park", "2"],
         expect=["X (axisX=2): travel 0 to 100000; parked",
                 "The Movra stage cannot move because it is currently parked.",
                 "Y (axisY=1): travel 0 to 100000; not parked",
                 "fix: Unpark axis 2 at the controller"]),
    # A controller that knows only the driver's own commands cannot say whether an axis is
    # parked: the doctor says it cannot tell, and --try-moves finds out by a move to where the
    # axis already is.
    Case("parking-not-reported", dict(ALL_OK, axes="warn"), 0,
         sim=["--park", "2", "--parking-commands", "off", "--warnings", "none"],
         expect=["X (axisX=2): travel 0 to 100000; parking state not reported",
                 "the controller does not say whether X is parked, and a parked axis refuses "
                 "every move",
                 "fix: Run movra-doctor --try-moves to find out"]),
    # A line that loses, garbles or delays one answer: the verdict is the driver's.  The doctor
    # asks, in order: the status poll, then get limit.min, get limit.max and get pos of X.
    Case("status-poll-unanswered", dict(ALL_OK, controller="warn"), 0,
         sim=["--warnings", "none"], control=["fault silent count=1"],
         expect=["warn  controller       controller 1 answers on {port} at 115200 baud",
                 "the status poll (an empty command) got no answer naming controller 1, but get "
                 "limit.min on axis 2 did; the driver sends that poll only while it homes (see "
                 "the homing check)"]),
    # With WR pending and "if necessary" the driver homes at open and waits on that poll.
    Case("status-poll-unanswered-while-homing", dict(ALL_OK, controller="warn", homing="FAIL"),
         1, control=["fault silent count=1"],
         expect=["the driver polls the stage's status while it homes, and the status poll (see "
                 "the controller check) got no answer that the driver can read"]),
    Case("range-answer-late-within-the-driver-time", ALL_OK, 0,
         sim=["--warnings", "none"], control=["fault late 600 skip=2 count=1"],
         expect=["X (axisX=2): travel 0 to 100000; not parked; at 0"]),
    Case("position-answer-garbled", {"controller": "ok", "axes": "FAIL"}, 1,
         sim=["--warnings", "none"], control=["fault raw skip=3 count=1 ~%#garbage\\r\\n"],
         expect=["X (axisX=2): no answer to get pos that the driver can read; the driver's "
                 "position read fails, and the host gets no position"]),
    # An answer without its carriage return: the driver drops the last character in its place,
    # so a position of 10538 would read as 1053.
    Case("position-answer-without-carriage-return", {"controller": "ok", "axes": "FAIL"}, 1,
         sim=["--warnings", "none", "--position", "2,10538"],
         control=["fault bare-lf command=get\\x20pos"],
         expect=["X (axisX=2): an answer came without its carriage return; the driver then "
                 "drops the answer's last character, and reads a wrong value or none",
                 "X (axisX=2): travel 0 to 100000; not parked; at 1053\n",
                 "fix: Check the cable, the adapter and the controller's line settings: every "
                 "answer must end in a carriage return and a line feed.",
                 # Both axes met it; the advice comes once.
                 re.compile(r"\A(?![\s\S]*must end in a carriage return[\s\S]*must end in a "
                            r"carriage return)")]),
    # Where parking is not reported, --try-moves moves each axis to where it is; a move that the
    # controller refuses (not as parked) fails the verdict, since the driver's moves fail so.
    Case("try-moves-move-refused", {"controller": "ok", "axes": "FAIL"}, 1,
         sim=["--warnings", "none", "--parking-commands", "off"],
         control=["fault refuse command=move\\x20abs* axis=1"],
         args=["--try-moves"], sends=[r"^/1 [12] move abs 0\n$"],
         expect=["Y (axisY=1): move abs 0 (where it is) answered RJ BADCOMMAND",
                 "Y (axisY=1): the controller refuses a move of it, and the driver's move fails",
                 "fix: Check the controller's state: it refuses to move axis 1 (BADCOMMAND).",
                 # The moves were tried: no advice to try them.
                 re.compile(r"\A(?![\s\S]*Run movra-doctor --try-moves)")]),
    # The doctor asks which axes the controller has only after the driver's reads: a refusal
    # that strikes once must meet the driver's read of Y, as it does in the driver.
    Case("one-refusal-after-a-missing-axis", {"controller": "ok", "axes": "FAIL"}, 1,
         settings=ini(axisX="5"), sim=["--warnings", "none"],
         control=["fault refuse command=get\\x20limit.min axis=1 count=1"],
         expect=["X (axisX=5): the controller has no axis 5 (it has 1, 2)",
                 "Y (axisY=1): get limit.min refused: BADCOMMAND"]),
    # A range answer past the driver's time-out fails the verdict, as it fails the driver; its
    # late answer must not pass for the answer to "warnings", which the doctor asks afterwards
    # (here with no parking question between them: the controller has no axis 5).
    Case("range-answer-late-past-the-time-out", {"controller": "ok", "axes": "FAIL",
                                                 "homing": "warn"}, 1,
         settings=ini(axisX="5"), sim=["--warnings", "WV"],
         control=["fault late 2600 command=get\\x20limit.max axis=1 count=1"],
         expect=["X (axisX=5): the controller has no axis 5",
                 "Y (axisY=1): no answer to get limit.max that the driver can read",
                 "warn  homing, warnings pending warnings: WV"],
         notices=[("Invalid Movra Configuration File", "Invalid axis number 5"),
                  ("Failed to Get Range", "There was an error communicating with the Movra "
                                          "stage.\nIs the stage connected?"),
                  ("Warning", "The Movra stage supply voltage is out of range or system "
                              "temperature is too high.\nPlease remedy the condition before "
                              "continuing.")]),
    # A move of --try-moves answered past the driver's time-out: the late answer must not pass for
    # the answer to "warnings", asked next, and hide the pending supply warning.
    Case("try-moves-answer-late", {"controller": "ok", "axes": "FAIL", "homing": "warn"}, 1,
         sim=["--warnings", "WV", "--parking-commands", "off"],
         control=["fault late 2600 command=move\\x20abs* axis=1 count=1"],
         args=["--try-moves"], sends=[r"^/1 [12] move abs 0\n$"],
         expect=["Y (axisY=1): no answer to move abs 0",
                 "warn  homing, warnings pending warnings: WV"],
         notices=[("Warning", "The Movra stage supply voltage is out of range or system "
                              "temperature is too high.\nPlease remedy the condition before "
                              "continuing.")]),
    # The driver uses only the first 31 characters of the port name: a stable name as long as
    # a USB adapter's opens nothing, and the doctor proposes the short name of the same device.
    Case("port-name-too-long", {"settings": "ok", "port": "FAIL", "controller": "skip"}, 1,
         settings=ini(name="{port}-usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
         setup="long-link", platforms=("native",),
         expect=[re.compile(r"FAIL  port +the port name is \d+ characters and the driver uses "
                            r"only the first 31: \{port\}-usb-FTDI_FT232R_USB_UART_A50285BI-"
                            r"if00-port0 is opened as /tmp/\S+\n"),
                 re.compile(r"fix: Set name= in \[port\] of \{ini\} to /dev/pts/\d+ \(the "
                            r"same adapter")]),
    Case("try-moves-finds-a-parked-axis", {"controller": "ok", "axes": "FAIL"}, 1,
         sim=["--park", "2", "--parking-commands", "off", "--warnings", "none",
              "--position", "2,1234"],
         args=["--try-moves"], sends=[r"^/1 [12] move abs (1234|0)\n$"],
         expect=["X (axisX=2): move abs 1234 (where it is) answered RJ PARKED",
                 "Y (axisY=1): move abs 0 (where it is) answered OK 0",
                 "at every move of X, the driver would show, captioned \"Failed to Set "
                 "Position\":",
                 "fix: Unpark axis 2 at the controller itself before using the stage (see its "
                 "manual): it does not report parking, so movra-doctor --unpark cannot unpark "
                 "it."],
         notices=[("Failed to Set Position",
                   "The Movra stage cannot move because it is currently parked.")]),
    # With WR pending the driver homes at this open, and the controller refuses to home with an
    # axis parked: the driver would not open.
    Case("parked-axis-refuses-homing", {"controller": "ok", "axes": "FAIL", "homing": "FAIL"}, 1,
         sim=["--park", "1"],
         expect=["* home on startup=if necessary: the driver homes the stage at this open, since "
                 "WR is pending, but the controller refuses to home while an axis is parked"],
         notices=[("Homing Error", "There was an error communicating with the Movra stage.\n"
                                   "Is the stage connected?")]),
    Case("unpark-asks-at-a-terminal", ALL_OK, 0, sim=["--park", "2"], args=["--unpark"],
         setup="terminal:y", platforms=("native",), sends=[r"^/1 2 tools parking unpark\n$"],
         expect=["Unpark X (axis 2) of controller 1 on {port}? [y/N] y\n",
                 "unparked X (axis 2)"]),
    Case("unpark-declined", {"axes": "FAIL"}, 1, sim=["--park", "2"], args=["--unpark"],
         setup="terminal:n", platforms=("native",),
         expect=["Unpark X (axis 2) of controller 1 on {port}? [y/N] n\nNothing unparked.\n"]),
    # --home runs the driver's homing on demand, and the check after it finds no WR pending.
    Case("home-homes-the-stage", ALL_OK, 0, sim=["--home-time", "300"], args=["--home"],
         sends=[r"^/1 0 tools findrange\n$", r"^/1 0 warnings clear\n$"],
         expect=[re.compile(r"ok    home +homed controller 1 on \{port\} \(\d+\.\d s, \d+ status "
                            r"polls?\)"),
                 "the stage does not need homing"]),
    # A parked axis makes the controller refuse to home; what to do depends on whether the
    # controller reports parking (and so takes the command to unpark).
    Case("home-refused-while-parked",
         {"controller": "ok", "axes": "FAIL", "homing": "FAIL"}, 1,
         sim=["--park", "2"], args=["--home"], sends=[r"^/1 0 tools findrange\n$"],
         expect=["FAIL  home             not homed: controller 1 on {port} refused to home (it "
                 "answered RJ PARKED)",
                 "fix: Unpark the parked axis first: movra-doctor --unpark --home unparks it and "
                 "then homes (it asks first)."]),
    Case("home-refused-where-parking-is-not-reported",
         {"controller": "ok", "axes": "FAIL", "homing": "FAIL"}, 1,
         sim=["--park", "2", "--parking-commands", "off"], args=["--home", "--try-moves"],
         sends=[r"^/1 0 tools findrange\n$", r"^/1 [12] move abs 0\n$"],
         expect=["refused to home (it answered RJ PARKED)",
                 "fix: Unpark every axis at the controller itself (see its manual; this "
                 "controller does not unpark on command), then run movra-doctor --home again."]),
    Case("unpark-then-home", ALL_OK, 0, sim=["--park", "2", "--home-time", "200"],
         args=["--unpark", "--home"],
         sends=[r"^/1 2 tools parking unpark\n$", r"^/1 0 tools findrange\n$",
                r"^/1 0 warnings clear\n$"],
         expect=["unparked X (axis 2)", "homed controller 1 on {port}"]),
    # --unpark is only for a controller that reports parking.
    Case("unpark-where-parking-is-not-reported", {"controller": "ok", "axes": "FAIL"}, 1,
         sim=["--park", "2", "--parking-commands", "off", "--warnings", "none"],
         args=["--unpark", "--try-moves"], sends=[r"^/1 [12] move abs 0\n$"],
         expect=["FAIL  unpark           not unparked: X (axis 2) (the controller does not report "
                 "parking, so it takes no command to unpark)",
                 "fix: Unpark the axis at the controller itself (see its manual), then run "
                 "movra-doctor again."]),
    # --port adds a port the listing leaves out (the simulator's pseudo-terminal) to the scan;
    # a terminal's pseudo-terminal stays out of it.
    Case("scan-finds-a-port-given-by-name", {"port": "FAIL", "controller": "FAIL"}, 1,
         settings=ini(name="{absent}"), sim=["--warnings", "none"],
         args=["--scan", "--port", "{port}", "--port", "{terminal}"], setup="terminal-port",
         platforms=("native",),
         expect=["  {port}  pseudo-terminal",
                 "controller 1 answers on {port} at 115200 baud",
                 re.compile(r"\{terminal\} was not scanned: it is a terminal \(process \d+, "
                            r"sleep, has it as its terminal\)"),
                 "fix: Set name={port} in {ini} (movra-doctor --write --scan does it)."]),
    # At a terminal a --scan says where it has got to, on standard error; piped, it says
    # nothing there (the runner checks standard error of every piped run).
    Case("scan-shows-progress-at-a-terminal", {"controller": "FAIL"}, 1, sim=["--device", "7"],
         args=["--scan"], setup="terminal:", platforms=("native",),
         expect=[re.compile(r"scanning: (\S+ \d+ baud, device \d+; )*\{port\} \d+ baud, device "
                            r"\d+;"),
                 "controller 7 answers on {port} at 115200 baud"]),
    Case("needs-homing", dict(ALL_OK, homing="warn"), 0,
         settings=ini(home_on_startup="never"),
         expect=["pending warnings: WR", "the stage reports WR: it needs homing",
                 "  home on startup=if necessary: the driver homes the stage at this open",
                 "* home on startup=never: the driver opens without homing; positions are not "
                 "referenced",
                 "fix: Set home on startup=if necessary in [MM] of {ini}"]),
    Case("supply-warning", dict(ALL_OK, homing="warn"), 0, sim=["--warnings", "WV"],
         expect=["pending warnings: WV", "WV: the supply voltage is out of range",
                 "The Movra stage supply voltage is out of range or system temperature is too "
                 "high.",
                 "fix: Check the controller's power supply and its cooling"],
         notices=[("Warning", "The Movra stage supply voltage is out of range or system "
                              "temperature is too high.\nPlease remedy the condition before "
                              "continuing.")]),
    Case("misspelt-keys", {"settings": "warn", "port": "FAIL"}, 1,
         settings=CORRECT.replace("name=", "nmae=").replace("baudrate=", "baud=")
         .replace("axisX=", "axis X="),
         expect=['"nmae" in [port] (line 2) is not a key the driver reads: a misspelling of '
                 '"name"',
                 '"baud" in [port] (line 3) is not a key the driver reads: a misspelling of '
                 '"baudrate"',
                 '"axis X" in [device] (line 6) is not a key the driver reads: a misspelling of '
                 '"axisX"',
                 '[port] name = (absent): the driver uses "COM1", and writes "COM1" into the file',
                 'fix: Rename "nmae" to "name" in line 2.',
                 "COM1 is the driver's default port name"],
         wine_expect=['"nmae" in [port] (line 2) is not a key the driver reads: a misspelling of '
                      '"name"',
                      'fix: Rename "nmae" to "name" in line 2.'],
         notices=[connect_failure("COM1")]),
    # The driver reads the first of a key given twice, and writes no default for either.
    Case("duplicate-keys", {"settings": "warn", "port": "ok", "controller": "ok"}, 0,
         settings=CORRECT.replace("baudrate=115200\n", "baudrate=115200\nname=COM1\n"
                                  "baudrate=19200\n"),
         expect=['[port] name = "{port}" (line 2): the driver uses "{port}"\n',
                 '[port] baudrate = "115200" (line 3): the driver uses 115200\n',
                 "name= appears again on line 4; the driver reads line 2 and ignores line 4",
                 "baudrate= appears again on line 5; the driver reads line 3 and ignores line 5",
                 "fix: Keep one name= in [port]: put the value you mean on line 2 and remove "
                 "line 4."],
         defaults_written={"name": None, "baudrate": None, "number": None, "axisX": None,
                           "axisY": None, "home on startup": None}),
    # The driver never reads the device number 3 of the misspelt section, so it talks to device 1.
    Case("misspelt-section", {"settings": "warn", "port": "ok", "controller": "FAIL"}, 1,
         settings=CORRECT.replace("[device]", "[devices]").replace("number=1", "number=3"),
         sim=["--device", "3"],
         expect=['"[devices]" (line 4) is not a section the driver reads: a misspelling of '
                 '"[device]"; the driver does not read its entries (number, axisX, axisY)',
                 "fix: Rename [devices] to [device] in line 4.",
                 '[device] number = (absent): the driver uses 1, and writes "1" into the file']),
    # A setting's bytes that are not UTF-8 (a name saved in Latin-1) stay visible in --json,
    # which always parses.
    Case("latin-1-port-name", {"settings": "ok", "port": "FAIL"}, 1,
         settings=CORRECT.replace("name={port}", "name=B\udcfchne-COM1"),
         platforms=("native",),
         json_settings={"name": {"text": "B\ufffdhne-COM1", "text_hex": "42fc686e652d434f4d31"}}),
    Case("value-reads-as-zero", dict(ALL_OK, settings="warn"), 0,
         settings=ini(number="abc", axisY=""),
         expect=['[device] number = "abc" (line 5): the driver uses 1, and writes "1" into the '
                 'file',
                 '[device] axisY = "" (line 7): the driver uses 1, and writes "1" into the file',
                 "fix: number= in [device] (line 5) reads as 0: the driver replaces it with its "
                 "default 1",
                 "fix: axisY= in [device] (line 7) is empty: the driver replaces it with its "
                 "default 1"]),
    Case("refused-values", {"settings": "FAIL", "port": "ok"}, 1,
         settings=ini(number="100", axisX="20"),
         expect=["{ini}: the driver refuses it",
                 "once that is corrected, the driver would go on to show, captioned \"Invalid "
                 "Movra Configuration File\":",
                 "fix: Set number= in [device] (line 5) of {ini} to the controller's device "
                 "number, 1 to 99.",
                 "fix: Set axisX= in [device] (line 6) of {ini} to an axis number from 1 to 9."],
         notices=[("Invalid Movra Configuration File",
                   'Invalid device number "100".\nValid device numbers are 1-99.\n'
                   "Problem in file {ini}"),
                  ("Invalid Movra Configuration File",
                   'Invalid axis number "20".\nProblem in file {ini}')]),
    Case("missing-config-folder", {"settings": "ok", "port": "FAIL"}, 1, settings=None,
         setup="fresh-home", platforms=("native",),
         expect=["(from HOME (~/.config)) does not exist yet: the driver will create it, mode 0700",
                 "does not exist yet: the driver will create it",
                 "the file does not exist yet: the driver will create it and write the defaults",
                 '[port] name = (absent): the driver uses "COM1", and writes "COM1" into the file'],
         notices=[connect_failure("COM1")]),
    # A plain file where the settings folder belongs. Linux's driver cannot create its folder;
    # on Windows the folder counts as there, and the driver cannot open the settings file in it.
    Case("settings-folder-is-a-file", {"settings": "FAIL"}, 1, settings=FOLDER_IS_FILE,
         platforms=("native",), settings_file="",
         expect=["FAIL  settings file    {folder} is not a folder",
                 "fix: Remove or rename {folder} so that the driver can make its folder."],
         notices=[(None, "Could not create directory {folder}")]),
    Case("settings-folder-is-a-file-on-windows", {"settings": "FAIL"}, 1,
         settings=FOLDER_IS_FILE, platforms=("wine",),
         expect=["FAIL  settings file    {folder} is not a folder",
                 "fix: Remove or rename {folder} so that the driver can make its folder."],
         notices=[(None, "Could not access Movra stage configuration file {ini}")]),
    Case("write-fixes-baud-and-device", ALL_OK, 0, settings=WRITE_BEFORE,
         sim=["--baud", "38400", "--device", "3"], args=["--scan", "--write"],
         platforms=("native",),
         expect=["wrote baudrate=38400 into {ini}", "wrote number=3 into {ini}",
                 "ok    controller       controller 3 answers on {port} at 38400 baud"],
         after=WRITE_BEFORE.replace("baudrate = 115200  ", "baudrate = 38400")
         .replace("number=1\r", "number=3\r")),
    Case("write-asks-at-a-terminal-no", {"controller": "FAIL"}, 1, sim=["--baud", "57600"],
         args=["--write"], setup="terminal:n", platforms=("native",),
         expect=["Write baudrate=57600 into {ini}? [y/N] n\nNothing written.\n"]),
    Case("write-asks-at-a-terminal-yes", ALL_OK, 0, sim=["--baud", "57600"],
         args=["--write"], setup="terminal:y", platforms=("native",),
         expect=["Write baudrate=57600 into {ini}? [y/N] y\n",
                 "wrote baudrate=57600 into {ini}"],
         after=CORRECT.replace("baudrate=115200", "baudrate=57600")),
    Case("write-with-nothing-found", {"controller": "FAIL"}, 1, control=["power off"],
         args=["--write"], platforms=("native",),
         expect=["Nothing written: no controller answered at a port, baud rate or device number "
                 "other than the settings give (--scan also tries the other device numbers and "
                 "ports).\n"]),
    # A fresh account: no folder and no file.  --write makes them as the driver's first open
    # would, with its defaults, then stores where the scan found the controller.
    Case("write-on-a-fresh-account", ALL_OK, 0, settings=None, sim=["--baud", "19200"],
         args=["--scan", "--write"], platforms=("wine",),
         expect=["wrote name=COM5 into {ini}", "wrote baudrate=19200 into {ini}"],
         after="[port]\r\nname=COM5\r\nbaudrate=19200\r\n[device]\r\nnumber=1\r\naxisX=2\r\n"
               "axisY=1\r\n[MM]\r\nhome on startup=if necessary\r\n"),
    Case("write-fixes-baud", ALL_OK, 0, settings=CORRECT.replace("\n", "\r\n"),
         sim=["--baud", "19200"], args=["--write"], platforms=("wine",),
         expect=["wrote baudrate=19200 into {ini}"],
         after=CORRECT.replace("baudrate=115200", "baudrate=19200").replace("\n", "\r\n")),
]


def by_name():
    return {case.name: case for case in CASES}
