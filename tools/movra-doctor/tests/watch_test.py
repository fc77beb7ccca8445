#!/usr/bin/env python3
"""movra-doctor --watch and --report against movra-sim's intermittent faults.

  watch_test.py --list
  watch_test.py --doctor build/native/movra-doctor --sim build/native/movra-sim [--case NAME]
      [--chromium PATH]

For every case: a movra-sim of its own on a pseudo-terminal, the settings file written, then
movra-doctor --watch with --json and --report.  The fault goes live once the watch has begun
(its first progress line on the pipe), so that the checks before it meet a clean line.  Then:
the exit status; the watch's counts, kind for kind, against the firings the simulator's
status counts; the verdict; and the report rendered by a headless Chromium (its DOM text holds
the verdict and the counts, a screenshot is not blank, a failed watch's histogram legend names
the failure kinds).  Chromium is found on PATH or given with --chromium or MOVRA_CHROMIUM.
"""

import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
import movra_rig as rig  # noqa: E402

# Upper bounds on waits for events, in seconds.
DOCTOR_TIMEOUT = 240
FIRST_PROGRESS_TIMEOUT = 60
BROWSER_TIMEOUT = 120

KINDS = ("no-answer", "late", "garbled", "other-device", "refused")
LABELS = {"no-answer": "no answer", "late": "late past the time-out", "garbled": "garbled",
          "other-device": "another device's or axis's answer", "refused": "refused"}
CLEAN, FAILURES, LOST = 0, 3, 4


@dataclass
class Case:
    name: str
    faults: list            # control commands sent once the watch has begun
    kinds: dict             # fault name -> the failure kind its firings are counted as, or
                            # a pair of kinds that share them, each met at least once
    watch: str = "3000"     # --watch's value
    status: int = FAILURES  # the doctor's exit status
    ended: str = "done"
    verdict: str = r"^\S+ of \S+ exchanges failed"
    used_by_driver: bool = False  # the driver took every other-device answer as its own
    folder: str = ""  # in the name of the case's folder, so in every path the report shows


CASES = [
    Case("clean", [], {}, status=CLEAN, verdict=r"^All 3,000 exchanges were answered in time",
         folder="<i>&amp;'x"),
    Case("rate-no-answer", ["fault silent rate=0.01 seed=3"], {"silent": "no-answer"},
         watch="400"),
    Case("count-late", ["fault late 2600 skip=20 count=2"], {"late": "late"}, watch="300"),
    Case("rate-overlong", ["fault overlong rate=0.02 seed=5"], {"overlong": "garbled"}),
    Case("every-bare-lf", ["fault bare-lf every=97"], {"bare-lf": "garbled"}),
    Case("rate-lf-alone", ["fault lf-alone rate=0.01 seed=11"], {"lf-alone": "garbled"}),
    Case("rate-other-device", [r"fault raw @02 1 OK IDLE -- 5\r\n rate=0.02 seed=2"],
         {"raw": "other-device"}, used_by_driver=True),
    # The refusal names axis 2 (X): on a command to Y it is another axis's answer.
    Case("rate-refused", [r"fault raw @01 2 RJ IDLE -- BADDATA\r\n rate=0.02 seed=4"],
         {"raw": ("refused", "other-device")}),
    Case("hangup-mid-watch", ["hangup"], {}, watch="1000000", status=LOST, ended="line-lost",
         verdict=r"^The line went away after \S+ exchanges"),
    Case("stops-answering", ["fault silent"], {"silent": "no-answer"}, watch="1000000",
         status=LOST, ended="stopped-answering",
         verdict=r"^The controller stopped answering after \S+ exchanges"),
]


def fired_counts(status):
    """The firings per fault name from the simulator's status line."""
    found = re.search(r" fired=(\S+)", status)
    if not found or found.group(1) == "none":
        return {}
    return {name: int(count) for name, count in
            (item.split(":") for item in found.group(1).split(","))}


