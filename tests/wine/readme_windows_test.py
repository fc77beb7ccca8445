#!/usr/bin/env python3
"""README-Windows.txt's Wine section, run as written with the x64 programs.

  readme_windows_test.py --readme packaging/README-Windows.txt --programs build/win64 \\
      --sim build/native/movra-sim --wineprefix DIR

In a fresh 64-bit prefix (DIR, in the build tree): the section's commands in their order, with
the stage's adapter (/dev/ttyUSB0) played by movra-sim on a pseudo-terminal and the programs
in a folder of their own, as the archive's x64 folder holds them.  The registry lines must
make the dosdevices link the section shows, movra-doctor.exe must name the simulator's
terminal behind COM3 as the section shows it for the adapter, and the xvfb-run form of the
--observe-dir example must open the driver and leave trace.log and notices.log in "trace".
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from movra_rig import Failure, Simulator, run_tool  # noqa: E402

COMMAND_TIMEOUT = 240
ADAPTER = "/dev/ttyUSB0"
SETTINGS = "[port]\r\nname=COM3\r\nbaudrate=115200\r\n[device]\r\nnumber=1\r\naxisX=2\r\naxisY=1\r\n"


def section(readme):
    text = open(readme, encoding="utf-8").read()
    start = text.index("7. Under Wine on Linux")
    end = text.find("\nLicence:", start)
    return text[start:end]


def commands_of(text):
    """The indented lines that start with a program the section runs."""
    return [line.strip() for line in text.splitlines()
            if re.match(r"^ {7}(wine|wineserver|xvfb-run|ls) ", line)]


def shown_port_line(text):
    return next(line.strip() for line in text.splitlines() if line.strip().startswith("* COM3"))


def run(command, environment, folder):
    done = subprocess.run(["bash", "-c", command], cwd=folder, env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=COMMAND_TIMEOUT)
    return done.returncode, done.stdout + done.stderr


def check(command, status, output, places):
    """What each kind of command must have done; the problems."""
    if command.startswith("wineserver -k"):
        # 1: no server was running any more, which the restart needs just as well.
        return [] if status in (0, 1) else ["exit status %d: %s" % (status, output)]
    if status != 0 and not command.startswith("wine movra-doctor.exe"):
        return ["exit status %d: %s" % (status, output)]
    if command.startswith("ls -l"):
        if "com3 -> " + places["adapter"] not in output:
            return ["no link com3 -> %s: %s" % (places["adapter"], output)]
    if command.startswith("wine movra-doctor.exe"):
        wanted = places["shown"].replace(ADAPTER, places["device"]).replace(
            "/home/lab/.wine", places["prefix"])
        wanted = re.escape(wanted).replace(r"Serial2", r"Serial\d+")
        if not re.search(wanted, output):
            return ["no line like %r in:\n%s" % (places["shown"], output)]
    if command.startswith("xvfb-run"):
        trace = os.path.join(places["folder"], "trace")
        with open(os.path.join(trace, "trace.log"), encoding="utf-8", errors="replace") as log:
            if "Movra: OpenDriver()" not in log.read():
                return ["trace/trace.log holds no OpenDriver() line"]
        if not os.path.isfile(os.path.join(trace, "notices.log")):
            return ["no trace/notices.log"]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--programs", required=True, help="the folder of the x64 programs")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--wineprefix", required=True)
    options = parser.parse_args()

    text = section(options.readme)
    commands = commands_of(text)
    if len(commands) < 5:
        print("FAIL the Wine section shows %d commands: %s" % (len(commands), commands))
        return 1
    prefix = os.path.abspath(options.wineprefix)
    shutil.rmtree(prefix, ignore_errors=True)
    work = tempfile.mkdtemp(prefix="mvw-", dir="/tmp")
    folder = os.path.join(work, "x64")
    os.makedirs(folder)
    for name in ("Movra.dll", "movra-host.exe", "movra-doctor.exe"):
        shutil.copy(os.path.join(options.programs, name), folder)
    environment = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree=;mshtml=")
    for name in ("DISPLAY", "MOVRA_TRACE", "MOVRA_NOTICE_LOG"):
        environment.pop(name, None)
    simulator = None
    problems = []
    try:
        run_tool(["wine", "wineboot", "-i"], env=environment, timeout=COMMAND_TIMEOUT)
        simulator = Simulator(options.sim, work, os.path.join(work, "ttyUSB0"), [])
        places = {"adapter": simulator.link, "device": os.path.realpath(simulator.link),
                  "prefix": prefix, "folder": folder, "shown": shown_port_line(text)}
        for command in commands:
            if command.startswith("wine movra-doctor.exe"):
                # The settings the section asks for before the doctor runs.
                users = [u for u in os.listdir(os.path.join(prefix, "drive_c", "users"))
                         if u != "Public"]
                settings = os.path.join(prefix, "drive_c", "users", users[0], "AppData",
                                        "Roaming", "Movra Technologies")
                os.makedirs(settings, exist_ok=True)
                with open(os.path.join(settings, "MetaMorph.ini"), "w", newline="") as file:
                    file.write(SETTINGS)
            try:
                status, output = run(command.replace(ADAPTER, simulator.link), environment,
                                     folder)
            except subprocess.TimeoutExpired:
                problems.append("%s: did not finish within %d s" % (command, COMMAND_TIMEOUT))
                break
            found = check(command, status, output, places)
            problems += ["%s: %s" % (command, problem) for problem in found]
            print("%s  %s" % ("FAIL" if found else "ok  ", command))
    except Failure as error:
        problems.append(str(error))
    finally:
        subprocess.run(["wineserver", "-k"], env=environment, capture_output=True, timeout=60)
        subprocess.run(["wineserver", "-w"], env=environment, capture_output=True, timeout=60)
        if simulator:
            simulator.stop()
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
