#!/usr/bin/env python3
"""Runs backend_smoke.exe under Wine with a serial port whose far end is here.

A pseudo-terminal stands in for the cable: Wine maps a COM port onto its
slave side, and this script answers, on the master side, the lines the
program sends:

  STATE   Y when the line is set to 115200 8N1, else N
  PING    K at once
  LATER   L after 500 ms
  FLOOD   xyz, which the program then discards unread
  HANGUP  closes this end

  run_backend_smoke.py path/to/backend_smoke.exe [COMn]

WINEPREFIX and WINEDEBUG are taken from the environment.  Exits with the
program's status, or 1 when the peer saw something it did not expect.
"""

import os
import pty
import select
import subprocess
import sys
import termios
import threading
import time
import tty

PORT_KEY = r"HKLM\Software\Wine\Ports"


def wine_reg(*args):
    subprocess.run(["wine", "reg", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def line_is_115200_8n1(fd):
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    ok = (ispeed == termios.B115200 and ospeed == termios.B115200
          and cflag & termios.CSIZE == termios.CS8
          and not cflag & termios.PARENB and not cflag & termios.CSTOPB)
    print(f"peer: line cflag {cflag:#o} ispeed {ispeed} ospeed {ospeed} -> "
          f"{'115200 8N1' if ok else 'NOT 115200 8N1'}", flush=True)
    return ok


class Peer(threading.Thread):
    def __init__(self, master):
        super().__init__(daemon=True)
        self.master = master
        self.problems = []
        self.seen = []

    def run(self):
        pending = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 256)
            except OSError:
                # EIO while no process has the slave open (between the
                # program's close and reopen).
                time.sleep(0.05)
                continue
            pending += chunk
            while b"\r\n" in pending:
                line, pending = pending.split(b"\r\n", 1)
                if not self.answer(line.decode("ascii", "replace")):
                    return

    def answer(self, line):
        self.seen.append(line)
        print(f"peer: got {line!r}", flush=True)
        if line == "STATE":
            os.write(self.master, b"Y" if line_is_115200_8n1(self.master) else b"N")
        elif line == "PING":
            os.write(self.master, b"K")
        elif line == "LATER":
            time.sleep(0.5)
            os.write(self.master, b"L")
        elif line == "FLOOD":
            os.write(self.master, b"xyz")
        elif line == "HANGUP":
            os.close(self.master)
            print("peer: closed its end", flush=True)
            return False
        else:
            self.problems.append(f"unexpected line {line!r}")
        return True


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    program = sys.argv[1]
    port = sys.argv[2] if len(sys.argv) == 3 else "COM5"

    master, slave = pty.openpty()
    tty.setraw(slave)
    # This end keeps the slave open so that the master stays readable while
    # the program closes and reopens the port.
    slave_path = os.ttyname(slave)
    print(f"peer: {port} is {slave_path}", flush=True)

    wine_reg("add", PORT_KEY, "/v", port, "/t", "REG_SZ", "/d", slave_path, "/f")
    # The port mapping is read when the Wine server starts.
    for args in (["-k"], ["-w"], []):
        # The server is started here, not by Wine, so that its output stays
        # out of the log: it takes the port as its controlling terminal and
        # prints a dump of its objects on the hang-up.
        subprocess.run(["wineserver", *args], check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    peer = Peer(master)
    peer.start()
    try:
        status = subprocess.run(["wine", program, port], timeout=120).returncode
    finally:
        peer.join(timeout=5)
        os.close(slave)
        wine_reg("delete", PORT_KEY, "/v", port, "/f")

    expected = ["STATE", "PING", "LATER", "FLOOD", "HANGUP"]
    if peer.seen != expected:
        peer.problems.append(f"lines seen {peer.seen}, expected {expected}")
    for problem in peer.problems:
        print(f"peer: FAIL {problem}", flush=True)
    sys.exit(status if status != 0 else (1 if peer.problems else 0))


if __name__ == "__main__":
    main()
