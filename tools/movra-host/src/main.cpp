// movra-host: stands in for the imaging host.  It loads the Movra module at run time, calls its
// entry points as the actions on its command line (or typed at its prompt) say, and prints each
// call with its arguments, its result and its outputs.
#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <movra/version.h>

#include "actions.h"
#include "platform.h"
#include "session.h"
#include "text.h"

namespace {

using namespace movra::host;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kVersion = "movra-host " MOVRA_VERSION "\n" MOVRA_VERSION_NOTICE;

constexpr const char* kUsage = R"(Usage: movra-host [--module PATH] [--observe-dir DIR] [ACTION...]

Loads the Movra stage module and calls it as the actions say, in order, printing each call,
its result and its outputs.  Without actions it reads them at a "movra> " prompt, one line at
a time (several actions per line, '#' starts a comment; "quit" or end of input stops).

Options:
  --module PATH       the module to load (default: the module beside this program,
                      libmovra.so on Linux, Movra.dll on Windows; on Linux, when there is
                      none, the installed libmovra.so.1 in the library folder that belongs
                      to this program's folder, e.g. /usr/lib/x86_64-linux-gnu for /usr/bin)
  --observe-dir DIR   record what the module shows into DIR (created, files emptied first):
                        notices.log       one line per notice: caption, a tab, the text with
                                          '\' as \\, line feeds as \n and tabs as \t; the
                                          caption is empty when the notice has the default one
                        trace.log         trace lines exactly as the module wrote them
                        notice-icons.log  (Windows) one line per notice: error, warning,
                                          information, question, other or none
                      Windows: captures debug output as a debug-output monitor does and
                      answers every message box with OK.  Linux: sets MOVRA_NOTICE_LOG and
                      MOVRA_TRACE for the module.
  --help              show this text
  --version           show the version

)";

constexpr const char* kActions =
    R"(Actions (AXIS is x, y or a raw component index such as 0, 1 or 5):
  open                    OpenDriver(&handle)
  close                   CloseDriver(handle); the handle is "no driver" afterwards
  count[:CLASS]           GetNumberOfComponents (class 1, the stage axes, by default)
  name:AXIS[,LEN]         GetComponentName of class 1 with a LEN-byte buffer (default 64);
  name:CLASS/INDEX[,LEN]  shows the bytes and whether they end in a terminator
  usage:AXIS              ContinuousGetUsage
  pos:AXIS                ContinuousGetPosition
  range:AXIS              ContinuousGetRange
  move:AXIS=TARGET        ContinuousSetPosition (TARGET: a number, nan, inf or -inf); returns
                          once the controller took the move
  settle:AXIS[,MS]        reads the position about every 100 ms until two reads agree,
                          printing each change; fails after MS ms (default 30000)
  list                    count, then name and usage of every component of class 1
  sleep:MS                waits MS milliseconds
  handle:none             sets the handle to "no driver"
  handle:last             sets the handle to the last one open gave
  handle:VALUE            sets the handle to VALUE (decimal, or hex with 0x)
  help                    shows the actions and the keys of the prompt
  quit                    stops
A call that fails while no driver is open (none was opened, the last open gave none, or it was
closed) is still made, and standard error then says what to do, e.g. run "open" first.

)";

constexpr const char* kPromptKeys =
    R"(At the prompt on Linux, when standard input and output are a terminal:
  Left, Right (Ctrl-B, Ctrl-F)   move in the line; Home, End (Ctrl-A, Ctrl-E) go to its ends
  Up, Down (Ctrl-P, Ctrl-N)      recall earlier lines of this run; Ctrl-R searches them
  Tab                            completes an action
  Ctrl-D                         on an empty line ends, as "quit" does
The Windows console edits lines and recalls them (Up, Down, F7) by itself.

)";

constexpr const char* kNotices =
    R"(Notices: on Linux the module writes each of its notices to standard error as "Caption: text";
movra-host.exe writes each message box to standard error the same way when it comes up, so
that it is seen without the desktop too.

)";

