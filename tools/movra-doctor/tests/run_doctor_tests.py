#!/usr/bin/env python3
"""Runs the movra-doctor scenario table (doctor_cases.py) against movra-sim.

  run_doctor_tests.py --list
  run_doctor_tests.py --platform native --doctor build/native/movra-doctor \\
      --sim build/native/movra-sim [--case NAME]...
  run_doctor_tests.py --platform wine --doctor build/win32/movra-doctor.exe \\
      --sim build/native/movra-sim --wineprefix DIR [--case NAME]...

For every case: a movra-sim of its own on a pseudo-terminal, the settings file written, then
movra-doctor run twice, once for its text and once with --json (except for a --write case,
whose second run would find nothing left to write).  Checked: the exit status, the status of
each check in the text and in the parsed JSON document (which must agree), the expected texts,
the notices in the JSON document, and the settings file's bytes afterwards (unchanged unless
the case writes).  Also checked once per run: --help, --version and a bad option (exit 2).
Under Wine the prefix is made afresh; COM5 is the simulator's terminal, COM8 and COM1 name a
path that does not exist.
"""

import argparse
import fcntl
import grp
import json
import os
import pty
import pwd
import select
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
import doctor_cases as table  # noqa: E402
import movra_rig as rig  # noqa: E402

DOCTOR_TIMEOUT = 240
NOBODY = 65534


class Checks:
    """The doctor's table of checks, as its --list-checks --json prints it: the section ids
    in order, each one's title, and the pattern of a status line of its text report."""

    def __init__(self, sections):
        self.ids = [section["id"] for section in sections]
        self.titles = {section["title"]: section["id"] for section in sections}
        self.status_line = re.compile(r"^(ok|warn|FAIL|skip) +(%s) " % "|".join(
            re.escape(title) for title in self.titles), re.M)

    def statuses(self, output):
        return {self.titles[title]: level for level, title in self.status_line.findall(output)}

    def expected(self, statuses):
        """A case's statuses; table.ALL_OK's "*" stands for every check it does not name."""
        if "*" not in statuses:
            return statuses
        return {check: statuses.get(check, statuses["*"]) for check in self.ids}


class Native(rig.Native):
    def doctor_command(self, arguments):
        return [self.options.doctor] + arguments


class Wine(rig.Wine):
    def doctor_command(self, arguments):
        return [self.options.wine, self.options.doctor] + arguments

    def host_environment(self):
        return self.environment()


def fill_pattern(pattern, places):
    source = pattern.pattern
    for place, value in places.items():
        source = source.replace(re.escape(place), re.escape(value)).replace(
            place.replace("{", r"\{").replace("}", r"\}"), re.escape(value))
    return re.compile(source)


def drop_to_nobody():
    rig.end_with_parent()
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


# What Wine says when, on a loaded machine, it now and then fails to start a program at all.
WINE_START_FAILED = "ShellExecuteEx failed"


def run_doctor(system, arguments, environment, as_nobody):
    """Runs the doctor; its output, exit status, standard error and run time.  Where Wine could
    not start it (the doctor never ran, so nothing was sent or written), it is started once
    more."""
    result = run_doctor_once(system, arguments, environment, as_nobody)
    if WINE_START_FAILED in result[0] + result[2]:
        print("    note: Wine could not start movra-doctor %s; started it again"
              % " ".join(arguments))
        result = run_doctor_once(system, arguments, environment, as_nobody)
    return result


def run_doctor_once(system, arguments, environment, as_nobody):
    """One run of the doctor."""
    started = time.monotonic()
    status, output, errors = rig.run_through_files(
        system.doctor_command(arguments), environment, DOCTOR_TIMEOUT,
        preexec_fn=drop_to_nobody if as_nobody else rig.end_with_parent)
    return output, status, errors, time.monotonic() - started


