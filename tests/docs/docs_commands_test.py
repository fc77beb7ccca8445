#!/usr/bin/env python3
"""Every command that README.md and docs/development.md show is run, here or by a test.

  docs_commands_test.py --source DIR --build DIR --version X.Y.Z

A command is a line of a ```sh block (a trailing backslash continues it; a "#" after blanks
starts a comment), or a "$ " line of a ```text block (a transcript).  Each must match a row of
COVERAGE, which says how it is run:

  run    here, in a rehearsal: a private home whose settings file is the README's own (its port
         is a movra-sim on a pseudo-terminal, left at 38400 baud like the README's example), the
         build folder first on PATH, /tmp/ a private folder.  A block's commands run in order as
         one script and must succeed; a transcript's command must end with the line the
         transcript shows last for it.
  test   by the CTest test of that name, whose command holds the documented script and its
         options with their values (except those the row lets differ).
  script by a test script, which holds the command's words as the row gives them.
  suite  by scripts/run-tests.sh itself: the workflow preset exists and run-tests runs it.
  label  by the suite's tests of a label, which this tree has.

Every program the user's documents (README.md, docs/troubleshooting.md, docs/python.md) name
in build/native must be one that the quick start, scripts/run-demo.sh, builds.

A command no row covers fails the test, and so does a block that is neither ```sh nor one of
the kinds that hold no commands, or a command-like line indented as code outside a block.
"""

import argparse
import json
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

DOCUMENTS = ("README.md", "docs/development.md")
USER_DOCUMENTS = ("README.md", "docs/troubleshooting.md", "docs/python.md")
# What a build target of the quick start makes in build/native, when not its own name.
TARGET_FILES = {"movra": "libmovra.so"}
QUIET_KINDS = {"ini", "text", "python", ""}  # blocks whose lines are not commands (but "$ ")
RUN_TIMEOUT = 120
SIM_START_TIMEOUT = 30


@dataclass
class Row:
    pattern: str
    kind: str
    name: str = ""                 # test: the CTest test; script: the file; label: the label
    words: list = field(default_factory=list)   # script: what the file must hold
    differs: tuple = ()            # test: options whose values may differ


COVERAGE = [
    Row(r"scripts/run-demo\.sh", "test", "demo_session"),
    Row(r"scripts/run-tests\.sh", "suite"),
    Row(r"cmake --workflow --preset [\w-]+", "suite"),
    Row(r"cmake --preset native-wine", "suite"),
    Row(r"cmake --build --preset native-wine", "suite"),
    Row(r"ctest --preset native-wine -L (\w+)", "label"),
    Row(r"ctest --preset native-wine -L (\w+) --output-on-failure", "label"),
    Row(r"sudo dpkg -i build/native/packages/movra_{version}_amd64\.deb", "script",
        "tests/package/package_test.sh",
        ['deb="$native_dir/packages/${package}_${version}_amd64.deb"', 'dpkg -i "$deb"',
         "package=movra"]),
    Row(r"sudo dpkg --purge movra", "script", "tests/package/package_test.sh",
        ['dpkg --purge "$package"', "package=movra"]),
    Row(r"cmake --build --preset native --target package", "script",
        "tests/package/package_test.sh", ['cmake --build "$native_dir" --target package']),
    Row(r"cmake --build --preset win64 --target package", "script",
        "tests/package/package_test.sh", ['cmake --build "$win64_dir" --target package']),
    Row(r"python3 -m venv --system-site-packages \.venv", "script",
        "python/tests/test_install.py", ['"-m", "venv", "--system-site-packages"']),
    Row(r"(\.venv/bin/)?pip install \./python", "script", "python/tests/test_install.py",
        ['"-m", "pip", "install", "--no-index"', 'pip install ./python']),
    Row(r"python3 tools/movra-doctor/tests/differential_test\.py .*", "test",
        "doctor.differential", differs=("--seed",)),
    Row(r"python3 tests/vm/run_vm\.py .* --group (\w+)", "test", "vm.{0}"),
    Row(r"python3 tests/support/with_display\.py python3 tests/scenarios/run_scenarios\.py .*"
        r"--winearch win64 .*", "test", "wine64_scenarios"),
    Row(r"scripts/stress-tests\.sh --help", "run"),
    Row(r"(MOVRA_TRACE=- )?movra-host .*", "run"),
    Row(r"movra-doctor( --write </dev/null| --watch 1000 --report /tmp/line\.html)?", "run"),
    Row(r"build/native/movra-doctor --scan --port /tmp/ttyStage", "run"),
    Row(r"build/native/movra-sim .*", "run"),
    Row(r"until \[ -s /tmp/stage\.out \]; do sleep 0\.1; done", "run"),
]


