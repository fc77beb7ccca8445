// movra-doctor: checks a Movra stage set-up the way the driver will meet it,
// and says what to change.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <movra/version.h>

#include "captured_notices.h"
#include "context.h"
#include "doctor.h"
#include "link/serial_port.h"
#include "probe.h"
#include "report.h"
#include "runner.h"
#include "settings/settings.h"
#include "system.h"
#include "watch/report_html.h"
#include "watch/watch.h"

namespace {

using movra::doctor::Options;

// The places in braces stay literal in the help texts until WithFacts fills them from the code's
// own constants, so a changed limit or time-out reaches the help without an edit here.
constexpr const char* kHelpHead = R"(Usage: movra-doctor [OPTION...]
Checks the Movra stage set-up as the driver will meet it, and tells what to change.

Run with no options, it makes {check count} checks in this order and prints one line for
each, "ok", "warn" or "FAIL" (or "skip" when an earlier failure leaves nothing to
try), followed by what it found and, for each problem, the fix in one sentence:

)";

// Ends with the heading "Options:", so Help must append the option entries straight after it.
constexpr const char* kHelpVerdict = R"(
The verdict rests on the exchanges the driver makes when it opens and when a host
first uses it, made with the driver's own code, its {driver ms} ms answer time and its
rule that the first line back is the answer. Its own questions (the status poll,
the parking state) only inform the advice: no answer to one is a warning. Only
the search at other rates and device numbers waits {answer ms} ms for each byte
({scan ms} ms while scanning). Without --try-moves it never sends a move; without
--home it never sends a homing command; it never clears a warning but as homing
does, shows no message box, and changes nothing unless --write, --unpark or
--home is given.

Options:
)";

// Statuses 0, 1 and 2 come from Finish and ReadArguments and must stay in step with them; with
// --watch, Finish passes on what watch::ExitStatus gives.
constexpr const char* kHelpTail = R"(
Exit status:
  0  the driver will open and work with these settings (warnings allowed), and
     with --watch every exchange was answered in time
  1  a check failed
  2  bad usage
  3  --watch: some exchanges failed (or no controller could be watched)
  4  --watch: the line went away or the controller stopped answering mid-watch

Examples:
  movra-doctor                 check the set-up
  movra-doctor --scan --write  find the controller and store where it answers
  movra-doctor --try-moves     also learn whether each axis is parked
  movra-doctor --home          home the stage now (asks first at a terminal)
  movra-doctor --scan --port /dev/pts/3
                               also scan a pseudo-terminal, such as movra-sim's
  movra-doctor --json          the same findings for a script
  movra-doctor --watch 30s --report line.html
                               measure the line for 30 s, and write a report

Environment: on Linux APPDATA, XDG_CONFIG_HOME and HOME decide the settings
folder, as for the driver. TMPDIR names the folder for the doctor's scratch copy
of the settings file (the driver's reading is rehearsed on that copy).
)";

// One on/off option. The pointer to member lets ReadArguments set the right field without a branch
// for each name, so a new switch needs a field in Options and a row in kFlags.
struct Flag {
    const char* name;
    bool Options::*field;
    const char* help;
};

// The options that switch something on; --help and --version are main's own.
constexpr Flag kFlags[] = {
    {"--scan", &Options::scan,
     "also try device numbers {devices} at all {rate count} baud rates, on the configured port and "
     "on every listed port that no other process has open, all ports at once; first the "
     "configured device number at every rate, and a port's sweep stops at the first rate where a "
     "controller answers. At a terminal the progress is shown on standard error."},
    {"--write", &Options::write,
     "store what the probe found (port name, baud rate, device number) into the settings file, "
     "changing only those entries and keeping every other byte, then check again. A missing folder "
     "and file are first made as the driver makes them, with its defaults. When the input is a "
     "terminal it asks first; otherwise it writes without asking."},
    {"--try-moves", &Options::tryMoves,
     "where the controller does not report whether an axis is parked, move each axis to the "
     "position it reports at that moment (so that nothing moves), to learn from the answer whether "
     "it is parked."},
    {"--unpark", &Options::unpark,
     "unpark the axes found parked (tools parking unpark), then check again; only where the "
     "controller reports parking, since one that does not takes no command to unpark either "
     "(then, and when the controller refuses, it says so: unpark at the controller itself). When "
     "the input is a terminal it asks first."},
    {"--home", &Options::home,
     "home the stage now, as the driver does when it opens with home on startup=always (every "
     "axis runs to its limits; after --unpark when both are given), then check again; it says how "
     "long it took, or why it did not home and what to do. At a terminal the progress is shown on "
     "standard error, and it asks first."},
    {"--json", &Options::json,
     "print the findings as one JSON document instead of text: the settings file, \"works\", the "
     "six settings (each with the value the driver uses as a number or a plain string, and as the "
     "text shows it), the checks (id, status, summary, found, notices with caption, text and when "
     "the driver shows them, fixes), the controllers that answered, the listed ports (name, "
     "driver, detail, configured, holders), the axes whose range was read (name, axis, minimum, "
     "maximum, position, parked), and what was written or unparked. Every string is UTF-8; a "
     "setting's bytes that are not are also given in hex "
     "(text_hex). It never asks."},
};

