#!/usr/bin/env python3
"""Runs the Linux module and movra-doctor against real serial drivers in a small QEMU guest
(cases.py).

  run_vm.py --host build/native/movra-host --module build/native/libmovra.so \\
      --sim build/native/movra-sim --probe build/native/vm-probe \\
      --doctor build/native/movra-doctor --group uart|usb|unplug|doctor

One boot per group.  The build's initramfs holds busybox, the USB modules the kernel needs
(xhci, usbserial, ftdi_sio; the 8250 driver is built in), movra-host, libmovra.so,
movra-doctor, vm-probe and the shared libraries they need, and the accounts root and lab (and
the group dialout).  The guest has:

  ttyS0    the kernel console (console.log in the run folder)
  ttyS1    a 16550 UART (8250 driver) wired to one movra-sim
  ttyUSB0  QEMU's FTDI adapter (usb-serial on qemu-xhci; ftdi_sio) wired to another movra-sim
  ttyS2    a shell the runner sends commands to (its answer ends in "@@END <status>")
  ttyS3    movra-host's prompt, which the runner talks to as the scenarios do over a pipe

Both movra-sim terminals are opened by QEMU as host serial devices (-chardev serial), so the
speed the guest sets on its port is set on the simulator's terminal.  The QEMU monitor (QMP on a
Unix socket) removes and adds the USB adapter.  Every process started here is ended on every
path, the guest with a QMP "quit" and then by signal.
"""

import argparse
import base64
import glob
import json
import lzma
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # leave no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import movra_rig as common  # noqa: E402
import cases as table  # noqa: E402

Failure = common.Failure

BOOT_TIMEOUT = 180        # seconds from starting QEMU to the guest's shell (TCG, loaded machine)
COMMAND_TIMEOUT = 60      # one guest shell command
NODE_TIMEOUT_MS = 60000   # a device node coming or going in the guest
QMP_TIMEOUT = 30
STOP_TIMEOUT = 15

USB_MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
GUEST_TOOLS = "/movra"
GUEST_APPDATA = "/tmp/appdata"
GUEST_OBSERVE = "/tmp/observed"
PORTS = {"uart": "/dev/ttyS1", "usb": "/dev/ttyUSB0"}
USB_DEVICE = {"driver": "usb-serial", "id": "ftdi", "chardev": "usbser", "bus": "xhci.0"}


def log(text):
    print(text)
    sys.stdout.flush()


# ---- The initramfs -----------------------------------------------------------------------

def kernel_and_modules(options):
    """The kernel image and its module folder: as given, else the newest installed pair."""
    if options.kernel:
        version = options.kernel_version or os.path.basename(options.kernel).replace(
            "vmlinuz-", "")
        return options.kernel, os.path.join("/lib/modules", version)
    for image in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        version = os.path.basename(image)[len("vmlinuz-"):]
        if os.path.isfile(os.path.join("/lib/modules", version, "modules.dep")):
            return image, os.path.join("/lib/modules", version)
    raise Failure("no kernel in /boot with modules in /lib/modules: install linux-image-amd64 "
                  "(scripts/install-deps.sh does)")


def module_order(module_folder, wanted):
    """The module files for `wanted` and everything they need, in loading order."""
    depends = {}
    with open(os.path.join(module_folder, "modules.dep")) as dep:
        for line in dep:
            path, _, needs = line.partition(":")
            depends[path] = needs.split()

    def name_of(path):
        return re.sub(r"\.ko(\.xz|\.zst|\.gz)?$", "", os.path.basename(path)).replace("_", "-")

    by_name = {name_of(path): path for path in depends}
    order = []

    def visit(path):
        if path in order:
            return
        for need in reversed(depends[path]):
            visit(need)
        order.append(path)

    for name in wanted:
        key = name.replace("_", "-")
        if key not in by_name:
            raise Failure("kernel module %s not found in %s (built in? see the kernel's config)"
                          % (name, module_folder))
        visit(by_name[key])
    return order


def module_bytes(path):
    with open(path, "rb") as file:
        data = file.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".zst") or path.endswith(".gz"):
        raise Failure("cannot unpack %s: only plain and .xz modules are handled" % path)
    return data


def shared_libraries(programs):
    """The shared libraries (and the loader) the programs need, by their paths."""
    found = set()
    for program in programs:
        listing = subprocess.run(["ldd", program], capture_output=True, text=True)
        if listing.returncode != 0:
            raise Failure("ldd %s failed: %s" % (program, listing.stderr.strip()))
        for line in listing.stdout.splitlines():
            match = re.search(r"(/\S+)", line.split("=>")[-1])
            if match:
                found.add(match.group(1))
    return sorted(found)


INIT = """#!/bin/sh
/bin/busybox --install -s /bin
export PATH=/bin:{tools}
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
for module in $(cat /modules/order); do
    insmod /modules/$module || echo "insmod $module failed" >/dev/ttyS0
done
stty -F /dev/ttyS2 raw -echo
stty -F /dev/ttyS3 raw -echo
# The shell the runner drives is a child of this one, so that processes it leaves running
# become this one's children when their own parent ends, and it never sees them end: a
# signal arriving while it reads would cut the line it is reading.
sh /agent </dev/ttyS2 >/dev/ttyS2 2>&1
poweroff -f
"""

AGENT = """vm-probe wait /dev/ttyUSB0 present {node_ms} >/dev/ttyS0
echo "@@READY $(cut -d' ' -f1 /proc/uptime)"
while IFS= read -r line; do
    eval "$line" </dev/null
    echo "@@END $?"
done
"""


# The guest's accounts: root, a lab user with a group of its own, and dialout (the group that
# owns serial ports on Debian), which has no members until a case adds some.
PASSWD = "root:x:0:0:root:/root:/bin/sh\nlab:x:1000:1000:lab user:/tmp:/bin/sh\n"
GROUPS = "root:x:0:\ndialout:x:20:\nlab:x:1000:\n"


