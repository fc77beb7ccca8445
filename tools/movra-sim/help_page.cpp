// movra-sim --help: fixed prose around the sections the option, verb and fault tables make.
#include <string_view>

#include "command_line.h"
#include "help_text.h"

namespace movra::sim {

namespace {

// Ends with the "Options" heading and a line feed, so the rows of SettingOptionRows() must come
// straight after it. The prose constants are wrapped by hand; AppendFilled fills only the table
// rows. Each raw literal ends at the first closing parenthesis directly followed by a double
// quote, so the prose must not contain that pair.
constexpr std::string_view kIntroduction = R"(Usage: movra-sim [OPTION...]
  or:  movra-sim --send PATH COMMAND...

Simulates a two-axis Movra stage controller on a pseudo-terminal. The first line of standard
output is the path of the terminal's slave side (e.g. /dev/pts/7); a client opens that path as
its serial port. Runs until SIGINT, SIGTERM or the control command "quit".

Options (VALUE words may be separated by commas or blanks, e.g. --position 1,1500):
)";

// Raw text, so "\r\n" and "\n" reach the reader as backslash sequences, not as line ends. The line
// feed right after the opening parenthesis makes the blank line that sets this section off from
// the option rows. The account of differing speeds describes Retime() in line_speed.cpp: equal
// speeds pass bytes unchanged, a speed of 0 yields nothing, and a byte with a bad stop bit is
// kept. Change both together. The last paragraph introduces the rows of ControlVerbRows(), so it
// has to stay last.
constexpr std::string_view kProtocol = R"(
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
pending (the stage needs homing again); its answer names the warnings the power cycle dropped,
as status does (power-on-dropped=). Limits, parking, devices, axes, speeds, home time and
faults are configuration and stay as they were.

Control channel: one command per line, one answer line ("ok[ INFO]" or "error: MESSAGE"); from
a shell, send them with movra-sim --send (see Sending commands).
)";

// The exit codes named here are those of SendControlCommands(), whose result main() returns
// unchanged. The closing paragraph introduces FAULT and its words, and the rows of FaultRows()
// follow it directly, so new text about sending belongs above that paragraph.
constexpr std::string_view kSending = R"(
Sending commands: movra-sim --send PATH COMMAND... connects to the control socket at PATH (the
--control PATH of a running simulator), sends the words joined by blanks as one command and
prints the answer line. A ";" separates several commands, sent in turn over one connection
(quote it for the shell; in raw fault text write a semicolon as \x3b); an "error: ..." answer
stops the rest. It exits with 0 when every answer was "ok...", 1 after an "error: ..." answer,
and 2 when the socket cannot be reached, no answer comes, or the usage is wrong. For example:
  movra-sim --send /tmp/stage.control power off
  movra-sim --send /tmp/stage.control 'power on; status'

Faults apply to the answers of received command lines (not to ignored lines). FAULT is
"NAME [ARG] [OPTION...]" (words separated by blanks or commas); without options a fault fires
on every command until cleared. The options, in any order:
)";

constexpr std::string_view kFaultNames =
    "A fault fires on a command when it applies to that command's answer; status counts the\n"
    R"(firings (see status). For example, "fault silent rate=0.01 seed=7" leaves about one answer
in a hundred unsent, the same ones on every run; "fault late 300 every=10 count=3" makes the
10th, 20th and 30th answers late and then ends; "fault late 2600 command=get\x20pos axis=2"
makes only axis 2's position reads late. The faults:
)";

constexpr std::string_view kEnd =
    "Several faults may be active at once: each works on the answer as the faults listed above\n"
    R"(it left it, so where two change the same thing the one listed lower wins (raw replaces an
overlong answer; silent sends nothing, whatever raw would have sent; hangup wins over all;
bare-lf leaves the line end of raw and lf-alone alone; raw and lf-alone send no trail).
Answers leave in the order of their commands, so a late answer holds back later ones.

Log: one record per received line, "<ms since start, 3 decimals>\t<bytes>\n", the bytes
including the line feed and escaped as \n \r \t \\ and \xNN for other unprintable bytes, e.g.
"12.345\t/1 2 get pos\n". Before it exits (signal or quit) the simulator reads everything the
terminal holds, so every byte sent before the stop request is logged; a partial line is logged at
hang-up and exit. Only the first 65536 bytes of a line are kept, followed by
"[+N bytes not logged]".

Exit status: 0 after quit or a signal, 1 on a failure while running, 2 on bad options; with
--send, as Sending commands says.
)";

}  // namespace

std::string HelpText() {
    std::string text(kIntroduction);
    text += SettingOptionRows();
    text += ProgramOptionRows();
    text += kProtocol;
    text += ControlVerbRows();
    text += kSending;
    text += FaultOptionRows();
    text += kFaultNames;
    text += FaultRows();
    text += kEnd;
    return text;
}

}  // namespace movra::sim
