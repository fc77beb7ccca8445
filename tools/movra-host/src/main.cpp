// movra-host: stands in for the imaging host.  It loads the Movra module at run time, calls its
// entry points as the actions on its command line (or typed at its prompt) say, and prints each
// call with its arguments, its result and its outputs.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <movra/version.h>

#include "actions.h"
#include "help.h"
#include "platform.h"
#include "session.h"
#include "text.h"

namespace {

using namespace movra::host;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kPrompt = "movra> ";
constexpr const char* kVersion = "movra-host " MOVRA_VERSION "\n" MOVRA_VERSION_NOTICE;

struct Options {
    std::optional<std::string> modulePath;
    std::optional<std::string> observeDirectory;
    bool promptAlways = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> actionWords;
};

// Nothing after reporting the problem when the command line is not usable.
std::optional<Options> ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool usable = true;
    for (std::size_t at = 1; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        const auto takeValue = [&](const std::string& option) -> std::optional<std::string> {
            if (argument.size() > option.size() && argument.starts_with(option + "=")) {
                return argument.substr(option.size() + 1);
            }
            if (argument == option) {
                if (at + 1 < arguments.size()) {
                    return arguments[++at];
                }
                Complain(option + " needs a value");
                usable = false;
            }
            return std::nullopt;
        };
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--prompt") {
            options.promptAlways = true;
        } else if (argument == "--module" || argument.starts_with("--module=")) {
            options.modulePath = takeValue("--module");
        } else if (argument == "--observe-dir" || argument.starts_with("--observe-dir=")) {
            options.observeDirectory = takeValue("--observe-dir");
        } else if (argument.starts_with("-")) {
            Complain("unknown option " + argument + " (see --help)");
            usable = false;
        } else {
            options.actionWords.push_back(argument);
        }
    }
    if (!usable) {
        return std::nullopt;
    }
    return options;
}

// The exit status of a run.  Lines read from a pipe or a file are a script, whose first failure
// is the one to look at; at a terminal and on the command line the worst status counts.
class RunStatus {
  public:
    explicit RunStatus(bool firstCounts) : firstCounts_(firstCounts) {}

    void Fail(int status, int lineNumber, std::string what) {
        if (status_ == 0) {
            status_ = status;
            lineNumber_ = lineNumber;
            what_ = std::move(what);
        } else if (!firstCounts_) {
            status_ = std::max(status_, status);
        }
    }

    int ExitStatus() const { return status_; }

    // When the first failure counts: one line on standard error that names it.
    void NameFirstFailure() const {
        if (firstCounts_ && status_ != 0) {
            Complain("exit status " + std::to_string(status_) +
                     ": the first failure was on input line " + std::to_string(lineNumber_) + ": " +
                     what_);
        }
    }

  private:
    bool firstCounts_;
    int status_ = 0;
    int lineNumber_ = 0;
    std::string what_;
};

// Nothing after reporting every bad word (the first one also in `firstError`): a line with a bad
// word runs none of its actions.
std::optional<std::vector<Action>> ParseActions(const std::vector<std::string_view>& words,
                                                WordSource source, std::string& firstError) {
    std::vector<Action> actions;
    for (const auto word : words) {
        std::string error;
        if (auto action = ParseAction(word, source, error)) {
            actions.push_back(std::move(*action));
        } else {
            Complain(error);
            if (firstError.empty()) {
                firstError = error;
            }
        }
    }
    if (!firstError.empty()) {
        return std::nullopt;
    }
    return actions;
}

// Runs actions until one says quit; false once one did.
bool RunActions(Session& session, const std::vector<Action>& actions, RunStatus& status,
                int lineNumber) {
    for (const auto& action : actions) {
        if (!session.Run(action)) {
            status.Fail(kExitFailure, lineNumber, "the action \"" + action.word + "\" failed");
        }
        if (session.QuitRequested()) {
            return false;
        }
    }
    return true;
}

int RunPrompt(Session& session, bool promptAlways) {
    PromptReader reader(promptAlways);
    RunStatus status(!StandardInputIsTerminal());
    for (int lineNumber = 1;; ++lineNumber) {
        const std::optional<std::string> line = reader.Read(kPrompt);
        if (!line) {
            break;
        }
        reader.Remember(*line);
        std::string firstError;
        const auto actions = ParseActions(SplitWords(*line), WordSource::Prompt, firstError);
        if (!actions) {
            status.Fail(kExitUsage, lineNumber, firstError + "; none of that line's actions ran");
            continue;
        }
        if (!RunActions(session, *actions, status, lineNumber)) {
            break;
        }
    }
    status.NameFirstFailure();
    return status.ExitStatus();
}

int Run(const Options& options, const std::vector<Action>& actions) {
    // Set up first, so that whatever the module shows while it loads is recorded too.
    std::optional<Observer> observer;
    if (options.observeDirectory) {
        observer.emplace(PathFromText(*options.observeDirectory));
    }
    NoticeWatch notices;
    const std::filesystem::path modulePath =
        options.modulePath ? std::filesystem::absolute(PathFromText(*options.modulePath))
                           : DefaultModulePath();
    Say("module " + PathText(modulePath));
    const ModuleLibrary module(modulePath);
    if (observer) {
        observer->CatchUp();
    }

    DriverApi api;
    const auto missing = BindDriverApi(module, api);
    for (const auto& name : missing) {
        Complain("the module lacks the entry point " + name);
    }
    if (!missing.empty()) {
        return kExitUsage;
    }

    Session session(api, [&observer, &notices] {
        if (observer) {
            observer->CatchUp();
        }
        return notices.TakeShown();
    });
    if (actions.empty()) {
        return RunPrompt(session, options.promptAlways);
    }
    RunStatus status(false);
    RunActions(session, actions, status, 0);
    return status.ExitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    PrepareProcess();
    const auto options = ParseOptions(CommandLineArguments(argc, argv));
    if (!options) {
        return kExitUsage;
    }
    if (options->help) {
        SayPartial(FullHelp());
        return 0;
    }
    if (options->version) {
        SayPartial(kVersion);
        return 0;
    }
    std::string firstError;
    const auto actions = ParseActions({options->actionWords.begin(), options->actionWords.end()},
                                      WordSource::CommandLine, firstError);
    if (!actions) {
        return kExitUsage;
    }
    try {
        return Run(*options, *actions);
    } catch (const std::exception& error) {
        Complain(error.what());
        return kExitUsage;
    }
}
