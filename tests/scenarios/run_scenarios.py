#!/usr/bin/env python3
"""Runs the scenario table (scenarios.py) against one build of the Movra module.

  run_scenarios.py --list
  run_scenarios.py --platform native --host build/native/movra-host \\
      --module build/native/libmovra.so --sim build/native/movra-sim [--scenario NAME]...
  tests/support/with_display.py run_scenarios.py --platform wine --winearch win32 \\
      --host build/win32/movra-host.exe --module build/win32/Movra.dll \\
      --sim build/native/movra-sim --wineprefix DIR
  (the 64-bit build likewise: --winearch win64, build/win64)

For every scenario: a movra-sim of its own on a pseudo-terminal, the settings file written, the
host run with --observe-dir, and then the host's output, its exit status, the notices, the trace,
what the simulator received and, where the scenario says so, the settings file and the terminal's
speed compared with the table.  A mismatch is shown as a diff; the exit status is 1 when any
scenario failed.

With --sinks on, the host is the C test host of the module's notice and trace sinks
(tests/wine/sink_host.c, which speaks movra-host's words for the entry points) and only the
scenarios that show a notice run: each notice must arrive at the sink, the trace likewise, the
controller must receive the same lines, and no message box may open.  With --sinks off the same
host sets no sink, and every notice must open its message box instead (which shows that the
host sees a box when one opens).

Under Wine everything runs in one X server (so that message boxes are shown and answered): run
the script under tests/support/with_display.py (or xvfb-run -a).  The Wine prefix is made afresh at the start of the run, of the
kind --winearch names (a 64-bit program needs a 64-bit prefix; a 32-bit one runs in either, in a
64-bit prefix as on 64-bit Windows); COM5 is mapped to a fixed link that each scenario's
simulator points at its terminal, COM8 and COM1 to a path that does not exist.  The prefix's
wineserver is stopped at the end.
"""

import argparse
import faulthandler
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

sys.dont_write_bytecode = True  # leave no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import scenarios as table  # noqa: E402
from movra_rig import (  # noqa: E402
    PROMPT, Failure, HostPrompt, Native, PipeOutput, Simulator, Wine, diff, end_with_parent,
    escape_notice, expand_repeats, fill, lines_matching, prepare_settings, read_text, send_to,
    stop_group, terminal_speed, trace_pieces)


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
    boxes: list = None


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
    if system.options.sinks == "off":
        arguments.append("--no-sinks")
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
        host = HostPrompt(PipeOutput(process), send_to(process), scenario.timeout)
        try:
            if interactive:
                host.read_to_prompt()
                for words, controls in runs:
                    host.send(" ".join(words))
                    host.read_to_prompt()
                    # Every action of the line has been answered: the controller changes.
                    for control in controls:
                        if isinstance(control, table.AnswersSent):
                            simulator.wait_answers_sent()
                        else:
                            simulator.control(control.command)
                process.stdin.close()
            host.read_to_end()
            status = process.wait(timeout=max(1, host.remaining()))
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
    text = host.output.decode(errors="replace")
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
    boxes = read_text(os.path.join(observe_folder, "boxes.log"))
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
        pty_speed=speed, seconds=seconds,
        boxes=boxes.splitlines() if boxes is not None else None)


# ---- Comparison --------------------------------------------------------------------------

def compare(system, scenario, observed):
    places = system.places
    problems = []

    module = system.host_path(system.options.module)
    if observed.module_line != "module " + module:
        problems.append("first output line %r, expected %r"
                        % (observed.module_line, "module " + module))
    expected_notices = [escape_notice(fill(caption, places)) + "\t"
                        + escape_notice(fill(text, places)) for caption, text in scenario.notices]
    if system.options.sinks:
        problems += compare_sinks(system.options.sinks, expected_notices, observed)
    else:
        expected_output = [fill(line, places) for line in scenario.output]
        problems += diff("output", expected_output,
                         lines_matching(expected_output, observed.output))
        if observed.exit != scenario.exit:
            problems.append("movra-host exit status %d, expected %d"
                            % (observed.exit, scenario.exit))
        problems += diff("notices", expected_notices, observed.notices)
    if system.name == "wine" and not system.options.sinks:
        # Every notice is an error box, the supply warning's included.
        problems += diff("notice icons", ["error"] * len(observed.notices), observed.icons)

    # Without its sink the sink host's module writes the trace to the debugger, which that
    # host does not read.
    if system.options.sinks != "off":
        problems += compare_trace(scenario, observed, places)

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


def compare_trace(scenario, observed, places):
    """The trace, compared as one text; the diff shows it cut at its line feeds."""
    expected_trace, repeat_problems = expand_repeats(
        [item if isinstance(item, table.Repeat) else fill(item, places)
         for item in scenario.trace],
        trace_pieces(observed.trace), lambda a, b: a == b)
    return (["trace: " + problem for problem in repeat_problems]
            + diff("trace", trace_pieces("".join(expected_trace)), trace_pieces(observed.trace)))


