/*
 * Turns movra-sim's argument list into a CommandLine and supplies the --help rows of the options
 * that are no settings. ParseCommandLine hands a leading --send to ParseSend and walks everything
 * else word by word, while TakeOption writes paths straight into the result and gathers settings
 * in a list. SettingCommands then rewrites that list as control commands, so a setting given at
 * start has the same form as one sent over the control channel. A mistake ends the walk through
 * Refuse, whose result holds the problem and nothing parsed before it.
 */
#include "command_line.h"

#include <algorithm>
#include <string_view>

#include "control_client.h"
#include "control_vocabulary.h"
#include "help_text.h"

namespace movra::sim {

namespace {

// An option whose value goes unchanged into one member of SimulatorPaths. The member pointer lets
// the same row drive both TakeOption and the help text, so neither needs a branch per option.
struct PathOption {
    std::string_view name;
    std::string_view value;
    std::string_view help;
    std::string SimulatorPaths::*field;
};

constexpr PathOption kPathOptions[] = {
    {"control", "PATH", "serve the control channel on a Unix-domain stream socket at PATH",
     &SimulatorPaths::control},
    {"link", "PATH",
     "also make a symbolic link at PATH to the terminal (replaced if it exists, removed at exit)",
     &SimulatorPaths::link},
    {"log", "FILE", "log every received line (see Log)", &SimulatorPaths::log},
};

constexpr std::string_view kSendUsage = "movra-sim --send PATH COMMAND...";

// The options that take no value, or the rest of the line, for --help.
struct FlagOption {
    std::string_view form;
    std::string_view help;
};

// These rows feed the help only. The words themselves are matched by hand in ParseCommandLine, so
// a new row has no effect on parsing until it is matched there too.
constexpr FlagOption kFlagOptions[] = {
    {"--send PATH COMMAND...",
     "send control commands to the simulator serving the control socket PATH and print the "
     "answers (see Sending commands); comes first and takes the rest of the line"},
    {"--help", "show this text"},
    {"--version", "show the version"},
};

// A setting option as given: the verb it stands for and its value.
struct GivenSetting {
    // Points into the static verb table, so comparing addresses is enough to tell that two options
    // are the same one.
    const ControlVerb* verb;
    std::string value;
};

CommandLine Refuse(std::string problem) {
    CommandLine commandLine;
    commandLine.action = CommandLine::Action::Refuse;
    commandLine.problem = std::move(problem);
    return commandLine;
}

// Everything after the path belongs to the commands, even a word with dashes: `--send P --help`
// sends "--help" to the simulator.
CommandLine ParseSend(const std::vector<std::string>& args) {
    CommandLine commandLine;
    commandLine.action = CommandLine::Action::Send;
    if (args.size() >= 2) {
        commandLine.sendPath = args[1];
        commandLine.sendCommands =
            SplitControlCommands(std::vector<std::string>(args.begin() + 2, args.end()));
    }
    // Covers a missing path, a missing command and a command that splits into nothing, such as
    // `--send P ";"`.
    if (commandLine.sendCommands.empty()) {
        return Refuse("--send takes the control socket's path, then the command to send: " +
                      std::string(kSendUsage) +
                      " (e.g. movra-sim --send /tmp/stage.control status)");
    }
    return commandLine;
}

// The control commands the setting options stand for: repeated options whose values add up
// merged into one, then in rank order, each rank in command-line order.
std::vector<std::string> SettingCommands(const std::vector<GivenSetting>& given) {
    std::vector<GivenSetting> merged;
    for (const GivenSetting& setting : given) {
        const auto same = std::find_if(merged.begin(), merged.end(), [&](const GivenSetting& g) {
            return g.verb == setting.verb;
        });
        // A command that replaces a whole list has to be sent once with all its values: two device
        // commands in a row would leave only the numbers of the second. `--axes 3,4 --device 1
        // --device 3` is merged into axes "3 4" and device "1 3".
        if (setting.verb->option.addsUp && same != merged.end()) {
            same->value += " " + setting.value;
        } else {
            merged.push_back(setting);
        }
    }
    // With device at rank 0 and axes at rank 1, the example above becomes "device 1 3", then "axes
    // 3 4". The sort must be stable because equal ranks can contradict each other: after `--park 1
    // --unpark 1` the later one has to run last.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const GivenSetting& a, const GivenSetting& b) {
                         return a.verb->option.rank < b.verb->option.rank;
                     });
    std::vector<std::string> commands;
    commands.reserve(merged.size());
    for (const GivenSetting& setting : merged) {
        commands.push_back(std::string(setting.verb->verb) + " " + setting.value);
    }
    return commands;
}

// Takes the option at args[i] (moving i past its value); false with `problem` filled when it
// is wrong.
bool TakeOption(const std::vector<std::string>& args, std::size_t& i, CommandLine& commandLine,
                std::vector<GivenSetting>& given, std::string& problem) {
    std::string name = args[i].substr(2);
    std::string value;
    // Only the first '=' separates, so a value may contain more of them.
    const auto equals = name.find('=');
    if (equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
    }
    const auto* const path =
        std::find_if(std::begin(kPathOptions), std::end(kPathOptions),
                     [&](const PathOption& option) { return option.name == name; });
    const ControlVerb* verb = FindOptionVerb(name);
    // Past this check a name that is no path option has a verb, which the code below relies on
    // when it dereferences `verb`.
    if (path == std::end(kPathOptions) && verb == nullptr) {
        problem = "unknown option '--" + name + "'";
        return false;
    }
    if (equals == std::string::npos) {
        if (i + 1 >= args.size()) {
            problem = "option --" + name + " needs a value";
            return false;
        }
        // The next word is the value whatever it looks like: `--log --help` names a log file and
        // does not show the help.
        value = args[++i];
    }
    if (path != std::end(kPathOptions)) {
        commandLine.paths.*(path->field) = value;
        return true;
    }
    if (value.empty()) {
        problem = "option --" + name + " needs a value";
        return false;
    }
    // Control commands separate their arguments by blanks: `--position 1,-500` becomes "position 1
    // -500".
    if (!verb->option.keepsCommas) {
        std::replace(value.begin(), value.end(), ',', ' ');
    }
    given.push_back(GivenSetting{verb, value});
    return true;
}

}  // namespace

std::string ProgramOptionRows() {
    std::string rows;
    for (const PathOption& option : kPathOptions) {
        rows +=
            HelpRow("--" + std::string(option.name) + " " + std::string(option.value), option.help);
    }
    for (const FlagOption& option : kFlagOptions) {
        rows += HelpRow(option.form, option.help);
    }
    return rows;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "--send") {
        return ParseSend(args);
    }
    CommandLine commandLine;
    std::vector<GivenSetting> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Has to come before the "--" test, which would refuse -h. Words after it are not looked
        // at, but a mistake before it has already been refused.
        if (arg == "--help" || arg == "-h") {
            commandLine.action = CommandLine::Action::ShowHelp;
            return commandLine;
        }
        if (arg == "--version") {
            commandLine.action = CommandLine::Action::ShowVersion;
            return commandLine;
        }
        if (arg == "--send") {
            return Refuse("--send comes first and takes the rest of the line: " +
                          std::string(kSendUsage));
        }
        if (!arg.starts_with("--")) {
            return Refuse("unexpected argument '" + arg + "'");
        }
        std::string problem;
        if (!TakeOption(args, i, commandLine, given, problem)) {
            return Refuse(problem);
        }
    }
    // Built only after the walk, since merging and ordering need every setting.
    commandLine.settings = SettingCommands(given);
    return commandLine;
}

}  // namespace movra::sim