// What the options with a value asked for that main alone uses.
struct ValueOptions {
    // Empty unless --watch was given; main runs the watch only when it holds a limit.
    std::optional<movra::doctor::watch::Limit> watch;
    // Empty means that no page is wanted, which is why TakeReport refuses an empty name.
    std::string report;
};

// One option with a value. `take` is a plain function pointer, so the Take functions share one
// signature and leave the parameter they don't need unnamed.
struct ValueOption {
    const char* name;
    // Only Help reads this; ReadValueOption matches on `name` alone.
    const char* value;  // as the help names it
    // Takes the value ("" when none was given): empty, or what is wrong with it.
    std::string (*take)(const std::string& value, Options& options, ValueOptions& values);
    const char* help;
};

std::string TakePort(const std::string& value, Options& options, ValueOptions&) {
    if (value.empty()) {
        return "--port needs a PATH, the file name of a port";
    }
    // Appends, so that --port can be repeated; --watch and --report overwrite, and there the last
    // one given counts.
    options.ports.push_back(value);
    return {};
}

// ParseLimit's empty result is the sign of a bad value: the error text is built from that, and the
// message quotes what was typed.
std::string TakeWatch(const std::string& value, Options&, ValueOptions& values) {
    values.watch = movra::doctor::watch::ParseLimit(value);
    return values.watch
               ? ""
               : "--watch needs a number of exchanges or a time (30s, 5m), not '" + value + "'";
}

std::string TakeReport(const std::string& value, Options&, ValueOptions& values) {
    // Catches both "--report=" and a --report that is the last word, since ReadValueOption hands
    // over an empty value for either.
    if (value.empty()) {
        return "--report needs a file name";
    }
    values.report = value;
    return {};
}

// The options that take a value.
const ValueOption kValueOptions[] = {
    {"--port", "PATH", TakePort,
     "also list PATH among the ports, and scan it with --scan: a port the listing leaves out, "
     "such as the pseudo-terminal of movra-sim. May be given more than once. The kernel's "
     "console and a terminal's pseudo-terminal (one that a process has as its controlling "
     "terminal or standard stream) are never scanned."},
    {"--watch", "N", TakeWatch,
     "once the checks pass, repeat the host's own reads (the position and the range of X and Y) "
     "with the driver's own code for them, back to back, for N exchanges (one more when the last "
     "read is a range, two exchanges), or for a time when N "
     "ends in s, m or h (30s, 5m, 1h), at the settings' baud rate with the driver's own "
     "time-out (no start-up homing). A progress line on standard error; then a table: the "
     "exchanges, the failures by kind (no answer, late past the time-out, garbled, another "
     "device's or axis's answer, refused), the answer times p50/p95/p99/max beside the wire's "
     "floor, and a verdict. Ends early when the line goes away or the controller stops "
     "answering. With --json, a \"watch\" object."},
    {"--report", "F", TakeReport,
     "also write the file F: one HTML page to attach to a support request, with the verdict, "
     "every check, the settings and where each came from, the ports, the watch's figures and "
     "drawings, and the driver's last 200 trace lines."},
};

