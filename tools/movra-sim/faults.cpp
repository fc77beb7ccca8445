#include "faults.h"

#include <algorithm>
#include <cstdio>
#include <utility>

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
    std::size_t start = 0;
    for (std::size_t field = 0; field < index; ++field) {
        start = answer.find(' ', start);
        if (start == std::string::npos) {
            return answer;
        }
        ++start;
    }
    const std::size_t end = index == kAnswerFields ? answer.size() : answer.find(' ', start);
    return answer.substr(0, start) + with +
           (end == std::string::npos ? std::string() : answer.substr(end));
}

void RefuseCommand(const Fault& /*fault*/, Delivery& delivery) {
    delivery.text = ReplaceField(ReplaceField(delivery.text, 2, "RJ"), kAnswerFields, "BADCOMMAND");
}

void AnswerAsDevice(const Fault& fault, Delivery& delivery) {
    char field[16];
    std::snprintf(field, sizeof field, "@%02lld", fault.value);
    delivery.text = ReplaceField(delivery.text, 0, field);
}

void AnswerAsAxis(const Fault& fault, Delivery& delivery) {
    delivery.text = ReplaceField(delivery.text, 1, std::to_string(fault.value));
}

void SendTrailingBytes(const Fault& fault, Delivery& delivery) {
    delivery.trail = fault.text;
}

void DelayAnswer(const Fault& fault, Delivery& delivery) {
    delivery.delay = std::chrono::milliseconds(fault.value);
}

void SendByteByByte(const Fault& fault, Delivery& delivery) {
    delivery.gap = std::chrono::milliseconds(fault.value);
}

void EndWithLineFeedOnly(const Fault& /*fault*/, Delivery& delivery) {
    if (delivery.lineEnd == "\r\n") {
        delivery.lineEnd = "\n";
    }
}

void PadOrCut(const Fault& fault, Delivery& delivery) {
    // Starts like the real answer so that only a length check can tell it apart.
    delivery.text.resize(static_cast<std::size_t>(fault.value), '0');
}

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

void HangUpInstead(const Fault& /*fault*/, Delivery& delivery) {
    delivery.send = false;
    delivery.hangUp = true;
}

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
     "send TEXT instead of the answer, nothing appended; TEXT is the rest of the fault words "
     "after the options and may hold the escapes \\r \\n \\t \\\\ \\xNN",
     SendRawText},
    {"lf-alone", FaultArgument::None, "", "send just \"\\n\"", SendLineFeedAlone},
    {"silent", FaultArgument::None, "", "receive and log the command, send no answer", SendNothing},
    {"hangup", FaultArgument::None, "", "close the terminal instead of answering (see \"reopen\")",
     HangUpInstead},
};

// The next word of `text` at or after `pos`, separated by blanks or commas; empty at the end.
std::string_view NextWord(std::string_view text, std::size_t& pos) {
    const std::size_t start = text.find_first_not_of(kSeparators, pos);
    if (start == std::string_view::npos) {
        pos = text.size();
        return {};
    }
    pos = std::min(text.find_first_of(kSeparators, start), text.size());
    return text.substr(start, pos - start);
}

// skip=N or count=M; false with `error` filled when the number is bad.
bool ParseStretch(std::string_view word, Fault& fault, std::string& error) {
    const bool isSkip = word.starts_with("skip=");
    const auto value = ParseCount(word.substr(isSkip ? 5 : 6));
    if (!value || (!isSkip && *value == 0)) {
        error = "bad " + std::string(word) + " (skip=N with N >= 0, count=M with M >= 1)";
        return false;
    }
    (isSkip ? fault.skip : fault.count.emplace()) = *value;
    return true;
}

// command=TEXT or axis=N: which commands the fault is for.
bool ParseFilter(std::string_view word, Fault& fault, std::string& error) {
    if (word.starts_with("axis=")) {
        const auto axis = ParseCount(word.substr(5));
        if (!axis || *axis > kMaxFaultNumber) {
            error = "bad " + std::string(word) + " (axis=N with N from 0 to " +
                    std::to_string(kMaxFaultNumber) + ")";
            return false;
        }
        fault.axis = *axis;
        return true;
    }
    const auto text = UnescapeText(word.substr(8), error);
    if (!text) {
        return false;
    }
    fault.command = *text;
    return true;
}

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
            fault.value = kDefaultFaultLength;
            return true;
        case FaultArgument::None:
            return true;
    }
    return true;
}

