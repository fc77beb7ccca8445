#!/usr/bin/env python3
"""Runs a command with an X server of its own (Xvfb), for Wine's message boxes.

  with_display.py COMMAND [ARGUMENT...]

Xvfb picks a free display itself and writes its number to a pipe once it accepts clients
(-displayfd); this waits for that line, at most XVFB_START_TIMEOUT seconds, then runs COMMAND
with DISPLAY set and ends the server afterwards.  It stands in for `xvfb-run -a`, whose start-up
waits, without a bound, for a signal that Xvfb may send before the script waits for it: a
run that then hangs until its test times out, reporting nothing.  Exits with COMMAND's status,
or 1 with a message saying what did not happen.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

XVFB_START_TIMEOUT = 30
XVFB_STOP_TIMEOUT = 10


def fail(message):
    print("with_display: " + message, file=sys.stderr)
    return 1


def start_server(program, log):
    """Xvfb and its display number, or a message saying why there is none."""
    reader, writer = os.pipe()
    server = subprocess.Popen(
        [program, "-displayfd", str(writer), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
        pass_fds=(writer,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
        start_new_session=True)
    os.close(writer)
    deadline = time.monotonic() + XVFB_START_TIMEOUT
    number = b""
    try:
        while not number.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([reader], [], [], remaining)[0]:
                return server, None, "Xvfb gave no display number within %d s" % XVFB_START_TIMEOUT
            chunk = os.read(reader, 64)
            if not chunk:
                return server, None, "Xvfb ended before it gave a display number"
            number += chunk
    finally:
        os.close(reader)
    return server, number.decode().strip(), None


def stop_server(server):
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=XVFB_STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait(timeout=XVFB_STOP_TIMEOUT)


def main(arguments):
    if not arguments or arguments[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if arguments else 2
    program = shutil.which("Xvfb")
    if program is None:
        return fail("no Xvfb: install Debian's xvfb (scripts/install-deps.sh all)")
    # Stopped from outside, the server still goes.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    with tempfile.TemporaryFile() as log:
        server, display, problem = start_server(program, log)
        try:
            if problem:
                log.seek(0)
                return fail(problem + "; its output:\n"
                            + log.read().decode(errors="replace").strip())
            environment = dict(os.environ, DISPLAY=":" + display)
            environment.pop("XAUTHORITY", None)
            return subprocess.run(arguments, env=environment).returncode
        finally:
            stop_server(server)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