// The driver's own numbers in the help: its device range and baud rates.
std::string WithFacts(std::string text) {
    // The range comes from the same settings table that the rest of the program uses, so the help
    // can't drift from the limits.
    const movra::SettingKey& device = movra::KeyOf(movra::SettingId::DeviceNumber);
    std::vector<std::string> rates;
    for (const int rate : movra::kAcceptedBaudRates) {
        rates.push_back(std::to_string(rate));
    }
    // Pairs of a place in braces and its text. A new place in a help text needs a row here, or it
    // is printed with its braces.
    const std::pair<std::string, std::string> facts[] = {
        {"{rates}", movra::doctor::ListOf(rates, ", ")},
        {"{devices}", std::to_string(device.minimum) + " to " + std::to_string(device.maximum)},
        {"{rate count}", movra::doctor::CountWord(std::size(movra::kAcceptedBaudRates))},
        {"{answer ms}", std::to_string(movra::doctor::kAnswerMs)},
        {"{scan ms}", std::to_string(movra::doctor::kScanAnswerMs)},
        {"{driver ms}", std::to_string(movra::platform::kReadTimeoutMilliseconds)},
        {"{check count}", movra::doctor::CountWord(movra::doctor::Sections().size())},
        {"{setting count}", movra::doctor::CountWord(std::size(movra::kSettingKeys))},
        {"{port name units}", std::to_string(movra::kPortNameUnits - 1)},
    };
    // Running this twice over a text does no harm: after the first pass none of these places is
    // left to replace. Help relies on that, since its last call goes over option texts that are
    // already filled in.
    for (const auto& [place, value] : facts) {
        text = movra::doctor::ReplaceAll(std::move(text), place, value);
    }
    return text;
}

// `text` in lines of at most `width` characters, each but the first indented
// by `indent` blanks.
std::string Wrapped(const std::string& text, std::size_t width, std::size_t indent) {
    std::string out;
    std::size_t lineLength = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // After the last word find returns npos; the cap turns that into the text's end, and `at`
        // then passes the end and stops the loop.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        // The test for a non-empty line keeps a word longer than the width from causing a break
        // before itself: it stands alone on an overlong line instead of leaving an empty one.
        if (lineLength > 0 && lineLength + 1 + word.size() > width) {
            out += '\n';
            out.append(indent, ' ');
            lineLength = 0;
        } else if (lineLength > 0) {
            out += ' ';
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
        at = end + 1;
    }
    return out;
}

// The checks from the runner's table: each section's title, and what its
// rows check.
std::string ChecksHelp() {
    // Two blanks, the 14 characters of the padded title and one more blank make 17; the format
    // below and this number must change together.
    constexpr std::size_t kColumn = 17;  // where a section's description starts
    std::string help;
    for (const movra::doctor::Section& section : movra::doctor::Sections()) {
        char head[32];
        // A long title is cut to the buffer here, but then `head` goes unused, as the branch below
        // appends the title itself.
        std::snprintf(head, sizeof head, "  %-14s ", section.title.c_str());
        // Up to 13 characters fit and leave at least two blanks before the description; a title of
        // 14 goes on its own line.
        if (section.title.size() < kColumn - 3) {
            help += head;
        } else {  // a long title on a line of its own
            help.append(2, ' ').append(section.title).append(1, '\n').append(kColumn, ' ');
        }
        // The figures go in before the wrapping, because a place such as "{answer ms}" and the
        // number put there differ in length and the line breaks must count the real text.
        help += Wrapped(WithFacts(section.help), 80 - kColumn, kColumn) + "\n";
    }
    return help;
}

// --list-checks: the table, one section a line as id, title and description
// separated by tabs, or with --json as an array of objects.
std::string ListChecks(bool json) {
    std::string out = json ? "[" : "";
    const std::vector<movra::doctor::Section> sections = movra::doctor::Sections();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const movra::doctor::Section& section = sections[i];
        // Filled in but not wrapped, since a line break would split a section's one line of
        // tab-separated text.
        const std::string help = WithFacts(section.help);
        if (json) {
            // The comma goes in front of each object but the first, so none trails after the last
            // one and an empty table still gives a valid array.
            out += std::string(i == 0 ? "\n" : ",\n") +
                   "  {\"id\": " + movra::doctor::JsonString(section.id) +
                   ", \"title\": " + movra::doctor::JsonString(section.title) +
                   ", \"help\": " + movra::doctor::JsonString(help) + "}";
        } else {
            out += section.id + "\t" + section.title + "\t" + help + "\n";
        }
    }
    return json ? out + "\n]\n" : out;
}

