// The actions movra-host runs, as parsed from the command line or a prompt line.
#ifndef MOVRA_HOST_ACTIONS_H
#define MOVRA_HOST_ACTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::host {

enum class ActionKind {
    Open,
    Close,
    Count,
    Name,
    Usage,
    Position,
    Range,
    Move,
    List,
    Settle,
    Sleep,
    SetHandle,
    Help,
    Quit,
};

enum class HandleChoice { NoDriver, LastOpened, Value };

struct Action {
    ActionKind kind = ActionKind::Help;
    int componentClass = 1;
    // Passed to the module as given, so that out-of-range indices can be tried too.
    int index = 0;
    int nameLength = 64;
    double target = 0;
    int milliseconds = 0;
    HandleChoice handle = HandleChoice::NoDriver;
    std::uintptr_t handleValue = 0;
};

inline constexpr int kDefaultSettleTimeoutMs = 30000;

// Nothing, with `error` telling why, when the word is not an action.
std::optional<Action> parseAction(std::string_view word, std::string& error);

// Words of a prompt line; a '#' starts a comment that runs to the end of the line.
std::vector<std::string_view> splitWords(std::string_view line);

}  // namespace movra::host

#endif
