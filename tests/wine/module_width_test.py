#!/usr/bin/env python3
"""movra-host.exe of each width loading Movra.dll of each width, under 64-bit Wine.

  module_width_test.py --x86 build/win32 --x64 build/win64 --wineprefix DIR [--wine wine]

A 64-bit Windows runs hosts of both widths, and a lab may copy the DLL of the wrong one: each
host must then say which width the module has, which it has itself and which folder holds the
right one, instead of the system's "not a valid Win32 application".  A host with the module of
its own width loads it, and a file that is no module at all gets the system's reason.  The Wine
prefix (64-bit, so that both widths run in it) is made when missing; its wineserver is waited
for at the end.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import movra_rig as rig  # noqa: E402
from movra_rig import windows_path  # noqa: E402

OPTIONS = None
TIMEOUT = 240  # a first run makes the prefix
COUNTED = "GetNumberOfComponents(handle, 1) -> 1, count 2"


def run_host(width, module):
    """Runs the host of `width` with `module` and one call that needs no open driver."""
    host = os.path.join(getattr(OPTIONS, width), "movra-host.exe")
    environment = rig.wine_environment(OPTIONS.wineprefix, "win64")
    return subprocess.run([OPTIONS.wine, host, "--module", windows_path(module), "count"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=environment, timeout=TIMEOUT)


class ModuleWidthTest(unittest.TestCase):
    def test_each_host_with_each_module(self):
        cases = [
            # host, module, exit status, what standard error holds (None: nothing)
            ("x86", "x64", 2, "Movra.dll is a 64-bit module and this host is 32-bit: use the "
                              "one in the x86 folder, or name it with --module PATH"),
            ("x64", "x86", 2, "Movra.dll is a 32-bit module and this host is 64-bit: use the "
                              "one in the x64 folder, or name it with --module PATH"),
            ("x86", "x86", 0, None),
            ("x64", "x64", 0, None),
        ]
        for host, module_width, status, complaint in cases:
            with self.subTest(host=host, module=module_width):
                module = os.path.join(getattr(OPTIONS, module_width), "Movra.dll")
                result = run_host(host, module)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                lines = result.stdout.replace("\r", "").splitlines()
                self.assertEqual(lines[0], "module " + windows_path(module))
                if complaint is None:
                    self.assertEqual(lines[1:], [COUNTED])
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertEqual(lines[1:], [])
                    self.assertEqual(result.stderr.strip(), "movra-host: cannot load module "
                                     + windows_path(module) + ": " + complaint)

    def test_a_file_that_is_no_module_gets_the_systems_reason(self):
        folder = tempfile.mkdtemp(prefix="movra-width-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        module = os.path.join(folder, "Movra.dll")
        with open(module, "wb") as file:
            file.write(b"MZ" + bytes(200))
        for host in ("x86", "x64"):
            with self.subTest(host=host):
                result = run_host(host, module)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("cannot load module " + windows_path(module) + ": ", result.stderr)
                self.assertIn("; name the module file with --module PATH", result.stderr)
                self.assertNotIn("-bit", result.stderr)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--x86", required=True, help="the 32-bit build folder (build/win32)")
    parser.add_argument("--x64", required=True, help="the 64-bit build folder (build/win64)")
    parser.add_argument("--wineprefix", required=True, help="a 64-bit Wine prefix (made when "
                                                            "missing)")
    parser.add_argument("--wine", default="wine")
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.wineprefix = os.path.abspath(OPTIONS.wineprefix)
    for width in ("x86", "x64"):
        for name in ("movra-host.exe", "Movra.dll"):
            path = os.path.join(getattr(OPTIONS, width), name)
            if not os.path.isfile(path):
                sys.exit("no %s: build the %s tree first (cmake --workflow --preset %s)"
                         % (path, width, "win32" if width == "x86" else "win64"))
    environment = rig.wine_environment(OPTIONS.wineprefix, "win64")
    rig.ensure_wine_prefix(OPTIONS.wine, environment)
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    rig.wait_for_wineserver(OPTIONS.wine, environment, timeout=TIMEOUT)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
