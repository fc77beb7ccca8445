#!/usr/bin/env python3
"""Runs the scenario table (scenarios.py) against one build of the Movra module.

  run_scenarios.py --list
  run_scenarios.py --platform native --host build/native/movra-host \\
      --module build/native/libmovra.so --sim build/native/movra-sim [--scenario NAME]...
  xvfb-run -a run_scenarios.py --platform wine --winearch win32 \\
      --host build/win32/movra-host.exe --module build/win32/Movra.dll \\
      --sim build/native/movra-sim --wineprefix DIR
  (the 64-bit build likewise: --winearch win64, build/win64)

For every scenario: a movra-sim of its own on a pseudo-terminal, the settings file written, the
host run with --observe-dir, and then the host's output, its exit status, the notices, the trace,
what the simulator received and, where the scenario says so, the settings file and the terminal's
speed compared with the table.  A mismatch is shown as a diff; the exit status is 1 when any
scenario failed.

Under Wine everything runs in one X server (so that message boxes are shown and answered): run
the script under xvfb-run -a.  The Wine prefix is made afresh at the start of the run, of the
kind --winearch names (a 64-bit program needs a 64-bit prefix; a 32-bit one runs in either, in a
64-bit prefix as on 64-bit Windows); COM5 is mapped to a fixed link that each scenario's
simulator points at its terminal, COM8 and COM1 to a path that does not exist.  The prefix's
wineserver is stopped at the end.
"""

import argparse
import ctypes
import difflib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass

sys.dont_write_bytecode = True  # leave no cache in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios as table  # noqa: E402

# Upper bounds on waits for events, in seconds: generous, so that a busy machine fails nothing.
SIM_START_TIMEOUT = 30
CONTROL_TIMEOUT = 30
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