// Joins the texts in the order they are read: the head, the checks, the verdict, the options and
// the tail. The options come from the same tables that the command line is parsed with, so an
// option can't be accepted and yet missing here.
std::string Help() {
    // Two blanks and a name padded to 13. The longest entry from the tables, such as "--try-moves"
    // or "--port PATH", has 11 characters and so keeps two blanks before its description.
    constexpr std::size_t kColumn = 15;  // where an option's description starts
    std::string help = kHelpHead + ChecksHelp() + kHelpVerdict;
    for (const Flag& flag : kFlags) {
        char head[32];
        std::snprintf(head, sizeof head, "  %-13s", flag.name);
        help += head + Wrapped(WithFacts(flag.help), 80 - kColumn, kColumn) + "\n";
    }
    for (const ValueOption& option : kValueOptions) {
        char head[32];
        std::snprintf(head, sizeof head, "  %-13s",
                      (std::string(option.name) + " " + option.value).c_str());
        help += head + Wrapped(WithFacts(option.help), 80 - kColumn, kColumn) + "\n";
    }
    help +=
        // The name is longer than the column: its lines all start where its first
        // does, which help2man reads as one entry.
        "  --list-checks  print the checks, one a line: id, title and what it\n"
        "                 checks, separated by tabs (with --json: a JSON array of\n"
        "                 objects with id, title and help), and exit.\n";
    help += "  --help       show this text and exit.\n";
    help += "  --version    show the version and exit.\n";
    // This pass fills the places in the head, the verdict and the tail, which have not been
    // through WithFacts yet.
    return WithFacts(help + kHelpTail);
}

// One line on standard error that says where each port's --scan has got to.
class ProgressLine {
  public:
    // Ports are scanned side by side, so reports may come from several threads. The lock of
    // OneAtATime covers the map, the stored length and the output together, and without it two
    // lines could mix.
    void Update(const movra::doctor::ScanProgress& progress) {
        movra::doctor::sys::OneAtATime([&] { Show(progress); });
    }

  private:
    // Call it only from Update, which holds the lock.
    void Show(const movra::doctor::ScanProgress& progress) {
        // A finished port leaves the line; when the last one goes, the line is empty and the
        // output below only wipes what stood there.
        if (progress.done) {
            states_.erase(progress.port);
        } else {
            states_[progress.port] = std::to_string(progress.baudRate) + " baud, device " +
                                     std::to_string(progress.device);
        }
        std::string line = states_.empty() ? "" : "scanning:";
        for (const auto& [port, state] : states_) {
            line += " " + port + " " + state + ";";
        }
        // Returns to the line's start, overwrites the old text with blanks, returns again and
        // writes the new text. When a line of 60 characters is followed by one of 35, the last 25
        // would otherwise stay on the screen.
        std::fprintf(stderr, "\r%-*s\r%s", static_cast<int>(shown_), "", line.c_str());
        std::fflush(stderr);
        shown_ = line.size();
    }

    // Keyed by port, so a new report replaces that port's old one, and the sorted order keeps each
    // port's place in the line steady.
    std::map<std::string, std::string> states_;
    // The length of the text now on the screen, which is what the next call has to wipe.
    std::size_t shown_ = 0;
};

// The line on standard error while --home runs: how long so far.
void ShowHoming(const movra::doctor::HomeProgress& progress) {
    // Keeps no state between calls, unlike ProgressLine, and so wipes a fixed width each time.
    char line[64];
    std::snprintf(line, sizeof line, "homing: %.1f s, %d status poll%s", progress.seconds,
                  progress.polls, progress.polls == 1 ? "" : "s");
    // Wipes 40 columns, enough for a text such as "homing: 12.5 s, 25 status polls" with its 31
    // characters. At the end nothing follows the wipe, so the report starts on a clear line.
    std::fprintf(stderr, "\r%-40s\r%s", "", progress.done ? "" : line);
    std::fflush(stderr);
}