// Reads the words after the fault's name into `fault`.
bool ParseFaultWords(std::string_view faultText, std::size_t pos, Fault& fault,
                     std::string& error) {
    bool haveArgument = false;
    while (true) {
        const std::string_view word = NextWord(faultText, pos);
        if (word.empty()) {
            return CompleteArgument(haveArgument, fault, error);
        }
        if (word.starts_with("skip=") || word.starts_with("count=")) {
            if (!ParseStretch(word, fault, error)) {
                return false;
            }
            continue;
        }
        if (word.starts_with("command=") || word.starts_with("axis=")) {
            if (!ParseFilter(word, fault, error)) {
                return false;
            }
            continue;
        }
        if (fault.type->argument == FaultArgument::None || haveArgument) {
            error =
                "unexpected '" + std::string(word) + "' in fault " + std::string(fault.type->name);
            return false;
        }
        haveArgument = true;
        if (fault.type->argument == FaultArgument::Text) {
            const auto start = static_cast<std::size_t>(word.data() - faultText.data());
            const auto bytes = UnescapeText(faultText.substr(start), error);
            if (!bytes) {
                return false;
            }
            fault.text = *bytes;
            return true;
        }
        if (!ParseNumberArgument(word, fault, error)) {
            return false;
        }
    }
}

// A received command line's axis and text: "/1 2 get pos" is axis 2 and "get pos".
struct SentCommand {
    std::optional<long long> axis;
    std::string_view text;
};

SentCommand SplitCommandLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const std::size_t deviceEnd = std::min(line.find(' '), line.size());
    const std::size_t axisStart = std::min(deviceEnd + 1, line.size());
    const std::size_t axisEnd = std::min(line.find(' ', axisStart), line.size());
    return {ParseCount(line.substr(axisStart, axisEnd - axisStart)),
            line.substr(std::min(axisEnd + 1, line.size()))};
}

bool IsFor(const Fault& fault, const SentCommand& sent) {
    if (fault.axis && sent.axis != fault.axis) {
        return false;
    }
    if (!fault.command) {
        return true;
    }
    const std::string_view wanted = *fault.command;
    if (wanted.ends_with('*')) {
        return sent.text.starts_with(wanted.substr(0, wanted.size() - 1));
    }
    return sent.text == wanted;
}

}  // namespace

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

bool FaultSet::Add(std::string_view faultText, std::string& error) {
    std::size_t pos = 0;
    const std::string_view name = NextWord(faultText, pos);
    if (name.empty()) {
        error = "fault needs a name";
        return false;
    }
    Fault fault;
    fault.type = FindFaultType(name);
    if (fault.type == nullptr) {
        error = "unknown fault '" + std::string(name) + "'";
        return false;
    }
    if (!ParseFaultWords(faultText, pos, fault, error)) {
        return false;
    }
    std::erase_if(faults_, [&](const Fault& f) { return f.type == fault.type; });
    faults_.push_back(std::move(fault));
    return true;
}

bool FaultSet::Clear(std::string_view name, std::string& error) {
    if (name.empty()) {
        faults_.clear();
        return true;
    }
    const FaultType* type = FindFaultType(name);
    if (type == nullptr) {
        error = "unknown fault '" + std::string(name) + "'";
        return false;
    }
    std::erase_if(faults_, [&](const Fault& f) { return f.type == type; });
    return true;
}

Delivery FaultSet::Deliver(const std::string& answer, std::string_view commandLine) {
    const SentCommand sent = SplitCommandLine(commandLine);
    std::vector<const Fault*> applied;
    for (Fault& fault : faults_) {
        if (!IsFor(fault, sent)) {
            continue;
        }
        if (fault.skip > 0) {
            --fault.skip;
            continue;
        }
        if (fault.count) {
            --*fault.count;
        }
        applied.push_back(&fault);
    }
    Delivery delivery;
    delivery.text = answer;
    for (const FaultType& type : kFaultTypes) {
        for (const Fault* fault : applied) {
            if (fault->type == &type) {
                type.shape(*fault, delivery);
            }
        }
    }
    std::erase_if(faults_, [](const Fault& f) { return f.count && *f.count == 0; });
    return delivery;
}

std::string FaultSet::Describe() const {
    if (faults_.empty()) {
        return "none";
    }
    std::vector<std::string> descriptions;
    for (const Fault& fault : faults_) {
        std::string text(fault.type->name);
        if (fault.type->argument == FaultArgument::Text) {
            text += ':' + EscapeBytes(fault.text);
        } else if (fault.type->argument != FaultArgument::None) {
            text += ':' + std::to_string(fault.value);
        }
        if (fault.skip > 0) {
            text += ":skip=" + std::to_string(fault.skip);
        }
        if (fault.count) {
            text += ":count=" + std::to_string(*fault.count);
        }
        if (fault.command) {
            text += ":command=" + EscapeBytes(*fault.command);
        }
        if (fault.axis) {
            text += ":axis=" + std::to_string(*fault.axis);
        }
        descriptions.push_back(std::move(text));
    }
    return JoinWords(descriptions, ",");
}

}  // namespace movra::sim
