// movra-doctor: checks a Movra stage set-up the way the driver will meet it,
// and says what to change.
#include <cstdio>
#include <cstring>
#include <string>

#include <movra/version.h>

#include "doctor.h"

namespace {

constexpr const char* kHelp = R"(Usage: movra-doctor [--scan] [--write] [--json]
Checks the Movra stage set-up as the driver will meet it, and tells what to change.

Run with no options, it makes five checks in this order and prints one line for
each, "ok", "warn" or "FAIL" (or "skip" when an earlier failure leaves nothing to
try), followed by what it found and, for each problem, the fix in one sentence:

  settings file  the path the driver uses and where it comes from (APPDATA,
                 XDG_CONFIG_HOME or HOME/.config on Linux; %APPDATA% on Windows);
                 whether the folders and the file exist and open as the driver
                 opens them; each of the six entries as written, the value the
                 driver uses and the default it would write; every value the
                 driver refuses, with the exact notice it would show; values
                 that read as 0 or are empty (replaced by their defaults); keys
                 the driver does not read that look like misspellings of its own
                 (nmae, axis X, baud).
  port           the serial ports of this machine (Linux: /dev/serial/by-id and
                 the tty devices with a device behind them, plus a pseudo-
                 terminal named in the settings; Windows: the SERIALCOMM list
                 and the COM ports that open), the configured one marked; for
                 the configured port: missing, no permission (with the group
                 that owns it and whether you are in it) or busy (with the
                 process that holds it).
  controller     an empty command to the configured device number at the
                 configured baud rate and, when nothing sensible comes back, at
                 the other four rates (9600, 19200, 38400, 57600, 115200).
  axes           the travel range of axisX and axisY; an axis the controller
                 does not have, with the line of the file to change; a parked
                 axis.
  homing, warnings
                 whether the stage needs homing and what each "home on startup"
                 word will then do; pending supply-voltage or temperature
                 warnings.

The doctor waits at most 150 ms for each byte of an answer (80 ms while
scanning), not the driver's 2000 ms. It never sends a move or a homing
command, never clears a warning, shows no message box, and changes no file
unless --write is given.

Options:
  --scan     also try device numbers 1 to 99 at all five baud rates, on the
             configured port and on every listed port.
  --write    store what the probe found (port name, baud rate, device number)
             into the settings file, changing only those entries and keeping
             every other byte, then check again. When the input is a terminal
             it asks first; otherwise it writes without asking.
  --json     print the findings as one JSON document instead of text: the
             settings file, "works", the six settings, the checks (id, status,
             summary, found, notices, fixes), the controllers that answered,
             and what was written.
  --help     show this text and exit.
  --version  show the version and exit.

Exit status:
  0  the driver will open and work with these settings (warnings allowed)
  1  a check failed
  2  bad usage

Examples:
  movra-doctor                 check the set-up
  movra-doctor --scan --write  find the controller and store where it answers
  movra-doctor --json          the same findings for a script

Environment: on Linux APPDATA, XDG_CONFIG_HOME and HOME decide the settings
folder, as for the driver. TMPDIR names the folder for the doctor's scratch copy
of the settings file (the driver's reading is rehearsed on that copy).
)";

}  // namespace

int main(int argc, char** argv) {
    movra::doctor::Options options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::fputs("movra-doctor " MOVRA_VERSION "\n" MOVRA_VERSION_NOTICE, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--scan") == 0) {
            options.scan = true;
        } else if (std::strcmp(arg, "--write") == 0) {
            options.write = true;
        } else if (std::strcmp(arg, "--json") == 0) {
            options.json = true;
            options.ask = false;  // a script reads the output: no question in it
        } else {
            std::fprintf(stderr, "movra-doctor: unknown option '%s'\n(see movra-doctor --help)\n",
                         arg);
            return 2;
        }
    }
    const movra::doctor::Report report = movra::doctor::RunChecks(options);
    if (options.json) {
        movra::doctor::PrintJson(report);
    } else if (!report.printed) {
        movra::doctor::PrintText(report);
    }
    std::fflush(stdout);
    return report.Works() ? 0 : 1;
}