class Problem(Exception):
    pass


# ---- Reading the documents ---------------------------------------------------------------

@dataclass
class Command:
    document: str
    line: int
    text: str
    block: int          # the block it belongs to
    shown_last: str = None  # a transcript's last output line for it


def commands_of(document, text):
    """The commands of a document, and the problems of its layout."""
    commands, problems = [], []
    lines = text.splitlines()
    kind, block, pending, start = None, 0, "", 0
    for number, line in enumerate(lines, 1):
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence and kind is None:
            kind, block = fence.group(1), block + 1
            if kind != "sh" and kind not in QUIET_KINDS:
                problems.append("%s:%d: a ```%s block; commands go into ```sh blocks, other "
                                "text into ```text" % (document, number, kind))
            continue
        if fence:
            kind = None
            continue
        if kind == "sh":
            code = re.sub(r"\s+#.*$", "", line).strip()
            if not code or code.startswith("#"):
                continue
            if not pending:
                start = number
            pending += code[:-1] + " " if code.endswith("\\") else code
            if not code.endswith("\\"):
                commands.append(Command(document, start, re.sub(r"\s+", " ", pending), block))
                pending = ""
        elif kind in ("text", "") and line.startswith("$ "):
            commands.append(Command(document, number, line[2:].strip(), block))
        elif kind in ("text", "") and commands and commands[-1].block == block \
                and commands[-1].document == document and line.strip():
            commands[-1].shown_last = line
        elif kind is None and re.match(r"^ {4}\S", line) and \
                (number < 2 or not lines[number - 2].strip()):
            problems.append("%s:%d: an indented code block; put it into a ```sh (or ```text) "
                            "block so that it is checked" % (document, number))
    return commands, problems


def row_for(command, version):
    for row in COVERAGE:
        match = re.fullmatch(row.pattern.replace("{version}", re.escape(version)), command.text)
        if match:
            return row, match
    return None, None


# ---- The rehearsal -----------------------------------------------------------------------