// Reads the option at argv[*at] when it takes a value (from "--port=PATH" or
// the next word); false when it is none of them. `error` says what is wrong.
bool ReadValueOption(int argc, char** argv, int* at, Options& options, ValueOptions& values,
                     std::string& error) {
    const std::string arg = argv[*at];
    for (const ValueOption& option : kValueOptions) {
        const std::string name = option.name;
        std::string value;
        // Tested with the equals sign, so that "--port=/dev/ttyS0" matches and a longer name that
        // merely begins with "--port" does not.
        if (arg.rfind(name + "=", 0) == 0) {
            value = arg.substr(name.size() + 1);
        } else if (arg != name) {
            continue;
        } else if (*at + 1 < argc) {
            // Moves the caller's own index on, so that ReadArguments does not read the value again
            // as an option. When no word follows, the value stays empty and `take` decides what
            // that means.
            value = argv[++*at];
        }
        // A bad value still returns true: the option was recognised, and the caller tells the two
        // cases apart by whether `error` is empty.
        error = option.take(value, options, values);
        return true;
    }
    return false;
}

// Shows the findings so far before the question, so that the user can see what the answer is
// about.
bool AskAtTerminal(const movra::doctor::Report& report, const std::string& question) {
    std::fputs(movra::doctor::TextReport(report).c_str(), stdout);
    std::printf("%s [y/N] ", question.c_str());
    // The prompt ends without a line break, so it might stay in the buffer while the program waits
    // for input.
    std::fflush(stdout);
    std::string answer;
    // At the end of the input the answer stays empty, which counts as no.
    std::getline(std::cin, answer);
    // Anything but these three spellings is a no, "YES" and "Yes" included.
    return answer == "y" || answer == "Y" || answer == "yes";
}

// What --watch and --report need from the checks.
struct AfterChecks {
    // Empty when no watch ran; Finish then leaves out the table and the JSON object, and takes the
    // exit status from the checks alone.
    std::optional<movra::doctor::watch::Summary> watch;
    // A copy for the HTML page, which is written after RunDoctor has returned.
    std::vector<movra::doctor::sys::Port> ports;
};

// The watch object inside the JSON document, before its closing brace.
std::string WithWatch(std::string json, const movra::doctor::watch::Summary& watch) {
    // The last brace closes the whole document, because the report is one object.
    const std::size_t end = json.rfind('}');
    if (end == std::string::npos) {
        return json;
    }
    std::size_t last = end;
    // Steps back over the layout before the brace, so that the comma lands right behind the last
    // value. From a document ending in "true", a line break and "}", the result has "true," then
    // the watch member on its own line, then the same "}". The document must already have a member
    // for that comma to follow.
    while (last > 0 && (json[last - 1] == '\n' || json[last - 1] == ' ')) {
        --last;
    }
    return json.substr(0, last) + ",\n  \"watch\": " + movra::doctor::watch::JsonObject(watch) +
           "\n" + json.substr(end);
}

// Prints the findings (and the watch's), writes --report's page; the exit status.
int Finish(const Options& options, const ValueOptions& values, const movra::doctor::Report& report,
           const AfterChecks& after) {
    // Tested first, so that a script gets a JSON document in every case and never one of the plain
    // sentences below.
    if (options.json) {
        const std::string json = movra::doctor::JsonReport(report);
        std::fputs((after.watch ? WithWatch(json, *after.watch) : json).c_str(), stdout);
    } else if (report.declined) {
        std::fputs(options.write    ? "Nothing written.\n"
                   : options.unpark ? "Nothing unparked.\n"
                                    : "Not homed.\n",
                   stdout);
    } else {
        std::fputs(movra::doctor::TextReport(report).c_str(), stdout);
        if (after.watch) {
            std::fputs(("\n" + movra::doctor::watch::TextTable(*after.watch)).c_str(), stdout);
        } else if (report.Works()) {
            // One clean run of each exchange cannot show an intermittent line.
            std::fputs(
                "If the stage still fails now and then, measure the line: movra-doctor --watch "
                "10m.\n",
                stdout);
        }
    }
    // Puts the findings out before a message on standard error can overtake them.
    std::fflush(stdout);
    // Independent of the output form: the page is also written with --json. It gets a null pointer
    // for the watch when none ran.
    if (!values.report.empty() &&
        !movra::doctor::watch::WriteHtmlReport(
            values.report, {report, after.watch ? &*after.watch : nullptr, after.ports,
                            movra::doctor::LastTraceLines()})) {
        std::fprintf(stderr,
                     "movra-doctor: could not write %s: check the folder exists and is "
                     "writable.\n",
                     values.report.c_str());
        // A page that was asked for but not written makes the run fail, even if the checks passed.
        return 1;
    }
    // Failed checks outrank the watch: its status counts only when the settings work.
    if (!report.Works()) {
        return 1;
    }
    return after.watch ? movra::doctor::watch::ExitStatus(*after.watch) : 0;
}

