"""What the Python test runners and benchmarks share: movra-sim (driven by the Python
package's own SimulatorProcess, which starts and stops it and reads its log), the native and
Wine systems a tool runs on, the settings file written for a run, and comparing what came
out with what a table expects.  run_scenarios.py, the doctor's and the VM's runners and the
benchmark scripts import it; none of them imports another runner.
"""

import difflib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass

# The package's simulator driver, from this source tree (never an installed copy).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "python"))
# end_with_parent: in a child about to run a program, have it sent SIGTERM should this runner
# die first (killed at a time-out, say), so that no simulator or host outlives the run.
from movra.simulator import SimulatorError, SimulatorProcess, end_with_parent  # noqa: E402,F401

# Upper bounds on waits for events, in seconds: generous, so that a busy machine fails nothing.
SIM_STOP_TIMEOUT = 30
ANSWERS_SENT_TIMEOUT = 30
WINE_TOOL_TIMEOUT = 240
PROMPT = b"movra> "

# The ports the Windows module is given under Wine.
WINE_PORT = "COM5"
WINE_ABSENT_PORT = "COM8"
WINE_DEFAULT_PORT = "COM1"

SPEEDS = {getattr(termios, "B%d" % rate): rate
          for rate in (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)}


class Failure(Exception):
    """Something in the set-up did not work; the scenario counts as failed."""


# ---- Processes ---------------------------------------------------------------------------

def run_tool(command, env=None, timeout=WINE_TOOL_TIMEOUT):
    """Runs a helper to its end; its output when it succeeded."""
    try:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not finish within %d s" % (" ".join(command), timeout))
    if done.returncode != 0:
        raise Failure("%s failed (%d): %s%s" % (" ".join(command), done.returncode,
                                                done.stderr.strip(), full_disk_note()))
    return done.stdout


def full_disk_note(low_bytes=1 << 30):
    """A hint for a failure message when the working folder's disk is nearly full: Wine, the
    compilers and the linkers then fail with messages that do not say so."""
    free = shutil.disk_usage(".").free
    if free >= low_bytes:
        return ""
    return "\n(only %d MB is free on this disk, which may be the cause)" % (free >> 20)


