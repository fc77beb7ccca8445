#include "actions.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace movra::host {

namespace {

// The host allocates the whole buffer, which the module may fill to its end.
constexpr int kMaxNameLength = 1 << 20;

std::optional<int> parseInt(std::string_view text) {
    int value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parseMilliseconds(std::string_view text) {
    const auto value = parseInt(text);
    if (!value || *value < 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseTarget(std::string_view text) {
    // from_chars takes no leading '+', and "-inf" only through its own sign handling.
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parseAxis(std::string_view text) {
    if (text == "x") {
        return 0;
    }
    if (text == "y") {
        return 1;
    }
    return parseInt(text);
}

std::optional<std::uintptr_t> parseHandleValue(std::string_view text) {
    int base = 10;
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

// Splits "AXIS,NUMBER" at the comma; the number part is empty when there is no comma.
std::pair<std::string_view, std::string_view> splitAtComma(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return {text, {}};
    }
    return {text.substr(0, comma), text.substr(comma + 1)};
}

}  // namespace

std::optional<Action> parseAction(std::string_view word, std::string& error) {
    const auto colon = word.find(':');
    const std::string_view verb = word.substr(0, colon);
    const bool hasArgument = colon != std::string_view::npos;
    const std::string_view argument = hasArgument ? word.substr(colon + 1) : std::string_view{};
    const auto fail = [&](std::string_view why) -> std::optional<Action> {
        // Built piecewise: "literal" + std::string trips a false -Wrestrict in GCC 12 at -O2.
        error.assign(1, '"').append(word).append("\": ").append(why);
        return std::nullopt;
    };

    Action action;
    if (verb == "open" || verb == "close" || verb == "list" || verb == "help" || verb == "quit") {
        if (hasArgument) {
            return fail("takes no argument");
        }
        action.kind = verb == "open"    ? ActionKind::Open
                      : verb == "close" ? ActionKind::Close
                      : verb == "list"  ? ActionKind::List
                      : verb == "help"  ? ActionKind::Help
                                        : ActionKind::Quit;
        return action;
    }
    if (verb == "count") {
        action.kind = ActionKind::Count;
        if (hasArgument) {
            const auto componentClass = parseInt(argument);
            if (!componentClass) {
                return fail("the class must be a number");
            }
            action.componentClass = *componentClass;
        }
        return action;
    }
    if (!hasArgument) {
        if (verb == "name" || verb == "usage" || verb == "pos" || verb == "range" ||
            verb == "move" || verb == "settle" || verb == "sleep" || verb == "handle") {
            return fail("needs an argument after ':'");
        }
        return fail("is not an action (see --help)");
    }
    if (verb == "name") {
        action.kind = ActionKind::Name;
        const auto [component, length] = splitAtComma(argument);
        const auto slash = component.find('/');
        if (slash == std::string_view::npos) {
            const auto index = parseAxis(component);
            if (!index) {
                return fail("the axis must be x, y or an index");
            }
            action.index = *index;
        } else {
            const auto componentClass = parseInt(component.substr(0, slash));
            const auto index = parseInt(component.substr(slash + 1));
            if (!componentClass || !index) {
                return fail("expected CLASS/INDEX with two numbers");
            }
            action.componentClass = *componentClass;
            action.index = *index;
        }
        if (argument.find(',') != std::string_view::npos) {
            const auto parsedLength = parseInt(length);
            if (!parsedLength) {
                return fail("the buffer length must be a number");
            }
            if (*parsedLength > kMaxNameLength) {
                return fail("the buffer length must be at most " + std::to_string(kMaxNameLength));
            }
            action.nameLength = *parsedLength;
        }
        return action;
    }
    if (verb == "usage" || verb == "pos" || verb == "range") {
        action.kind = verb == "usage" ? ActionKind::Usage
                      : verb == "pos" ? ActionKind::Position
                                      : ActionKind::Range;
        const auto index = parseAxis(argument);
        if (!index) {
            return fail("the axis must be x, y or an index");
        }
        action.index = *index;
        return action;
    }
    if (verb == "move") {
        action.kind = ActionKind::Move;
        const auto equals = argument.find('=');
        if (equals == std::string_view::npos) {
            return fail("expected move:AXIS=TARGET");
        }
        const auto index = parseAxis(argument.substr(0, equals));
        if (!index) {
            return fail("the axis must be x, y or an index");
        }
        const auto target = parseTarget(argument.substr(equals + 1));
        if (!target) {
            return fail("the target must be a number, nan, inf or -inf");
        }
        action.index = *index;
        action.target = *target;
        return action;
    }
    if (verb == "settle") {
        action.kind = ActionKind::Settle;
        const auto [axis, timeout] = splitAtComma(argument);
        const auto index = parseAxis(axis);
        if (!index) {
            return fail("the axis must be x, y or an index");
        }
        action.index = *index;
        action.milliseconds = kDefaultSettleTimeoutMs;
        if (argument.find(',') != std::string_view::npos) {
            const auto milliseconds = parseMilliseconds(timeout);
            if (!milliseconds) {
                return fail("the time-out must be a number of milliseconds");
            }
            action.milliseconds = *milliseconds;
        }
        return action;
    }
    if (verb == "sleep") {
        action.kind = ActionKind::Sleep;
        const auto milliseconds = parseMilliseconds(argument);
        if (!milliseconds) {
            return fail("expected a number of milliseconds");
        }
        action.milliseconds = *milliseconds;
        return action;
    }
    if (verb == "handle") {
        action.kind = ActionKind::SetHandle;
        if (argument == "none") {
            action.handle = HandleChoice::NoDriver;
        } else if (argument == "last") {
            action.handle = HandleChoice::LastOpened;
        } else if (const auto value = parseHandleValue(argument)) {
            action.handle = HandleChoice::Value;
            action.handleValue = *value;
        } else {
            return fail("expected none, last or a number");
        }
        return action;
    }
    return fail("is not an action (see --help)");
}

std::vector<std::string_view> splitWords(std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    std::size_t position = 0;
    while (position < line.size()) {
        const auto start = line.find_first_not_of(" \t\r\n", position);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = std::min(line.find_first_of(" \t\r\n", start), line.size());
        words.push_back(line.substr(start, end - start));
        position = end;
    }
    return words;
}

}  // namespace movra::host