def wait_first_progress(process):
    """Waits for the watch's first progress line on standard error; what it read."""
    deadline = time.monotonic() + FIRST_PROGRESS_TIMEOUT
    seen = b""
    while b"watch: " not in seen:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([process.stderr], [], [], remaining)[0]:
            raise rig.Failure("the watch did not begin: %r" % seen.decode(errors="replace"))
        chunk = os.read(process.stderr.fileno(), 4096)
        if not chunk:
            raise rig.Failure("the doctor ended before its watch began: %r" % seen.decode())
        seen += chunk
    return seen


def run_watch(options, system, sim, case, report):
    command = [options.doctor, "--json", "--watch", case.watch, "--report", report]
    process = subprocess.Popen(command, env=system.host_environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=rig.end_with_parent)
    try:
        errors = wait_first_progress(process)
        for fault in case.faults:
            sim.control(fault)
        output, rest = process.communicate(timeout=DOCTOR_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise rig.Failure("the doctor did not end within %d s" % DOCTOR_TIMEOUT)
    return process.returncode, output.decode(), (errors + rest).decode(errors="replace")


def check_counts(case, watch, fired):
    problems = []
    expected = dict.fromkeys(KINDS, 0)
    for fault, kind in case.kinds.items():
        if isinstance(kind, tuple):
            shared = sum(watch["failures"][k] for k in kind)
            if shared != fired.get(fault, 0) or not all(watch["failures"][k] for k in kind):
                problems.append("%s: %d, but %s fired %d times" % (
                    " + ".join(kind), shared, fault, fired.get(fault, 0)))
            for k in kind:
                expected[k] = watch["failures"][k]
            continue
        expected[kind] += fired.get(fault, 0)
    if case.ended == "line-lost":
        expected["no-answer"] += 1  # the exchange that met the hang-up
    if case.name != "clean" and case.kinds and not any(fired.values()):
        problems.append("the fault never fired: the case tests nothing")
    if watch["failures"] != expected:
        problems.append("failures %s, but the simulator fired %s" % (watch["failures"], fired))
    if watch["failed"] != sum(watch["failures"].values()):
        problems.append("failed %d is not the sum of the kinds" % watch["failed"])
    used = watch["used_by_driver"]
    if used != (expected["other-device"] if case.used_by_driver else 0):
        problems.append("the driver used %d other-device answers" % used)
    return problems


def check_watch(case, status, document, errors, fired):
    problems = []
    if status != case.status:
        problems.append("exit status %d, expected %d" % (status, case.status))
    watch = document.get("watch")
    if watch is None:
        return problems + ["no watch object in the JSON document"]
    if watch["ended"] != case.ended:
        problems.append("the watch ended %r, expected %r" % (watch["ended"], case.ended))
    if not re.search(case.verdict, watch["verdict"][0]):
        problems.append("verdict %r does not match %r" % (watch["verdict"][0], case.verdict))
    if case.ended == "done" and watch["exchanges"] < int(case.watch):
        problems.append("%d exchanges, asked for %s" % (watch["exchanges"], case.watch))
    latency = watch["latency_ms"]
    if not 0 < latency["p50"] <= latency["p95"] <= latency["p99"] <= latency["max"]:
        problems.append("answer times out of order: %s" % latency)
    if watch["wire_ms"] <= 0:
        problems.append("no wire floor: %s" % watch["wire_ms"])
    if not re.search(r"watch: \S+ exchanges, \S+ failed, p50 .* \(done\)", errors):
        problems.append("no closing progress line on the pipe: %r" % errors[-300:])
    return problems + check_counts(case, watch, fired)


# ---- The report in a real browser --------------------------------------------------------

def as_dom_text(text):
    """`text` as the browser writes a text node back out."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def find_chromium(options):
    for candidate in (options.chromium, os.environ.get("MOVRA_CHROMIUM"),
                      shutil.which("chromium"), shutil.which("chromium-browser")):
        if candidate:
            return candidate
    return None


def run_browser(chromium, folder, arguments):
    profile = tempfile.mkdtemp(prefix="profile-", dir=folder)
    command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    try:
        done = subprocess.run(command + arguments, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=BROWSER_TIMEOUT, start_new_session=True)
    except subprocess.TimeoutExpired:
        raise rig.Failure("chromium did not finish within %d s" % BROWSER_TIMEOUT)
    if done.returncode != 0:
        raise rig.Failure("chromium failed (%d): %s" % (done.returncode, done.stderr[-500:]))
    return done.stdout.decode(errors="replace")


def png_pixels(path):
    """The rows of an 8-bit RGB or RGBA PNG, as bytes per row (filters undone)."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise rig.Failure("the screenshot is not a PNG")
    at, chunks, header = 8, b"", None
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        header = body if kind == b"IHDR" else header
        chunks += body if kind == b"IDAT" else b""
        at += 12 + length
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour = header[8], header[9]
    if depth != 8 or colour not in (2, 6):
        raise rig.Failure("unexpected PNG form: depth %d, colour type %d" % (depth, colour))
    step = 3 if colour == 2 else 4
    raw, stride, rows, previous = zlib.decompress(chunks), width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - step] if x >= step else 0
            up, corner = previous[x], previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 255
        rows.append(bytes(line))
        previous = line
    return rows, step


