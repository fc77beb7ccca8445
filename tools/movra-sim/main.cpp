// movra-sim: simulates a two-axis Movra stage controller on a pseudo-terminal.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <movra/version.h>

#include "simulator.h"

namespace {

constexpr const char* kVersion = "movra-sim " MOVRA_VERSION "\n" MOVRA_VERSION_NOTICE;

constexpr const char* kHelp = R"(Usage: movra-sim [OPTION...]

Simulates a two-axis Movra stage controller on a pseudo-terminal. The first line of standard
output is the path of the terminal's slave side (e.g. /dev/pts/7); a client opens that path as
its serial port. Runs until SIGINT, SIGTERM or the control command "quit".

Options (VALUE words may be separated by commas or blanks, e.g. --position 1,1500):
  --device N...         the device numbers the controller answers to, 1 to 99 (default 1);
                        several (--device 1,3 or repeated) answer as one controller under each
                        number, sharing one stage; a broadcast (device 0) is answered once, under
                        the first number
  --baud N              the controller's line speed: 9600, 19200, 38400, 57600 or 115200
                        (default 115200); see Line speed
  --axes A,B            the two axis numbers, 1 to 99 (default 1,2)
  --position AXIS,P     start position of an axis (default 0); AXIS 0 or "all" means both
  --limits AXIS,MIN,MAX limit.min and limit.max of an axis (default 0,100000)
  --park AXIS...        start with these axes parked
  --unpark AXIS...      start with these axes unparked (the default)
  --warnings LIST       pending warning flags, e.g. WR,WV, or "none" (default WR)
  --home-time MS        how long homing ("tools findrange") keeps the device busy (default 1500)
  --speed U             move speed in units per second (default 20000)
  --fault FAULT         start with a fault active (see Faults); may be repeated
  --control PATH        serve the control channel on a Unix-domain stream socket at PATH
  --link PATH           also make a symbolic link at PATH to the terminal (replaced if it exists,
                        removed at exit)
  --log FILE            log every received line (see Log)
  --help                show this text
  --version             show the version

Protocol: each command line is "/<device> <axis> <text>\n" (a CR before the LF is tolerated).
Device 0 addresses every device; a line for another device gets no answer, as on a daisy chain;
a line not starting with "/" is ignored. Axis 0 is the whole device. The answer is
"@<device, 2 digits> <axis> <OK|RJ> <IDLE|BUSY> <first pending warning or --> <data>\r\n".
  (empty)                  status only; data 0
  get pos                  the position; on axis 0 both positions separated by a blank
  get limit.min|limit.max  the limit; on axis 0 both
  move abs N               start a move to N, which must lie within the limits (else BADDATA);
                           axis 0 moves both axes; RJ PARKED on a parked axis; RJ BUSY while
                           homing; the reply already says BUSY
  tools findrange          homing: BUSY for the home time, then both axes at limit.min and
                           WR cleared; any axis addressed; RJ PARKED while an axis is parked
  tools parking park|unpark  park or unpark the axis (axis 0: both); parking stops a move
  tools parking state      1 when the axis is parked, else 0; on axis 0 both
  warnings                 data: the count as two digits and the flags, e.g. "02 WR WV"
  warnings clear           answers as "warnings", then clears every flag but WR
Refusals (RJ) carry the reason as data: BADAXIS (no such axis), BADCOMMAND (unknown command,
malformed line, or a line over 256 bytes), BADDATA (bad or out-of-range argument), PARKED, BUSY.

Line speed: the client sets the speed of its side of the terminal as on a serial port; the
simulator reads it for every chunk of bytes it receives and for every answer it sends. A new
terminal starts at 38400, as Linux makes it; a client must set its speed as for a real port.
When the speeds differ, the bytes are passed on as a receiver at one speed decodes a sender at
the other (8N1, data bits sampled in the middle of the receiver's bit times, a byte with a
framing error kept as sampled, the same bytes for the same speeds every time). A command line at
the wrong speed thus reaches the controller as noise that it ignores: no answer, as on a real
line; each line still ends at the client's line feed, so the next line at the right speed is
answered. Whatever the controller sends while the speeds differ (e.g. a late answer that
leaves after the client changed speed) arrives mangled, and usually without its line end. A
speed of 0 (the line hung up) passes nothing. The log shows the bytes as the client sent them.

Power: "power off" makes the controller deaf and dumb: received lines are still logged but get
no answer, and answers not yet sent are dropped. "power on" brings it back as a controller that
was switched off: no homing under way, both axes at rest at position 0, and only the warning WR
pending (the stage needs homing again); limits, parking, devices, axes, speeds, home time and
faults are configuration and stay as they were.

Control channel: one command per line, one answer line ("ok[ INFO]" or "error: MESSAGE").
  device N... | baud N | axes A B | position AXIS P | limits AXIS MIN MAX | park AXIS... |
  unpark AXIS... | warnings FLAG...|none | home-time MS | speed U
                        as the options of the same name (AXIS 0 or "all": both axes); device
                        replaces the list of device numbers
  power off|on          switch the controller off or on (see Power)
  fault FAULT           activate a fault (see Faults), replacing one of the same name
  fault clear [NAME]    clear every fault, or the one named
  hangup                close the terminal now
  reopen                close the terminal if open and create a new one; answers "ok PATH",
                        prints PATH as a new line of standard output and updates the link
  status                "ok" and a one-line summary of the state (including devices, baud and
                        power); its last field, unsent=N, counts the answers not yet sent
                        whole (late or slow ones)
  help                  a one-line list of the commands
  quit                  answer "ok" and exit

Faults apply to the answers of received command lines (not to ignored lines). FAULT is
"NAME [ARG] [skip=N] [count=M]": skip=N lets N further commands be answered normally first,
count=M applies the fault to M commands and then drops it (default: until cleared).
  silent                receive and log the command, send no answer
  late MS               send the answer MS milliseconds late
  slow MS               send the answer's bytes one at a time, MS milliseconds apart
  raw TEXT              send TEXT instead of the answer, nothing appended; TEXT is the rest of
                        the fault words after skip/count and may hold the escapes \r \n \t \\ \xNN
  overlong [N]          send the answer padded with '0' (or cut) to N characters, then "\r\n"
                        (default N 70)
  bare-lf               end the answer with "\n" only
  lf-alone              send just "\n"
  hangup                close the terminal instead of answering (see "reopen")
Several faults may be active at once: late and slow delay whatever is sent, bare-lf changes the
line end; of the others, the first in the order hangup, silent, lf-alone, raw, overlong wins.
Answers leave in the order of their commands, so a late answer holds back later ones.

Log: one record per received line, "<ms since start, 3 decimals>\t<bytes>\n", the bytes
including the line feed and escaped as \n \r \t \\ and \xNN for other unprintable bytes, e.g.
"12.345\t/1 2 get pos\n". Before it exits (signal or quit) the simulator reads everything the
terminal holds, so every byte sent before the stop request is logged; a partial line is logged at
hang-up and exit. Only the first 65536 bytes of a line are kept, followed by
"[+N bytes not logged]".

Exit status: 0 after quit or a signal, 1 on a failure while running, 2 on bad options.
)";