def end_with_parent():
    """In a child about to run a program: have it sent SIGTERM should this runner die first
    (killed at a time-out, say), so that no simulator or host outlives the run."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


# ---- Processes ---------------------------------------------------------------------------

def run_tool(command, env=None, timeout=WINE_TOOL_TIMEOUT):
    """Runs a helper to its end; its output when it succeeded."""
    try:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not finish within %d s" % (" ".join(command), timeout))
    if done.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(command), done.returncode,
                                              done.stderr.strip()))
    return done.stdout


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


class Simulator:
    """One movra-sim process with a control socket, a log and a link to its terminal."""

    def __init__(self, program, folder, link, options):
        self.control_path = os.path.join(folder, "control")
        self.log_path = os.path.join(folder, "received.log")
        self.link = link
        for path in (self.control_path, self.log_path):
            if os.path.exists(path):
                os.remove(path)
        self.errors = open(os.path.join(folder, "sim-stderr.txt"), "w+b")
        self.process = subprocess.Popen(
            [program, "--link", link, "--control", self.control_path, "--log", self.log_path]
            + list(options),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.errors,
            start_new_session=True, preexec_fn=end_with_parent)
        try:
            self.pty = self._first_line()
        except Exception:
            self.stop()
            raise

    def _first_line(self):
        deadline = time.monotonic() + SIM_START_TIMEOUT
        data = b""
        while b"\n" not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.process.stdout], [], [], remaining)[0]:
                raise Failure("movra-sim did not start: " + self.error_text())
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise Failure("movra-sim ended at start: " + self.error_text())
            data += chunk
        return data.split(b"\n", 1)[0].decode()

    def error_text(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace").strip()

    def control(self, command):
        """Sends one control command; fails unless the answer is "ok..."."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
            channel.settimeout(CONTROL_TIMEOUT)
            try:
                channel.connect(self.control_path)
                channel.sendall(command.encode() + b"\n")
                answer = b""
                while not answer.endswith(b"\n"):
                    chunk = channel.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except OSError as error:
                raise Failure("control command %r: %s" % (command, error))
        text = answer.decode(errors="replace").strip()
        if not text.startswith("ok"):
            raise Failure("control command %r answered %r" % (command, text))
        return text

    def wait_answers_sent(self):
        """Waits until every answer the simulator owes has gone out whole."""
        deadline = time.monotonic() + ANSWERS_SENT_TIMEOUT
        while not self.control("status").endswith(" unsent=0"):
            if time.monotonic() >= deadline:
                raise Failure("movra-sim still had answers to send after %d s"
                              % ANSWERS_SENT_TIMEOUT)
            time.sleep(0.005)

    def stop(self):
        """Quits the simulator (asking first, then by signal); its exit status."""
        if self.process.poll() is None:
            try:
                self.control("quit")
            except Failure:
                pass
            try:
                self.process.wait(timeout=SIM_STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGTERM)
                try:
                    self.process.wait(timeout=SIM_STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    stop_group(self.process)
        self.process.stdout.close()
        self.errors.close()
        return self.process.returncode

    def received(self):
        """The received lines as bytes in text form (one str per line, line feed included)."""
        if not os.path.exists(self.log_path):
            return []
        lines = []
        with open(self.log_path, encoding="utf-8", errors="replace", newline="") as log:
            for record in log.read().splitlines():
                stamp, _, text = record.partition("\t")
                lines.append(unescape_log(text))
        return lines

    def received_times(self):
        """The milliseconds since the simulator started at which each line arrived."""
        with open(self.log_path, encoding="utf-8", errors="replace", newline="") as log:
            return [(float(record.partition("\t")[0]), unescape_log(record.partition("\t")[2]))
                    for record in log.read().splitlines()]


def unescape_log(text):
    text = re.sub(r"\[\+\d+ bytes not logged\]$", "", text)
    out = []
    at = 0
    while at < len(text):
        char = text[at]
        if char == "\\" and at + 1 < len(text):
            code = text[at + 1]
            if code in "nrt\\":
                out.append({"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}[code])
                at += 2
                continue
            if code == "x" and at + 3 < len(text):
                out.append(chr(int(text[at + 2:at + 4], 16)))
                at += 4
                continue
        out.append(char)
        at += 1
    return "".join(out)


def terminal_speed(path):
    """The output speed of the terminal at `path`, in bits per second."""
    descriptor = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        speed = termios.tcgetattr(descriptor)[5]
    finally:
        os.close(descriptor)
    return SPEEDS.get(speed, "speed code %d" % speed)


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
        self.wineserver = options.wineserver or os.path.join(
            os.path.dirname(shutil.which(options.wine) or options.wine), "wineserver")
        self.places = {}

    def environment(self):
        environment = dict(os.environ)
        for name in ("MOVRA_TRACE", "MOVRA_NOTICE_LOG"):
            environment.pop(name, None)
        environment["WINEPREFIX"] = self.prefix
        # Without it a new prefix is 64-bit wherever 64-bit Wine is installed.
        arch = getattr(self.options, "winearch", None)
        if arch:
            environment["WINEARCH"] = arch
        environment["WINEDEBUG"] = "-all"
        environment["WINEDLLOVERRIDES"] = "mscoree=;mshtml="
        return environment

    def start(self, needs_display=True):
        if needs_display and not os.environ.get("DISPLAY"):
            raise Failure("no DISPLAY: run the Wine scenarios under xvfb-run -a, so that message "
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
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def host_command(self, arguments):
        return [self.options.wine, self.options.host] + arguments

    def host_environment(self):
        return self.environment()


# ---- One scenario ------------------------------------------------------------------------

@dataclass
class Observed:
    module_line: str
    output: list
    exit: int
    notices: list
    icons: list
    trace: str
    sim_log: list
    settings_after: list
    pty_speed: object
    seconds: float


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
    if settings == table.NO_FOLDER:
        return
    if settings == table.FOLDER_IS_FILE:
        with open(system.folder, "w") as file:
            file.write("not a folder\n")
        return
    os.makedirs(system.folder)
    ini = os.path.join(system.folder, "MetaMorph.ini")
    if settings == table.FILE_IS_FOLDER:
        os.makedirs(ini)
        return
    with open(ini, "w", encoding="ascii", newline="\n") as file:
        file.write(fill(settings, system.places))


def host_runs(scenario):
    """The host's action lines: one line for the command line, or, with control commands
    between actions, a line per stretch of actions with the commands after each."""
    runs = [([], [])]
    for item in scenario.actions:
        if isinstance(item, (table.Control, table.AnswersSent)):
            runs[-1][1].append(item)
            runs.append(([], []))
        else:
            runs[-1][0].append(item)
    return [run for run in runs if run[0] or run[1]]


def run_host(system, scenario, simulator, folder):
    """Runs movra-host; its output lines (after the prompts are taken out), its exit status
    and what it wrote to its standard error."""
    arguments = ["--module", system.host_path(system.options.module),
                 "--observe-dir", system.host_path(os.path.join(folder, "observed"))]
    runs = host_runs(scenario)
    interactive = any(controls for _, controls in runs)
    # Over a pipe the prompt is shown only when asked for; it tells when a line is answered.
    command = system.host_command(arguments + ["--prompt"] if interactive
                                  else arguments + runs[0][0])
    # Standard error goes to a file: helper processes that Wine starts may inherit it and keep
    # it open after the host has ended.
    with open(os.path.join(folder, "host-stderr.txt"), "w+b") as errors:
        process = subprocess.Popen(command, env=system.host_environment(),
                                   stdin=subprocess.PIPE if interactive else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=errors,
                                   start_new_session=True, preexec_fn=end_with_parent)
        deadline = time.monotonic() + scenario.timeout
        output = b""

        def read_until(marker, after=0):
            """Reads the host's output until what came after its first `after` bytes ends with
            `marker`; with no marker, until the host has ended and its output is read."""
            nonlocal output
            descriptor = process.stdout.fileno()
            while True:
                if marker is not None and len(output) > after and output.endswith(marker):
                    return
                ended = process.poll() is not None
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise Failure("movra-host did not finish within %g s; output so far:\n%s"
                                  % (scenario.timeout, output.decode(errors="replace")))
                ready = select.select([descriptor], [], [], 0 if ended else min(remaining, 0.1))
                chunk = os.read(descriptor, 65536) if ready[0] else b""
                output += chunk
                if not chunk and (ended or ready[0]):
                    if marker is not None:
                        raise Failure("movra-host ended before its prompt; output:\n"
                                      + output.decode(errors="replace"))
                    if ended:
                        return

        try:
            if interactive:
                sent_at = 0
                for words, controls in runs:
                    read_until(PROMPT)
                    sent_at = len(output)
                    process.stdin.write(" ".join(words).encode() + b"\n")
                    process.stdin.flush()
                    if controls:
                        read_until(PROMPT, after=sent_at)
                        # Every action of the line has been answered: the controller changes.
                        for control in controls:
                            if isinstance(control, table.AnswersSent):
                                simulator.wait_answers_sent()
                            else:
                                simulator.control(control.command)
                read_until(PROMPT, after=sent_at)
                process.stdin.close()
            read_until(None)
            status = process.wait(timeout=max(1, deadline - time.monotonic()))
        except (Failure, subprocess.TimeoutExpired, OSError) as error:
            stop_group(process)
            raise Failure(str(error))
        finally:
            for stream in (process.stdin, process.stdout):
                if stream is not None and not stream.closed:
                    stream.close()
            if process.poll() is None:
                stop_group(process)
        errors.seek(0)
        error_text = errors.read().decode(errors="replace")
    text = output.decode(errors="replace")
    if interactive:
        text = text.replace(PROMPT.decode(), "")
    lines = text.splitlines()
    while lines and lines[-1] == "":
        lines.pop()
    return lines, status, error_text


def observe(system, scenario, scenario_folder):
    observe_folder = os.path.join(scenario_folder, "observed")
    prepare_settings(system, scenario.settings)
    started = time.monotonic()
    simulator = Simulator(system.options.sim, scenario_folder, system.link, scenario.sim)
    try:
        for command in scenario.controls:
            simulator.control(command)
        lines, status, errors = run_host(system, scenario, simulator, scenario_folder)
        speed = None
        if scenario.pty_speed is not None:
            speed = terminal_speed(simulator.pty)
    finally:
        sim_status = simulator.stop()
    seconds = time.monotonic() - started
    if sim_status != 0:
        raise Failure("movra-sim exited with %s: %s" % (sim_status, simulator.error_text()))
    if not lines:
        raise Failure("movra-host printed nothing; its errors:\n" + errors)

    notices = read_text(os.path.join(observe_folder, "notices.log"))
    icons = read_text(os.path.join(observe_folder, "notice-icons.log"))
    trace = read_text(os.path.join(observe_folder, "trace.log"))
    if notices is None or trace is None:
        raise Failure("movra-host recorded no observations; its errors:\n" + errors)
    settings = read_text(os.path.join(system.folder, "MetaMorph.ini")) \
        if os.path.isfile(os.path.join(system.folder, "MetaMorph.ini")) else None
    return Observed(
        module_line=lines[0], output=lines[1:], exit=status,
        notices=notices.splitlines(),
        icons=icons.splitlines() if icons is not None else None,
        trace=trace,
        sim_log=simulator.received(),
        settings_after=settings.splitlines() if settings is not None else None,
        pty_speed=speed, seconds=seconds)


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
        if isinstance(item, table.Repeat):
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


def compare(system, scenario, observed):
    places = system.places
    problems = []

    module = system.host_path(system.options.module)
    if observed.module_line != "module " + module:
        problems.append("first output line %r, expected %r" % (observed.module_line,
                                                                "module " + module))
    expected_output = [fill(line, places) for line in scenario.output]
    problems += diff("output", expected_output, lines_matching(expected_output, observed.output))
    if observed.exit != scenario.exit:
        problems.append("movra-host exit status %d, expected %d" % (observed.exit, scenario.exit))

    expected_notices = [escape_notice(fill(caption, places)) + "\t"
                        + escape_notice(fill(text, places)) for caption, text in scenario.notices]
    problems += diff("notices", expected_notices, observed.notices)
    if system.name == "wine":
        # Every notice is an error box, the supply warning's included.
        problems += diff("notice icons", ["error"] * len(observed.notices), observed.icons)

    # The trace is compared as one text; the diff shows it cut at its line feeds.
    expected_trace, repeat_problems = expand_repeats(
        [item if isinstance(item, table.Repeat) else fill(item, places)
         for item in scenario.trace],
        trace_pieces(observed.trace), lambda a, b: a == b)
    problems += ["trace: " + problem for problem in repeat_problems]
    problems += diff("trace", trace_pieces("".join(expected_trace)),
                     trace_pieces(observed.trace))

    expected_log, repeat_problems = expand_repeats(scenario.sim_log, observed.sim_log,
                                                   lambda a, b: a == b)
    problems += ["simulator log: " + problem for problem in repeat_problems]
    problems += diff("received by the simulator", expected_log, observed.sim_log)

    if scenario.settings_after is not None:
        if observed.settings_after is None:
            problems.append("the settings file is missing afterwards")
        else:
            problems += diff("settings file", [fill(line, places)
                                               for line in scenario.settings_after],
                             [line for line in observed.settings_after if line.strip()])
    if scenario.pty_speed is not None and observed.pty_speed != scenario.pty_speed:
        problems.append("terminal speed %s, expected %s" % (observed.pty_speed,
                                                            scenario.pty_speed))
    return problems


# ---- Main --------------------------------------------------------------------------------

def parse_options(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="print the scenario names and stop")
    parser.add_argument("--platform", choices=("native", "wine"))
    parser.add_argument("--host", help="movra-host (movra-host.exe under Wine)")
    parser.add_argument("--module", help="libmovra.so, or Movra.dll under Wine")
    parser.add_argument("--sim", help="movra-sim")
    parser.add_argument("--wine", default="wine", help="the wine program (default: wine)")
    parser.add_argument("--wineserver", help="the wineserver program (default: beside wine)")
    parser.add_argument("--wineprefix", help="the Wine prefix to make afresh and use")
    parser.add_argument("--winearch", choices=("win32", "win64"),
                        help="the kind of prefix to make: win32 for the 32-bit build, win64 for "
                             "the 64-bit one (default: Wine's own choice)")
    parser.add_argument("--scenario", action="append", default=[],
                        help="run only this scenario (may be repeated)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the temporary folder (settings, logs, observations)")
    options = parser.parse_args(arguments)
    if not options.list:
        missing = [name for name in ("platform", "host", "module", "sim")
                   if getattr(options, name) is None]
        if options.platform == "wine" and options.wineprefix is None:
            missing.append("wineprefix")
        if missing:
            parser.error("needs " + ", ".join("--" + name for name in missing))
    return options


def main(arguments):
    # Stopped from outside, the run still ends its processes and removes its folders.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    options = parse_options(arguments)
    named = table.by_name()
    if options.list:
        for name in named:
            print(name)
        return 0
    unknown = [name for name in options.scenario if name not in named]
    if unknown:
        print("no scenario named " + ", ".join(unknown), file=sys.stderr)
        return 2
    chosen = [named[name] for name in options.scenario] or list(named.values())
    for path in (options.host, options.module, options.sim):
        if not os.path.isfile(path):
            print("no such file: " + path, file=sys.stderr)
            return 2

    # Short and of fixed length: the link's path is the port name on Linux (31 units at most).
    run_folder = tempfile.mkdtemp(prefix="mvs-", dir="/tmp")
    system = (Native if options.platform == "native" else Wine)(options, run_folder)
    passed = failed = 0
    started = time.monotonic()
    try:
        try:
            system.start()
        except Failure as error:
            print("set-up failed: %s" % error)
            return 1
        for number, scenario in enumerate(chosen, 1):
            expected = scenario.on(system.name)
            folder = os.path.join(run_folder, "%02d" % number)
            os.makedirs(folder)
            try:
                observed = observe(system, expected, folder)
                problems = compare(system, expected, observed)
                seconds = observed.seconds
            except Failure as error:
                problems = [str(error)]
                seconds = 0
            if problems:
                failed += 1
                print("FAIL %s [%s]" % (scenario.name, system.name))
                for problem in problems:
                    print("    " + problem)
            else:
                passed += 1
                print("PASS %s [%s] %.1f s" % (scenario.name, system.name, seconds))
            sys.stdout.flush()
    finally:
        try:
            system.finish()
        except Failure as error:
            print("clean-up: %s" % error)
        if options.keep:
            print("kept " + run_folder)
        else:
            shutil.rmtree(run_folder, ignore_errors=True)
    print("%s: %d scenarios in %.0f s" % (system.name, passed + failed,
                                          time.monotonic() - started))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
