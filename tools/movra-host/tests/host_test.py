#!/usr/bin/env python3
"""Tests of movra-host: real runs of the program against the fake module, real files.

Runs the Linux build directly, or with --wine the Windows build under Wine (inside one X
server, such as xvfb-run gives, so that message boxes can be shown and answered).
"""

import argparse
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
import movra_rig as rig  # noqa: E402

OPTIONS = None
TIMEOUT = 60

OPENED = "OpenDriver(&handle) -> 1, handle 0x5"
NOT_OPENED = ("OpenDriver(&handle) -> 1, no driver: the driver did not open (1 means only that "
              "the settings file was not refused); its notice says why")
CLOSED = "CloseDriver(handle) -> 1"
TRACE_OPEN = "movra-fake: OpenDriver\n"
TRACE_CLOSE = "movra-fake: CloseDriver\n"


def answered():
    """What the fake traces on Windows once its message box was answered with OK (IDOK = 1)."""
    return "movra-fake: notice answered 1\n" if OPTIONS.wine else ""


def host_path(path):
    """A path as the program under test takes it."""
    return rig.windows_path(path) if OPTIONS.wine else os.path.abspath(path)


def host_command(arguments, host=None):
    command = [host or OPTIONS.host] + list(arguments)
    return [OPTIONS.wine] + command if OPTIONS.wine else command


def host_environment(fake="", extra=None):
    if OPTIONS.wine:
        environment = rig.wine_environment(OPTIONS.wineprefix, os.environ.get("WINEARCH"))
    else:
        environment = dict(os.environ)
        for name in ("MOVRA_TRACE", "MOVRA_NOTICE_LOG"):
            environment.pop(name, None)
    environment["MOVRA_FAKE"] = fake
    environment.update(extra or {})
    return environment


def run_host(arguments, fake="", stdin="", host=None, environment=None):
    return subprocess.run(host_command(arguments, host), input=stdin, capture_output=True,
                          text=True, env=host_environment(fake, environment), timeout=TIMEOUT)


def read_file(path):
    with open(path, encoding="utf-8", newline="") as file:
        return file.read()


def lines_of(path):
    return read_file(path).splitlines()


