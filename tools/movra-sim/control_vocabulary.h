// The control vocabulary: the commands of the control channel, one table row each (its verb,
// its arguments, its help and the function that runs it). The same rows make the command-line
// setting options, the control "help" answer and the control part of --help.
#ifndef MOVRA_SIM_CONTROL_VOCABULARY_H
#define MOVRA_SIM_CONTROL_VOCABULARY_H

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controller.h"
#include "faults.h"

namespace movra::sim {

// The simulator's terminal and control channel, as the status answer tells them.
struct LineStatus {
    std::string ptyPath;  // empty while the terminal is closed
    unsigned long long linesReceived = 0;
    std::size_t clients = 0;
    std::size_t unsentAnswers = 0;
};

// What the control commands act on beyond the controller and its faults: the clock, the
// terminal, the answers on their way and the process.
class ControlTarget {
  public:
    ControlTarget() = default;
    ControlTarget(const ControlTarget&) = delete;
    ControlTarget& operator=(const ControlTarget&) = delete;
    virtual ~ControlTarget() = default;

    virtual Clock::time_point Now() = 0;
    // Drops the answers not yet on the line, as switching the power off does.
    virtual void DropUnsentAnswers() = 0;
    // Closes the terminal now; false when it is closed already.
    virtual bool HangUp() = 0;
    // Closes the terminal if open and makes a new one (and points the link at it); the new
    // terminal's path, or nothing with `error` filled.
    virtual std::optional<std::string> Reopen(std::string& error) = 0;
    virtual LineStatus GetLineStatus() = 0;
    // Ends the run once the answer is sent.
    virtual void Quit() = 0;
};

struct ControlContext {
    Controller& controller;
    FaultSet& faults;
    ControlTarget& target;
};

struct ControlRequest {
    std::vector<std::string_view> arguments;  // the words after the verb
    std::string_view rest;                    // the line after the verb, as it came
};

// How a verb with an option (--VERB VALUE) is run from the command line, before the start.
struct OptionUse {
    int rank = 2;              // options run in rank order, and in command-line order within it
    bool addsUp = false;       // repeated, the values make one command
    bool keepsCommas = false;  // the value is passed on as it is; otherwise commas become blanks
};

struct ControlVerb {
    std::string_view verb = {};        // one word, or two for a verb of its own ("fault clear")
    std::string_view arguments = {};   // as the help writes them, e.g. "AXIS MIN MAX"
    std::string_view help = {};        // empty: as the option of the same name
    std::string_view optionHelp = {};  // non-empty: the verb is also the option --VERB
    // In help and optionHelp, "{speeds}" stands for the list of the controller's line speeds.
    OptionUse option = {};
    // The answer: "ok[ INFO]" or "error: MESSAGE".
    std::string (*run)(ControlContext& context, const ControlRequest& request) = nullptr;
};

std::span<const ControlVerb> ControlVerbs();
// The row of the option --name; nothing when no verb is an option of that name.
const ControlVerb* FindOptionVerb(std::string_view name);

// Runs one control command (a line without its line feed); answers "ok[ INFO]" or "error: ...".
std::string RunControlCommand(ControlContext& context, std::string_view line);

}  // namespace movra::sim

#endif