class Archive:
    """A newc cpio archive, written as the kernel unpacks an initramfs."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1
        self.names = set()

    def _entry(self, name, mode, content=b"", rdev=(0, 0)):
        self.names.add(name)
        header = "070701" + "".join("%08X" % value for value in (
            self.inode, mode, 0, 0, 1, 0, len(content), 0, 0, rdev[0], rdev[1],
            len(name) + 1, 0))
        self.inode += 1
        self.data += header.encode() + name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += content
        self.data += b"\0" * (-len(self.data) % 4)

    def folder(self, name):
        parts = name.strip("/").split("/")
        for at in range(1, len(parts) + 1):
            path = "/".join(parts[:at])
            if path not in self.names:
                self._entry(path, stat.S_IFDIR | 0o755)

    def file(self, name, content, mode=0o644):
        name = name.strip("/")
        if "/" in name:
            self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | mode, content)

    def link(self, name, target):
        self._entry(name.strip("/"), stat.S_IFLNK | 0o777, target.encode())

    def node(self, name, major, minor):
        self._entry(name.strip("/"), stat.S_IFCHR | 0o600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def make_initramfs(options, module_folder, path):
    archive = Archive()
    for name in ("bin", "proc", "sys", "dev", "tmp", "modules", GUEST_TOOLS):
        archive.folder(name)
    archive.node("dev/console", 5, 1)
    busybox = shutil.which("busybox") or "/bin/busybox"
    with open(busybox, "rb") as file:
        archive.file("bin/busybox", file.read(), 0o755)
    archive.link("bin/sh", "busybox")  # the init script's interpreter
    programs = {"movra-host": options.host, "libmovra.so": options.module,
                "movra-doctor": options.doctor, "vm-probe": options.probe}
    for name, source in programs.items():
        with open(source, "rb") as file:
            archive.file(GUEST_TOOLS + "/" + name, file.read(), 0o755)
    for library in shared_libraries(programs.values()):
        with open(library, "rb") as file:
            archive.file(library, file.read(), 0o755)
    names = []
    for module in module_order(module_folder, USB_MODULES):
        name = re.sub(r"\.(xz|zst|gz)$", "", os.path.basename(module))
        archive.file("modules/" + name, module_bytes(os.path.join(module_folder, module)))
        names.append(name)
    archive.file("modules/order", ("\n".join(names) + "\n").encode())
    archive.file("etc/passwd", PASSWD.encode())
    archive.file("etc/group", GROUPS.encode())
    archive.file("init", INIT.format(tools=GUEST_TOOLS).encode(), 0o755)
    archive.file("agent", AGENT.format(node_ms=NODE_TIMEOUT_MS).encode(), 0o755)
    with open(path, "wb") as file:
        file.write(archive.finish())


# ---- Channels to the guest ---------------------------------------------------------------

class Channel:
    """One accepted stream connection from QEMU, read up to markers with deadlines."""

    def __init__(self, connection, name):
        self.connection = connection
        self.name = name
        self.buffer = b""

    def send(self, data):
        try:
            self.connection.sendall(data)
        except OSError as error:
            raise Failure("%s: cannot send %r: %s" % (self.name, data[:60], error))

    def read_until(self, pattern, timeout, what, also=()):
        """Reads until `pattern` (a compiled bytes regex) matches the buffer; returns the text
        up to the end of the match and keeps the rest.  What arrives meanwhile on the `also`
        channels is kept in their buffers."""
        deadline = time.monotonic() + timeout
        others = {channel.connection: channel for channel in also}
        while True:
            match = pattern.search(self.buffer)
            if match:
                taken = self.buffer[:match.end()]
                self.buffer = self.buffer[match.end():]
                return taken, match
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failure("%s: no %s within %g s; received:\n%s" % (
                    self.name, what, timeout, self.buffer.decode(errors="replace")[-2000:]))
            for ready in select.select([self.connection] + list(others), [], [], remaining)[0]:
                chunk = ready.recv(65536)
                other = others.get(ready)
                if other is not None:
                    if chunk:
                        other.buffer += chunk
                    else:
                        del others[ready]  # closed: QEMU is going, which this channel tells
                    continue
                if not chunk:
                    raise Failure("%s closed while waiting for %s; received:\n%s" % (
                        self.name, what, self.buffer.decode(errors="replace")[-2000:]))
                self.buffer += chunk

    def read(self, timeout):
        """For the rig's HostPrompt: what has arrived (kept or within `timeout` seconds), None
        when nothing did, b"" once the channel is closed."""
        if not self.buffer and select.select([self.connection], [], [], max(0, timeout))[0]:
            self.buffer = self.connection.recv(65536) or b""
            if not self.buffer:
                return b""
        taken, self.buffer = self.buffer, b""
        return taken or None

    @staticmethod
    def ended():
        return False

    def drain(self):
        """Whatever has arrived and not been read."""
        while select.select([self.connection], [], [], 0)[0]:
            chunk = self.connection.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
        taken, self.buffer = self.buffer, b""
        return taken

    def close(self):
        self.connection.close()


class Monitor:
    """QMP: commands with their answers, and the events that come between."""

    def __init__(self, channel):
        self.channel = channel
        self.events = []
        self.number = 0
        self._message(lambda message: "QMP" in message, "the QMP greeting")
        self.command("qmp_capabilities")

    def _message(self, wanted, what, timeout=QMP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            line, _ = self.channel.read_until(re.compile(rb"\n"), max(0.1, deadline
                                                                      - time.monotonic()), what)
            message = json.loads(line)
            if wanted(message):
                return message
            if "event" in message:
                self.events.append(message)

    def command(self, name, **arguments):
        self.number += 1
        tag = "c%d" % self.number
        request = {"execute": name, "id": tag}
        if arguments:
            request["arguments"] = arguments
        self.channel.send(json.dumps(request).encode() + b"\n")
        answer = self._message(lambda message: message.get("id") == tag, "the answer to " + name)
        if "error" in answer:
            raise Failure("QMP %s: %s" % (name, answer["error"].get("desc")))
        return answer.get("return")

    def event(self, name, device, timeout=QMP_TIMEOUT):
        """Waits for an event (or finds it among those already come)."""
        def matches(message):
            return (message.get("event") == name
                    and message.get("data", {}).get("device") == device)
        for at, message in enumerate(self.events):
            if matches(message):
                del self.events[at]
                return message
        return self._message(matches, "event %s of %s" % (name, device), timeout)


def accelerator(choice):
    """kvm when asked or, with auto, when /dev/kvm opens and the processor has VT-x or AMD-V
    (without them KVM is there but stalls); tcg otherwise."""
    if choice != "auto":
        return choice
    try:
        with open("/proc/cpuinfo") as info:
            flags = re.search(r"^flags\s*:(.*)$", info.read(), re.M)
        extensions = flags is not None and ({"vmx", "svm"} & set(flags.group(1).split()))
        descriptor = os.open("/dev/kvm", os.O_RDWR)
        os.close(descriptor)
    except OSError:
        return "tcg"
    return "kvm" if extensions else "tcg"


class Guest:
    """The QEMU guest with its two simulators."""

    def __init__(self, options, folder):
        self.options = options
        self.folder = folder
        self.process = None
        self.listeners = []
        self.channels = []
        self.agent = self.session = self.monitor = None
        self.sims = {}
        self.boot_seconds = None
        self.accel = accelerator(options.accel)

    def start(self):
        kernel, initramfs = self.make_initramfs()
        for port in ("uart", "usb"):
            folder = os.path.join(self.folder, "sim-" + port)
            os.makedirs(folder)
            self.sims[port] = common.Simulator(self.options.sim, folder,
                                               os.path.join(folder, "tty"), [])
        sockets = {name: self.listen(name) for name in ("agent", "session", "qmp")}
        self.errors = open(os.path.join(self.folder, "qemu-stderr.txt"), "w+b")
        started = time.monotonic()
        # A process group of its own but not a session: a session leader would take the first
        # terminal it opens (a simulator's) as its controlling one, and be hung up with it when
        # that simulator stops.
        self.process = subprocess.Popen(self.qemu_command(kernel, initramfs, sockets),
                                        stdin=subprocess.DEVNULL,
                                        stdout=self.errors, stderr=self.errors,
                                        process_group=0,
                                        preexec_fn=common.end_with_parent)
        accepted = {name: self.accept(name, listener) for name, (listener, _) in sockets.items()}
        self.channels = list(accepted.values())
        self.agent, self.session = accepted["agent"], accepted["session"]
        self.monitor = Monitor(accepted["qmp"])
        _, match = self.agent.read_until(re.compile(rb"@@READY ([0-9.]+)\n"), BOOT_TIMEOUT,
                                         "ready line from the guest")
        self.boot_seconds = time.monotonic() - started
        log("guest ready after %.1f s (%s; guest uptime %s s)" % (
            self.boot_seconds, self.accel, match.group(1).decode()))

    def make_initramfs(self):
        """The kernel, and an initramfs with its modules and the guest's programs."""
        kernel, modules = kernel_and_modules(self.options)
        initramfs = os.path.join(self.folder, "initramfs.cpio")
        started = time.monotonic()
        make_initramfs(self.options, modules, initramfs)
        log("initramfs %s: %d kB in %.1f s (kernel %s)" % (
            initramfs, os.path.getsize(initramfs) // 1024, time.monotonic() - started, kernel))
        return kernel, initramfs

    def listen(self, name):
        """A Unix socket for one of QEMU's channels: the listener and its path."""
        path = os.path.join(self.folder, name + ".sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        self.listeners.append(listener)
        return listener, path

    def qemu_command(self, kernel, initramfs, sockets):
        """The guest: the console, the simulators' terminals on a UART and a USB adapter, the
        agent's and the session's serial channels, and the QMP monitor."""
        return [
            self.options.qemu, "-nodefaults", "-no-user-config", "-machine", "pc",
            "-accel", self.accel, "-m", "256", "-smp", "1", "-display", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=ttyS0 panic=-1 quiet",
            "-chardev", "file,id=console,path=" + os.path.join(self.folder, "console.log"),
            "-serial", "chardev:console",
            "-chardev", "serial,id=uart,path=" + self.sims["uart"].pty,
            "-serial", "chardev:uart",
            "-chardev", "socket,id=agent,path=" + sockets["agent"][1],
            "-serial", "chardev:agent",
            "-chardev", "socket,id=session,path=" + sockets["session"][1],
            "-serial", "chardev:session",
            "-chardev", "socket,id=qmp,path=" + sockets["qmp"][1],
            "-mon", "chardev=qmp,mode=control",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", "serial,id=usbser,path=" + self.sims["usb"].pty,
            "-device", "usb-serial,id=ftdi,bus=xhci.0,chardev=usbser",
        ]

    def accept(self, name, listener):
        """QEMU's connection to one channel's socket, within BOOT_TIMEOUT."""
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise Failure("QEMU ended at start (%s): %s" % (
                    self.process.returncode, self.error_text()))
            remaining = max(0, deadline - time.monotonic())
            if select.select([listener], [], [], min(1.0, remaining))[0]:
                connection, _ = listener.accept()
                return Channel(connection, name)
            if time.monotonic() > deadline:
                raise Failure("QEMU did not connect its %s channel within %d s"
                              % (name, BOOT_TIMEOUT))

    def error_text(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace").strip()

    def run(self, command, timeout=COMMAND_TIMEOUT):
        """Runs a shell command in the guest; its exit status and output."""
        self.agent.send(command.encode() + b"\n")
        # The line to movra-host's prompt is read meanwhile, as a terminal would: QEMU sends
        # a UART's bytes one at a time, each a packet on the socket, so a few hundred unread
        # ones stop ttyS3's output (and a close of it then waits for its output to drain).
        text, match = self.agent.read_until(re.compile(rb"@@END (\d+)\n"), timeout,
                                            "end of %r" % command, also=[self.session])
        return int(match.group(1)), text[:match.start()].decode(errors="replace")

    def resync(self):
        """Reads past whatever an earlier command that was given up on still prints."""
        self.syncs = getattr(self, "syncs", 0) + 1
        marker = "@@SYNC%d" % self.syncs
        self.agent.send(("echo %s\n" % marker).encode())
        self.agent.read_until(re.compile(re.escape(marker.encode()) + rb"\n@@END 0\n"),
                              COMMAND_TIMEOUT * 2, "the shell's answer to " + marker)

    def must(self, command, timeout=COMMAND_TIMEOUT):
        status, text = self.run(command, timeout)
        if status != 0:
            raise Failure("guest command %r failed (%d): %s" % (command, status, text.strip()))
        return text

    def write_file(self, path, content):
        encoded = base64.b64encode(content.encode()).decode()
        self.must("mkdir -p '%s' && echo %s | base64 -d > '%s'"
                  % (os.path.dirname(path), encoded, path))

    def unplug(self):
        self.monitor.command("device_del", id=USB_DEVICE["id"])
        self.monitor.event("DEVICE_DELETED", USB_DEVICE["id"])

    def plug(self):
        self.monitor.command("device_add", **USB_DEVICE)

    def unplug_and_wait(self, node):
        """Removes the adapter, and waits until its device node is gone."""
        self.unplug()
        self.must("vm-probe wait %s absent %d" % (node, NODE_TIMEOUT_MS))

    def plug_and_wait(self, node):
        """Adds the adapter back, and waits until it is there as `node`."""
        self.plug()
        self.must("vm-probe wait %s present %d" % (node, NODE_TIMEOUT_MS))

    def stop(self):
        for channel in self.channels:
            if channel.name == "qmp" and self.process and self.process.poll() is None:
                try:
                    channel.send(b'{"execute": "quit"}\n')
                except OSError:
                    pass
        if self.process is not None:
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                common.stop_group(self.process)
            common.stop_group(self.process)
            self.errors.close()
        for channel in self.channels:
            channel.close()
        for listener in self.listeners:
            listener.close()
        statuses = {}
        for port, sim in self.sims.items():
            statuses[port] = sim.stop()
        return statuses


# ---- Cases -------------------------------------------------------------------------------

class SimLog:
    """The lines one simulator received since a mark."""

    def __init__(self, sim):
        self.sim = sim
        self.start = len(sim.received())

    def lines(self):
        return self.sim.received()[self.start:]

    def wait_for(self, line, count, timeout):
        """Waits until `line` has been received `count` times since the mark.  The log is a
        file the simulator appends to: it is read again every 20 ms until then."""
        deadline = time.monotonic() + timeout
        while self.lines().count(line) < count:
            if time.monotonic() > deadline:
                raise Failure("the controller did not receive %r %d times within %g s; it "
                              "received %r" % (line, count, timeout, self.lines()))
            time.sleep(0.02)


SETTINGS_FILE = GUEST_APPDATA + "/Movra Technologies/MetaMorph.ini"


def in_background(command, exit_file):
    """A guest shell command that starts `command` and returns at once; its exit status is left
    in `exit_file`, renamed into place when complete.  It is started by a subshell that ends at
    once, so that it is not the guest shell's child (see INIT)."""
    return ("rm -f %s; ( (%s; echo $? >%s.new; mv %s.new %s) & )"
            % (exit_file, command, exit_file, exit_file, exit_file))


class HostPrompt:
    """movra-host in the guest at its prompt on ttyS3, which the runner talks to."""

    EXIT = "/tmp/host-exit"

    def __init__(self, guest, deadline):
        self.guest = guest
        # What reached ttyS3's far end before (a scan's probe lines) is not the host's.
        guest.session.drain()
        guest.must(in_background(
            "APPDATA=%s movra-host --module %s/libmovra.so --observe-dir %s </dev/ttyS3 "
            ">/dev/ttyS3 2>/tmp/host-stderr" % (GUEST_APPDATA, GUEST_TOOLS, GUEST_OBSERVE),
            self.EXIT))
        self.reader = common.HostPrompt(guest.session, guest.session.send,
                                        max(0.1, deadline - time.monotonic()),
                                        "movra-host in the guest")

    @property
    def output(self):
        return self.reader.output

    def prompt(self):
        """Reads up to the next prompt; the text up to it."""
        return self.reader.read_to_prompt()

    def send(self, words):
        self.reader.send(" ".join(words))

    def quit(self):
        """Ends movra-host with "quit"; its exit status."""
        self.guest.session.send(b"quit\n")
        status = int(self.guest.must("vm-probe wait %s present %d >/dev/null && cat %s"
                                     % (self.EXIT, NODE_TIMEOUT_MS, self.EXIT)).split()[-1])
        self.reader.output += self.guest.session.drain()
        return status

    def kill(self):
        self.guest.resync()
        self.guest.run("kill -9 $(pidof movra-host)")
        self.guest.session.drain()


def output_lines(text):
    """The host's output lines without its prompts and the trailing empty lines."""
    lines = text.decode(errors="replace").replace(common.PROMPT.decode(), "").splitlines()
    while lines and lines[-1] == "":
        lines.pop()
    return lines


class CaseRun:
    """One scenario case in the guest, in steps: its set-up, its action lines with the steps
    between them, and the comparison of what came out with the case."""

    def __init__(self, guest, case):
        self.guest = guest
        self.case = case
        self.port = PORTS[case.port]
        self.sim = guest.sims[case.port]
        self.places = {"{port}": self.port, "{ini}": SETTINGS_FILE,
                       "{folder}": GUEST_APPDATA + "/Movra Technologies"}
        self.problems = []
        self.notes = []
        self.received = None
        self.host = None
        self.status = None

    def prepare(self):
        for command in table.RESET + self.case.controls:
            self.sim.control(command)
        self.guest.must("rm -rf '%s' '%s'" % (GUEST_APPDATA, GUEST_OBSERVE))
        self.guest.write_file(self.places["{ini}"], common.fill(self.case.settings, self.places))
        self.received = SimLog(self.sim)

    def act(self, deadline):
        """movra-host's action lines, with the steps while and after each; its exit status."""
        self.host = HostPrompt(self.guest, deadline)
        try:
            self.host.prompt()
            for words, during, after in table.runs(self.case.actions):
                self.action_line(words, during, deadline)
                for step in after:
                    self.AFTER_STEPS[type(step)](self, step)
            self.status = self.host.quit()
        except Failure:
            self.host.kill()
            raise

    def action_line(self, words, during, deadline):
        """One line of actions; an UnplugDuring removes the adapter while they run."""
        if words:
            self.host.send(words)
        removed = None
        for step in during:
            self.received.wait_for(step.line, step.count, deadline - time.monotonic())
            seen = time.monotonic()
            self.guest.unplug()
            removed = time.monotonic()
            self.notes.append("adapter removed (device_del and its event) %.0f ms after the "
                              "controller's log showed %r" % ((removed - seen) * 1000, step.line))
        if words:
            self.host.prompt()
        if removed is not None:
            self.notes.append("the call ended %.0f ms after the adapter was removed"
                              % ((time.monotonic() - removed) * 1000))
            self.guest.must("vm-probe wait %s absent %d" % (self.port, NODE_TIMEOUT_MS))

    def control(self, step):
        self.sim.control(step.command)

    def check(self, step):
        _, text = self.guest.run("vm-probe line %s%s" % (
            self.port, " $(pidof movra-host)" if step.held else ""))
        self.notes.append(text.strip())
        self.problems += check_line(step, text.strip())

    def unplug(self, step):
        self.guest.unplug_and_wait(step.node or self.port)

    def plug(self, step):
        self.guest.plug_and_wait(step.node or self.port)

    def stop_sim(self, step):
        self.sim.stop()  # its log stays

    AFTER_STEPS = {table.Control: control, table.Check: check, table.Unplug: unplug,
                   table.Plug: plug, table.StopSim: stop_sim}

    def compare(self):
        """What differs from the case, one comparison after another."""
        lines = output_lines(self.host.output)
        notices = self.guest.must("cat %s/notices.log" % GUEST_OBSERVE).splitlines()
        trace = self.guest.must("cat %s/trace.log" % GUEST_OBSERVE)
        errors = self.guest.must("cat /tmp/host-stderr")
        return (self.module_problems(lines, errors) + self.output_problems(lines)
                + self.notice_problems(notices) + trace_problems(self.case, self.places, trace,
                                                                 self.notes)
                + self.log_problems() + self.speed_problems())

    def module_problems(self, lines, errors):
        module_line = "module %s/libmovra.so" % GUEST_TOOLS
        if lines and lines[0] == module_line:
            return []
        return ["first output line %r, expected %r; standard error: %s"
                % (lines[0] if lines else None, module_line, errors)]

    def output_problems(self, lines):
        expected = [common.fill(line, self.places) for line in self.case.output]
        problems = common.diff("output", expected, common.lines_matching(expected, lines[1:]))
        if self.status != self.case.exit:
            problems.append("movra-host exit status %d, expected %d"
                            % (self.status, self.case.exit))
        return problems

    def notice_problems(self, notices):
        expected = [common.escape_notice(common.fill(caption, self.places)) + "\t"
                    + common.escape_notice(common.fill(body, self.places))
                    for caption, body in self.case.notices]
        return common.diff("notices", expected, notices)

    def log_problems(self):
        expected, problems = common.expand_repeats(self.case.sim_log, self.received.lines(),
                                                   lambda a, b: a == b)
        return (["controller log: " + problem for problem in problems]
                + common.diff("received by the controller", expected, self.received.lines()))

    def speed_problems(self):
        if self.case.line_speed is None:
            return []
        speed = common.terminal_speed(self.sim.pty)
        if speed == self.case.line_speed:
            return []
        return ["the controller's line runs at %s, expected %s" % (speed, self.case.line_speed)]


def trace_problems(case, places, trace, notes):
    """The trace against the case's; each OneOf stands for the text found at its place when
    that is one of its texts (noted)."""
    actual = common.trace_pieces(trace)
    expected, problems = common.expand_repeats(
        [item if isinstance(item, (table.Repeat, table.OneOf)) else common.fill(item, places)
         for item in case.trace], actual,
        lambda a, b: b in a.texts if isinstance(a, table.OneOf) else a == b)
    problems = ["trace: " + problem for problem in problems]
    for at, item in enumerate(expected):
        if isinstance(item, table.OneOf) and at < len(actual):
            notes.append("trace has %r where one of %r may be" % (actual[at], item.texts))
    expected = [
        (actual[at] if at < len(actual) and actual[at] in item.texts else item.texts[0])
        if isinstance(item, table.OneOf) else item
        for at, item in enumerate(expected)]
    return problems + common.diff("trace", common.trace_pieces("".join(expected)), actual)


def run_case(guest, case, folder):
    """Runs one case: the problems found (none when it passed), notes on what was seen, and
    the seconds it took."""
    if isinstance(case, table.DoctorCase):
        return run_doctor_case(guest, case)
    run = CaseRun(guest, case)
    run.prepare()
    started = time.monotonic()
    run.act(started + case.timeout)
    seconds = time.monotonic() - started
    return run.problems + run.compare(), run.notes, seconds


def check_line(step, text):
    """Compares a vm-probe line with the fields a Check expects."""
    fields = dict(item.split("=", 1) for item in text.split()[2:] if "=" in item)
    problems = []
    for name, value in step.expect.items():
        if fields.get(name) != str(value):
            problems.append("line state %s=%s, expected %s (%s)"
                            % (name, fields.get(name), value, text))
    return problems


# ---- movra-doctor cases ------------------------------------------------------------------

DOCTOR_TIMEOUT = 300          # one movra-doctor run, a --scan of every port included
DOCTOR_FILES = "/tmp/doctor"  # .json its document, .err its standard error, .exit its status
HOLDER_FILES = "/tmp/holder"  # .pid once the port is held, .out its output, .exit its status


def join_group(user, group):
    """A guest command that adds the user to the group's members in /etc/group (the guest has
    no usermod): before the members there are, or as the only one."""
    head = r"^\(%s:[^:]*:[^:]*:\)" % group
    return r"sed -i -e 's/%s\(.\)/\1%s,\2/' -e 's/%s$/\1%s/' /etc/group" % (
        head, user, head, user)


def line_pattern(text, places):
    """A line the doctor prints, as a pattern: {any} stands for any text, the other places for
    their values."""
    return re.compile("".join(".*" if part == "{any}" else re.escape(places.get(part, part))
                              for part in re.split(r"(\{[a-z]+\})", text)))


def port_list(check):
    """The lines of the port list in the port check's findings."""
    return [line for line in (check or {}).get("found", [])
            if line.startswith("* /") or line.startswith("  /")]


def doctor_check_ids(doctor):
    """The ids of the doctor's checks, in order, from its own table (--list-checks)."""
    sections = json.loads(common.run_tool([doctor, "--list-checks", "--json"], timeout=60))
    return [section["id"] for section in sections]


def expected_statuses(statuses, check_ids):
    """A step's statuses for every check of the table: "*" stands for each one not named."""
    unknown = sorted(set(statuses) - set(check_ids) - {"*"})
    if unknown:
        raise Failure("the case names checks the doctor does not have: %s (its checks: %s)"
                      % (", ".join(unknown), ", ".join(check_ids)))
    return {check: statuses.get(check, statuses.get("*")) for check in check_ids}


def doctor_problems(step, document, status, places, check_ids):
    """What in the doctor's JSON document (and exit status) differs from the step."""
    problems = []
    works = step.exit == 0 if step.works is None else step.works
    if step.watch is not None:
        watch = document.get("watch", {})
        problems += ["watch %s %r, expected %r" % (key, watch.get(key), value)
                     for key, value in step.watch.items() if watch.get(key) != value]
    if status != step.exit or document["works"] != works:
        problems.append("exit status %d and works=%s, expected exit %d"
                        % (status, document["works"], step.exit))
    checks = {check["id"]: check for check in document["checks"]}
    found = {name: check["status"] for name, check in checks.items()}
    expected = None if step.statuses is None else expected_statuses(step.statuses, check_ids)
    if expected is not None and found != expected:
        problems.append("statuses %s, expected %s" % (found, expected))
    for name, texts in step.says.items():
        check = checks.get(name, {})
        lines = [check.get("summary")] + check.get("found", []) + check.get("fixes", [])
        for text in texts:
            if not any(line_pattern(text, places).fullmatch(line or "") for line in lines):
                problems.append("%s: no line %r" % (name, common.fill(text, places)))
    if step.ports is not None:
        listed = port_list(checks.get("port"))
        if len(listed) != len(step.ports) or not all(
                line_pattern(text, places).fullmatch(line)
                for text, line in zip(step.ports, listed)):
            problems.append("port list %r, expected %r"
                            % (listed, [common.fill(text, places) for text in step.ports]))
    shown = [(notice["caption"], notice["text"])
             for check in document["checks"] for notice in check["notices"]]
    for caption, text in step.notices:
        if (caption, common.fill(text, places)) not in shown:
            problems.append("no notice %r among %r" % (common.fill(text, places), shown))
    answers = [(answer["port"], answer["baudrate"], answer["device"])
               for answer in document["answers"]]
    if step.answers is not None and answers != step.answers:
        problems.append("answers %r, expected %r" % (answers, step.answers))
    scanned = sorted(scan["port"] for scan in document["scans"])
    if step.scanned is not None and scanned != sorted(step.scanned):
        problems.append("scanned %r, expected %r" % (scanned, sorted(step.scanned)))
    if step.written is not None and document["written"] != step.written:
        problems.append("written %r, expected %r" % (document["written"], step.written))
    return problems


class DoctorSteps:
    """The steps of one DoctorCase in the guest, and what they found."""

    def __init__(self, guest, case, places):
        self.guest = guest
        self.case = case
        self.places = places
        self.deadline = time.monotonic() + case.timeout
        self.host = None
        self.holder = None
        self.problems = []
        self.notes = []

    def run(self, step):
        handlers = {table.Doctor: self.doctor, table.Host: self.host_actions,
                    table.Hold: self.hold, table.Release: self.release, table.Shell: self.shell,
                    table.Join: self.join, table.Unplug: self.unplug, table.Plug: self.plug}
        handlers[type(step)](step)

    def shell(self, step):
        self.guest.must(common.fill(step.command, self.places))

    def join(self, step):
        self.guest.must(join_group(step.user, step.group))

    def unplug(self, step):
        self.guest.unplug_and_wait(step.node or self.places["{port}"])

    def plug(self, step):
        self.guest.plug_and_wait(step.node or self.places["{port}"])

    def doctor(self, step):
        logs = {name: SimLog(sim) for name, sim in self.guest.sims.items()}
        what = "movra-doctor %s as %s" % (" ".join(step.args + ["--json"]), step.user)
        command = "APPDATA=%s movra-doctor %s --json" % (GUEST_APPDATA, " ".join(step.args))
        if step.joins:
            # The login begins, then waits for the administrator's change.
            command = "touch %s.login; vm-probe wait %s.go present %d >/dev/null && %s" % (
                DOCTOR_FILES, DOCTOR_FILES, NODE_TIMEOUT_MS, command)
        if step.user != "root":
            command = "su %s -c '%s'" % (step.user, command)
        started = time.monotonic()
        self.guest.must("rm -f %s.*; " % DOCTOR_FILES + in_background(
            "%s >%s.json 2>%s.err" % (command, DOCTOR_FILES, DOCTOR_FILES), DOCTOR_FILES + ".exit"))
        if step.unplug_during:
            logs[self.case.port].wait_for(step.unplug_during.line, step.unplug_during.count,
                                          DOCTOR_TIMEOUT)
            self.guest.unplug_and_wait(self.places["{port}"])
        if step.joins:
            self.guest.must("vm-probe wait %s.login present %d >/dev/null && %s && touch %s.go"
                            % (DOCTOR_FILES, NODE_TIMEOUT_MS, join_group(step.user, step.joins),
                               DOCTOR_FILES))
        status = int(self.guest.must(
            "vm-probe wait %s.exit present %d >/dev/null && cat %s.exit"
            % (DOCTOR_FILES, DOCTOR_TIMEOUT * 1000, DOCTOR_FILES),
            DOCTOR_TIMEOUT + COMMAND_TIMEOUT).split()[-1])
        seconds = time.monotonic() - started
        text = self.guest.must("cat %s.json" % DOCTOR_FILES)
        try:
            document = json.loads(text)
        except ValueError as error:
            self.problems.append("%s: the output does not parse (%s):\n%s" % (what, error, text))
            return
        problems = doctor_problems(step, document, status, self.places,
                                   self.guest.options.check_ids)
        errors = "\n".join(line for line in self.guest.must(
            "cat %s.err" % DOCTOR_FILES).strip().splitlines()
            if step.watch is None or not line.startswith("watch: "))
        if errors:
            problems.append("standard error: " + errors)
        for name, lines in step.heard.items():
            missing = [line for line in lines if line not in logs[name].lines()]
            if missing:
                problems.append("the %s controller did not receive %r" % (name, missing))
        if step.settings_after is not None:
            problems += common.diff("settings file", step.settings_after.splitlines(),
                                    self.guest.must("cat '%s'" % SETTINGS_FILE).splitlines())
        if "--scan" in step.args:
            per_port = ", ".join("%s %.2f s" % (scan["port"], scan["seconds"])
                                 for scan in document["scans"])
            self.notes.append("%s took %.1f s%s" % (
                what, seconds, "; the scan per port: " + per_port if per_port else ""))
        if problems:
            self.problems += ["%s: %s" % (what, problem) for problem in problems]
            self.problems.append("%s printed:\n%s" % (what, text))

    def host_actions(self, step):
        logs = {name: SimLog(sim) for name, sim in self.guest.sims.items()}
        if self.host is None:
            self.host = HostPrompt(self.guest, self.deadline)
            first = output_lines(self.host.prompt())
            if first != ["module %s/libmovra.so" % GUEST_TOOLS]:
                self.problems.append("movra-host began with %r" % first)
            self.places["{host}"] = self.guest.must("pidof movra-host").strip()
        text = b""
        for action in step.actions:
            self.host.send([action])
            text += self.host.prompt()
        self.problems += common.diff(
            "output of " + " ".join(step.actions), step.output,
            common.lines_matching(step.output, output_lines(text)))
        for name, lines in step.received.items():
            self.problems += common.diff("received by the %s controller" % name, lines,
                                         logs[name].lines())

    def hold(self, step):
        node = common.fill(step.node, self.places)
        command = "vm-probe hold %s %s %s.pid" % (
            node, "exclusive" if step.exclusive else "shared", HOLDER_FILES)
        if step.user != "root":
            command = "su %s -c 'exec %s'" % (step.user, command)
        self.guest.must("rm -f %s.*; " % HOLDER_FILES + in_background(
            "%s >%s.out 2>&1" % (command, HOLDER_FILES), HOLDER_FILES + ".exit"))
        status, text = self.guest.run("vm-probe wait %s.pid present %d >/dev/null && cat %s.pid"
                                      % (HOLDER_FILES, NODE_TIMEOUT_MS, HOLDER_FILES))
        if status != 0:
            raise Failure("the program to hold %s did not: %s" % (
                node, self.guest.run("cat %s.out" % HOLDER_FILES)[1].strip()))
        self.holder = text.strip()
        self.places["{holder}"] = self.holder

    def release(self, step=None):
        self.guest.must("kill %s && vm-probe wait %s.exit present %d >/dev/null"
                        % (self.holder, HOLDER_FILES, NODE_TIMEOUT_MS))
        self.holder = None

    def finish(self):
        """Ends movra-host (when a step started it) and compares its exit status."""
        if self.host is not None:
            host, self.host = self.host, None
            status = host.quit()
            if status != self.case.host_exit:
                self.problems.append("movra-host exit status %d, expected %d"
                                     % (status, self.case.host_exit))

    def abandon(self):
        """After a failure: nothing the case started is left running."""
        self.guest.resync()
        if self.host is not None:
            self.host.kill()
        if self.holder is not None:
            self.guest.run("kill -9 %s" % self.holder)


def run_doctor_case(guest, case):
    """Runs one DoctorCase: the problems found, notes on what was seen, and its seconds."""
    places = {"{port}": PORTS[case.port], "{ini}": SETTINGS_FILE}
    for name, sim in guest.sims.items():
        for command in table.RESET + case.controls.get(name, []):
            sim.control(command)
    guest.write_file("/etc/group", GROUPS)
    guest.must("rm -rf '%s'" % GUEST_APPDATA)
    guest.write_file(SETTINGS_FILE, common.fill(case.settings, places))
    guest.must("chown -R lab:lab '%s'" % GUEST_APPDATA)  # the lab user's; root may use it too
    steps = DoctorSteps(guest, case, places)
    started = time.monotonic()
    try:
        for step in case.steps:
            steps.run(step)
        steps.finish()
    except Failure:
        steps.abandon()
        raise
    return steps.problems, steps.notes, time.monotonic() - started


TOOLS = ("host", "module", "sim", "probe", "doctor")


def parse_options(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="print the groups and stop")
    parser.add_argument("--host", help="movra-host")
    parser.add_argument("--module", help="libmovra.so")
    parser.add_argument("--sim", help="movra-sim")
    parser.add_argument("--probe", help="vm-probe")
    parser.add_argument("--doctor", help="movra-doctor")
    parser.add_argument("--group", action="append", default=[],
                        help="run this group of cases, in one boot (may be repeated)")
    parser.add_argument("--case", action="append", default=[],
                        help="run only this case (may be repeated)")
    parser.add_argument("--qemu", default="qemu-system-x86_64", help="the QEMU program")
    parser.add_argument("--kernel", help="the kernel image (default: the newest in /boot)")
    parser.add_argument("--kernel-version", help="its module folder's name under /lib/modules")
    parser.add_argument("--accel", choices=("auto", "kvm", "tcg"), default="auto",
                        help="kvm or tcg (default auto: kvm when the processor has VT-x or "
                             "AMD-V and /dev/kvm opens)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the run folder (initramfs, console log, simulator logs)")
    options = parser.parse_args(arguments)
    if not options.list:
        missing = [name for name in TOOLS if getattr(options, name) is None]
        if missing:
            parser.error("needs " + ", ".join("--" + name for name in missing))
    return options


def tools_problem(options):
    """Why the run cannot start, with its exit status (2 for a tool not found, 1 without QEMU),
    or None; makes the tools' paths absolute."""
    for name in TOOLS:
        path = os.path.abspath(getattr(options, name))
        if not os.path.isfile(path):
            return "no such file: " + path, 2
        setattr(options, name, path)
    if shutil.which(options.qemu) is None:
        return "no %s: install qemu-system-x86 (scripts/install-deps.sh does)" % options.qemu, 1
    return None


def log_boot_failure(group, folder, error):
    log("FAIL %s: the guest did not start: %s" % (group, error))
    console = os.path.join(folder, "console.log")
    if os.path.exists(console):
        with open(console, errors="replace") as file:
            log("console:\n" + file.read()[-3000:])


def report_case(guest, case, group):
    """Runs one case and logs its outcome; whether it passed."""
    try:
        problems, notes, seconds = run_case(guest, case, guest.folder)
    except (Failure, OSError) as error:
        problems, notes, seconds = [str(error)], [], 0
        if guest.process.poll() is not None:
            problems.append("QEMU ended (%s): %s" % (guest.process.returncode,
                                                     guest.error_text()))
    for note in notes:
        log("    note: " + note)
    if not problems:
        log("PASS %s [%s] %.1f s" % (case.name, group, seconds))
        return True
    log("FAIL %s [%s]" % (case.name, group))
    for problem in problems:
        log("    " + problem)
    if guest.process.poll() is None:
        try:
            guest.resync()
            log("    the guest's serial ports (oe: overruns, fe: framing errors):\n"
                + guest.run("cat /proc/tty/driver/serial")[1])
        except Failure as error:
            log("    the guest's shell does not answer: %s" % error)
    return False


def boot(options, group):
    """A new guest, started: the guest, or None after saying why it did not start."""
    folder = tempfile.mkdtemp(prefix="mvm-", dir="/tmp")
    guest = Guest(options, folder)
    try:
        guest.start()
    except (Failure, OSError) as error:
        log_boot_failure(group, folder, error)
        shut_down(options, guest)
        return None
    return guest


def shut_down(options, guest):
    """Stops the guest and its simulators; how many simulators failed."""
    failed = 0
    for port, status in guest.stop().items():
        if status != 0:
            log("FAIL movra-sim (%s) exited with %s" % (port, status))
            failed += 1
    if options.keep:
        log("kept " + guest.folder)
    else:
        shutil.rmtree(guest.folder, ignore_errors=True)
    return failed


def emulator_crashed(guest):
    """QEMU itself ended on a signal (seen: a segmentation fault as a USB device is pulled
    under software emulation): no verdict on the case."""
    code = guest.process.poll()
    return code is not None and code < 0


def run_group(options, group, cases):
    """One boot and the group's cases in it: (passed, failed).  A case during which QEMU itself
    crashed runs once more, in a new guest."""
    guest = boot(options, group)
    if guest is None:
        return 0, 1
    passed = failed = 0
    try:
        for case in cases:
            if options.case and case.name not in options.case:
                continue
            ok = report_case(guest, case, group)
            if not ok and emulator_crashed(guest):
                log("    note: QEMU itself crashed (signal %d): %s runs again in a new guest"
                    % (-guest.process.returncode, case.name))
                failed += shut_down(options, guest)
                guest = boot(options, group)
                if guest is None:
                    return passed, failed + 1
                ok = report_case(guest, case, group)
            if ok:
                passed += 1
            else:
                failed += 1
    finally:
        if guest is not None:
            failed += shut_down(options, guest)
    return passed, failed


def main(arguments):
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    options = parse_options(arguments)
    groups = table.groups()
    if options.list:
        for name in groups:
            print(name)
        return 0
    problem = tools_problem(options)
    if problem is not None:
        print(problem[0], file=sys.stderr)
        return problem[1]
    # The guest runs this same movra-doctor: its table says which checks a case expects.
    options.check_ids = doctor_check_ids(options.doctor)
    chosen = options.group or list(groups)
    unknown = [name for name in chosen if name not in groups]
    if unknown:
        print("no group named " + ", ".join(unknown), file=sys.stderr)
        return 2
    passed = failed = 0
    started = time.monotonic()
    for group in chosen:
        group_passed, group_failed = run_group(options, group, groups[group])
        passed, failed = passed + group_passed, failed + group_failed
    log("vm: %d cases in %.0f s" % (passed + failed, time.monotonic() - started))
    log("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
