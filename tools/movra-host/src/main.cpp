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

// Nothing after reporting every bad word: a line with a bad word runs none of its actions.
std::optional<std::vector<Action>> ParseActions(const std::vector<std::string_view>& words,
                                                WordSource source) {
    std::vector<Action> actions;
    bool usable = true;
    for (const auto word : words) {
        std::string error;
        if (auto action = ParseAction(word, source, error)) {
            actions.push_back(std::move(*action));
        } else {
            Complain(error);
            usable = false;
        }
    }
    if (!usable) {
        return std::nullopt;
    }
    return actions;
}

// Runs actions until one says quit; `status` keeps the worst exit status so far.
bool RunActions(Session& session, const std::vector<Action>& actions, int& status) {
    for (const auto& action : actions) {
        if (!session.Run(action)) {
            status = std::max(status, kExitFailure);
        }
        if (session.QuitRequested()) {
            return false;
        }
    }
    return true;
}

int RunPrompt(Session& session) {
    int status = 0;
    PromptReader reader;
    while (true) {
        const std::optional<std::string> line = reader.Read(kPrompt);
        if (!line) {
            return status;
        }
        reader.Remember(*line);
        const auto actions = ParseActions(SplitWords(*line), WordSource::Prompt);
        if (!actions) {
            status = kExitUsage;
            continue;
        }
        if (!RunActions(session, *actions, status)) {
            return status;
        }
    }
}

int Run(const Options& options, const std::vector<Action>& actions) {
    // Set up first, so that whatever the module shows while it loads is recorded too.
    std::optional<Observer> observer;
    if (options.observeDirectory) {
        observer.emplace(PathFromText(*options.observeDirectory));
    }
    const NoticeEcho echo;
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

    Session session(api, [&observer] {
        if (observer) {
            observer->CatchUp();
        }
    });
    if (actions.empty()) {
        return RunPrompt(session);
    }
    int status = 0;
    RunActions(session, actions, status);
    return status;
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
    const auto actions = ParseActions({options->actionWords.begin(), options->actionWords.end()},
                                      WordSource::CommandLine);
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