def stop_group(process):
    """Ends a process started in its own session, and whatever it started there."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=SIM_STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        pass


def run_through_files(command, environment, timeout, preexec_fn=end_with_parent, folder=None):
    """Runs `command` in a session of its own to its end, its output and standard error into
    files rather than pipes: helper processes that Wine starts may inherit them and keep them
    open after the program has ended.  The files are temporary, or stdout.txt and stderr.txt
    in `folder`, to be read after a failure.  Returns the exit status, the output (CR LF read
    as LF) and the standard error."""
    def open_file(name):
        if folder is None:
            return tempfile.TemporaryFile()
        return open(os.path.join(folder, name), "w+b")

    with open_file("stdout.txt") as out, open_file("stderr.txt") as err:
        process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, start_new_session=True,
                                   preexec_fn=preexec_fn)
        try:
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            stop_group(process)
            raise Failure("%s did not finish within %d s" % (" ".join(command), timeout))
        out.seek(0)
        err.seek(0)
        output = out.read().decode("utf-8", errors="replace").replace("\r\n", "\n")
        errors = err.read().decode("utf-8", errors="replace")
    return status, output, errors


class Simulator(SimulatorProcess):
    """One movra-sim process with a control socket, a log and a link to its terminal: the
    package's own driver of the simulator, whose failures count as the run's."""

    def __init__(self, program, folder, link, options):
        self.link = link
        try:
            super().__init__(program, folder, options, link=link)
        except SimulatorError as error:
            raise Failure(str(error)) from error

    def control(self, command):
        """Sends one control command; fails unless the answer is "ok..."."""
        try:
            return super().control(command)
        except SimulatorError as error:
            raise Failure(str(error)) from error

    def wait_answers_sent(self):
        """Waits until every answer the simulator owes has gone out whole."""
        try:
            self.wait_until_sent(ANSWERS_SENT_TIMEOUT)
        except SimulatorError as error:
            raise Failure(str(error)) from error


def terminal_speed(path):
    """The output speed of the terminal at `path`, in bits per second."""
    descriptor = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        speed = termios.tcgetattr(descriptor)[5]
    finally:
        os.close(descriptor)
    return SPEEDS.get(speed, "speed code %d" % speed)


# ---- Wine ----------------------------------------------------------------------------------

def windows_path(path):
    """A Linux path as a Windows program under Wine names it (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_environment(prefix, arch=None, base=None):
    """The environment of a Windows program under Wine in `prefix`: quiet, no notice or trace
    variables of the caller's, no downloads or dialogs for components the tests do not use."""
    environment = dict(os.environ if base is None else base)
    for name in ("MOVRA_TRACE", "MOVRA_NOTICE_LOG"):
        environment.pop(name, None)
    environment["WINEPREFIX"] = os.path.abspath(prefix)
    # Without it a new prefix is 64-bit wherever 64-bit Wine is installed.
    if arch:
        environment["WINEARCH"] = arch
    environment["WINEDEBUG"] = "-all"
    environment["WINEDLLOVERRIDES"] = "mscoree=;mshtml="
    return environment


def wineserver_of(wine, given=None):
    """The wineserver that belongs to `wine`: the one given, else the one beside it, else the
    one on the PATH."""
    if given:
        return given
    beside = os.path.join(os.path.dirname(shutil.which(wine) or wine), "wineserver")
    return beside if os.path.exists(beside) else (shutil.which("wineserver") or "wineserver")


def wait_for_wineserver(wine, environment, timeout=300):
    """Waits until the prefix's wineserver (if one runs) has ended."""
    subprocess.run([wineserver_of(wine), "-w"], env=environment, stdin=subprocess.DEVNULL,
                   timeout=timeout, check=False)


def ensure_wine_prefix(wine, environment):
    """Makes the Wine prefix of `environment` when it is missing, after any Wine session left
    from an earlier run has ended: its desktop may belong to a display that is gone, and then no
    window can be made."""
    prefix = environment["WINEPREFIX"]
    os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
    wait_for_wineserver(wine, environment)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        run_tool([wine, "wineboot", "-i"], env=environment, timeout=600)
        wait_for_wineserver(wine, environment)


# ---- movra-host at its prompt ----------------------------------------------------------

class PipeOutput:
    """A program's standard output read through a pipe, for HostPrompt."""

    def __init__(self, process):
        self.process = process
        self.descriptor = process.stdout.fileno()

    def read(self, timeout):
        """What has come within `timeout` seconds: None when nothing, b"" at the end."""
        if not select.select([self.descriptor], [], [], max(0, timeout))[0]:
            return None
        return os.read(self.descriptor, 65536)

    def ended(self):
        return self.process.poll() is not None

    def wait(self, timeout):
        """Waits for the program to end, once its output has ended."""
        try:
            self.process.wait(timeout=max(0, timeout))
        except subprocess.TimeoutExpired:
            pass


def send_to(process):
    """A HostPrompt's `send` for a program whose input is a pipe."""
    def send(data):
        process.stdin.write(data)
        process.stdin.flush()
    return send


class HostPrompt:
    """movra-host at its prompt (--prompt): each line sent is answered by its output and the
    next prompt, which tells that the line is done.  Everything is read within one deadline.
    `output` gives the host's output (PipeOutput, or a runner's own channel with read(timeout)
    and ended()); `send` writes bytes to its input."""

    def __init__(self, output, send, timeout, what="movra-host"):
        self.source = output
        self.send_bytes = send
        self.timeout = timeout
        self.what = what
        self.deadline = time.monotonic() + timeout
        self.output = b""

    def remaining(self):
        return self.deadline - time.monotonic()

    def _late(self):
        return Failure("%s did not finish within %g s; output so far:\n%s"
                       % (self.what, self.timeout, self.output.decode(errors="replace")))

    def read_to_prompt(self):
        """The output up to and with the next prompt."""
        start = len(self.output)
        while not (len(self.output) > start and self.output.endswith(PROMPT)):
            remaining = self.remaining()
            if remaining <= 0:
                raise self._late()
            chunk = self.source.read(remaining)
            if chunk == b"":
                raise Failure("%s ended before its prompt; output:\n%s"
                              % (self.what, self.output.decode(errors="replace")))
            self.output += chunk or b""
        return self.output[start:]

    def send(self, line):
        self.send_bytes(line.encode() + b"\n")

    def call(self, line):
        """Sends one line; the host's answer to it, as text without the prompt."""
        self.send(line)
        return answer_text(self.read_to_prompt())

    def read_to_end(self):
        """The rest of the output, until the host has ended (output that a helper process of
        Wine's keeps open is not waited for once the host itself has ended)."""
        while True:
            ended = self.source.ended()
            if self.remaining() <= 0:
                raise self._late()
            chunk = self.source.read(0 if ended else min(self.remaining(), 0.1))
            if chunk:
                self.output += chunk
            elif ended:
                return
            elif chunk == b"":
                self.source.wait(self.remaining())


def answer_text(chunk):
    """A stretch of the host's output as text, its prompts left out."""
    return chunk.decode(errors="replace").replace(PROMPT.decode(), "").strip()


# ---- Systems -----------------------------------------------------------------------------

class Native:
    name = "native"

    def __init__(self, options, run_folder):
        self.options = options
        self.run_folder = run_folder
        self.link = os.path.join(run_folder, "tty")
        self.appdata = os.path.join(run_folder, "appdata")
        self.folder = os.path.join(self.appdata, "Movra Technologies")
        self.places = {
            "{port}": self.link,
            "{absent}": os.path.join(run_folder, "absent"),
            "{ini}": os.path.join(self.folder, "MetaMorph.ini"),
            "{folder}": self.folder,
        }

    def start(self):
        os.makedirs(self.appdata, exist_ok=True)

    def finish(self):
        pass

    def host_path(self, path):
        return os.path.abspath(path)

    def host_command(self, arguments):
        return [self.options.host] + arguments

    def host_environment(self):
        environment = dict(os.environ)
        for name in ("MOVRA_TRACE", "MOVRA_NOTICE_LOG", "XDG_CONFIG_HOME"):
            environment.pop(name, None)
        environment["APPDATA"] = self.appdata
        return environment


class Wine:
    name = "wine"

    def __init__(self, options, run_folder):
        self.options = options
        self.run_folder = run_folder
        self.link = os.path.join(run_folder, "tty")
        self.absent = os.path.join(run_folder, "absent")
        self.prefix = os.path.abspath(options.wineprefix)
        self.wineserver = wineserver_of(options.wine, options.wineserver)
        self.places = {}

    def environment(self):
        return wine_environment(self.prefix, getattr(self.options, "winearch", None))

    def start(self, needs_display=True):
        if needs_display and not os.environ.get("DISPLAY"):
            raise Failure("no DISPLAY: run the Wine scenarios under tests/support/with_display.py "
                          "(or xvfb-run -a), so that message "
                          "boxes can be shown and answered")
        environment = self.environment()
        # A wineserver left by an earlier run of this prefix belongs to another X server.
        if os.path.isdir(self.prefix):
            self.stop_wineserver()
            shutil.rmtree(self.prefix)
        run_tool([self.options.wine, "wineboot", "-i"], env=environment)
        run_tool([self.wineserver, "-w"], env=environment)
        # The default port COM1 would reach a serial device of this machine, if it has one.
        for port, target in ((WINE_PORT, self.link), (WINE_ABSENT_PORT, self.absent),
                             (WINE_DEFAULT_PORT, self.absent)):
            run_tool([self.options.wine, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", port,
                      "/t", "REG_SZ", "/d", target, "/f"], env=environment)
        # Xvfb runs no window manager.  For a managed window Wine's X11 driver waits up to 2 s
        # for the window manager to withdraw it when it goes away, which a message box answered
        # as soon as it is activated always does.
        run_tool([self.options.wine, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v",
                  "Managed", "/t", "REG_SZ", "/d", "N", "/f"], env=environment)
        # The port mapping takes effect when the wineserver starts again.  One wineserver
        # serves the whole run, so that no host waits for one to start or to linger and end.
        self.stop_wineserver()
        subprocess.run([self.wineserver, "-p"], env=environment, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                       check=True)

        self.find_appdata()

    def find_appdata(self):
        """The prefix's application-data folder and the driver's settings folder in it."""
        users = [name for name in os.listdir(os.path.join(self.prefix, "drive_c", "users"))
                 if name != "Public"]
        if len(users) != 1:
            raise Failure("cannot tell the prefix's user among %s" % users)
        roaming = os.path.join(self.prefix, "drive_c", "users", users[0], "AppData", "Roaming")
        if not os.path.isdir(roaming):
            raise Failure("no application-data folder " + roaming)
        self.appdata = roaming
        self.folder = os.path.join(roaming, "Movra Technologies")
        windows_folder = "C:\\users\\%s\\AppData\\Roaming\\Movra Technologies" % users[0]
        self.places = {
            "{port}": WINE_PORT,
            "{absent}": WINE_ABSENT_PORT,
            "{ini}": windows_folder + "\\MetaMorph.ini",
            "{folder}": windows_folder,
        }

    def stop_wineserver(self):
        environment = self.environment()
        subprocess.run([self.wineserver, "-k"], env=environment, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
        run_tool([self.wineserver, "-w"], env=environment, timeout=60)

    def finish(self):
        if os.path.isdir(self.prefix):
            self.stop_wineserver()

    def host_path(self, path):
        return windows_path(path)

    def host_command(self, arguments):
        return [self.options.wine, self.options.host] + arguments

    def host_environment(self):
        return self.environment()


# ---- Table items ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Control:
    """A simulator control command sent between two host actions."""
    command: str


@dataclass(frozen=True)
class AnswersSent:
    """Between two host actions: waits until the simulator has sent every answer it owes, a
    late one included, so that the next action finds it waiting in the port."""


@dataclass(frozen=True)
class Repeat:
    """`text` several times in a row, between `least` and `most` times."""
    text: str
    least: int
    most: int


# Settings file variants other than a file's text.
NO_FOLDER = "no settings folder"            # the application-data folder holds no settings folder
FILE_IS_FOLDER = "settings file is a folder"  # "MetaMorph.ini" is a folder: it cannot be opened
FOLDER_IS_FILE = "settings folder is a file"  # "Movra Technologies" is a plain file


# ---- The settings file ---------------------------------------------------------------------

# The settings of a working set-up; {port} is the port that reaches the simulator.
CORRECT_SETTINGS = """[port]
name={port}
baudrate=115200
[device]
number=1
axisX=2
axisY=1
[MM]
home on startup=if necessary
"""


def settings_text(port="{port}", **changes):
    """The working settings naming `port`, with some lines replaced: key=value, or key=None to
    drop it (a blank in a key is written as _, as in home_on_startup)."""
    text = CORRECT_SETTINGS.replace("{port}", port)
    for key, value in changes.items():
        key = key.replace("_", " ")
        line = re.search(r"^%s=.*\n" % re.escape(key), text, re.M).group(0)
        text = text.replace(line, "" if value is None else "%s=%s\n" % (key, value))
    return text


def fill(text, places):
    for placeholder, value in places.items():
        text = text.replace(placeholder, value)
    return text


def escape_notice(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def read_text(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        data = file.read()
    if data.startswith(b"\xff\xfe"):
        return data[2:].decode("utf-16-le", errors="replace")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    return data.decode("utf-8", errors="replace")


def prepare_settings(system, settings):
    if os.path.lexists(system.folder):
        if os.path.isdir(system.folder) and not os.path.islink(system.folder):
            shutil.rmtree(system.folder)
        else:
            os.remove(system.folder)
    if settings == NO_FOLDER:
        return
    if settings == FOLDER_IS_FILE:
        with open(system.folder, "w") as file:
            file.write("not a folder\n")
        return
    os.makedirs(system.folder)
    ini = os.path.join(system.folder, "MetaMorph.ini")
    if settings == FILE_IS_FOLDER:
        os.makedirs(ini)
        return
    with open(ini, "w", encoding="ascii", newline="\n") as file:
        file.write(fill(settings, system.places))


# ---- Comparison --------------------------------------------------------------------------

def pattern_of(expected):
    """A regular expression for an expected output line with a {handle} in it."""
    parts = [re.escape(part) for part in expected.split("{handle}")]
    return re.compile("(?:0x[0-9a-f]+)".join(parts) + r"\Z")


def lines_matching(expected, actual):
    """The actual lines, with each that matches its expected pattern shown as the pattern."""
    shown = list(actual)
    for at, line in enumerate(expected):
        if at < len(shown) and "{handle}" in line and pattern_of(line).match(shown[at]):
            shown[at] = line
    return shown


def expand_repeats(expected, actual, same):
    """The expected sequence with each Repeat written out as many times as the actual sequence
    has it at that place (or its least count when that is out of its bounds)."""
    out = []
    at = 0
    problems = []
    for item in expected:
        if isinstance(item, Repeat):
            count = 0
            while at < len(actual) and count < item.most and same(actual[at], item.text):
                count += 1
                at += 1
            # One more beyond the most is an error of its own.
            if count == item.most and at < len(actual) and same(actual[at], item.text):
                problems.append("%r more than %d times" % (item.text, item.most))
            if count < item.least:
                problems.append("%r %d times, at least %d expected"
                                % (item.text, count, item.least))
                count = item.least
            out.extend([item.text] * count)
        else:
            out.append(item)
            at += 1
    return out, problems


def trace_pieces(trace):
    """A trace text cut into its texts: each ends at a line feed (or the end)."""
    return trace.splitlines(keepends=True)


def diff(label, expected, actual):
    if expected == actual:
        return []
    lines = difflib.unified_diff([repr(line) for line in expected],
                                 [repr(line) for line in actual],
                                 "expected " + label, "actual " + label, lineterm="", n=2)
    return list(lines)