struct Option {
    const char* name;
    bool setting;  // forwarded to the control vocabulary
};

constexpr Option kOptions[] = {
    {"device", true}, {"baud", true},     {"axes", true},     {"position", true},  {"limits", true},
    {"park", true},   {"unpark", true},   {"warnings", true}, {"home-time", true}, {"speed", true},
    {"fault", true},  {"control", false}, {"link", false},    {"log", false},
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "movra-sim: %s\n(see movra-sim --help)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string controlPath;
    std::string linkPath;
    std::string logPath;
    // Device and axis numbers first, since the other settings name axes.
    std::vector<std::string> early;
    std::vector<std::string> settings;
    std::string devices;  // repeated --device options add up

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::fputs(kVersion, stdout);
            return 0;
        }
        if (!arg.starts_with("--")) {
            return usageError("unexpected argument '" + arg + "'");
        }
        std::string name = arg.substr(2);
        std::string value;
        bool haveValue = false;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            haveValue = true;
        }
        const Option* option = nullptr;
        for (const Option& known : kOptions) {
            if (name == known.name) {
                option = &known;
            }
        }
        if (option == nullptr) {
            return usageError("unknown option '--" + name + "'");
        }
        if (!haveValue) {
            if (i + 1 >= args.size()) {
                return usageError("option --" + name + " needs a value");
            }
            value = args[++i];
        }
        if (name == "control") {
            controlPath = value;
        } else if (name == "link") {
            linkPath = value;
        } else if (name == "log") {
            logPath = value;
        } else {
            if (name != "fault") {
                // The fault parser reads commas itself and must see raw text untouched.
                std::replace(value.begin(), value.end(), ',', ' ');
            }
            if (name == "device") {
                devices += " " + value;
            } else {
                (name == "axes" ? early : settings).push_back(name + " " + value);
            }
        }
        if (value.empty() && option->setting) {
            return usageError("option --" + name + " needs a value");
        }
    }

    movra::sim::Simulator simulator;
    if (!devices.empty()) {
        early.insert(early.begin(), "device" + devices);
    }
    early.insert(early.end(), settings.begin(), settings.end());
    for (const auto& setting : early) {
        const std::string reply = simulator.command(setting);
        if (!reply.starts_with("ok")) {
            return usageError("--" + setting + ": " + reply.substr(std::strlen("error: ")));
        }
    }
    std::string error;
    if (!movra::sim::installSignalHandlers(error) ||
        !simulator.start(logPath, linkPath, controlPath, error)) {
        std::fprintf(stderr, "movra-sim: %s\n", error.c_str());
        return 1;
    }
    return simulator.run();
}