def screenshot_problems(path):
    rows, step = png_pixels(path)
    colours, inked = set(), 0
    for row in rows[::4]:
        for x in range(0, len(row), step * 4):
            pixel = row[x:x + 3]
            colours.add(pixel)
            inked += pixel != b"\xff\xff\xff"
    if len(colours) < 8 or inked < 200:
        return ["the screenshot looks blank: %d colours, %d inked samples" % (len(colours), inked)]
    return []


def legend_kinds(dom):
    """The failure kinds the histogram's legend names; None without a histogram."""
    histogram = re.search(r'aria-label="answer-time histogram">(.*?)</svg>', dom, re.S)
    legend = re.search(r'<g class="legend">(.*?)</g>', histogram.group(1), re.S) if histogram \
        else None
    texts = re.findall(r"<text[^>]*>([^<]*)</text>", legend.group(1)) if legend else []
    if "answered in time" not in texts:
        return None
    return [kind for kind, label in LABELS.items()
            if any(t.replace("&#39;", "'").startswith(label + " (") for t in texts)]


def check_report(options, case, report, watch, folder):
    chromium = find_chromium(options)
    if chromium is None:
        return ["no chromium on PATH: install Debian's chromium, or name it with --chromium"]
    dom = run_browser(chromium, folder, ["--dump-dom", "file://" + report])
    text = re.sub(r"<[^>]+>", " ", dom).replace("&#39;", "'").replace("&amp;", "&")
    problems = []
    for sentence in watch["verdict"]:
        if sentence not in re.sub(r"\s+", " ", text):
            problems.append("the page lacks the verdict %r" % sentence)
    for kind in KINDS:
        row = re.search(re.escape(LABELS[kind]) + r"\s*</td>\s*<td[^>]*>([\d,]+)<", dom)
        if not row or int(row.group(1).replace(",", "")) != watch["failures"][kind]:
            problems.append("the page's %s count is not %d" % (kind, watch["failures"][kind]))
    if case.folder and ("<i>" in dom or as_dom_text(case.folder) not in dom):
        problems.append("the folder's name %r is not escaped in the page" % case.folder)
    if re.search(r"<script|https?://", dom):
        problems.append("the page has a script or a network address")
    wanted = [kind for kind in KINDS if watch["failures"][kind] > 0]
    if legend_kinds(dom) != wanted:
        problems.append("the histogram's legend names %s, expected %s" % (legend_kinds(dom), wanted))
    shot = os.path.join(folder, "report.png")
    run_browser(chromium, folder, ["--screenshot=" + shot, "--window-size=900,1400",
                                   "--hide-scrollbars", "file://" + report])
    if options.keep_screenshot:
        shutil.copy(shot, options.keep_screenshot)
    return problems + screenshot_problems(shot)


def run_case(options, case, folder):
    system = rig.Native(options, folder)
    system.start()
    rig.prepare_settings(system, rig.settings_text(home_on_startup="never"))
    sim = rig.Simulator(options.sim, folder, system.link, ["--warnings", "none"])
    try:
        report = os.path.join(folder, "report.html")
        status, output, errors = run_watch(options, system, sim, case, report)
        try:
            document = json.loads(output)
        except ValueError:
            return ["the output is not one JSON document: %r" % output[:400]]
        fired = {} if case.ended == "line-lost" else fired_counts(sim.control("status"))
        problems = check_watch(case, status, document, errors, fired)
        if not os.path.exists(report):
            return problems + ["no report written"]
        return problems + check_report(options, case, report, document["watch"], folder)
    finally:
        sim.stop()