// Reads the command line into `options` and `values`: the exit status when it
// ends the run (--help, --version, bad usage), else nothing.
std::optional<int> ReadArguments(int argc, char** argv, Options& options, ValueOptions& values,
                                 bool& listChecks) {
    // Words are handled from left to right and the first one that ends the run decides: "--help
    // --bogus" prints the help and gives 0, "--bogus --help" gives 2.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(Help().c_str(), stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::fputs("movra-doctor " MOVRA_VERSION "\n" MOVRA_VERSION_NOTICE, stdout);
            return 0;
        }
        std::string error;
        // Takes the index by address, because a value in the next word uses up two words.
        if (ReadValueOption(argc, argv, &i, options, values, error)) {
            if (!error.empty()) {
                std::fprintf(stderr, "movra-doctor: %s\n(see movra-doctor --help)\n",
                             error.c_str());
                return 2;
            }
            continue;
        }
        if (std::strcmp(arg, "--list-checks") == 0) {
            // Only noted here, as a --json that sets the form of the list may still follow on the
            // command line.
            listChecks = true;
            continue;
        }
        const Flag* flag = nullptr;
        for (const Flag& known : kFlags) {
            flag = std::strcmp(arg, known.name) == 0 ? &known : flag;
        }
        if (flag == nullptr) {
            std::fprintf(stderr, "movra-doctor: unknown option '%s'\n(see movra-doctor --help)\n",
                         arg);
            return 2;
        }
        // Sets the field that the table row names, in this run's options.
        options.*flag->field = true;
    }
    return std::nullopt;
}

}  // namespace

// Reads the command line, sets up the hooks that RunDoctor gets in its options, runs it and lets
// Finish print and choose the status. The hooks capture locals of this function by reference, so
// those must be declared before the run and outlive it.
int main(int argc, char** argv) {
    Options options;
    ValueOptions values;
    bool listChecks = false;
    // Tests whether there is a status, not its value: the 0 of --help ends the run too.
    if (const std::optional<int> status = ReadArguments(argc, argv, options, values, listChecks)) {
        return *status;
    }
    // Answered from the table alone, before a check runs.
    if (listChecks) {
        std::fputs(ListChecks(options.json).c_str(), stdout);
        return 0;
    }
    ProgressLine progress;
    // With standard error sent to a file or a pipe the hook stays unset, which keeps carriage
    // returns and wiped lines out of it.
    if (options.scan && movra::doctor::sys::ErrorIsTerminal()) {
        options.progress = [&](const movra::doctor::ScanProgress& p) { progress.Update(p); };
    }
    AfterChecks after;
    movra::doctor::watch::ProgressLine watchProgress(movra::doctor::sys::ErrorIsTerminal());
    // Takes what Finish needs out of the context while it is at hand: the ports are copied, and
    // the watch runs here with its summary kept in `after`.
    options.afterChecks = [&](const movra::doctor::Context& context) {
        after.ports = context.ports;
        if (values.watch) {
            after.watch = movra::doctor::watch::WatchLine(
                context, *values.watch, [&](const movra::doctor::watch::Summary& s, bool final) {
                    watchProgress.Show(s, final);
                });
        }
    };
    if (options.home && movra::doctor::sys::ErrorIsTerminal()) {
        options.homeProgress = ShowHoming;
    }
    // A script reads the JSON: no question in it.
    const bool ask = !options.json && movra::doctor::sys::InputIsTerminal();
    const movra::doctor::Report report = movra::doctor::RunDoctor(
        options, [&](const movra::doctor::Report& first, const std::string& question) {
            // Without a terminal, or with --json, this says yes at once, so --write, --unpark and
            // --home go ahead unasked in a script.
            return !ask || AskAtTerminal(first, question);
        });
    return Finish(options, values, report, after);
}
