/*
 * Turns words such as "move:x=2.5" into actions, and builds the help and the completion words from
 * the same table. ParseAction splits a word at its first colon, finds the verb's row, checks
 * whether an argument may or must be there, and hands the text to the row's reader, which fills
 * the ActionArguments or gives a reason. No action is carried out here: the Action points to its
 * row, which names the Session method. The table is constant, so those pointers stay good and
 * nothing here changes between calls. A new action needs a row, plus an argument form if no
 * present one fits.
 */
#include "actions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "session.h"

namespace movra::host {

namespace {

// The host allocates the whole buffer, which the module may fill to its end.
constexpr int kMaxNameLength = 1 << 20;

// Where the help's descriptions start and how wide its lines may be.
constexpr std::size_t kHelpColumn = 26;
// Leaves 70 characters for the description beside its column of 26.
constexpr std::size_t kHelpWidth = 96;

// Takes the text whole or not at all: "5x" stops before its end, " 5" and "+5" do not start as a
// number, and a value too large for an int is a range error. All of these give nothing; "-5" is
// accepted.
std::optional<int> ParseInt(std::string_view text) {
    int value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> ParseMilliseconds(std::string_view text) {
    const auto value = ParseInt(text);
    if (!value || *value < 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseTarget(std::string_view text) {
    // from_chars takes no leading '+', and "-inf" only through its own sign handling.
    double value = 0;
    // Accepts forms such as "2.5", "1e3", "nan" and "inf". "2.5mm" is refused for its tail and
    // "1e999" because it is out of range, so an infinite target comes only from a written one.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Letters are lower case only. A number is not checked against the axes there are, so 5 or -1
// passes through as it stands.
std::optional<int> ParseAxis(std::string_view text) {
    if (text == "x") {
        return 0;
    }
    if (text == "y") {
        return 1;
    }
    return ParseInt(text);
}

std::optional<std::uintptr_t> ParseHandleValue(std::string_view text) {
    int base = 10;
    // from_chars does not take a "0x" even in base 16, so it is removed here: "0x1F" gives 31. A
    // bare "0x" leaves nothing and is refused, as are "1F", read as decimal, and "-1", since the
    // type is unsigned.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uintptr_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits "AXIS,NUMBER" at the comma; nothing for the number when there is no comma.
std::pair<std::string_view, std::optional<std::string_view>> SplitAtComma(std::string_view text) {
    const auto comma = text.find(',');
    // No comma and nothing after the comma are different results: "x" has no number, while "x,"
    // has an empty one, which the readers then refuse. Both views point into the given text.
    if (comma == std::string_view::npos) {
        return {text, std::nullopt};
    }
    return {text.substr(0, comma), text.substr(comma + 1)};
}

// Returns false so that a reader can report and leave in one statement. The reason is copied, so
// it may come from a temporary string.
bool Refuse(std::string& error, std::string_view why) {
    error = why;
    return false;
}

// Stores a value that was read into its field, or refuses with `why` when there is none.
template <typename T>
bool Store(const std::optional<T>& value, T& field, std::string& error, std::string_view why) {
    // On refusal the field keeps the value it had.
    if (!value) {
        return Refuse(error, why);
    }
    field = *value;
    return true;
}

bool ReadAxis(std::string_view text, ActionArguments& arguments, std::string& error) {
    return Store(ParseAxis(text), arguments.index, error, "the axis must be x, y or an index");
}

// Fills the reader's place in kNoArgument. ParseAction turns down an argument for such an action
// before it would call a reader.
bool ReadNothing(std::string_view, ActionArguments&, std::string&) {
    return true;
}

bool ReadClass(std::string_view text, ActionArguments& arguments, std::string& error) {
    return Store(ParseInt(text), arguments.componentClass, error, "the class must be a number");
}

bool ReadNameLength(std::string_view text, ActionArguments& arguments, std::string& error) {
    const auto length = ParseInt(text);
    // Tested apart from Store so that a length above 1,048,576 gets a message of its own rather
    // than "must be a number".
    if (length && *length > kMaxNameLength) {
        return Refuse(error, "the buffer length must be at most " + std::to_string(kMaxNameLength));
    }
    return Store(length, arguments.nameLength, error, "the buffer length must be a number");
}

// "1/0,128" gives class 1, index 0 and length 128. "x,128" sets only the index and the length and
// leaves the class at its default; without a comma the length keeps its default too.
bool ReadComponent(std::string_view text, ActionArguments& arguments, std::string& error) {
    const auto [component, length] = SplitAtComma(text);
    const auto slash = component.find('/');
    if (slash == std::string_view::npos) {
        if (!ReadAxis(component, arguments, error)) {
            return false;
        }
    } else {
        const auto componentClass = ParseInt(component.substr(0, slash));
        const auto index = ParseInt(component.substr(slash + 1));
        // Both halves are checked before either is stored, so a bad index does not leave a new
        // class behind.
        if (!componentClass || !index) {
            return Refuse(error, "expected CLASS/INDEX with two numbers");
        }
        arguments.componentClass = *componentClass;
        arguments.index = *index;
    }
    return !length || ReadNameLength(*length, arguments, error);
}

bool ReadAxisAndTarget(std::string_view text, ActionArguments& arguments, std::string& error) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        return Refuse(error, "expected move:AXIS=TARGET");
    }
    // The target is read only if the axis was good, so the message is about the first thing wrong.
    return ReadAxis(text.substr(0, equals), arguments, error) &&
           Store(ParseTarget(text.substr(equals + 1)), arguments.target, error,
                 "the target must be a number, nan, inf or -inf");
}

bool ReadAxisAndTimeout(std::string_view text, ActionArguments& arguments, std::string& error) {
    const auto [axis, timeout] = SplitAtComma(text);
    // The default goes in first and a time after the comma replaces it: "x" keeps
    // kDefaultSettleTimeoutMs, "y,5000" gives 5000. A comma with nothing after it is refused
    // rather than taken as the default.
    arguments.milliseconds = kDefaultSettleTimeoutMs;
    return ReadAxis(axis, arguments, error) &&
           (!timeout || Store(ParseMilliseconds(*timeout), arguments.milliseconds, error,
                              "the time-out must be a number of milliseconds"));
}

bool ReadMilliseconds(std::string_view text, ActionArguments& arguments, std::string& error) {
    return Store(ParseMilliseconds(text), arguments.milliseconds, error,
                 "expected a number of milliseconds");
}

bool ReadHandle(std::string_view text, ActionArguments& arguments, std::string& error) {
    if (text == "none") {
        arguments.handle = HandleChoice::NoDriver;
    } else if (text == "last") {
        // The value is stored only for a written number. "0" counts as one, so it gives Value with
        // 0 and not NoDriver.
        arguments.handle = HandleChoice::LastOpened;
    } else if (const auto value = ParseHandleValue(text)) {
        arguments.handle = HandleChoice::Value;
        arguments.handleValue = *value;
    } else {
        return Refuse(error, "expected none, last or a number");
    }
    return true;
}

// The endings that Synopsis sets after the verb in the help. The empty one is still an entry,
// which is how an action without an argument, such as open, gets its synopsis.
constexpr std::array<std::string_view, 1> kBare{""};
constexpr std::array<std::string_view, 1> kClassSynopsis{"[:CLASS]"};
constexpr std::array<std::string_view, 2> kComponentSynopses{":AXIS[,LEN]", ":CLASS/INDEX[,LEN]"};
constexpr std::array<std::string_view, 1> kAxisSynopsis{":AXIS"};
constexpr std::array<std::string_view, 1> kTargetSynopsis{":AXIS=TARGET"};
constexpr std::array<std::string_view, 1> kTimeoutSynopsis{":AXIS[,MS]"};
constexpr std::array<std::string_view, 1> kMillisecondsSynopsis{":MS"};
constexpr std::array<std::string_view, 3> kHandleSynopses{":none", ":last", ":VALUE"};
// Offered as completions after "handle:", so they must match the words ReadHandle compares with.
constexpr std::array<std::string_view, 2> kHandleKeywords{"none", "last"};

// The forms combine presence, synopses, completion keywords and reader. Presence decides in
// ParseAction whether the reader runs, so a reader need not handle a missing argument.
constexpr ArgumentForm kNoArgument{ArgumentPresence::None, kBare, {}, ReadNothing};
constexpr ArgumentForm kClassArgument{ArgumentPresence::Optional, kClassSynopsis, {}, ReadClass};
constexpr ArgumentForm kComponentArgument{
    ArgumentPresence::Required, kComponentSynopses, {}, ReadComponent};
constexpr ArgumentForm kAxisArgument{ArgumentPresence::Required, kAxisSynopsis, {}, ReadAxis};
constexpr ArgumentForm kTargetArgument{
    ArgumentPresence::Required, kTargetSynopsis, {}, ReadAxisAndTarget};
constexpr ArgumentForm kTimeoutArgument{
    ArgumentPresence::Required, kTimeoutSynopsis, {}, ReadAxisAndTimeout};
constexpr ArgumentForm kMillisecondsArgument{
    ArgumentPresence::Required, kMillisecondsSynopsis, {}, ReadMilliseconds};
constexpr ArgumentForm kHandleArgument{ArgumentPresence::Required, kHandleSynopses, kHandleKeywords,
                                       ReadHandle};

// Every action, in the order the help lists them.
constexpr ActionRow kActionRows[] = {
    {"open", kNoArgument, "OpenDriver(&handle)", &Session::Open},
    {"close", kNoArgument, "CloseDriver(handle); the handle is \"no driver\" afterwards",
     &Session::Close},
    {"count", kClassArgument, "GetNumberOfComponents (class 1, the stage axes, by default)",
     &Session::Count},
    {"name", kComponentArgument,
     "GetComponentName of the axis (class 1) or of CLASS/INDEX with a LEN-byte buffer (default "
     "64); shows the bytes and whether they end in a terminator",
     &Session::Name},
    {"usage", kAxisArgument, "ContinuousGetUsage", &Session::Usage},
    {"pos", kAxisArgument, "ContinuousGetPosition", &Session::Position},
    {"range", kAxisArgument, "ContinuousGetRange", &Session::Range},
    {"move", kTargetArgument,
     "ContinuousSetPosition (TARGET: a number, nan, inf or -inf); returns once the controller "
     "took the move; after a range read of the axis, says where the driver clamps a target "
     "beyond it",
     &Session::Move},
    {"settle", kTimeoutArgument,
     "reads the position about every 100 ms until two reads agree, on one line (updated in place "
     "at a terminal, only where it stopped on a pipe); fails after MS ms (default 30000)",
     &Session::Settle},
    {"list", kNoArgument, "count, then name and usage of every component of class 1",
     &Session::List},
    {"sleep", kMillisecondsArgument, "waits MS milliseconds", &Session::Sleep},
    {"handle", kHandleArgument,
     "sets the handle to \"no driver\" (none), to the last one open gave (last) or to VALUE "
     "(decimal, or hex with 0x)",
     &Session::SetHandle},
    {"help", kNoArgument, "shows the actions and the keys of the prompt", &Session::Help},
    {"quit", kNoArgument, "stops", &Session::Quit},
};

constexpr std::string_view kActionsHeading =
    "Actions (AXIS is x, y or a raw component index such as 0, 1 or 5):\n";

constexpr std::string_view kNoDriverNote =
    "A call that fails while no driver is open (none was opened, the last open gave none, or it "
    "was\nclosed) is still made, and standard error then says what to do, e.g. run \"open\" "
    "first.\n";

// An exact match with case, so "Open" is not found. The row is part of the constant table, so the
// pointer can be kept.
const ActionRow* FindRow(std::string_view verb) {
    const auto* const row =
        std::find_if(std::begin(kActionRows), std::end(kActionRows),
                     [&](const ActionRow& candidate) { return candidate.verb == verb; });
    return row == std::end(kActionRows) ? nullptr : row;
}

std::string Synopsis(const ActionRow& row) {
    std::string synopsis;
    for (const std::string_view form : row.form.synopses) {
        if (!synopsis.empty()) {
            synopsis += ", ";
        }
        synopsis.append(row.verb).append(form);
    }
    return synopsis;
}

// One entry of the help: the synopsis, then the description wrapped at its column.  A synopsis
// too long for the column stands on a line of its own, with the description below it.
void AppendEntry(std::string& text, const std::string& synopsis, std::string_view description) {
    std::string line = "  " + synopsis;
    // Two spaces must remain before the column, so with the indent a synopsis of up to 22
    // characters shares the line. The two forms of name come to 39 and stand alone; the cleared
    // line is then padded as an empty one.
    if (line.size() + 2 > kHelpColumn) {
        text += line + "\n";
        line.clear();
    }
    line.resize(kHelpColumn, ' ');
    std::size_t start = 0;
    bool lineHasWord = false;
    while (start < description.size()) {
        // The last word has no space after it, so find gives npos and the length stands in for it.
        const std::size_t end = std::min(description.find(' ', start), description.size());
        const std::string_view word = description.substr(start, end - start);
        // The 1 is for the space between words: at 90 characters a word of 5 just fits in 96 and
        // one of 6 moves down. A line without a word yet takes its word whatever the length, which
        // keeps a very long one from being put off for ever.
        if (lineHasWord && line.size() + 1 + word.size() > kHelpWidth) {
            text += line + "\n";
            line.assign(kHelpColumn, ' ');
            lineHasWord = false;
        }
        if (lineHasWord) {
            line += ' ';
        }
        line += word;
        lineHasWord = true;
        start = end + 1;
    }
    text += line + "\n";
}

}  // namespace

std::span<const ActionRow> ActionTable() {
    return kActionRows;
}

std::optional<Action> ParseAction(std::string_view word, WordSource source, std::string& error) {
    // Only the first colon splits; later ones belong to the argument. Without a colon, substr
    // takes the whole word as the verb.
    const auto colon = word.find(':');
    const ActionRow* row = FindRow(word.substr(0, colon));
    const bool hasArgument = colon != std::string_view::npos;
    const auto fail = [&](std::string_view why) -> std::optional<Action> {
        // Built piecewise: "literal" + std::string trips a false -Wrestrict in GCC 12 at -O2.
        error.assign(1, '"').append(word).append("\": ").append(why);
        return std::nullopt;
    };
    // Must come before the checks below, which read through row.
    if (row == nullptr) {
        return fail(source == WordSource::Prompt ? "is not an action (type help)"
                                                 : "is not an action (see --help)");
    }
    if (hasArgument && row->form.presence == ArgumentPresence::None) {
        return fail("takes no argument");
    }
    // This concerns a missing colon. "move:" has one, so its empty argument goes to the reader,
    // which gives the more exact reason.
    if (!hasArgument && row->form.presence == ArgumentPresence::Required) {
        return fail("needs an argument after ':'");
    }
    // The word is copied because the view may point into a line that does not last as long as the
    // action. The arguments start at their defaults, which is what "count" without a class runs
    // with.
    Action action{row, std::string(word), {}};
    std::string why;
    if (hasArgument && !row->form.parse(word.substr(colon + 1), action.arguments, why)) {
        return fail(why);
    }
    return action;
}

std::string ActionsHelp() {
    std::string text(kActionsHeading);
    for (const ActionRow& row : kActionRows) {
        AppendEntry(text, Synopsis(row), row.help);
    }
    text += kNoDriverNote;
    return text;
}

// open gives "open", count gives "count" and "count:", and handle gives "handle:", "handle:none"
// and "handle:last". The colon form lets the user go on typing the argument.
std::vector<std::string> CompletionWords() {
    std::vector<std::string> words;
    for (const ActionRow& row : kActionRows) {
        const std::string verb(row.verb);
        if (row.form.presence != ArgumentPresence::Required) {
            words.push_back(verb);
        }
        if (row.form.presence != ArgumentPresence::None) {
            words.push_back(verb + ":");
        }
        for (const std::string_view keyword : row.form.keywords) {
            words.push_back(verb + ":" + std::string(keyword));
        }
    }
    return words;
}

std::vector<std::string_view> SplitWords(std::string_view line) {
    // A '#' starts a comment wherever it stands, even inside a word: "move:x=1#go" gives
    // "move:x=1".
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    std::size_t position = 0;
    while (position < line.size()) {
        const auto start = line.find_first_not_of(" \t\r\n", position);
        if (start == std::string_view::npos) {
            break;
        }
        // The last word may run to the end of the line, where find_first_of gives npos. The words
        // are views into the caller's line, which must outlive them.
        const auto end = std::min(line.find_first_of(" \t\r\n", start), line.size());
        words.push_back(line.substr(start, end - start));
        position = end;
    }
    return words;
}

}  // namespace movra::host