def compare_sinks(sinks, expected_notices, observed):
    """The sink host's notices: at the sink and in no box, or, without sinks, in boxes."""
    if observed.boxes is None:
        return ["the host recorded no boxes.log: is it the sink host?"]
    if sinks == "on":
        return (diff("notices taken by the sink", expected_notices, observed.notices)
                + diff("message boxes opened", [], observed.boxes))
    return (diff("message boxes opened", expected_notices, observed.boxes)
            + diff("notices taken by the sink", [], observed.notices))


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
    parser.add_argument("--sinks", choices=("on", "off"),
                        help="--host is the sink test host (tests/wine/sink_host.c): run the "
                             "scenarios that show a notice, with the module's sinks set (on) or "
                             "not (off)")
    parser.add_argument("--time-limit", type=float,
                        help="seconds the whole run may take; past them it reports the scenario "
                             "it is in and where it waits, ends its processes and exits with 1 "
                             "(set it below the test's own time-out)")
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


class Watchdog:
    """Past the run's time limit: says which scenario was running and where every thread waits,
    ends the Wine processes, and exits; so that a wait that never ends is a failure that
    tells what it waited for, not a test killed at its time-out with nothing to show."""

    def __init__(self, limit, system):
        self.limit = limit
        self.system = system
        self.current = "the set-up"
        self.since = time.monotonic()
        self.timer = threading.Timer(limit, self.expire)
        self.timer.daemon = True
        self.timer.start()

    def entering(self, what):
        self.current = what
        self.since = time.monotonic()

    def expire(self):
        print("FAIL the run passed its time limit of %g s in %s, which began %.0f s ago; "
              "where each thread waits:" % (self.limit, self.current,
                                              time.monotonic() - self.since), flush=True)
        faulthandler.dump_traceback(file=sys.stdout, all_threads=True)
        sys.stdout.flush()
        try:
            self.system.finish()
        except Exception as error:  # the exit below must come whatever the clean-up meets
            print("clean-up: %s" % error, flush=True)
        os._exit(1)

    def cancel(self):
        self.timer.cancel()


def chosen_scenarios(options):
    """The scenarios to run; None, after saying why, when the command line is wrong."""
    named = table.by_name()
    unknown = [name for name in options.scenario if name not in named]
    if unknown:
        print("no scenario named " + ", ".join(unknown), file=sys.stderr)
        return None
    chosen = [named[name] for name in options.scenario] or list(named.values())
    if options.sinks:
        chosen = [scenario for scenario in chosen if scenario.on(options.platform).notices]
    for path in (options.host, options.module, options.sim):
        if not os.path.isfile(path):
            print("no such file: " + path, file=sys.stderr)
            return None
    return chosen


def run_scenario(system, scenario, folder):
    """Runs one scenario and prints its verdict; True when it passed."""
    expected = scenario.on(system.name)
    os.makedirs(folder)
    try:
        observed = observe(system, expected, folder)
        problems = compare(system, expected, observed)
        seconds = observed.seconds
    except Failure as error:
        problems = [str(error)]
        seconds = 0
    if problems:
        print("FAIL %s [%s]" % (scenario.name, system.name))
        for problem in problems:
            print("    " + problem)
    else:
        print("PASS %s [%s] %.1f s" % (scenario.name, system.name, seconds))
    sys.stdout.flush()
    return not problems


def main(arguments):
    # Stopped from outside, the run still ends its processes and removes its folders.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    options = parse_options(arguments)
    if options.list:
        for name in table.by_name():
            print(name)
        return 0
    chosen = chosen_scenarios(options)
    if chosen is None:
        return 2

    # Short and of fixed length: the link's path is the port name on Linux (31 units at most).
    run_folder = tempfile.mkdtemp(prefix="mvs-", dir="/tmp")
    system = (Native if options.platform == "native" else Wine)(options, run_folder)
    passed = failed = 0
    started = time.monotonic()
    watchdog = Watchdog(options.time_limit, system) if options.time_limit else None
    try:
        try:
            system.start()
        except Failure as error:
            print("set-up failed: %s" % error)
            return 1
        for number, scenario in enumerate(chosen, 1):
            if watchdog:
                watchdog.entering("scenario %s" % scenario.name)
            if run_scenario(system, scenario, os.path.join(run_folder, "%02d" % number)):
                passed += 1
            else:
                failed += 1
    finally:
        if watchdog:
            watchdog.entering("the clean-up")
        try:
            system.finish()
        except Failure as error:
            print("clean-up: %s" % error)
        if options.keep:
            print("kept " + run_folder)
        else:
            shutil.rmtree(run_folder, ignore_errors=True)
    if watchdog:
        watchdog.cancel()
    print("%s: %d scenarios in %.0f s" % (system.name, passed + failed,
                                          time.monotonic() - started))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