# Each case runs once with --observe-dir.  "out" is every line after the "module ..." line;
# "notices" and "trace" are what the folder must hold afterwards; "icons" is checked on Windows.
CASES = [
    dict(name="queries of an open driver",
         actions="open count count:2 list name:1/1,64 usage:y pos:x range:x range:y close",
         exit=0,
         out=[OPENED,
              "GetNumberOfComponents(handle, 1) -> 1, count 2",
              "GetNumberOfComponents(handle, 2) -> 1, count 0",
              "GetNumberOfComponents(handle, 1) -> 1, count 2",
              'GetComponentName(handle, 1, 0, 64) -> 1, name "Movra Stage X" (terminated)',
              "ContinuousGetUsage(handle, 0) -> 1, usage 2",
              'GetComponentName(handle, 1, 1, 64) -> 1, name "Movra Stage Y" (terminated)',
              "ContinuousGetUsage(handle, 1) -> 1, usage 3",
              'GetComponentName(handle, 1, 1, 64) -> 1, name "Movra Stage Y" (terminated)',
              "ContinuousGetUsage(handle, 1) -> 1, usage 3",
              "ContinuousGetPosition(handle, 0) -> 1, position 0",
              "ContinuousGetRange(handle, 0) -> 1, minimum 0, maximum 20000",
              "ContinuousGetRange(handle, 1) -> 1, minimum -5000, maximum 5000",
              CLOSED],
         trace=TRACE_OPEN + TRACE_CLOSE),
    dict(name="moves to clamped and fractional targets",
         actions="open move:x=25000 sleep:600 pos:x move:y=-inf sleep:300 pos:y "
                 "move:x=1500.5 sleep:600 pos:x",
         exit=0,
         out=[OPENED,
              "ContinuousSetPosition(handle, 0, 25000) -> 1",
              "sleep 600 ms",
              "ContinuousGetPosition(handle, 0) -> 1, position 20000",
              "ContinuousSetPosition(handle, 1, -inf) -> 1",
              "sleep 300 ms",
              "ContinuousGetPosition(handle, 1) -> 1, position -5000",
              "ContinuousSetPosition(handle, 0, 1500.5) -> 1",
              "sleep 600 ms",
              "ContinuousGetPosition(handle, 0) -> 1, position 1500.5"],
         trace=TRACE_OPEN),
    # The host knows the clamp from a range read of the same axis, and of no other.
    dict(name="a move beyond a range read says where it is clamped",
         actions="open range:y move:y=45000 move:y=-7000.5 move:y=10 move:x=25000 close open "
                 "move:y=45000",
         exit=0,
         out=[OPENED,
              "ContinuousGetRange(handle, 1) -> 1, minimum -5000, maximum 5000",
              "ContinuousSetPosition(handle, 1, 45000) -> 1",
              "move:y=45000 \u2192 clamped to 5000 (the range -5000 to 5000 read before)",
              "ContinuousSetPosition(handle, 1, -7000.5) -> 1",
              "move:y=-7000.5 \u2192 clamped to -5000 (the range -5000 to 5000 read before)",
              "ContinuousSetPosition(handle, 1, 10) -> 1",
              "ContinuousSetPosition(handle, 0, 25000) -> 1",
              CLOSED,
              OPENED,
              # A new opening may read other settings: the range is read anew first.
              "ContinuousSetPosition(handle, 1, 45000) -> 1"],
         trace=TRACE_OPEN + TRACE_CLOSE + TRACE_OPEN),
    dict(name="refused calls show no outputs",
         actions="open pos:5 usage:-1 range:2 name:7 name:2/0 move:x=nan move:1=inf",
         exit=1,
         out=[OPENED,
              "ContinuousGetPosition(handle, 5) -> 0",
              "ContinuousGetUsage(handle, -1) -> 0",
              "ContinuousGetRange(handle, 2) -> 0",
              "GetComponentName(handle, 1, 7, 64) -> 0",
              "GetComponentName(handle, 2, 0, 64) -> 0",
              "ContinuousSetPosition(handle, 0, nan) -> 0",
              "ContinuousSetPosition(handle, 1, inf) -> 1"],
         trace=TRACE_OPEN),
    dict(name="name buffers too small for the name",
         actions="open name:x,5 name:y,0 name:x,-3 name:x,14 name:x,13",
         exit=1,
         out=[OPENED,
              'GetComponentName(handle, 1, 0, 5) -> 0, name "Movra" (not terminated)',
              "GetComponentName(handle, 1, 1, 0) -> 0",
              "GetComponentName(handle, 1, 0, -3) -> 0",
              'GetComponentName(handle, 1, 0, 14) -> 1, name "Movra Stage X" (terminated)',
              'GetComponentName(handle, 1, 0, 13) -> 0, name "Movra Stage X" (not terminated)'],
         trace=TRACE_OPEN),
    dict(name="a name written past its buffer",
         fake="overrun",
         actions="open name:x,4 name:x,64",
         exit=1,
         out=[OPENED,
              'GetComponentName(handle, 1, 0, 4) -> 1, name "Movr" (not terminated)',
              "GetComponentName wrote 10 bytes past the end of its 4-byte buffer",
              'GetComponentName(handle, 1, 0, 64) -> 1, name "Movra Stage X" (terminated)'],
         trace=TRACE_OPEN),
    dict(name="calls without an open driver",
         actions="pos:x count list settle:y",
         exit=1,
         out=["ContinuousGetPosition(handle, 0) -> 0",
              "GetNumberOfComponents(handle, 1) -> 0",
              "GetNumberOfComponents(handle, 1) -> 0",
              "settle 1: ContinuousGetPosition(handle, 1) -> 0"],
         trace=""),
    dict(name="handles set by hand",
         actions="open close pos:x handle:last pos:x handle:none pos:x handle:0x1f pos:x "
                 "open open",
         exit=1,
         out=[OPENED, CLOSED,
              "ContinuousGetPosition(handle, 0) -> 0",
              "handle set to 0x5",
              "ContinuousGetPosition(handle, 0) -> 0",
              "handle set to no driver",
              "ContinuousGetPosition(handle, 0) -> 0",
              "handle set to 0x1f",
              "ContinuousGetPosition(handle, 0) -> 0",
              OPENED, OPENED],
         trace=TRACE_OPEN + TRACE_CLOSE + TRACE_OPEN + TRACE_OPEN),
    dict(name="settings refused with an error notice",
         fake="refuse",
         actions="open",
         exit=1,
         out=["OpenDriver(&handle) -> 0, no driver"],
         notices=["Movra\tSettings file C:\\\\Movra\\\\movra.ini was refused:\\n"
                  "\\tline 3: speed is not a number"],
         icons=["error"],
         trace=lambda: TRACE_OPEN + answered()),
    dict(name="no driver, told in a notice with the default caption",
         fake="no-port",
         actions="open pos:x",
         exit=1,
         out=[NOT_OPENED, "ContinuousGetPosition(handle, 0) -> 0"],
         notices=["\tThe stage does not answer on COM3."],
         icons=["error"],
         trace=lambda: TRACE_OPEN + answered()),
    dict(name="a warning notice on close",
         fake="warn-on-close",
         actions="open close",
         exit=0,
         out=[OPENED, CLOSED],
         notices=["Movra\tStage Y was still moving."],
         icons=["warning"],
         trace=lambda: TRACE_OPEN + TRACE_CLOSE + answered()),
]


class HostTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="movra-host-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def assertModuleLine(self, line, module):
        self.assertEqual(line, "module " + host_path(module))

    def test_cases(self):
        for case in CASES:
            with self.subTest(case["name"]):
                observed = os.path.join(self.folder, re.sub(r"\W+", "-", case["name"]))
                result = run_host(["--module", host_path(OPTIONS.fake),
                                   "--observe-dir", host_path(observed)]
                                  + case["actions"].split(), fake=case.get("fake", ""))
                lines = result.stdout.splitlines()
                self.assertModuleLine(lines[0], OPTIONS.fake)
                self.assertEqual(lines[1:], case["out"], result.stderr)
                self.assertEqual(result.returncode, case["exit"], result.stderr)
                self.assertEqual(lines_of(os.path.join(observed, "notices.log")),
                                 case.get("notices", []))
                trace = case["trace"]
                self.assertEqual(read_file(os.path.join(observed, "trace.log")),
                                 trace() if callable(trace) else trace)
                if OPTIONS.wine:
                    self.assertEqual(lines_of(os.path.join(observed, "notice-icons.log")),
                                     case.get("icons", []))

    def test_settle_on_a_pipe_writes_one_line(self):
        result = run_host(["--module", host_path(OPTIONS.fake),
                           "open", "move:x=20000", "settle:x,5000", "pos:x"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.splitlines()[3:]
        # The fake covers 20000 units in 400 ms, so about five reads see it moving.
        self.assertEqual(len(lines), 2, lines)
        stopped = re.fullmatch(r"settle 0: stopped at 20000 after \d+ ms, from (\d+) in (\d+) "
                               r"reads", lines[0])
        self.assertIsNotNone(stopped, lines)
        self.assertLess(int(stopped[1]), 20000)
        self.assertGreaterEqual(int(stopped[2]), 3)
        self.assertEqual(lines[1], "ContinuousGetPosition(handle, 0) -> 1, position 20000")

    def test_settle_at_a_terminal_updates_its_line_in_place(self):
        if OPTIONS.wine:
            self.skipTest("a pseudo-terminal is no Windows console")
        master, slave = pty.openpty()
        process = subprocess.Popen(host_command(["--module", host_path(OPTIONS.fake), "open",
                                                 "move:x=20000", "settle:x,5000", "pos:x"]),
                                   stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                   env=host_environment(), start_new_session=True)
        os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(stop, process)
        output = LiveOutput(Descriptor(master)).rest()
        self.assertEqual(process.wait(timeout=TIMEOUT), 0, output)
        lines = output.split("\r\n")
        settle = [line for line in lines if "settle 0:" in line]
        self.assertEqual(len(settle), 1, lines)
        # Each state overwrites the one before it: a carriage return, the text, and blanks over
        # whatever was longer.
        states = [state.rstrip() for state in settle[0].split("\r") if state.strip()]
        positions = [int(re.fullmatch(r"settle 0: position (\d+)( after \d+ ms)?", state)[1])
                     for state in states[:-1]]
        self.assertGreaterEqual(len(positions), 2, states)
        self.assertEqual(positions, sorted(set(positions)), states)
        self.assertRegex(states[-1], r"^settle 0: stopped at 20000 after \d+ ms, from \d+ in "
                                     r"\d+ reads$")
        self.assertIn("ContinuousGetPosition(handle, 0) -> 1, position 20000", lines)

    def test_settle_gives_up_after_its_time_out(self):
        result = run_host(["--module", host_path(OPTIONS.fake),
                           "open", "move:x=20000", "settle:x,150"])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[-1], r"^settle 0: still moving after \d+ ms, at \d+, from \d+ "
                                    r"in \d+ reads$")
        self.assertEqual(len([line for line in lines if line.startswith("settle")]), 1, lines)

    def test_usage_errors_run_nothing(self):
        cases = [
            (["open", "bogus"], '"bogus": is not an action (see --help)'),
            (["open", "pos"], '"pos": needs an argument'),
            (["open", "move:x=fast"], '"move:x=fast": the target must be a number'),
            (["open", "move:z=5"], '"move:z=5": the axis must be'),
            (["open", "name:x,long"], '"name:x,long": the buffer length must be a number'),
            (["open", "name:x,1048577"], '"name:x,1048577": the buffer length must be at most'),
            (["open", "settle:x,-5"], '"settle:x,-5": the time-out must be'),
            (["open", "handle:maybe"], '"handle:maybe": expected none, last or a number'),
            (["open", "close:now"], '"close:now": takes no argument'),
            (["--frobnicate", "open"], "unknown option --frobnicate"),
            (["open", "--module"], "--module needs a value"),
        ]
        for arguments, complaint in cases:
            with self.subTest(arguments=arguments):
                result = run_host(["--module", host_path(OPTIONS.fake)] + arguments)
                self.assertEqual(result.returncode, 2)
                self.assertIn(complaint, result.stderr)
                self.assertNotIn("OpenDriver", result.stdout)

    def test_help_explains_every_action_and_option(self):
        result = run_host(["--help"])
        self.assertEqual(result.returncode, 0)
        for word in ["--module", "--observe-dir", "--help", "open", "close", "count[:CLASS]",
                     "name:AXIS[,LEN]", "name:CLASS/INDEX[,LEN]", "usage:AXIS", "pos:AXIS",
                     "range:AXIS", "move:AXIS=TARGET", "settle:AXIS[,MS]", "list", "sleep:MS",
                     "handle:none", "handle:last", "handle:VALUE", "quit", "notices.log",
                     "trace.log", "notice-icons.log", "Exit status", "help", "Up, Down",
                     "Caption: text", 'run "open" first']:
            self.assertIn(word, result.stdout)

    def test_missing_entry_points_are_named(self):
        result = run_host(["--module", host_path(OPTIONS.fake_incomplete), "open"])
        self.assertEqual(result.returncode, 2)
        missing = re.findall(r"lacks the entry point (\w+)", result.stderr)
        self.assertEqual(missing, ["GetComponentName", "ContinuousSetPosition"])
        self.assertNotIn("OpenDriver(", result.stdout)

    def test_a_module_that_does_not_load(self):
        absent = os.path.join(self.folder, "absent-module")
        result = run_host(["--module", host_path(absent), "open"])
        self.assertEqual(result.returncode, 2)
        self.assertIn("cannot load module " + host_path(absent), result.stderr)

    def test_default_module_sits_beside_the_program(self):
        program = os.path.join(self.folder, os.path.basename(OPTIONS.host))
        shutil.copy(OPTIONS.host, program)
        module = os.path.join(self.folder, "Movra.dll" if OPTIONS.wine else "libmovra.so")
        shutil.copy(OPTIONS.fake, module)
        result = run_host(["open"], host=program)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertModuleLine(lines[0], module)
        self.assertEqual(lines[1:], [OPENED])

    def test_version_names_the_release(self):
        result = run_host(["--version"])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "movra-host " + OPTIONS.version)
        self.assertIn("Copyright", lines[1])

    def test_installed_program_loads_the_installed_module(self):
        if OPTIONS.wine:
            self.skipTest("the Windows program only looks beside itself")
        # As installed: the program in bin/, the module only in the library folder.
        program = os.path.join(self.folder, "bin", os.path.basename(OPTIONS.host))
        module = os.path.normpath(os.path.join(self.folder, "bin", OPTIONS.installed_module))
        os.makedirs(os.path.dirname(program))
        os.makedirs(os.path.dirname(module))
        shutil.copy(OPTIONS.host, program)
        shutil.copy(OPTIONS.fake, module)
        result = run_host(["open"], host=program)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertModuleLine(lines[0], module)
        self.assertEqual(lines[1:], [OPENED])
        # A module beside the program still comes first.
        beside = os.path.join(self.folder, "bin", "libmovra.so")
        shutil.copy(OPTIONS.fake, beside)
        self.assertModuleLine(run_host(["open"], host=program).stdout.splitlines()[0], beside)

    def test_prompt_runs_each_line(self):
        """Lines from a pipe get no prompt; a line with a bad word runs none of its actions."""
        result = run_host(["--module", host_path(OPTIONS.fake)],
                          stdin="open pos:x\nbogus pos:y\n# only a comment\n\nclose\n")
        self.assertEqual(result.stdout.splitlines()[1:], [
            OPENED, "ContinuousGetPosition(handle, 0) -> 1, position 0", CLOSED])
        self.assertNotIn("movra>", result.stdout)
        self.assertIn('movra-host: "bogus": is not an action (type help)\n', result.stderr)
        self.assertEqual(result.returncode, 2)

    def test_prompt_stops_at_quit(self):
        result = run_host(["--module", host_path(OPTIONS.fake)],
                          stdin="open\npos:5 quit pos:x\nclose\n")
        self.assertEqual(result.stdout.splitlines()[1:], [
            OPENED, "ContinuousGetPosition(handle, 5) -> 0"])
        self.assertEqual(result.returncode, 1)

    def test_piped_run_ends_with_its_first_failure(self):
        """From a pipe, the exit status is the first failure's, and the last line on standard
        error names it; a run without failures says nothing."""
        cases = [
            ("open\npos:5\nbogus\n", 1,
             'exit status 1: the first failure was on input line 2: the action "pos:5" failed'),
            ("# a comment\nbogus open\npos:5\n", 2,
             'exit status 2: the first failure was on input line 2: "bogus": is not an action '
             "(type help); none of that line's actions ran"),
            ("open pos:x pos:7 pos:9\n", 1,
             'exit status 1: the first failure was on input line 1: the action "pos:7" failed'),
            ("open\nclose\n", 0, None),
        ]
        for stdin, status, summary in cases:
            with self.subTest(stdin=stdin):
                result = run_host(["--module", host_path(OPTIONS.fake)], stdin=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                if summary:
                    self.assertEqual(result.stderr.splitlines()[-1], "movra-host: " + summary)
                else:
                    self.assertNotIn("exit status", result.stderr)

    def test_prompt_on_a_pipe_when_asked_for(self):
        result = run_host(["--module", host_path(OPTIONS.fake), "--prompt"], stdin="open\n")
        self.assertEqual(result.stdout.splitlines()[1:], ["movra> " + OPENED, "movra> "])
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_calls_without_a_driver_say_what_to_do(self):
        """The call is still made and printed as ever; standard error tells how to get a
        driver, according to why there is none, and nothing when the handle was set by hand."""
        cases = [
            ([], "pos:x", 'no driver is open: run "open" first'),
            (["open", "close"], "range:y", 'no driver is open: it was closed; run "open" again'),
            (["open", "handle:none"], "pos:x", None),
        ]
        for before, call, advice in cases:
            with self.subTest(before=before, call=call):
                result = run_host(["--module", host_path(OPTIONS.fake)] + before + [call])
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stdout.splitlines()[-1], r"^Continuous\w+\(handle, \d\) -> 0$")
                if advice:
                    self.assertIn("movra-host: " + advice + "\n", result.stderr)
                else:
                    self.assertNotIn("no driver is open", result.stderr)
        # Observed, so that the notice of the failed open is answered on Windows.
        failed = run_host(["--module", host_path(OPTIONS.fake), "--observe-dir",
                           host_path(os.path.join(self.folder, "seen")), "open", "pos:x"],
                          fake="no-port")
        self.assertIn('movra-host: no driver is open: the last "open" gave none (its notice tells '
                      'why); put that right and run "open" again', failed.stderr)
        # A driver that is open gives no advice, even when a call fails.
        refused = run_host(["--module", host_path(OPTIONS.fake), "open", "pos:5"])
        self.assertEqual(refused.returncode, 1)
        self.assertNotIn("no driver is open", refused.stderr)

    def test_notices_reach_standard_error(self):
        """With or without observing, each notice is on standard error as "Caption: text" (the
        Linux module writes it; movra-host.exe copies each message box)."""
        for observing in (True, False):
            with self.subTest(observing=observing):
                observe = (["--observe-dir", host_path(os.path.join(self.folder, "seen"))]
                           if observing else [])
                if OPTIONS.wine and not observing:
                    continue  # a box nobody answers would wait for ever
                result = run_host(["--module", host_path(OPTIONS.fake)] + observe
                                  + ["open", "close"], fake="warn-on-close")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("Movra: Stage Y was still moving.\n", result.stderr)
        result = run_host(["--module", host_path(OPTIONS.fake), "--observe-dir",
                           host_path(os.path.join(self.folder, "seen")), "open"], fake="no-port")
        self.assertIn("Error: The stage does not answer on COM3.\n", result.stderr)

    def test_a_notice_shown_again_is_explained_once(self):
        """However movra-host learns of the notices (the observed folder, a notice log of its
        own, or one the user named), a text the driver shows again is explained once."""
        user_log = os.path.join(self.folder, "user-notices.log")
        ways = [("observed", ["--observe-dir", host_path(os.path.join(self.folder, "seen"))], {})]
        if not OPTIONS.wine:  # a box nobody answers would wait for ever
            ways += [("own log", [], {}), ("user's log", [], {"MOVRA_NOTICE_LOG": user_log})]
        for way, options, environment in ways:
            with self.subTest(way):
                result = run_host(["--module", host_path(OPTIONS.fake)] + options
                                  + ["open", "open", "open"], fake="no-port",
                                  environment=environment)
                self.assertEqual(result.stdout.splitlines()[1:], [NOT_OPENED] * 3)
                self.assertEqual(result.stderr.count("Error: The stage does not answer on COM3.\n"),
                                 3, result.stderr)
                notes = [line for line in result.stderr.splitlines() if "twice" in line]
                self.assertEqual(notes, [
                    'movra-host: the driver showed the notice "The stage does not answer on '
                    'COM3." twice (in two OpenDriver calls): the driver shows a notice at every '
                    "call that meets its cause"])
        if not OPTIONS.wine:
            self.assertEqual(lines_of(user_log), ["\tThe stage does not answer on COM3."] * 3)

    def test_help_action_lists_the_actions_and_the_prompt_keys(self):
        result = run_host(["--module", host_path(OPTIONS.fake)], stdin="help\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.splitlines()[1].startswith("Actions (AXIS is x, y"))
        for text in ["move:AXIS=TARGET", "handle:none", "handle:last", "Up, Down",
                     "completes an action", 'run "open" first']:
            self.assertIn(text, result.stdout)
        self.assertNotIn("--observe-dir", result.stdout)

    def test_prompt_at_a_terminal_edits_and_recalls_lines(self):
        if OPTIONS.wine:
            self.skipTest("the Windows console edits lines itself")
        master, slave = pty.openpty()
        environment = host_environment()
        environment["TERM"] = "xterm"
        environment["HOME"] = self.folder  # no ~/.editrc of the user's
        process = subprocess.Popen(host_command(["--module", host_path(OPTIONS.fake)]),
                                   stdin=slave, stdout=slave, stderr=slave, env=environment,
                                   start_new_session=True)
        os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(stop, process)
        terminal = LiveOutput(Descriptor(master))
        position = "ContinuousGetPosition(handle, 0) -> 0\r\n"

        def type_line(keys):
            # Keys typed before the line editor has the terminal in raw mode would be taken
            # by the kernel's line discipline (echoed as ^[[D, a line at each return).
            wait_for_raw_mode(master)
            os.write(master, keys)
            return terminal.until("movra> ")

        self.assertIn("module ", terminal.until("movra> "))
        # Ctrl-A goes to the start of the line, where the missing letter is typed.
        answer = type_line(b"os:x\x01p\r")
        self.assertIn(position, answer)
        self.assertIn('no driver is open: run "open" first', answer)
        self.assertNotIn("is not an action", answer)
        # Up recalls that line; Enter runs it again.
        answer = type_line(b"\x1b[A\r")
        self.assertIn(position, answer)
        self.assertNotIn("^[[A", answer)
        self.assertNotIn("is not an action", answer)
        # Left moves back into the typed text, which is then changed in the middle.
        answer = type_line(b"pos:yx\x1b[D\x7f\r")
        self.assertIn(position, answer)
        # Tab completes an action; Up twice reaches the line before the last.
        self.assertIn(OPENED, type_line(b"ope\t\r"))
        self.assertIn("ContinuousGetPosition(handle, 0) -> 1, position 0",
                      type_line(b"\x1b[A\x1b[A\r"))
        self.assertIn("completes an action", type_line(b"help\r"))
        self.assertIn("handle set to no driver", type_line(b"handle:n\t\r"))
        answer = type_line(b"bogus\r")
        self.assertIn('"bogus": is not an action (type help)', answer)
        # At a terminal the worst status counts, and no summary line follows.
        self.assertIn(OPENED, type_line(b"open\r"))
        os.write(master, b"\x04")  # Ctrl-D at an empty line ends
        self.assertEqual(process.wait(timeout=TIMEOUT), 2)
        self.assertNotIn("exit status", terminal.rest())

    def test_output_arrives_while_the_host_runs(self):
        # The sleep outlasts every wait below by far (a slow start under Wine included); the
        # clean-up kills the host, so its length costs nothing.
        process = subprocess.Popen(
            host_command(["--module", host_path(OPTIONS.fake), "open", "sleep:600000", "close"]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=host_environment())
        self.addCleanup(stop, process)
        reader = LiveOutput(process.stdout)
        # Before the sleep ends, the lines so far must have arrived.
        self.assertTrue(reader.until("\n").startswith("module "))
        self.assertEqual(reader.until("\n"), OPENED)
        self.assertEqual(reader.until("\n"), "sleep 600000 ms")
        self.assertIsNone(process.poll(), "the host should still be sleeping")

    def test_two_observing_hosts_at_once_each_record_their_own(self):
        """On Windows only one program can take the debug output at a time: the second host
        waits for the first instead of losing lines."""
        first_folder = os.path.join(self.folder, "first")
        first = subprocess.Popen(
            host_command(["--module", host_path(OPTIONS.fake), "--observe-dir",
                          host_path(first_folder), "open", "sleep:2000", "close"]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=host_environment())
        self.addCleanup(stop, first)
        LiveOutput(first.stdout).until("sleep 2000 ms\n")

        second_folder = os.path.join(self.folder, "second")
        second = run_host(["--module", host_path(OPTIONS.fake), "--observe-dir",
                           host_path(second_folder), "open", "close"], fake="warn-on-close")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(first.wait(timeout=TIMEOUT), 0)
        self.assertEqual(read_file(os.path.join(first_folder, "trace.log")),
                         TRACE_OPEN + TRACE_CLOSE)
        self.assertEqual(read_file(os.path.join(second_folder, "trace.log")),
                         TRACE_OPEN + TRACE_CLOSE + answered())

    def test_prompt_answers_while_running_with_observations_in_place(self):
        """Each answer comes before the next line is sent, and what the call showed is on file
        by the time its answer can be read.  --prompt shows the prompt on a pipe, so that a
        program driving the host knows when a line has been answered."""
        observed = os.path.join(self.folder, "observed")
        process = subprocess.Popen(
            host_command(["--module", host_path(OPTIONS.fake), "--observe-dir",
                          host_path(observed), "--prompt"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=host_environment("refuse,warn-on-close"))
        self.addCleanup(stop, process)
        reader = LiveOutput(process.stdout)
        self.assertTrue(reader.until("movra> ").startswith("module "))

        process.stdin.write(b"open\n")
        process.stdin.flush()
        self.assertEqual(reader.until("movra> "), "OpenDriver(&handle) -> 0, no driver\n")
        self.assertEqual(read_file(os.path.join(observed, "trace.log")),
                         TRACE_OPEN + answered())
        self.assertEqual(len(lines_of(os.path.join(observed, "notices.log"))), 1)

        process.stdin.write(b"handle:last handle:0x5 close\n")
        process.stdin.flush()
        self.assertEqual(reader.until("movra> "),
                         "handle set to no driver\nhandle set to 0x5\n" + CLOSED + "\n")
        self.assertEqual(read_file(os.path.join(observed, "trace.log")),
                         TRACE_OPEN + answered() + TRACE_CLOSE + answered())
        self.assertEqual(lines_of(os.path.join(observed, "notices.log"))[1],
                         "Movra\tStage Y was still moving.")

        process.stdin.close()
        self.assertEqual(process.wait(timeout=TIMEOUT), 1)


class WithTheDriverTest(unittest.TestCase):
    """What movra-host says about the real module's notices, against movra-sim on a
    pseudo-terminal (Linux build only; the scenario table covers the rest of its outcomes)."""

    def setUp(self):
        if not (OPTIONS.module and OPTIONS.sim):
            self.skipTest("needs --module and --sim")
        self.folder = tempfile.mkdtemp(prefix="movra-host-driver-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def start_sim(self, *options):
        """A simulator of its own, and settings that name its terminal; the system it runs on."""
        system = rig.Native(OPTIONS, self.folder)
        system.start()
        sim = rig.Simulator(OPTIONS.sim, self.folder, system.link, options)
        self.addCleanup(sim.stop)
        # The terminal itself: its link's path in the run folder may be longer than a port
        # name the driver reads.
        rig.prepare_settings(system, rig.settings_text(sim.pty, home_on_startup="never"))
        return system

    def run_driver(self, system, actions, environment=None):
        return run_host(["--module", OPTIONS.module] + actions,
                        environment=dict(system.host_environment(), **(environment or {})))

    def test_repeated_notices_are_explained(self):
        """A controller that lacks axis 2: the range query and the move (which reads the range
        first) each show the notice, and so does each of two moves, for a reason of its own; a
        silent controller: one move shows the communication
        notice twice, for its range read and for the move itself."""
        bad_axis = ('movra-host: the driver showed the notice "Invalid axis number 2" twice '
                    "(first in ContinuousGetRange, then in ContinuousSetPosition): a move first "
                    "reads the axis's range as ContinuousGetRange does, notices included, and then "
                    "moves")
        silent = ('movra-host: the driver showed the notice "There was an error communicating '
                  'with the Movra stage.\\nIs the stage connected?" twice (both in one '
                  "ContinuousSetPosition call): a move first reads the axis's range as "
                  "ContinuousGetRange does, notices included, and then moves")
        two_moves = ('movra-host: the driver showed the notice "Invalid axis number 2" twice '
                     "(in two ContinuousSetPosition calls): the driver shows a notice at every "
                     "call that meets its cause")
        cases = [
            (["--axes", "1,3", "--warnings", "none"], ["open", "range:x", "move:x=10", "move:x=20"],
             "Invalid axis number 2\n", 3, bad_axis),
            (["--axes", "1,3", "--warnings", "none"], ["open", "move:x=10", "move:x=20"],
             "Invalid axis number 2\n", 2, two_moves),
            (["--axes", "1,3", "--warnings", "none"], ["open", "move:x=10"],
             "Invalid axis number 2\n", 1, None),
            (["--fault", "silent"], ["open", "move:x=10"],
             "There was an error communicating with the Movra stage.\n", 2, silent),
        ]
        for sim_options, actions, notice, shown, note in cases:
            with self.subTest(sim=sim_options, actions=actions):
                result = self.run_driver(self.start_sim(*sim_options), actions)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(result.stderr.count(notice), shown, result.stderr)
                notes = [line for line in result.stderr.splitlines() if "twice" in line]
                self.assertEqual(notes, [note] if note else [])


    def test_a_trace_line_and_a_notice_never_share_a_line(self):
        """The driver's trace after a failed move ends without a line feed; with the trace on
        standard error, the notice that follows it still starts a line of its own."""
        system = self.start_sim("--warnings", "none", "--fault", "silent skip=2")
        result = self.run_driver(system, ["open", "move:x=10"], {"MOVRA_TRACE": "-"})
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        self.assertIn("Command 'move abs' failed.", lines)
        self.assertIn("Failed to Set Position: There was an error communicating with the Movra "
                      "stage.", lines)


def wait_for_raw_mode(master):
    """Waits until the terminal's far end has switched off canonical input, as a line editor
    does while it reads a line."""
    deadline = time.monotonic() + TIMEOUT
    while termios.tcgetattr(master)[3] & termios.ICANON:
        if time.monotonic() >= deadline:
            raise AssertionError("the terminal stayed in canonical mode for %d s" % TIMEOUT)
        time.sleep(0.005)


def stop(process):
    process.kill()
    process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            stream.close()


class Descriptor:
    """A bare file descriptor where a stream is expected."""

    def __init__(self, descriptor):
        self.descriptor = descriptor

    def fileno(self):
        return self.descriptor


class LiveOutput:
    """Reads a running program's output as it comes, with a deadline."""

    def __init__(self, stream):
        self.descriptor = stream.fileno()
        self.pending = b""

    def until(self, marker, timeout=TIMEOUT):
        marker = marker.encode()
        deadline = time.monotonic() + timeout
        while marker not in self.pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.descriptor], [], [], remaining)[0]:
                raise AssertionError("no %r in time; got %r" % (marker, self.pending))
            chunk = os.read(self.descriptor, 4096)
            if not chunk:
                raise AssertionError("output ended before %r; got %r" % (marker, self.pending))
            self.pending += chunk
        text, self.pending = self.pending.split(marker, 1)
        return text.decode()

    def rest(self, timeout=TIMEOUT):
        """Everything until the output ends."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.descriptor], [], [], remaining)[0]:
                raise AssertionError("the output did not end in time; got %r" % self.pending)
            try:
                chunk = os.read(self.descriptor, 4096)
            except OSError:  # a terminal whose other side has closed
                chunk = b""
            if not chunk:
                break
            self.pending += chunk
        text, self.pending = self.pending, b""
        return text.decode()


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--fake-incomplete", required=True)
    parser.add_argument("--version", required=True, help="the version --version must show")
    parser.add_argument("--installed-module",
                        help="(Linux) where an installed program finds the module, relative to "
                             "the program's folder")
    parser.add_argument("--module", help="(Linux) the real module, for the cases against it")
    parser.add_argument("--sim", help="(Linux) movra-sim, for the cases against the real module")
    parser.add_argument("--wine", help="run the Windows build with this wine")
    parser.add_argument("--wineprefix", help="the Wine prefix to use (made when missing)")
    OPTIONS, rest = parser.parse_known_args()
    if OPTIONS.wine:
        OPTIONS.wineprefix = os.path.abspath(
            OPTIONS.wineprefix or os.path.join(os.path.dirname(OPTIONS.host), "wineprefix"))
        rig.ensure_wine_prefix(OPTIONS.wine, host_environment())
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
