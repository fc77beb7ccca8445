// The actions movra-host runs: one table of rows, each a verb, the form of its argument, its help
// and the Session method that runs it.  Parsing, the help texts and Tab completion all read it.
#ifndef MOVRA_HOST_ACTIONS_H
#define MOVRA_HOST_ACTIONS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace movra::host {

class Session;

enum class HandleChoice { NoDriver, LastOpened, Value };

inline constexpr int kDefaultSettleTimeoutMs = 30000;
inline constexpr int kDefaultNameLength = 64;

// What an action's argument gives its handler; a field the action does not read keeps its
// default.
struct ActionArguments {
    int componentClass = 1;
    // Passed to the module as given, so that out-of-range indices can be tried too.
    int index = 0;
    int nameLength = kDefaultNameLength;
    double target = 0;
    int milliseconds = 0;
    HandleChoice handle = HandleChoice::NoDriver;
    std::uintptr_t handleValue = 0;
};

enum class ArgumentPresence { None, Optional, Required };

// How the text after "verb:" is written and read.
struct ArgumentForm {
    ArgumentPresence presence;
    // Each way of writing the argument as the help shows it, colon included (e.g. ":AXIS").
    std::span<const std::string_view> synopses;
    // Arguments that Tab completes whole (e.g. "none" of handle).
    std::span<const std::string_view> keywords;
    // Fills `arguments` from the text after the colon; false, with the reason in `error`, when
    // the text does not fit the form.
    bool (*parse)(std::string_view argument, ActionArguments& arguments, std::string& error);
};

// Runs an action; false when it failed.
using ActionHandler = bool (Session::*)(const ActionArguments& arguments);

struct ActionRow {
    std::string_view verb;
    const ArgumentForm& form;
    std::string_view help;
    ActionHandler handler;
};

std::span<const ActionRow> ActionTable();

struct Action {
    const ActionRow* row = nullptr;
    // As it was written, to name the action in a summary of the run.
    std::string word;
    ActionArguments arguments;
};

// Where the words come from, which decides where a user who wrote a wrong one finds the actions.
enum class WordSource { CommandLine, Prompt };

// Nothing, with `error` telling why, when the word is not an action.
std::optional<Action> ParseAction(std::string_view word, WordSource source, std::string& error);

// The "Actions" part of the help: every row with its synopses, then what a failed call without a
// driver does.
std::string ActionsHelp();

// What Tab completes at the start of a word: each verb, with ':' where an argument follows, and
// each keyword argument whole.
std::vector<std::string> CompletionWords();

// Words of a prompt line; a '#' starts a comment that runs to the end of the line.
std::vector<std::string_view> SplitWords(std::string_view line);

}  // namespace movra::host

#endif