class Rehearsal:
    """A private home with the README's settings, a simulator as its stage, PATH and /tmp."""

    def __init__(self, options, readme):
        self.options = options
        # Short: the port's path is its name in the settings, 31 characters at most.
        self.folder = tempfile.mkdtemp(prefix="mvd-", dir="/tmp")
        self.home = os.path.join(self.folder, "home")
        self.tmp = os.path.join(self.folder, "tmp")
        os.makedirs(self.tmp)
        os.makedirs(os.path.join(self.home, ".config", "Movra Technologies"))
        self.port = os.path.join(self.folder, "ttyUSB0")
        self.sim = self.start_sim()
        settings = re.search(r"```ini\n(.*?)```", readme, re.S)
        if not settings:
            raise Problem("the README shows no settings file (```ini block)")
        with open(os.path.join(self.home, ".config", "Movra Technologies", "MetaMorph.ini"),
                  "w") as file:
            file.write(settings.group(1).replace("/dev/ttyUSB0", self.port))

    def start_sim(self):
        sim = subprocess.Popen(
            [os.path.join(self.options.build, "movra-sim"), "--baud", "38400", "--link",
             self.port], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True)
        ready = select.select([sim.stdout], [], [], SIM_START_TIMEOUT)[0]
        if not ready or not sim.stdout.readline():
            sim.kill()
            raise Problem("movra-sim did not start within %d s" % SIM_START_TIMEOUT)
        return sim

    def environment(self):
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith("MOVRA_") and name not in ("APPDATA",
                                                                         "XDG_CONFIG_HOME")}
        environment.update(HOME=self.home, TMPDIR=self.tmp,
                           PATH=self.options.build + os.pathsep + os.environ["PATH"])
        return environment

    def script(self, commands):
        text = "\n".join(command.text for command in commands)
        # /tmp/ first: the build folder may itself lie under /tmp.
        text = text.replace("/tmp/", self.tmp + "/")
        return text.replace("build/native/", self.options.build.rstrip("/") + "/")

    def run(self, commands):
        """Runs the commands as one script; its output, or a Problem."""
        process = subprocess.Popen(
            ["bash", "-e", "-c", self.script(commands)], cwd=self.options.source,
            env=self.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output = process.communicate(timeout=RUN_TIMEOUT)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output = process.communicate()[0].decode(errors="replace")
            raise Problem("still running after %d s; its output:\n%s" % (RUN_TIMEOUT, output))
        finally:
            try:  # what the script left in the background
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return process.returncode, output

    def close(self):
        self.sim.terminate()
        self.sim.wait(timeout=30)
        subprocess.run(["rm", "-rf", self.folder], check=False)


# ---- The checks --------------------------------------------------------------------------

def ctest_tests(build):
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True,
                           text=True, timeout=120, check=True).stdout
    tests = {}
    for test in json.loads(shown)["tests"]:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"),
                      [])
        tests[test["name"]] = (test.get("command", []), labels)
    return tests


def option_values(words):
    values = {}
    for at, word in enumerate(words):
        if word.startswith("--"):
            name, _, value = word.partition("=")
            if not value and at + 1 < len(words) and not words[at + 1].startswith("--"):
                value = words[at + 1]
            values[name] = value
    return values


def same_value(documented, registered):
    if "/" in documented:  # a path: the same file (libmovra.so: libmovra.so.1.0.0), wherever
        return os.path.basename(registered).startswith(os.path.basename(documented))
    return documented == registered


def check_test(command, row, match, tests):
    name = row.name.format(*match.groups())
    if name not in tests:
        return ["%s:%d: %r: no test %s in this tree" % (command.document, command.line,
                                                        command.text, name)]
    registered = tests[name][0]
    words = shlex.split(command.text)
    problems = []
    scripts = [word for word in words if word.endswith((".py", ".sh"))]
    for script in scripts:
        if not any(os.path.basename(part) == os.path.basename(script) for part in registered):
            problems.append("test %s does not run %s" % (name, script))
    have = option_values(registered)
    for option, value in option_values(words).items():
        if option not in have:
            problems.append("test %s does not give %s" % (name, option))
        elif option not in row.differs and not same_value(value, have[option]):
            problems.append("test %s gives %s %s, the document %s" % (name, option, have[option],
                                                                      value))
    return ["%s:%d: %r: %s" % (command.document, command.line, command.text, problem)
            for problem in problems]


def check_script(command, row, source):
    with open(os.path.join(source, row.name), encoding="utf-8") as file:
        text = file.read()
    return ["%s:%d: %r: %s no longer holds %r" % (command.document, command.line, command.text,
                                                    row.name, words)
            for words in row.words if words not in text]


def check_suite(command, source):
    with open(os.path.join(source, "CMakePresets.json"), encoding="utf-8") as file:
        presets = json.load(file)
    workflows = [preset["name"] for preset in presets["workflowPresets"]]
    with open(os.path.join(source, "scripts", "run-tests.sh"), encoding="utf-8") as file:
        runner = file.read()
    # The suites it starts: by name, or through a loop over names.
    run = set(re.findall(r"\b(?:whole_suite|configure_and_build|run_tests) ([\w-]+)", runner))
    for names in re.findall(r"for preset in ([\w -]+); do", runner):
        run.update(names.split())
    problems = []
    named = re.search(r"--preset ([\w-]+)", command.text)
    if named and named.group(1) not in workflows:
        problems.append("no workflow preset %s" % named.group(1))
    elif named and named.group(1) not in run:
        problems.append("scripts/run-tests.sh does not run the %s suite" % named.group(1))
    missing = [name for name in workflows if name != "native" and name not in run]
    if missing:
        problems.append("scripts/run-tests.sh runs no %s suite" % ", ".join(missing))
    return ["%s:%d: %r: %s" % (command.document, command.line, command.text, problem)
            for problem in problems]


