// movra-sim's command line: what it asks for, and the --help that describes it.
#ifndef MOVRA_SIM_COMMAND_LINE_H
#define MOVRA_SIM_COMMAND_LINE_H

#include <string>
#include <vector>

#include "simulator.h"

namespace movra::sim {

struct CommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, Send, Refuse };

    Action action = Action::Run;
    SimulatorPaths paths;
    // Control commands that the setting options stand for, in the order they are to run.
    std::vector<std::string> settings;
    std::string sendPath;
    std::vector<std::string> sendCommands;
    std::string problem;  // for Refuse: what is wrong with the command line
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The --help rows of the options that are no settings (--control, --send, --help, ...).
std::string ProgramOptionRows();

// The whole --help: the options, then the protocol, the control channel and the faults.
std::string HelpText();

}  // namespace movra::sim

#endif