constexpr const char* kExitStatus =
    R"(Exit status: 0 when every action succeeded; 1 when an action failed (a result other than 1,
an open that gave no handle, an output left unwritten after a success, or a name written past
its buffer); 2 for a usage error, a module that does not load or lacks an entry point.
)";

void showHelp() {
    sayPartial(kUsage);
    sayPartial(kActions);
    sayPartial(kPromptKeys);
    sayPartial(kNotices);
    sayPartial(kExitStatus);
}

// The help action: what can be typed and how.
void showActions() {
    sayPartial(kActions);
    sayPartial(kPromptKeys);
}

struct Options {
    std::optional<std::string> modulePath;
    std::optional<std::string> observeDirectory;
    bool help = false;
    bool version = false;
    std::vector<std::string> actionWords;
};

// Nothing after reporting the problem when the command line is not usable.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments) {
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
                complain(option + " needs a value");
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
            complain("unknown option " + argument + " (see --help)");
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
std::optional<std::vector<Action>> parseActions(const std::vector<std::string_view>& words) {
    std::vector<Action> actions;
    bool usable = true;
    for (const auto word : words) {
        std::string error;
        if (auto action = parseAction(word, error)) {
            actions.push_back(*action);
        } else {
            complain(error);
            usable = false;
        }
    }
    if (!usable) {
        return std::nullopt;
    }
    return actions;
}

// Runs actions until one says quit; `status` keeps the worst exit status so far.
bool runActions(Session& session, const std::vector<Action>& actions, int& status) {
    for (const auto& action : actions) {
        if (action.kind == ActionKind::Quit) {
            return false;
        }
        if (action.kind == ActionKind::Help) {
            showActions();
            continue;
        }
        if (!session.run(action)) {
            status = std::max(status, kExitFailure);
        }
    }
    return true;
}

int runPrompt(Session& session) {
    int status = 0;
    PromptReader reader;
    while (true) {
        const std::optional<std::string> line = reader.read("movra> ");
        if (!line) {
            return status;
        }
        reader.remember(*line);
        std::vector<std::string_view> words = splitWords(*line);
        const auto actions = parseActions(words);
        if (!actions) {
            status = kExitUsage;
            continue;
        }
        if (!runActions(session, *actions, status)) {
            return status;
        }
    }
}

int run(const Options& options, const std::vector<Action>& actions) {
    // Set up first, so that whatever the module shows while it loads is recorded too.
    std::optional<Observer> observer;
    if (options.observeDirectory) {
        observer.emplace(pathFromText(*options.observeDirectory));
    }
    const NoticeEcho echo;
    const std::filesystem::path modulePath =
        options.modulePath ? std::filesystem::absolute(pathFromText(*options.modulePath))
                           : defaultModulePath();
    say("module " + pathText(modulePath));
    const ModuleLibrary module(modulePath);
    if (observer) {
        observer->catchUp();
    }

    DriverApi api;
    const auto missing = bindDriverApi(module, api);
    for (const auto& name : missing) {
        complain("the module lacks the entry point " + name);
    }
    if (!missing.empty()) {
        return kExitUsage;
    }

    Session session(api, [&observer] {
        if (observer) {
            observer->catchUp();
        }
    });
    if (actions.empty()) {
        return runPrompt(session);
    }
    int status = 0;
    runActions(session, actions, status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    prepareProcess();
    const auto options = parseOptions(commandLineArguments(argc, argv));
    if (!options) {
        return kExitUsage;
    }
    if (options->help) {
        showHelp();
        return 0;
    }
    if (options->version) {
        sayPartial(kVersion);
        return 0;
    }
    const auto actions = parseActions({options->actionWords.begin(), options->actionWords.end()});
    if (!actions) {
        return kExitUsage;
    }
    try {
        return run(*options, *actions);
    } catch (const std::exception& error) {
        complain(error.what());
        return kExitUsage;
    }
}