def check_label(command, match, tests):
    label = match.group(1)
    if not any(label in labels for _, labels in tests.values()):
        return ["%s:%d: %r: no test of label %s in this tree" % (command.document, command.line,
                                                               command.text, label)]
    return []


def check_runs(runs, rehearsal):
    """Runs each block's commands (a transcript's one by one); the problems."""
    problems = []
    for commands in runs:
        transcript = commands[0].shown_last is not None
        for group in ([[command] for command in commands] if transcript else [commands]):
            where = "%s:%d" % (group[0].document, group[0].line)
            try:
                status, output = rehearsal.run(group)
            except Problem as problem:
                problems.append("%s: %s" % (where, problem))
                continue
            shown = group[-1].shown_last
            last = output.rstrip("\n").splitlines()[-1] if output.strip() else ""
            if transcript and last != shown:
                problems.append("%s: %r ends with %r, the document shows %r"
                                % (where, group[-1].text, last, shown))
            elif not transcript and status != 0:
                problems.append("%s: exit status %d; output:\n%s" % (where, status, output))
            else:
                print("ran   %s  %s" % (where, " && ".join(c.text for c in group)))
    return problems


def quick_start_problems(source):
    """The programs that the user's documents name in build/native and the quick start does
    not build."""
    with open(os.path.join(source, "scripts", "run-demo.sh"), encoding="utf-8") as file:
        targets = re.search(r"^demo_targets=\(([^)]*)\)", file.read(), re.M)
    if not targets:
        return ["scripts/run-demo.sh has no demo_targets=(...) line naming what it builds"]
    built = {TARGET_FILES.get(target, target) for target in targets.group(1).split()}
    problems = []
    for document in USER_DOCUMENTS:
        with open(os.path.join(source, document), encoding="utf-8") as file:
            text = file.read()
        for name in sorted(set(re.findall(r"build/native/([\w.+-]+)", text))):
            if name != "packages" and name not in built:
                problems.append("%s names build/native/%s, which scripts/run-demo.sh does not "
                                "build (its demo_targets: %s)" % (document, name,
                                                                   targets.group(1)))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)

    texts = {}
    commands, problems = [], []
    for document in DOCUMENTS:
        with open(os.path.join(options.source, document), encoding="utf-8") as file:
            texts[document] = file.read()
        found, layout = commands_of(document, texts[document])
        commands += found
        problems += layout
    problems += quick_start_problems(options.source)
    tests = ctest_tests(options.build)
    runs = []
    for command in commands:
        row, match = row_for(command, options.version)
        if row is None:
            problems.append("%s:%d: %r: no row of COVERAGE says which test runs it"
                            % (command.document, command.line, command.text))
        elif row.kind == "run":
            if runs and runs[-1][-1].block == command.block and \
                    runs[-1][-1].document == command.document:
                runs[-1].append(command)
            else:
                runs.append([command])
            continue
        elif row.kind == "test":
            problems += check_test(command, row, match, tests)
        elif row.kind == "script":
            problems += check_script(command, row, options.source)
        elif row.kind == "suite":
            problems += check_suite(command, options.source)
        elif row.kind == "label":
            problems += check_label(command, match, tests)
        if row is not None and row.kind != "run":
            print("%-5s %s:%d  %s" % (row.kind, command.document, command.line, command.text))

    rehearsal = Rehearsal(options, texts["README.md"])
    try:
        problems += check_runs(runs, rehearsal)
    finally:
        rehearsal.close()
    for problem in problems:
        print("FAIL " + problem)
    print("%d commands, %d problems" % (len(commands), len(problems)))
    return 1 if problems or not commands else 0


if __name__ == "__main__":
    sys.exit(main())
