/*
 * Turns one line of control text into a change of, or a question to, the simulated controller, its
 * faults or the terminal around it, and returns a one-line answer starting with "ok" or "error: ".
 * RunControlCommand splits the line, FindVerb picks the matching row of kVerbs, and the row's
 * function gets the remaining words and the raw remainder. Functions that set controller values
 * check their whole input first, so a refused command leaves the earlier settings in place. The
 * same table answers lookups of command-line options. Nothing is stored here: the state lives
 * behind the ControlContext passed in.
 */
#include "control_vocabulary.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "help_text.h"
#include "line_speed.h"
#include "text.h"

namespace movra::sim {

namespace {

// Bounds device and axis numbers alike. Controller::Answer pads the device number to two digits,
// so numbers up to 99 keep that field at a fixed width. The error texts below spell the 99 out and
// have to change with it.
constexpr int kMaxNumber = 99;
// One hour. RunHomeTime writes the same number into its error text, so the two have to change
// together.
constexpr long long kMaxHomeTimeMs = 3'600'000;
constexpr double kMaxSpeed = 1e15;

// Empty when the text is no integer or lies outside minimum to 99, both ends included. With a
// minimum of 1, "99" passes while "0" and "100" do not. The range is checked on the wide value, so
// the cast to int cannot lose anything.
std::optional<int> ParseSmallNumber(std::string_view text, int minimum) {
    const auto value = ParseInteger(text);
    if (!value || *value < minimum || *value > kMaxNumber) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// Positions and limits both pass through here, so what the control commands set stays within
// kValueLimit on either side of zero, the ends included.
std::optional<long long> ParseValue(std::string_view text) {
    const auto value = ParseInteger(text);
    if (!value || *value < -Controller::kValueLimit || *value > Controller::kValueLimit) {
        return std::nullopt;
    }
    return value;
}

// Only the word is lowered, so `letter` has to be given in lower case; "X" then matches 'x'. The
// cast matters because std::tolower is undefined for a negative char.
bool IsWord(std::string_view word, char letter) {
    return word.size() == 1 && std::tolower(static_cast<unsigned char>(word[0])) == letter;
}

// An axis argument: an axis number, x or y for the first or second of --axes, or 0 / "all" for
// both axes; empty when there is no such axis.
std::vector<Axis*> AxesNamed(Controller& controller, std::string_view word) {
    // The comparison is exact: "ALL" is not accepted, although X and Y are, and "00" does not mean
    // both axes either, since the number branch below takes only values above 0.
    if (word == "all" || word == "0") {
        return {&controller.Axes()[0], &controller.Axes()[1]};
    }
    // The letters name places, not numbers: after "axes 5 3", x is axis 5 and y is axis 3,
    // whichever number is smaller.
    if (IsWord(word, 'x') || IsWord(word, 'y')) {
        return {&controller.Axes()[IsWord(word, 'x') ? 0 : 1]};
    }
    const auto number = ParseInteger(word);
    // The bounds come before the cast, so a huge number cannot shrink to an int that happens to
    // match an axis.
    Axis* axis = number && *number > 0 && *number <= kMaxNumber
                     ? controller.FindAxis(static_cast<int>(*number))
                     : nullptr;
    // A null pointer never enters the list, so callers test only for an empty list and then
    // dereference every entry.
    if (axis == nullptr) {
        return {};
    }
    return {axis};
}

std::string NoAxis(std::string_view word) {
    return "error: no axis '" + std::string(word) + "'";
}

std::string RunDevice(ControlContext& context, const ControlRequest& request) {
    std::vector<int> devices;
    // The new list is gathered in full before the controller sees it, so "device 2 x" is refused
    // and the old numbers stay in force.
    for (const std::string_view word : request.arguments) {
        const auto device = ParseSmallNumber(word, 1);
        if (!device) {
            return "error: device takes numbers from 1 to 99, not '" + std::string(word) + "'";
        }
        // Duplicates are dropped at their later place, since order counts: the first number is the
        // one that answers broadcasts. "device 3 1 3" gives 3, 1.
        if (std::find(devices.begin(), devices.end(), *device) == devices.end()) {
            devices.push_back(*device);
        }
    }
    // Controller::Answer takes the front of the device list for a broadcast, which needs a list
    // with at least one entry.
    if (devices.empty()) {
        return "error: device takes numbers from 1 to 99";
    }
    context.controller.SetDevices(std::move(devices));
    return "ok";
}

std::string RunBaud(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    // A wrong word count becomes an empty value here, so one test below covers missing, extra,
    // unreadable and unsupported input. The other single-value commands work the same way.
    const auto speed = words.size() == 1 ? ParseInteger(words[0]) : std::nullopt;
    if (!speed || !IsControllerSpeed(*speed)) {
        return "error: baud takes one of " + ControllerSpeedList(", ");
    }
    context.controller.SetLineSpeed(*speed);
    return "ok";
}

std::string RunAxes(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    const auto first = words.size() == 2 ? ParseSmallNumber(words[0], 1) : std::nullopt;
    const auto second = words.size() == 2 ? ParseSmallNumber(words[1], 1) : std::nullopt;
    // The numbers must differ because FindAxis returns the first match; with two equal ones the
    // second axis could no longer be reached by number.
    if (!first || !second || *first == *second) {
        return "error: axes takes two different numbers from 1 to 99";
    }
    context.controller.SetAxisNumbers(*first, *second);
    return "ok";
}

std::string RunPosition(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    // A value exists only when there were exactly two words, which is what makes reading words[0]
    // valid further down.
    const auto value = words.size() == 2 ? ParseValue(words[1]) : std::nullopt;
    if (!value) {
        return "error: position takes AXIS and an integer position";
    }
    const auto axes = AxesNamed(context.controller, words[0]);
    if (axes.empty()) {
        return NoAxis(words[0]);
    }
    // The clock is read once, so that both axes of "position all 0" get the same time stamp.
    const auto now = context.target.Now();
    for (Axis* axis : axes) {
        context.controller.SetPosition(*axis, *value, now);
    }
    return "ok";
}

std::string RunLimits(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    const auto minimum = words.size() == 3 ? ParseValue(words[1]) : std::nullopt;
    const auto maximum = words.size() == 3 ? ParseValue(words[2]) : std::nullopt;
    // MIN equal to MAX is allowed and leaves a single position a move may go to. The values are
    // checked before the axis is looked up, so a line wrong in both ways reports the values.
    if (!minimum || !maximum || *minimum > *maximum) {
        return "error: limits takes AXIS, MIN and MAX with MIN <= MAX";
    }
    const auto axes = AxesNamed(context.controller, words[0]);
    if (axes.empty()) {
        return NoAxis(words[0]);
    }
    for (Axis* axis : axes) {
        context.controller.SetLimits(*axis, *minimum, *maximum);
    }
    return "ok";
}

std::string ParkAxes(ControlContext& context, const ControlRequest& request, bool parked) {
    if (request.arguments.empty()) {
        return std::string("error: ") + (parked ? "park" : "unpark") + " takes one or more axes";
    }
    // The words are all resolved before an axis is touched: "park x 9" without an axis 9 answers
    // the error and parks nothing.
    std::vector<Axis*> chosen;
    for (const std::string_view word : request.arguments) {
        const auto axes = AxesNamed(context.controller, word);
        if (axes.empty()) {
            return NoAxis(word);
        }
        // An axis may end up in the list twice, as with "park x all". That does no harm, since
        // setting the same parked state again at the same time changes nothing.
        chosen.insert(chosen.end(), axes.begin(), axes.end());
    }
    const auto now = context.target.Now();
    for (Axis* axis : chosen) {
        context.controller.SetParked(*axis, parked, now);
    }
    return "ok";
}

std::string RunPark(ControlContext& context, const ControlRequest& request) {
    return ParkAxes(context, request, true);
}

std::string RunUnpark(ControlContext& context, const ControlRequest& request) {
    return ParkAxes(context, request, false);
}

std::string RunParkingCommands(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    if (words.size() != 1 || (words[0] != "on" && words[0] != "off")) {
        return "error: parking-commands takes on or off";
    }
    context.controller.SetParkingCommands(words[0] == "on");
    return "ok";
}

// Exactly two capital letters, which also keeps blanks and commas out of the flags that the
// answers join with those characters.
bool IsWarningFlag(std::string_view flag) {
    return flag.size() == 2 && std::isupper(static_cast<unsigned char>(flag[0])) != 0 &&
           std::isupper(static_cast<unsigned char>(flag[1])) != 0;
}

std::string RunWarnings(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    if (words.empty()) {
        return "error: warnings takes flags or none";
    }
    std::vector<std::string> flags;
    // "none" counts only as the sole word and then leaves the list empty. In "none WR" it is
    // tested as a flag and refused, having four letters.
    if (!(words.size() == 1 && words[0] == "none")) {
        for (const std::string_view flag : words) {
            if (!IsWarningFlag(flag)) {
                return "error: a warning flag is two capital letters, not '" + std::string(flag) +
                       "'";
            }
            // The first place of a repeated flag is kept. Order is visible outside: the
            // controller's answers carry the first pending warning.
            if (std::find(flags.begin(), flags.end(), flag) == flags.end()) {
                flags.emplace_back(flag);
            }
        }
    }
    context.controller.SetWarnings(std::move(flags));
    return "ok";
}

std::string RunHomeTime(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    const auto time = words.size() == 1 ? ParseCount(words[0]) : std::nullopt;
    // Zero is valid: the homing then ends the next time the controller advances its state.
    if (!time || *time > kMaxHomeTimeMs) {
        return "error: home-time takes milliseconds (0 to 3600000)";
    }
    context.controller.SetHomeTime(std::chrono::milliseconds(*time));
    return "ok";
}

std::string RunSpeed(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    const auto speed = words.size() == 1 ? ParseNumber(words[0]) : std::nullopt;
    // Zero has to be refused, because an axis at speed 0 would never reach its target and the
    // controller would stay busy.
    if (!speed || *speed <= 0.0 || *speed > kMaxSpeed) {
        return "error: speed takes units per second above 0";
    }
    context.controller.SetSpeed(*speed, context.target.Now());
    return "ok";
}

std::string RunFault(ControlContext& context, const ControlRequest& request) {
    std::string error;
    // The rest of the line as it came, since raw text may hold any blanks.
    if (!context.faults.Add(request.rest, error)) {
        return "error: " + error;
    }
    return "ok";
}

std::string RunFaultClear(ControlContext& context, const ControlRequest& request) {
    std::string error;
    // Both words of the verb are already taken off, so for "fault clear late" the arguments hold
    // just "late".
    if (request.arguments.size() > 1) {
        return "error: fault clear takes at most one name";
    }
    const std::string_view name = request.arguments.empty() ? "" : request.arguments[0];
    if (!context.faults.Clear(name, error)) {
        return "error: " + error;
    }
    return "ok";
}

// The warnings the last power cycle dropped, or "none".
std::string DroppedAtPowerOn(const Controller& controller, std::string_view separator) {
    // The caller picks the separator: the power answer uses a blank, while status uses a comma, so
    // that its field holds no blank and the line can still be split at blanks.
    const auto& dropped = controller.DroppedAtPowerOn();
    return dropped.empty() ? std::string("none") : JoinWords(dropped, separator);
}

std::string RunPower(ControlContext& context, const ControlRequest& request) {
    const auto& words = request.arguments;
    if (words.size() != 1 || (words[0] != "on" && words[0] != "off")) {
        return "error: power takes on or off";
    }
    Controller& controller = context.controller;
    if (words[0] == "off") {
        // Switching off twice is no error, and the second time neither the controller nor the
        // waiting answers are touched.
        if (!controller.PoweredOn()) {
            return "ok already off";
        }
        controller.SwitchOff();
        context.target.DropUnsentAnswers();  // answers not yet on the line die with the power
        return "ok";
    }
    // SwitchOn has to run before the answer is put together: it is what resets the pending
    // warnings and records the dropped ones that the text below reports.
    if (!controller.SwitchOn(context.target.Now())) {
        return "ok already on; nothing changed";
    }
    return "ok warnings after power-on: " + JoinWords(controller.Warnings(), " ") +
           " (dropped by the power cycle: " + DroppedAtPowerOn(controller, " ") + ")";
}

// Words after the verb are ignored, as they are by reopen, help and quit; status refuses them.
std::string RunHangUp(ControlContext& context, const ControlRequest& /*request*/) {
    if (!context.target.HangUp()) {
        return "error: the pseudo-terminal is already closed";
    }
    return "ok";
}

std::string RunReopen(ControlContext& context, const ControlRequest& /*request*/) {
    std::string error;
    const auto path = context.target.Reopen(error);
    return path ? "ok " + *path : "error: " + error;
}

std::string RunStatus(ControlContext& context, const ControlRequest& request) {
    if (!request.arguments.empty()) {
        return "error: status takes no arguments";
    }
    Controller& controller = context.controller;
    // The line figures come from a single call, so path, lines, clients and unsent answers
    // describe the same moment. The controller's part is not a pure read: Summary advances it to
    // the present, so a homing that is due ends here.
    const LineStatus line = context.target.GetLineStatus();
    // unsent=N stays the last field: scripts wait for " unsent=0" at the end.
    return "ok " + controller.Summary(context.target.Now()) +
           " faults=" + context.faults.Describe() + " fired=" + context.faults.DescribeFired() +
           " pty=" + (line.ptyPath.empty() ? std::string("closed") : line.ptyPath) +
           " lines=" + std::to_string(line.linesReceived) +
           " clients=" + std::to_string(line.clients) +
           " baud=" + std::to_string(controller.LineSpeed()) +
           " power=" + (controller.PoweredOn() ? "on" : "off") +
           " power-on-dropped=" + DroppedAtPowerOn(controller, ",") +
           " unsent=" + std::to_string(line.unsentAnswers);
}

// Declared ahead because the table below takes its address before the definition comes.
std::string RunHelp(ControlContext& context, const ControlRequest& request);

std::string RunQuit(ControlContext& context, const ControlRequest& /*request*/) {
    context.target.Quit();
    return "ok";
}

// A row with optionHelp is also a command-line option; one without it is a control command only.
// Each row needs `run`, which RunControlCommand calls without a test for null. Row order does not
// decide between "fault" and "fault clear", since FindVerb prefers the longer match. The
// designated initializers have to follow the order of ControlVerb's members.
constexpr ControlVerb kVerbs[] = {
    {.verb = "device",
     .arguments = "N...",
     .optionHelp = "the device numbers the controller answers to, 1 to 99 (default 1); several "
                   "(--device 1,3 or repeated) answer as one controller under each number, "
                   "sharing one stage; a broadcast (device 0) is answered once, under the first "
                   "number; the control command device replaces the list",
     .option = {.rank = 0, .addsUp = true},
     .run = RunDevice},
    {.verb = "baud",
     .arguments = "N",
     .optionHelp = "the controller's line speed: {speeds} (default 115200); see Line speed",
     .run = RunBaud},
    {.verb = "axes",
     .arguments = "A B",
     .optionHelp = "the two axis numbers, 1 to 99 (default 1,2); the first is axis x and the "
                   "second axis y wherever a command or option takes AXIS, and status shows "
                   "them as x=A y=B",
     .option = {.rank = 1},  // before the settings that name axes
     .run = RunAxes},
    {.verb = "position",
     .arguments = "AXIS P",
     .optionHelp = "start position of an axis (default 0); AXIS is an axis number, x or y (the "
                   "first or second of --axes), or 0 or \"all\" for both",
     .run = RunPosition},
    {.verb = "limits",
     .arguments = "AXIS MIN MAX",
     .optionHelp = "limit.min and limit.max of an axis (default 0,100000)",
     .run = RunLimits},
    {.verb = "park",
     .arguments = "AXIS...",
     .optionHelp = "start with these axes parked",
     .run = RunPark},
    {.verb = "unpark",
     .arguments = "AXIS...",
     .optionHelp = "start with these axes unparked (the default)",
     .run = RunUnpark},
    {.verb = "parking-commands",
     .arguments = "on|off",
     .optionHelp = "whether the controller knows \"tools parking\" (default on); off, it "
                   "refuses them as BADCOMMAND, knowing only the commands the driver sends, so "
                   "that only the answer to a move (RJ PARKED) tells that an axis is parked",
     .run = RunParkingCommands},
    {.verb = "warnings",
     .arguments = "FLAG...|none",
     .optionHelp = "pending warning flags, e.g. WR,WV, or \"none\" (default WR)",
     .run = RunWarnings},
    {.verb = "home-time",
     .arguments = "MS",
     .optionHelp = "how long homing (\"tools findrange\") keeps the device busy (default 1500)",
     .run = RunHomeTime},
    {.verb = "speed",
     .arguments = "U",
     .optionHelp = "move speed in units per second (default 20000)",
     .run = RunSpeed},
    {.verb = "fault",
     .arguments = "FAULT",
     .help = "activate a fault (see Faults), replacing one of the same name",
     .optionHelp = "start with a fault active (see Faults); may be repeated",
     .option = {.keepsCommas = true},  // the fault parser reads commas, and raw text is raw
     .run = RunFault},
    {.verb = "fault clear",
     .arguments = "[NAME]",
     .help = "clear every fault, or the one named",
     .run = RunFaultClear},
    {.verb = "power",
     .arguments = "off|on",
     .help = "switch the controller off or on (see Power); \"power on\" answers the warnings "
             "pending after the power cycle and those it dropped, e.g. \"ok warnings after "
             "power-on: WR (dropped by the power cycle: WV)\"",
     .run = RunPower},
    {.verb = "hangup", .help = "close the terminal now", .run = RunHangUp},
    {.verb = "reopen",
     .help = "close the terminal if open and create a new one; answers \"ok PATH\", prints PATH "
             "as a new line of standard output and updates the link",
     .run = RunReopen},
    {.verb = "status",
     .help = "\"ok\" and a one-line summary of the state (including devices, baud, power and "
             "the warnings the last power cycle dropped, power-on-dropped=); faults= lists the "
             "active faults, each ending in :fired=K, the commands it has fired on; fired= "
             "gives NAME:K for each kind of fault that has fired since it was last cleared, "
             "those that ran out of count= included (e.g. fired=silent:3,late:1, or "
             "fired=none); its last field, unsent=N, counts the answers not yet sent whole "
             "(late or slow ones)",
     .run = RunStatus},
    {.verb = "help", .help = "a one-line list of the commands and faults", .run = RunHelp},
    {.verb = "quit", .help = "answer \"ok\" and exit", .run = RunQuit},
};

std::string RunHelp(ControlContext& /*context*/, const ControlRequest& /*request*/) {
    return ControlHelpAnswer();
}

// The verb row a command's words start with, the longest where several do.
const ControlVerb* FindVerb(const std::vector<std::string_view>& words, std::size_t& verbWords) {
    // The caller must set `verbWords` to 0 first, as it serves both as the best length so far and
    // as the result. For "fault clear late" the row "fault" matches with 1 word, then "fault
    // clear" with 2 replaces it; for "fault late" the second row does not match and 1 stays.
    const ControlVerb* found = nullptr;
    for (const ControlVerb& row : kVerbs) {
        const auto rowWords = SplitWords(row.verb);
        // The size test has to come first: std::equal reads as many entries from `words` as the
        // row has, and would run past the end of a shorter command.
        if (rowWords.size() <= words.size() && rowWords.size() > verbWords &&
            std::equal(rowWords.begin(), rowWords.end(), words.begin())) {
            found = &row;
            verbWords = rowWords.size();
        }
    }
    return found;
}

}  // namespace

// The span covers a table that lives as long as the program, so callers may keep it and pointers
// to its rows.
std::span<const ControlVerb> ControlVerbs() {
    return kVerbs;
}

const ControlVerb* FindOptionVerb(std::string_view name) {
    for (const ControlVerb& row : kVerbs) {
        // A verb without option help is passed over, so "power" finds nothing here although it is
        // a control command.
        if (row.verb == name && !row.optionHelp.empty()) {
            return &row;
        }
    }
    return nullptr;
}

std::string RunControlCommand(ControlContext& context, std::string_view line) {
    // The words are views into `line`, not copies; the offset worked out below depends on that.
    const auto words = SplitWords(line, " \t");
    if (words.empty()) {
        return "error: empty command (try help)";
    }
    std::size_t verbWords = 0;
    const ControlVerb* row = FindVerb(words, verbWords);
    if (row == nullptr) {
        return "error: unknown command '" + std::string(words[0]) + "' (try help)";
    }
    // A row that was found has matched at least one word, so the index cannot fall below zero.
    const std::string_view lastVerbWord = words[verbWords - 1];
    // The offset is taken from where the last verb word ends in the line, because the blanks
    // between two verb words may vary. In "fault   clear late", "clear" starts at 8 and ends at
    // 13, so the remainder is " late", its leading blank included. A line that ends with the verb
    // gives an empty remainder.
    const auto restStart =
        static_cast<std::size_t>(lastVerbWord.data() + lastVerbWord.size() - line.data());
    // The request holds views into `line`, so the line's text has to stay alive and unchanged
    // until the function returns.
    return row->run(context, ControlRequest{{words.begin() + static_cast<std::ptrdiff_t>(verbWords),
                                             words.end()},
                                            line.substr(restStart)});
}

}  // namespace movra::sim