# Bad values: exit status 2 and a message that names the option, without touching any port.
BAD_USAGE = [["--watch"], ["--watch", "0"], ["--watch", "5x"], ["--watch=-3"], ["--watch", "s"],
             ["--report"], ["--report="]]


def check_usage(options):
    problems = []
    for arguments in BAD_USAGE:
        done = subprocess.run([options.doctor] + arguments, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=DOCTOR_TIMEOUT)
        option = arguments[0].split("=")[0]
        if done.returncode != 2 or option + " needs " not in done.stderr or done.stdout:
            problems.append("%s: exit %d, %r" % (" ".join(arguments), done.returncode,
                                                 done.stderr.strip()))
    return problems


def check_terminal_progress(options, folder):
    """At a terminal the progress is one line rewritten in place, and gone at the end."""
    system = rig.Native(options, folder)
    system.start()
    rig.prepare_settings(system, rig.settings_text(home_on_startup="never"))
    sim = rig.Simulator(options.sim, folder, system.link, ["--warnings", "none"])
    main_side, terminal = pty.openpty()
    try:
        process = subprocess.Popen([options.doctor, "--watch", "20000"],
                                   env=system.host_environment(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=terminal,
                                   preexec_fn=rig.end_with_parent)
        os.close(terminal)
        shown = b""
        while True:
            ready = select.select([main_side], [], [], DOCTOR_TIMEOUT)[0]
            try:
                chunk = os.read(main_side, 65536) if ready else b""
            except OSError:  # the terminal's other side closed: the doctor has ended
                chunk = b""
            if not chunk:
                break
            shown += chunk
        output = process.communicate(timeout=DOCTOR_TIMEOUT)[0].decode()
    finally:
        os.close(main_side)
        sim.stop()
    text = shown.decode(errors="replace")
    problems = []
    # A range read is two exchanges: the count may pass N by one.
    if not re.search(r"All 20,00[01] exchanges were answered in time", output):
        problems.append("no clean verdict: %r" % output[-300:])
    if text.count("\r") < 2 or "watch: " not in text or "\n" in text.replace("\r\n", ""):
        problems.append("not one line rewritten in place: %r" % text[:300])
    if not re.search(r"\r *\r$", text):
        problems.append("the progress line is not cleared at the end: %r" % text[-200:])
    return problems


def main(arguments):
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--doctor")
    parser.add_argument("--sim")
    parser.add_argument("--chromium")
    parser.add_argument("--case", action="append", default=[])
    parser.add_argument("--keep-screenshot", help="copy the last case's screenshot here")
    options = parser.parse_args(arguments)
    named = {case.name: case for case in CASES}
    if options.list:
        print("\n".join(list(named) + ["usage", "terminal-progress"]))
        return 0
    if not options.doctor or not options.sim:
        parser.error("needs --doctor and --sim")
    failed = 0
    if not options.case or "usage" in options.case:
        problems = check_usage(options)
        print("%s usage" % ("FAIL" if problems else "PASS"))
        for problem in problems:
            print("    " + problem)
        failed += bool(problems)
    if not options.case or "terminal-progress" in options.case:
        folder = tempfile.mkdtemp(prefix="mvw-", dir="/tmp")
        try:
            problems = check_terminal_progress(options, folder)
        except rig.Failure as error:
            problems = [str(error)]
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        print("%s terminal-progress" % ("FAIL" if problems else "PASS"))
        for problem in problems:
            print("    " + problem)
        failed += bool(problems)
    chosen = [named[name] for name in options.case if name in named] if options.case \
        else CASES
    for case in chosen:
        folder = tempfile.mkdtemp(prefix="mvw-" + case.folder, dir="/tmp")
        started = time.monotonic()
        try:
            problems = run_case(options, case, folder)
        except rig.Failure as error:
            problems = [str(error)]
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        print("%s %s %.1f s" % ("FAIL" if problems else "PASS", case.name,
                                time.monotonic() - started))
        for problem in problems:
            print("    " + problem)
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