def run_doctor_at_terminal(system, arguments, environment, answer):
    """Runs the doctor with a terminal as its input and output; answers its question with
    `answer`.  Its output (the question included), exit status, no separate standard error, and
    run time."""
    started = time.monotonic()
    controller, terminal = pty.openpty()
    process = subprocess.Popen(system.doctor_command(arguments), env=environment,
                               stdin=terminal, stdout=terminal, stderr=terminal,
                               preexec_fn=rig.end_with_parent)
    os.close(terminal)
    output = b""
    answered = False
    deadline = time.monotonic() + DOCTOR_TIMEOUT
    try:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise rig.Failure("movra-doctor at a terminal did not finish within %d s"
                                  % DOCTOR_TIMEOUT)
            if not select.select([controller], [], [], remaining)[0]:
                continue
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the doctor has ended and closed the terminal
                break
            if not chunk:
                break
            output += chunk
            if not answered and output.endswith(b"[y/N] "):
                os.write(controller, answer)
                answered = True
        status = process.wait(timeout=DOCTOR_TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(controller)
    return output.decode("utf-8", errors="replace").replace("\r\n", "\n"), status, "", \
        time.monotonic() - started


def write_settings(system, settings, ini_path):
    """The case's settings file; a text's lone surrogates stand for bytes that are not UTF-8."""
    if not isinstance(settings, str) or settings in (rig.FILE_IS_FOLDER,
                                                     rig.FOLDER_IS_FILE):
        rig.prepare_settings(system, settings if settings is not None else rig.NO_FOLDER)
        return
    rig.prepare_settings(system, "")
    with open(ini_path, "wb") as file:
        file.write(rig.fill(settings, system.places).encode("utf-8", "surrogateescape"))


def json_setting_problems(case, document):
    """The JSON document's rows against the case's defaults_written and json_settings."""
    problems = []
    rows = {row["key"]: row for row in document["settings"]}
    for key, value in (case.defaults_written or {}).items():
        if rows.get(key, {}).get("default_written", "absent") != value:
            problems.append("JSON %s default_written %r, expected %r"
                            % (key, rows.get(key, {}).get("default_written"), value))
    for key, fields in (case.json_settings or {}).items():
        for name, value in fields.items():
            if rows.get(key, {}).get(name) != value:
                problems.append("JSON %s %s %r, expected %r"
                                % (key, name, rows.get(key, {}).get(name), value))
    return problems


def on_screen(output):
    """The output as a terminal shows it: a carriage return starts its line afresh (a progress
    line written over and over)."""
    return "\n".join(line.rsplit("\r", 1)[-1] for line in output.split("\n"))


class Run:
    """One case's run: what it set up, then what the doctor printed and left behind."""

    def __init__(self, system, case, folder):
        self.system, self.case, self.folder = system, case, folder
        self.places = dict(system.places, **{"{pid}": str(os.getpid())})
        self.environment = system.host_environment()
        self.as_nobody = case.setup in ("no-permission", "group-permission")
        self.ini_path = os.path.join(system.folder, "MetaMorph.ini")
        self.holder = None
        self.terminal = self.terminal_user = None  # the terminal-port set-up's
        self.simulator = None
        self.output, self.status, self.errors = "", None, ""
        self.documents, self.problems, self.received = [], [], []
        self.before = self.after = None


# ---- Set-ups: what a case's `setup` does before the doctor runs -----------------------------

def fresh_home(run):
    home = os.path.join(run.folder, "home")
    os.makedirs(home)
    for name in ("APPDATA", "XDG_CONFIG_HOME"):
        run.environment.pop(name, None)
    run.environment["HOME"] = home
    run.ini_path = os.path.join(home, ".config", "Movra Technologies", "MetaMorph.ini")
    run.places["{ini}"] = run.ini_path


def hold_port(run, lock):
    run.holder = os.open(run.system.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    if lock:
        fcntl.flock(run.holder, fcntl.LOCK_EX | fcntl.LOCK_NB)


def terminal_mode(run, mode, group):
    if group is not None:
        os.chown(run.simulator.pty, 0, grp.getgrnam(group).gr_gid)
    os.chmod(run.simulator.pty, mode)


def terminal_port(run):
    """A terminal's pseudo-terminal, {terminal}: a program runs in it, with it as standard
    input."""
    run.terminal, slave = os.openpty()
    run.places["{terminal}"] = os.ttyname(slave)
    run.terminal_user = subprocess.Popen(["sleep", "600"], stdin=slave,
                                         stdout=subprocess.DEVNULL,
                                         preexec_fn=rig.end_with_parent)
    os.close(slave)


LONG_SUFFIX = "-usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"


def long_link(run):
    """A stable name of the terminal as long as a USB adapter's under /dev/serial/by-id."""
    os.symlink(run.simulator.pty, run.system.link + LONG_SUFFIX)


SETUPS = {
    "terminal-port": terminal_port,
    "long-link": long_link,
    "fresh-home": fresh_home,
    "busy": lambda run: hold_port(run, lock=True),
    "shared": lambda run: hold_port(run, lock=False),
    "no-permission": lambda run: terminal_mode(run, 0o600, None),
    "group-permission": lambda run: terminal_mode(run, 0o660, "dialout"),
}


def hand_to_nobody(run):
    """The run's folders and settings to the user nobody, who runs the doctor."""
    for path in (run.system.run_folder, run.folder, run.system.appdata):
        os.chmod(path, 0o755)
    for root, folders, files in os.walk(run.system.appdata):
        for name in [root] + [os.path.join(root, item) for item in folders + files]:
            os.chown(name, NOBODY, NOBODY)
    run.places["{user}"] = pwd.getpwuid(NOBODY).pw_name
    run.places["{group}"] = grp.getgrgid(os.stat(run.simulator.pty).st_gid).gr_name


def prepare(run):
    if run.case.setup != "fresh-home":
        write_settings(run.system, run.case.settings, run.ini_path)
    SETUPS.get(run.case.setup, lambda run: None)(run)
    if run.as_nobody:
        hand_to_nobody(run)
    run.before = read_bytes(run.ini_path)


def read_bytes(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        return file.read()


def control(run):
    for command in run.case.control:
        run.simulator.control(command)


def run_doctor_for(run):
    """The doctor's text run, then (unless it changes something) its --json run; the case's
    control commands before each, so that a fault of a few answers meets both."""
    case = run.case
    arguments = [rig.fill(argument, run.places) for argument in case.args]
    control(run)
    if case.setup.startswith("terminal:"):
        answer = case.setup.split(":", 1)[1].encode() + b"\n"
        run.output, run.status, run.errors, _ = run_doctor_at_terminal(
            run.system, arguments, run.environment, answer)
    else:
        run.output, run.status, run.errors, _ = run_doctor(
            run.system, arguments, run.environment, run.as_nobody)
    # A second run after --write, --unpark or --home would find nothing left to change.
    if {"--write", "--unpark", "--home"} & set(case.args):
        return
    control(run)
    json_output, json_status, _, _ = run_doctor(
        run.system, arguments + ["--json"], run.environment, run.as_nobody)
    if json_status != run.status:
        run.problems.append("--json exit %d, text exit %d" % (json_status, run.status))
    try:
        run.documents.append(json.loads(json_output))
    except ValueError as error:
        run.problems.append("--json output does not parse: %s\n%s" % (error, json_output))


# ---- What is checked after a case's run: each a list of problems ---------------------------

def sent_only_questions(run, checks):
    """A check never changes the stage: no move, no homing, no parking, no clearing, but for
    what the case lets it send."""
    return ["the doctor sent %r" % line for line in run.received
            if re.search(r"move|findrange|parking (park|unpark)|warnings clear", line) and
            not any(re.search(allowed, line) for allowed in run.case.sends)]


def exit_and_errors(run, checks):
    problems = []
    if run.status != run.case.exit:
        problems.append("exit %d, expected %d" % (run.status, run.case.exit))
    if run.errors.strip():
        problems.append("standard error: " + run.errors.strip())
    return problems


def text_statuses(run, checks):
    found = checks.statuses(on_screen(run.output))
    problems = ["check %s: %s, expected %s" % (check, found.get(check), level)
                for check, level in checks.expected(run.case.statuses).items()
                if found.get(check) != level]
    if len(found) != len(checks.ids):
        problems.append("%d check lines, expected %d" % (len(found), len(checks.ids)))
    return problems


def json_document(run, checks, document):
    problems = []
    found = checks.statuses(on_screen(run.output))
    from_json = {check["id"]: check["status"] for check in document["checks"]}
    if from_json != found:
        problems.append("JSON statuses %s differ from the text's %s" % (from_json, found))
    if document["works"] != (run.case.exit == 0):
        problems.append("JSON works=%s with exit %d" % (document["works"], run.case.exit))
    if document["settings_file"] != rig.fill(run.case.settings_file, run.places):
        problems.append("JSON settings_file %r" % document["settings_file"])
    shown = [(notice["caption"], notice["text"])
             for check in document["checks"] for notice in check["notices"]]
    for caption, text in run.case.notices:
        wanted = (caption, rig.fill(text, run.places))
        if wanted not in shown:
            problems.append("no notice %r among %r" % (wanted, shown))
    return problems + json_setting_problems(run.case, document) + json_types(document)


NUMBER_KEYS = ("baudrate", "number", "axisX", "axisY")


def json_types(document):
    """Values as typed fields: numbers as numbers, the port name as a plain string; the ports
    and axes as arrays of objects."""
    problems = []
    for row in document["settings"]:
        wanted = int if row["key"] in NUMBER_KEYS else str
        if row["used"] is not None and type(row["used"]) is not wanted:
            problems.append("JSON %s used %r is not a %s" % (row["key"], row["used"],
                                                             wanted.__name__))
        if isinstance(row["used"], str) and row["used"].startswith('"'):
            problems.append("JSON %s used %r is quoted inside the string" % (row["key"],
                                                                            row["used"]))
    for port in document["ports"]:
        if not isinstance(port["name"], str) or not isinstance(port["holders"], list) or \
                not all(isinstance(holder["program"], str) for holder in port["holders"]):
            problems.append("JSON port %r" % port)
    for axis in document["axes"]:
        if not all(isinstance(axis[field], int) for field in ("axis", "minimum", "maximum")) \
                or axis["minimum"] > axis["maximum"]:
            problems.append("JSON axis %r" % axis)
    statuses = {check["id"]: check["status"] for check in document["checks"]}
    if statuses.get("axes") == "ok" and len(document["axes"]) != 2:
        problems.append("JSON axes %r with the axes check ok" % document["axes"])
    if statuses.get("port") == "ok" and not any(port["configured"] for port in document["ports"]):
        problems.append("JSON ports %r lack the configured one" % document["ports"])
    return problems


def json_documents(run, checks):
    return [problem for document in run.documents
            for problem in json_document(run, checks, document)]


def expected_texts(run, checks):
    case = run.case
    wanted = case.wine_expect if run.system.name == "wine" and case.wine_expect else case.expect
    problems = []
    for item in wanted:
        if isinstance(item, str):
            if rig.fill(item, run.places) not in run.output:
                problems.append("missing: " + rig.fill(item, run.places))
        elif not fill_pattern(item, run.places).search(run.output):
            problems.append("no match: " + fill_pattern(item, run.places).pattern)
    return problems


def settings_afterwards(run, checks):
    case = run.case
    expected = run.before if case.after is None else \
        rig.fill(case.after, run.system.places).encode()
    problems = []
    if run.after != expected:
        problems.append("settings file afterwards:\n%r\nexpected:\n%r" % (run.after, expected))
    if case.setup == "fresh-home" and os.path.exists(os.path.join(run.folder, "home",
                                                                  ".config")):
        problems.append("the doctor created ~/.config")
    return problems


AFTER_RUN = [sent_only_questions, exit_and_errors, text_statuses, json_documents,
             expected_texts, settings_afterwards]


def run_case(system, checks, case, folder):
    """Runs one case; the list of problems found."""
    run = Run(system, case, folder)
    run.simulator = rig.Simulator(system.options.sim, folder, system.link, case.sim)
    try:
        prepare(run)
        run_doctor_for(run)
        run.after = read_bytes(run.ini_path)
        run.received = run.simulator.received()
    finally:
        if run.holder is not None:
            os.close(run.holder)
        if run.terminal_user is not None:
            run.terminal_user.kill()
            run.terminal_user.wait()
            os.close(run.terminal)
        run.simulator.stop()
    problems = run.problems
    for check in AFTER_RUN:
        problems += check(run, checks)
    if problems:
        problems.append("output:\n" + run.output)
    elif system.options.show:
        print("---- %s (movra-doctor %s)\n%s" % (case.name, " ".join(case.args), run.output))
    return problems


def list_checks(system):
    """The doctor's own table of checks (--list-checks), in both its forms, which must agree."""
    environment = system.host_environment()
    output, status, _, _ = run_doctor(system, ["--list-checks", "--json"], environment, False)
    if status != 0:
        raise rig.Failure("movra-doctor --list-checks --json exit %d: %s" % (status, output))
    sections = json.loads(output)
    text, status, _, _ = run_doctor(system, ["--list-checks"], environment, False)
    rows = [line.split("\t") for line in text.splitlines()]
    if status != 0 or rows != [[s["id"], s["title"], s["help"]] for s in sections]:
        raise rig.Failure("movra-doctor --list-checks (exit %d) differs from its --json form:\n%s"
                          % (status, text))
    return Checks(sections)


def check_usage(system, checks):
    """--help, --version and a bad option."""
    problems = []
    environment = system.host_environment()
    output, status, _, _ = run_doctor(system, ["--help"], environment, False)
    words = ["--scan", "--write", "--json", "--version", "--list-checks", "Exit status",
             "150 ms", "never sends a move", "--try-moves", "--unpark", "--home", "--port PATH"]
    words += ["\n  " + title for title in checks.titles]
    for word in words:
        if word not in output:
            problems.append("--help lacks %r" % word)
    if status != 0:
        problems.append("--help exit %d" % status)
    output, status, _, _ = run_doctor(system, ["--version"], environment, False)
    if not re.match(r"movra-doctor \d+\.\d+\.\d+\n", output) or status != 0:
        problems.append("--version printed %r (exit %d)" % (output, status))
    output, status, errors, _ = run_doctor(system, ["--frobnicate"], environment, False)
    if status != 2 or "--frobnicate" not in errors or "--help" not in errors:
        problems.append("a bad option gave exit %d and %r" % (status, errors))
    return problems


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--platform", choices=("native", "wine"))
    parser.add_argument("--doctor")
    parser.add_argument("--sim")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--wineserver")
    parser.add_argument("--wineprefix")
    parser.add_argument("--case", action="append", default=[])
    parser.add_argument("--usage", action="store_true", help="check --help, --version, bad usage")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--show", action="store_true", help="print each passing case's output")
    options = parser.parse_args(arguments)
    if not options.list and (not options.platform or not options.doctor or not options.sim):
        parser.error("needs --platform, --doctor and --sim")
    if not options.list and options.platform == "wine" and not options.wineprefix:
        parser.error("needs --wineprefix under Wine")
    return options


def chosen_cases(options):
    """The cases named, or every case of the platform; None when a name is unknown."""
    named = table.by_name()
    unknown = [name for name in options.case if name not in named]
    if unknown:
        print("no case named " + ", ".join(unknown), file=sys.stderr)
        return None
    return [named[name] for name in options.case] or \
        [case for case in named.values() if options.platform in case.platforms]


def report(name, system, problems, seconds=None):
    timing = "" if seconds is None else " %.1f s" % seconds
    print("%s %s [%s]%s" % ("FAIL" if problems else "PASS", name, system.name, timing))
    for problem in problems:
        print("    " + problem.replace("\n", "\n    "))
    sys.stdout.flush()
    return bool(problems)


def run_all(system, options, chosen):
    """The usage check when asked for, then every chosen case; the number that failed."""
    checks = list_checks(system)
    failed = report("usage", system, check_usage(system, checks)) if options.usage else 0
    for number, case in enumerate(chosen, 1):
        folder = os.path.join(system.run_folder, "%02d" % number)
        os.makedirs(folder)
        started = time.monotonic()
        try:
            problems = run_case(system, checks, case, folder)
        except rig.Failure as error:
            problems = [str(error)]
        failed += report(case.name, system, problems, time.monotonic() - started)
    return failed


def main(arguments):
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    options = parse_arguments(arguments)
    if options.list:
        platform = options.platform or "native"
        print("\n".join(name for name, case in table.by_name().items()
                        if platform in case.platforms))
        return 0
    chosen = chosen_cases(options)
    if chosen is None:
        return 2
    if any(case.setup == "no-permission" for case in chosen) and os.geteuid() != 0:
        # Only root can run the doctor as a user without the terminal's permission.
        print("SKIP: the no-permission case needs root")
        return 77 if len(chosen) == 1 else 1
    run_folder = tempfile.mkdtemp(prefix="mvd-", dir="/tmp")
    system = (Native if options.platform == "native" else Wine)(options, run_folder)
    try:
        system.start() if options.platform == "native" else system.start(needs_display=False)
        failed = run_all(system, options, chosen)
    except rig.Failure as error:
        print("set-up failed: %s" % error)
        failed = 1
    finally:
        system.finish()
        if options.keep:
            print("kept " + run_folder)
        else:
            shutil.rmtree(run_folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
