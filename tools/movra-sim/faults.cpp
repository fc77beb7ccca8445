/*
 * Turns the simulator's normal answers into faulty ones on request, so that a client can be tried
 * against late, garbled, misaddressed or absent replies. A fault is written as words, which
 * FaultSet::Add parses with the help of two tables: one maps fault names to the functions that
 * reshape an answer, the other maps option prefixes to their parsers. For each command line,
 * FaultSet::Deliver picks the stored faults whose filters and counters let them fire and runs
 * their functions in turn on one Delivery, which holds the text, line end, trailing bytes and
 * timing. Firing uses up the skip and count values inside the stored faults, while totals per
 * fault type are kept apart from them. Nothing here sends or waits: the outcome is only described
 * in the returned Delivery.
 */
#include "faults.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/byte_escape.h"
#include "common/misspelling.h"
#include "text.h"

namespace movra::sim {

namespace {

constexpr std::string_view kSeparators = " ,";

// An answer's fields: "@01 2 OK IDLE -- 1500" is device, axis, reply flag, status, warning
// flag and the data after them.
constexpr std::size_t kAnswerFields = 5;

// The answer with field `index` (0: "@01") replaced; unchanged when it has fewer fields. Field
// kAnswerFields is the data, the whole rest of the answer.
std::string ReplaceField(const std::string& answer, std::size_t index, const std::string& with) {
    // Each step moves past one blank, so the fields before the data must be separated by exactly
    // one. For "@01 2 OK IDLE -- 1500" and index 2, start ends at 6 and end at 8, which puts the
    // new text in place of "OK".
    std::size_t start = 0;
    for (std::size_t field = 0; field < index; ++field) {
        start = answer.find(' ', start);
        if (start == std::string::npos) {
            return answer;
        }
        ++start;
    }
    // The data may hold blanks itself, so it runs to the end of the answer instead of to the next
    // blank.
    const std::size_t end = index == kAnswerFields ? answer.size() : answer.find(' ', start);
    return answer.substr(0, start) + with +
           (end == std::string::npos ? std::string() : answer.substr(end));
}

// The two replacements are nested but independent: "@01 2 OK IDLE -- 1500" becomes "@01 2 RJ IDLE
// -- BADCOMMAND". Status and warning flag stay as the controller gave them.
void RefuseCommand(const Fault& /*fault*/, Delivery& delivery) {
    delivery.text = ReplaceField(ReplaceField(delivery.text, 2, "RJ"), kAnswerFields, "BADCOMMAND");
}

void AnswerAsDevice(const Fault& fault, Delivery& delivery) {
    char field[16];
    // At least two digits, as in a real answer: 7 gives "@07" and 123 gives "@123". The
    // replacement includes the "@", since that is part of field 0.
    std::snprintf(field, sizeof field, "@%02lld", fault.value);
    delivery.text = ReplaceField(delivery.text, 0, field);
}

void AnswerAsAxis(const Fault& fault, Delivery& delivery) {
    delivery.text = ReplaceField(delivery.text, 1, std::to_string(fault.value));
}

// Only stores the bytes; the line end stays in its own member. The faults raw and lf-alone come
// later in kFaultTypes and clear the trail again.
void SendTrailingBytes(const Fault& fault, Delivery& delivery) {
    delivery.trail = fault.text;
}

void DelayAnswer(const Fault& fault, Delivery& delivery) {
    delivery.delay = std::chrono::milliseconds(fault.value);
}

void SendByteByByte(const Fault& fault, Delivery& delivery) {
    delivery.gap = std::chrono::milliseconds(fault.value);
}

// Changes only a full CR LF, so a line end that is already something else is left alone.
void EndWithLineFeedOnly(const Fault& /*fault*/, Delivery& delivery) {
    if (delivery.lineEnd == "\r\n") {
        delivery.lineEnd = "\n";
    }
}

// The length counts the text without its line end, which is held separately. ParseNumberArgument
// has already refused 0 and anything above kMaxFaultLength, so the cast is given a small positive
// number.
void PadOrCut(const Fault& fault, Delivery& delivery) {
    // Starts like the real answer so that only a length check can tell it apart.
    delivery.text.resize(static_cast<std::size_t>(fault.value), '0');
}

// Line end and trail are cleared so that exactly the given bytes go out. Delay and gap are not
// touched, which lets late and slow be combined with raw.
void SendRawText(const Fault& fault, Delivery& delivery) {
    delivery.text = fault.text;
    delivery.lineEnd.clear();
    delivery.trail.clear();
}

void SendLineFeedAlone(const Fault& /*fault*/, Delivery& delivery) {
    delivery.text.clear();
    delivery.lineEnd = "\n";
    delivery.trail.clear();
}

void SendNothing(const Fault& /*fault*/, Delivery& delivery) {
    delivery.send = false;
}

// Clears the send flag too, so that no answer goes out along with the hang-up.
void HangUpInstead(const Fault& /*fault*/, Delivery& delivery) {
    delivery.send = false;
    delivery.hangUp = true;
}

// The order of the entries matters: Deliver applies faults in this order, whatever order they were
// added in. A later entry works on what earlier ones left, so overlong pads the answer after
// as-device has changed it, raw discards the edits made to the text, and lf-alone wins over raw.
// Stored faults point at these entries and are compared by address, so a type must exist once,
// here.
constexpr FaultType kFaultTypes[] = {
    {"refuse", FaultArgument::None, "",
     "refuse the command: RJ and BADCOMMAND in place of the answer's reply flag and data",
     RefuseCommand},
    {"as-device", FaultArgument::Number, "N",
     "answer as device N (another controller's answer): N in the answer's device field",
     AnswerAsDevice},
    {"as-axis", FaultArgument::Number, "N", "answer as axis N: N in the answer's axis field",
     AnswerAsAxis},
    {"late", FaultArgument::Milliseconds, "MS", "send the answer MS milliseconds late",
     DelayAnswer},
    {"slow", FaultArgument::Milliseconds, "MS",
     "send the answer's bytes one at a time, MS milliseconds apart", SendByteByByte},
    {"bare-lf", FaultArgument::None, "", "end the answer with \"\\n\" only", EndWithLineFeedOnly},
    {"overlong", FaultArgument::OptionalLength, "[N]",
     "send the answer padded with '0' (or cut) to N characters, then the line end (default N "
     "70)",
     PadOrCut},
    {"trail", FaultArgument::Text, "TEXT",
     "send TEXT after the answer's line end (extra bytes after the line); TEXT as for raw",
     SendTrailingBytes},
    {"raw", FaultArgument::Text, "TEXT",
     "send TEXT instead of the answer, nothing appended; TEXT is the rest of the fault words, "
     "less the options before and after it, and may hold the escapes \\r \\n \\t \\\\ "
     "\\xNN; to send text that ends in an option word, quote it (raw \"a count=1\" count=2, "
     "with \\x22 for a quote inside) or write its = as \\x3d (raw a count\\x3d1)",
     SendRawText},
    {"lf-alone", FaultArgument::None, "", "send just \"\\n\"", SendLineFeedAlone},
    {"silent", FaultArgument::None, "", "receive and log the command, send no answer", SendNothing},
    {"hangup", FaultArgument::None, "", "close the terminal instead of answering (see \"reopen\")",
     HangUpInstead},
};

// The next word of `text` at or after `pos`, separated by blanks or commas; empty at the end.
std::string_view NextWord(std::string_view text, std::size_t& pos) {
    // Leading separators are skipped, so runs such as ", " count as one. For "late 200,count=1"
    // the calls give "late", "200" and "count=1", each leaving `pos` just behind its word.
    const std::size_t start = text.find_first_not_of(kSeparators, pos);
    if (start == std::string_view::npos) {
        pos = text.size();
        return {};
    }
    // The last word has no separator after it; the search then gives npos, which is capped to the
    // end of the text.
    pos = std::min(text.find_first_of(kSeparators, start), text.size());
    return text.substr(start, pos - start);
}

bool ParseSkip(std::string_view value, Fault& fault) {
    const auto number = ParseCount(value);
    fault.skip = number.value_or(0);
    return number.has_value();
}

// Zero must be refused: Deliver drops a fault when its count is exactly 0 after a command. A fault
// starting at 0 would either vanish without firing or, if it fired first, go to -1 and never be
// dropped.
bool ParseFiringCount(std::string_view value, Fault& fault) {
    const auto number = ParseCount(value);
    if (number && *number > 0) {
        fault.count = *number;
    }
    return number && *number > 0;
}

// In a Fault, every = 0 stands for "not given" in Fires, CheckOptions and DescribeFault. Accepting
// every=0 would therefore quietly mean a fault that fires each time.
bool ParseEvery(std::string_view value, Fault& fault) {
    const auto number = ParseCount(value);
    fault.every = number.value_or(0);
    return number && *number > 0;
}

bool ParseRate(std::string_view value, Fault& fault) {
    const auto number = ParseNumber(value);
    if (!number || *number < 0.0 || *number > 1.0) {
        return false;
    }
    fault.rate = *number;
    // The spelling is kept so that DescribeFault can show the rate as it was typed, not as a
    // double prints.
    fault.rateText = value;
    return true;
}

// The seed stays unset when it is not given, which is how CheckOptions tells a seed without a rate
// from the default one.
bool ParseSeed(std::string_view value, Fault& fault) {
    const auto number = ParseCount(value);
    if (number) {
        fault.seed = static_cast<unsigned long long>(*number);
    }
    return number.has_value();
}

bool ParseCommandFilter(std::string_view value, Fault& fault) {
    std::string error;
    // The escapes are needed because an option word ends at the first blank or comma: "move abs"
    // has to be written move\x20abs. The message from UnescapeBytes is dropped here, since
    // ParseOption writes its own from the table.
    const auto text = common::UnescapeBytes(value, error);
    if (text) {
        fault.command = *text;  // empty: the bare status poll
    }
    return text.has_value();
}

bool ParseAxisFilter(std::string_view value, Fault& fault) {
    const auto axis = ParseCount(value);
    if (axis && *axis <= kMaxFaultNumber) {
        fault.axis = *axis;
    }
    return axis && *axis <= kMaxFaultNumber;
}

// A word is an option when it begins with one of these names, "=" included, so a plain "count" is
// not one. FaultOptionsForm builds its brackets from the order of the entries: rate= must directly
// follow every=, and seed= must directly follow rate=.
constexpr FaultOption kFaultOptions[] = {
    {"skip=", "skip=N", "let N further commands be answered normally before the fault starts",
     ParseSkip, "N >= 0"},
    {"count=", "count=M",
     "drop the fault once it has fired on M commands (default: it stays until cleared)",
     ParseFiringCount, "M >= 1"},
    {"every=", "every=N", "fire on every N-th command only: the N-th, 2N-th, ... after skip",
     ParseEvery, "N >= 1"},
    {"rate=", "rate=P",
     "fire on each command with probability P (0 to 1), drawn from seed=S; not with every=",
     ParseRate, "P from 0 to 1"},
    {"seed=", "seed=S",
     "the seed of the rate=P draws (default 1): with the same seed the same commands get the "
     "fault on every run",
     ParseSeed, "S >= 0"},
    {"command=", "command=TEXT",
     "only commands with this text after the device and axis (the escapes of raw text, \\x20 "
     "for a blank; command= alone is the bare status poll; a final * takes every text it "
     "begins, as in command=move\\x20abs*); skip, count, every and rate count only those",
     ParseCommandFilter, "the escapes of raw text"},
    {"axis=", "axis=N", "only commands to axis N; skip, count, every and rate count only those",
     ParseAxisFilter, "N >= 0"},
};

const FaultOption* FindFaultOption(std::string_view word) {
    for (const FaultOption& option : kFaultOptions) {
        if (word.starts_with(option.name)) {
            return &option;
        }
    }
    return nullptr;
}

// One option word; false with `error` filled when its value is bad.
bool ParseOption(const FaultOption& option, std::string_view word, Fault& fault,
                 std::string& error) {
    // The parser gets only what follows the "=", which may be empty. A refused count=0 reads "bad
    // count=0 (count=M with M >= 1)", put together from the table's form and accepted range.
    if (!option.parse(word.substr(option.name.size()), fault)) {
        error = "bad " + std::string(word) + " (" + std::string(option.form) + " with " +
                std::string(option.accepted) + ")";
        return false;
    }
    return true;
}

// Options that make no sense together; false with `error` filled.
bool CheckOptions(const Fault& fault, std::string& error) {
    // This can be judged only after the last word, as options may come in any order: seed=5
    // rate=0.1 is as good as rate=0.1 seed=5.
    if (fault.every > 0 && fault.rate) {
        error = "every= and rate= do not go together: give one of them";
        return false;
    }
    if (fault.seed && !fault.rate) {
        error = "seed= goes with rate=P: give the probability too";
        return false;
    }
    return true;
}

// Called only for arguments that are numbers, so the default case is the one for milliseconds.
// Text and None never get here: ParseFaultWords handles both before it would call
// ParseNumberArgument.
long long LargestArgument(FaultArgument argument) {
    switch (argument) {
        case FaultArgument::OptionalLength:
            return kMaxFaultLength;
        case FaultArgument::Number:
            return kMaxFaultNumber;
        default:
            return kMaxFaultMilliseconds;
    }
}

bool ParseNumberArgument(std::string_view word, Fault& fault, std::string& error) {
    const bool isLength = fault.type->argument == FaultArgument::OptionalLength;
    const auto value = ParseCount(word);
    // Zero is refused for a length only; as-axis 0 and late 0 are accepted.
    if (!value || *value > LargestArgument(fault.type->argument) || (isLength && *value == 0)) {
        error = "bad value '" + std::string(word) + "' for fault " + std::string(fault.type->name);
        return false;
    }
    fault.value = *value;
    return true;
}

// Fills in a left-out argument; false with `error` filled when the fault needs one.
bool CompleteArgument(bool haveArgument, Fault& fault, std::string& error) {
    const std::string name(fault.type->name);
    if (haveArgument) {
        return true;
    }
    switch (fault.type->argument) {
        case FaultArgument::Milliseconds:
            error = "fault " + name + " needs milliseconds";
            return false;
        case FaultArgument::Text:
            error = "fault " + name + " needs the text to send";
            return false;
        case FaultArgument::Number:
            error = "fault " + name + " needs a number";
            return false;
        case FaultArgument::OptionalLength:
            // Of the faults that take an argument, only this kind has a default; the others fail
            // above with a message naming what is needed.
            fault.value = kDefaultFaultLength;
            return true;
        case FaultArgument::None:
            return true;
    }
    return true;
}

// Cuts the option words off the end of `text` (its first word stays, being the text), parsing
// them into `fault`; what is left ends at its last character before them.
bool TakeTrailingOptions(std::string_view& text, Fault& fault, std::string& error) {
    while (true) {
        // Each round looks at the last word. From "a b count=2 skip=1" it takes skip=1, then
        // count=2, and stops at "b", which is no option, leaving "a b". When no separator remains,
        // the single word left is the text itself and is not examined.
        const std::size_t last = text.find_last_not_of(kSeparators);
        const std::size_t before = text.find_last_of(kSeparators, last);
        if (last == std::string_view::npos || before == std::string_view::npos) {
            return true;
        }
        const std::string_view word = text.substr(before + 1, last - before);
        const FaultOption* option = FindFaultOption(word);
        if (option == nullptr) {
            return true;
        }
        if (!ParseOption(*option, word, fault, error)) {
            return false;
        }
        // Also drops the separators between the text and the option just taken, so they are not
        // sent. Separators at the end with no option after them stay part of the text.
        text = text.substr(0, text.find_last_not_of(kSeparators, before) + 1);
    }
}

// The text of a raw fault from `start` on: the rest of the words less the options at their end,
// or what a pair of double quotes holds. `pos` moves past what was taken.
bool ParseTextArgument(std::string_view faultText, std::size_t start, std::size_t& pos,
                       Fault& fault, std::string& error) {
    // `start` is where a word was found, so the text holds at least one character and front() is
    // valid.
    std::string_view text = faultText.substr(start);
    if (text.front() == '"') {
        // The search runs before any unescaping, so \x22 inside the quotes does not close them; it
        // becomes a quote only when the bytes are unescaped below.
        const std::size_t close = text.find('"', 1);
        if (close == std::string_view::npos) {
            error = "the text of fault " + std::string(fault.type->name) +
                    " opens a quote (\") but does not close it";
            return false;
        }
        // Reading goes on right behind the closing quote, so ParseFaultWords takes the words after
        // it as options. Inside the quotes, count=1 is plain text.
        pos = start + close + 1;
        text = text.substr(1, close - 1);
    } else {
        // Unquoted text takes everything up to the end, and its options are parsed here, so the
        // caller's next word is empty and its loop finishes.
        pos = faultText.size();
        if (!TakeTrailingOptions(text, fault, error)) {
            return false;
        }
    }
    // Unescaping comes after the options have been cut off, so an "=" written as \x3d cannot be
    // mistaken for part of an option.
    const auto bytes = common::UnescapeBytes(text, error);
    if (bytes) {
        fault.text = *bytes;
    }
    return bytes.has_value();
}

// Reads the words after the fault's name into `fault`.
bool ParseFaultWords(std::string_view faultText, std::size_t pos, Fault& fault,
                     std::string& error) {
    bool haveArgument = false;
    while (true) {
        const std::string_view word = NextWord(faultText, pos);
        if (word.empty()) {
            // The end of the words is the one way to succeed: a missing argument is filled in or
            // reported first, then the options are checked against each other.
            return CompleteArgument(haveArgument, fault, error) && CheckOptions(fault, error);
        }
        // Options are tried before the argument, so they may stand on either side of it: "late
        // count=2 200" and "late 200 count=2" give the same fault.
        const FaultOption* option = FindFaultOption(word);
        if (option != nullptr && !ParseOption(*option, word, fault, error)) {
            return false;
        }
        if (option != nullptr) {
            continue;
        }
        // A word that is no option can only be the argument, so it is an error for a fault that
        // takes none and for a second such word.
        if (fault.type->argument == FaultArgument::None || haveArgument) {
            error =
                "unexpected '" + std::string(word) + "' in fault " + std::string(fault.type->name);
            return false;
        }
        haveArgument = true;
        // A text argument may span many words, so it is parsed from the position of this word in
        // `faultText`. The word is a view into that same string, which makes the pointer
        // difference its offset. ParseTextArgument then moves `pos` on; a number needs no more
        // than the word itself.
        const bool parsed =
            fault.type->argument == FaultArgument::Text
                ? ParseTextArgument(faultText,
                                    static_cast<std::size_t>(word.data() - faultText.data()), pos,
                                    fault, error)
                : ParseNumberArgument(word, fault, error);
        if (!parsed) {
            return false;
        }
    }
}

// A 64-bit mix of the seed and the command's number (splitmix64), so that each command's draw
// stands on its own: the same whatever came before, and the same in every build.
unsigned long long Mix(unsigned long long seed, unsigned long long command) {
    // The products and sums are meant to wrap at 64 bits, which is well defined for unsigned
    // types; signed ones would not do.
    unsigned long long z = seed + command * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// Whether the fault fires on the command it has just seen.
bool Fires(const Fault& fault) {
    // Deliver has already counted the current command, so the first one seen is number 1. With
    // skip=2 and every=3, commands 1 and 2 are skipped and the fault fires on the 5th, 8th and
    // 11th that match.
    if (fault.every > 0) {
        return fault.commands % static_cast<unsigned long long>(fault.every) == 0;
    }
    if (fault.rate) {
        return DrawFires(fault.seed.value_or(kDefaultFaultSeed), fault.commands, *fault.rate);
    }
    return true;
}

// A received command line's axis and text: "/1 2 get pos" is axis 2 and "get pos".
struct SentCommand {
    std::optional<long long> axis;
    std::string_view text;
};

SentCommand SplitCommandLine(std::string_view line) {
    // The CR would otherwise become part of the text and make an exact command= filter miss.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // Each position is capped to the line's length, because find gives npos when there is no
    // further blank and substr throws for a start beyond the end. "/1 2" gives axis 2 with an
    // empty text, the bare status poll; "/1" leaves both the axis field and the text empty. The
    // text is a view, so it is valid only as long as `line` is.
    const std::size_t deviceEnd = std::min(line.find(' '), line.size());
    const std::size_t axisStart = std::min(deviceEnd + 1, line.size());
    const std::size_t axisEnd = std::min(line.find(' ', axisStart), line.size());
    return {ParseCount(line.substr(axisStart, axisEnd - axisStart)),
            line.substr(std::min(axisEnd + 1, line.size()))};
}

// Whether the fault's command= and axis= take the command.
bool IsFor(const Fault& fault, const SentCommand& sent) {
    // Both sides are optionals: a command whose axis could not be read is unequal to any axis the
    // filter names, so the fault passes it by.
    if (fault.axis && sent.axis != fault.axis) {
        return false;
    }
    if (!fault.command) {
        return true;
    }
    const std::string_view wanted = *fault.command;
    // Only a final * is special. "move abs*" takes "move abs 100", and a lone * takes every text,
    // as its prefix is empty. Without it the whole text must match, blanks and case included.
    if (wanted.ends_with('*')) {
        return sent.text.starts_with(wanted.substr(0, wanted.size() - 1));
    }
    return sent.text == wanted;
}

// Skip and count show what is left, since Deliver counts them down in place. A fault late 200
// count=3 that has fired once reads "late:200:count=2:fired=1".
std::string DescribeFault(const Fault& fault) {
    std::string text(fault.type->name);
    if (fault.type->argument == FaultArgument::Text) {
        text += ':' + common::EscapeBytes(fault.text);
    } else if (fault.type->argument != FaultArgument::None) {
        text += ':' + std::to_string(fault.value);
    }
    if (fault.skip > 0) {
        text += ":skip=" + std::to_string(fault.skip);
    }
    if (fault.every > 0) {
        text += ":every=" + std::to_string(fault.every);
    }
    if (fault.rate) {
        // The seed is shown even when it was not given, so that the draws can be repeated from the
        // description alone.
        text += ":rate=" + fault.rateText +
                ":seed=" + std::to_string(fault.seed.value_or(kDefaultFaultSeed));
    }
    if (fault.count) {
        text += ":count=" + std::to_string(*fault.count);
    }
    if (fault.command) {
        text += ":command=" + common::EscapeBytes(*fault.command);
    }
    if (fault.axis) {
        text += ":axis=" + std::to_string(*fault.axis);
    }
    return text + ":fired=" + std::to_string(fault.fired);
}

}  // namespace

// The span and the pointers from FindFaultType refer to a table that lasts for the whole program,
// so they may be kept.
std::span<const FaultType> FaultTypes() {
    return kFaultTypes;
}

const FaultType* FindFaultType(std::string_view name) {
    for (const FaultType& type : kFaultTypes) {
        if (type.name == name) {
            return &type;
        }
    }
    return nullptr;
}

namespace {

// The error for an unknown fault name: the names it looks like, or else all of them.
std::string UnknownFault(std::string_view name) {
    std::vector<std::string_view> names;
    for (const FaultType& type : kFaultTypes) {
        names.push_back(type.name);
    }
    // With a near match only the likely names are offered; the full list is given when nothing
    // comes close.
    const auto near = common::NearestNames(std::string(name), names);
    std::string error = "unknown fault '" + std::string(name) + "' (";
    if (near.empty()) {
        std::vector<std::string> all(names.begin(), names.end());
        return error + "the faults are " + JoinWords(all, ", ") + ")";
    }
    return error + "did you mean " + JoinWords(near, " or ") + "?)";
}

}  // namespace

bool FaultSet::Add(std::string_view faultText, std::string& error) {
    std::size_t pos = 0;
    const std::string_view name = NextWord(faultText, pos);
    if (name.empty()) {
        error = "fault needs a name";
        return false;
    }
    // The fault is built in a local and stored only once everything has parsed, so a bad line
    // leaves the faults already set untouched.
    Fault fault;
    fault.type = FindFaultType(name);
    if (fault.type == nullptr) {
        error = UnknownFault(name);
        return false;
    }
    if (!ParseFaultWords(faultText, pos, fault, error)) {
        return false;
    }
    // At most one fault per type is kept. Adding late again replaces the old one and starts its
    // counters afresh, but the totals in firedTotals_ go on.
    std::erase_if(faults_, [&](const Fault& f) { return f.type == fault.type; });
    faults_.push_back(std::move(fault));
    return true;
}

std::span<const FaultOption> FaultOptions() {
    return kFaultOptions;
}

std::string FaultOptionsForm() {
    std::string form;
    std::string_view previous;
    for (const FaultOption& option : kFaultOptions) {
        const std::string_view name = option.name;
        // With the present table the result is "[skip=N] [count=M] [every=N | rate=P [seed=S]]
        // [command=TEXT] [axis=N]". The bracket opened before every= stays open across rate= and
        // seed=, so the entry after seed= has two to close.
        if (name == "rate=") {
            form += " | ";  // every= or rate=, not both
        } else if (name == "seed=") {
            form += " [";  // seed= goes with rate=
        } else {
            form += previous.empty() ? "[" : previous == "seed=" ? "]] [" : "] [";
        }
        form += option.form;
        previous = name;
    }
    return form + (previous == "seed=" ? "]]" : "]");
}

bool DrawFires(unsigned long long seed, unsigned long long command, double rate) {
    // The top 53 bits as a fraction in [0, 1): exact in a double.
    constexpr double kScale = 1.0 / 9007199254740992.0;
    // Shifting by 11 leaves 53 of the 64 bits, and the scale is 1 / 2^53. The fraction is
    // therefore always below 1, so rate 1 fires on each command, and rate 0 on none because
    // nothing is less than 0.
    return static_cast<double>(Mix(seed, command) >> 11U) * kScale < rate;
}

bool FaultSet::Clear(std::string_view name, std::string& error) {
    // An empty name clears all faults and totals. A known name succeeds even when no such fault is
    // set, and its total is reset as well.
    if (name.empty()) {
        faults_.clear();
        firedTotals_.clear();
        return true;
    }
    const FaultType* type = FindFaultType(name);
    if (type == nullptr) {
        error = UnknownFault(name);
        return false;
    }
    std::erase_if(faults_, [&](const Fault& f) { return f.type == type; });
    std::erase_if(firedTotals_, [&](const FiredTotal& total) { return total.type == type; });
    return true;
}

// These totals outlive the faults: Deliver drops a fault when its count is used up and Add
// replaces one of the same type, and the `fired` member goes with it in both cases.
void FaultSet::NoteFired(const FaultType* type) {
    const auto total = std::find_if(firedTotals_.begin(), firedTotals_.end(),
                                    [&](const FiredTotal& t) { return t.type == type; });
    if (total == firedTotals_.end()) {
        firedTotals_.push_back({type, 1});
    } else {
        ++total->fired;
    }
}

Delivery FaultSet::Deliver(const std::string& answer, std::string_view commandLine) {
    const SentCommand sent = SplitCommandLine(commandLine);
    std::vector<const Fault*> applied;
    for (Fault& fault : faults_) {
        // The filters come first, so commands for another axis or with another text use up neither
        // skip nor count and do not move the every= and rate= numbering.
        if (!IsFor(fault, sent)) {
            continue;
        }
        if (fault.skip > 0) {
            --fault.skip;
            continue;
        }
        // Counted before Fires is asked, which relies on the number including this command.
        // Skipped commands are not counted.
        ++fault.commands;
        if (!Fires(fault)) {
            continue;
        }
        if (fault.count) {
            // Only a firing uses up the count, so with every=3 count=2 the fault lasts for six
            // matching commands after the skip.
            --*fault.count;
        }
        ++fault.fired;
        NoteFired(fault.type);
        // These pointers lead into faults_, so nothing may be added or erased there until the
        // shapes have been applied.
        applied.push_back(&fault);
    }
    Delivery delivery;
    delivery.text = answer;
    // Going through the table in the outer loop gives the fixed order of effects; `applied` is in
    // the order the faults were added.
    for (const FaultType& type : kFaultTypes) {
        for (const Fault* fault : applied) {
            if (fault->type == &type) {
                type.shape(*fault, delivery);
            }
        }
    }
    // Spent faults go only now, after their last use through `applied`. Erasing them earlier would
    // leave those pointers dangling.
    std::erase_if(faults_, [](const Fault& f) { return f.count && *f.count == 0; });
    return delivery;
}

// Lists the faults still in force, in the order they were added. Spent ones are gone from here but
// still counted by DescribeFired.
std::string FaultSet::Describe() const {
    if (faults_.empty()) {
        return "none";
    }
    std::vector<std::string> descriptions;
    for (const Fault& fault : faults_) {
        descriptions.push_back(DescribeFault(fault));
    }
    return JoinWords(descriptions, ",");
}

std::string FaultSet::DescribeFired() const {
    if (firedTotals_.empty()) {
        return "none";
    }
    std::vector<std::string> totals;
    // Types appear in the order in which they first fired, for example "late:3,raw:1".
    for (const FiredTotal& total : firedTotals_) {
        totals.push_back(std::string(total.type->name) + ':' + std::to_string(total.fired));
    }
    return JoinWords(totals, ",");
}

}  // namespace movra::sim
