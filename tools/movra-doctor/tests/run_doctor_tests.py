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
TITLES = {"settings file": "settings", "port": "port", "controller": "controller",
          "axes": "axes", "homing, warnings": "homing"}
STATUS_LINE = re.compile(r"^(ok|warn|FAIL|skip) +(settings file|port|controller|axes|"
                         r"homing, warnings) ", re.M)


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


def run_doctor(system, arguments, environment, as_nobody):
    """Runs the doctor; its output, exit status, standard error and run time.  The output goes
    to files, not pipes: helper processes that Wine starts may inherit them and keep them open
    after the doctor has ended."""
    started = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(system.doctor_command(arguments), env=environment,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   preexec_fn=drop_to_nobody if as_nobody else
                                   rig.end_with_parent)
        try:
            status = process.wait(timeout=DOCTOR_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise rig.Failure("movra-doctor %s did not finish within %d s"
                              % (" ".join(arguments), DOCTOR_TIMEOUT))
        out.seek(0)
        err.seek(0)
        output = out.read().decode("utf-8", errors="replace").replace("\r\n", "\n")
        errors = err.read().decode("utf-8", errors="replace")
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


def text_statuses(output):
    return {TITLES[title]: level for level, title in STATUS_LINE.findall(output)}


def run_case(system, case, folder):
    """Runs one case; the list of problems found."""
    problems = []
    places = dict(system.places)
    places["{pid}"] = str(os.getpid())
    environment = system.host_environment()
    as_nobody = case.setup in ("no-permission", "group-permission")
    holder = None
    terminal_user = None
    simulator = rig.Simulator(system.options.sim, folder, system.link, case.sim)
    try:
        for command in case.control:
            simulator.control(command)
        if case.setup == "fresh-home":
            home = os.path.join(folder, "home")
            os.makedirs(home)
            for name in ("APPDATA", "XDG_CONFIG_HOME"):
                environment.pop(name, None)
            environment["HOME"] = home
            config = os.path.join(home, ".config")
            ini_path = os.path.join(config, "Movra Technologies", "MetaMorph.ini")
            places["{ini}"] = ini_path
        else:
            ini_path = os.path.join(system.folder, "MetaMorph.ini")
            write_settings(system, case.settings, ini_path)
        if case.setup == "terminal-port":
            # A terminal's pseudo-terminal: a program runs in it, with it as standard input.
            master, slave = os.openpty()
            places["{terminal}"] = os.ttyname(slave)
            terminal_user = subprocess.Popen(["sleep", "600"], stdin=slave,
                                             stdout=subprocess.DEVNULL, preexec_fn=rig.end_with_parent)
            os.close(slave)
        if case.setup in ("busy", "shared"):
            holder = os.open(system.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            if case.setup == "busy":
                fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if case.setup == "no-permission":
            os.chmod(simulator.pty, 0o600)
        if case.setup == "group-permission":
            os.chown(simulator.pty, 0, grp.getgrnam("dialout").gr_gid)
            os.chmod(simulator.pty, 0o660)
        if as_nobody:
            for path in (system.run_folder, folder, system.appdata):
                os.chmod(path, 0o755)
            for root, folders, files in os.walk(system.appdata):
                for name in [root] + [os.path.join(root, item) for item in folders + files]:
                    os.chown(name, NOBODY, NOBODY)
            places["{user}"] = pwd.getpwuid(NOBODY).pw_name
            places["{group}"] = grp.getgrgid(os.stat(simulator.pty).st_gid).gr_name
        before = open(ini_path, "rb").read() if os.path.exists(ini_path) else None

        arguments = [rig.fill(argument, places) for argument in case.args]
        if case.setup.startswith("terminal:"):
            output, status, errors, _ = run_doctor_at_terminal(
                system, arguments, environment, case.setup.split(":", 1)[1].encode() + b"\n")
        else:
            output, status, errors, _ = run_doctor(system, arguments, environment, as_nobody)
        documents = []
        # A second run after --write, --unpark or --home would find nothing left to change.
        if not {"--write", "--unpark", "--home"} & set(case.args):
            json_output, json_status, _, _ = run_doctor(
                system, arguments + ["--json"], environment, as_nobody)
            if json_status != status:
                problems.append("--json exit %d, text exit %d" % (json_status, status))
            try:
                documents.append(json.loads(json_output))
            except ValueError as error:
                problems.append("--json output does not parse: %s\n%s" % (error, json_output))
        after = open(ini_path, "rb").read() if os.path.exists(ini_path) else None
        # A check never changes the stage: no move, no homing, no parking, no clearing, but for
        # what the case lets it send.
        for line in simulator.received():
            if (re.search(r"move|findrange|parking (park|unpark)|warnings clear", line) and
                    not any(re.search(allowed, line) for allowed in case.sends)):
                problems.append("the doctor sent %r" % line)
    finally:
        if holder is not None:
            os.close(holder)
        if terminal_user is not None:
            terminal_user.kill()
            terminal_user.wait()
            os.close(master)
        simulator.stop()

    if status != case.exit:
        problems.append("exit %d, expected %d" % (status, case.exit))
    if errors.strip():
        problems.append("standard error: " + errors.strip())
    found = text_statuses(on_screen(output))
    for check, level in case.statuses.items():
        if found.get(check) != level:
            problems.append("check %s: %s, expected %s" % (check, found.get(check), level))
    if len(found) != len(TITLES):
        problems.append("%d check lines, expected %d" % (len(found), len(TITLES)))
    for document in documents:
        from_json = {check["id"]: check["status"] for check in document["checks"]}
        if from_json != found:
            problems.append("JSON statuses %s differ from the text's %s" % (from_json, found))
        if document["works"] != (case.exit == 0):
            problems.append("JSON works=%s with exit %d" % (document["works"], case.exit))
        if document["settings_file"] != places["{ini}"]:
            problems.append("JSON settings_file %r" % document["settings_file"])
        shown = [(notice["caption"], notice["text"])
                 for check in document["checks"] for notice in check["notices"]]
        for caption, text in case.notices:
            wanted = (caption, rig.fill(text, places))
            if wanted not in shown:
                problems.append("no notice %r among %r" % (wanted, shown))
        problems += json_setting_problems(case, document)
    wanted = case.wine_expect if system.name == "wine" and case.wine_expect else case.expect
    for item in wanted:
        if isinstance(item, str):
            if rig.fill(item, places) not in output:
                problems.append("missing: " + rig.fill(item, places))
        elif not fill_pattern(item, places).search(output):
            problems.append("no match: " + fill_pattern(item, places).pattern)
    expected_after = before if case.after is None else rig.fill(case.after, system.places).encode()
    if after != expected_after:
        problems.append("settings file afterwards:\n%r\nexpected:\n%r" % (after, expected_after))
    if case.setup == "fresh-home" and os.path.exists(os.path.join(folder, "home", ".config")):
        problems.append("the doctor created ~/.config")
    if problems:
        problems.append("output:\n" + output)
    elif system.options.show:
        print("---- %s (movra-doctor %s)\n%s" % (case.name, " ".join(case.args), output))
    return problems


def check_usage(system):
    """--help, --version and a bad option."""
    problems = []
    environment = system.host_environment()
    output, status, _, _ = run_doctor(system, ["--help"], environment, False)
    for word in ("--scan", "--write", "--json", "--version", "Exit status", "settings file",
                 "port", "controller", "axes", "homing", "150 ms", "never sends a move",
                 "--try-moves", "--unpark", "--home", "--port PATH"):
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


def main(arguments):
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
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
    named = table.by_name()
    if options.list:
        platform = options.platform or "native"
        for name, case in named.items():
            if platform in case.platforms:
                print(name)
        return 0
    if not options.platform or not options.doctor or not options.sim:
        parser.error("needs --platform, --doctor and --sim")
    if options.platform == "wine" and not options.wineprefix:
        parser.error("needs --wineprefix under Wine")
    unknown = [name for name in options.case if name not in named]
    if unknown:
        print("no case named " + ", ".join(unknown), file=sys.stderr)
        return 2
    chosen = [named[name] for name in options.case] or \
        [case for case in named.values() if options.platform in case.platforms]

    if any(case.setup == "no-permission" for case in chosen) and os.geteuid() != 0:
        # Only root can run the doctor as a user without the terminal's permission.
        print("SKIP: the no-permission case needs root")
        return 77 if len(chosen) == 1 else 1
    run_folder = tempfile.mkdtemp(prefix="mvd-", dir="/tmp")
    system = (Native if options.platform == "native" else Wine)(options, run_folder)
    failed = 0
    try:
        system.start() if options.platform == "native" else system.start(needs_display=False)
        if options.usage:
            problems = check_usage(system)
            print("%s usage [%s]" % ("FAIL" if problems else "PASS", system.name))
            for problem in problems:
                print("    " + problem)
            failed += bool(problems)
        for number, case in enumerate(chosen, 1):
            folder = os.path.join(run_folder, "%02d" % number)
            os.makedirs(folder)
            started = time.monotonic()
            try:
                problems = run_case(system, case, folder)
            except rig.Failure as error:
                problems = [str(error)]
            print("%s %s [%s] %.1f s" % ("FAIL" if problems else "PASS", case.name, system.name,
                                         time.monotonic() - started))
            for problem in problems:
                print("    " + problem.replace("\n", "\n    "))
            failed += bool(problems)
            sys.stdout.flush()
    except rig.Failure as error:
        print("set-up failed: %s" % error)
        failed += 1
    finally:
        system.finish()
        if options.keep:
            print("kept " + run_folder)
        else:
            shutil.rmtree(run_folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
