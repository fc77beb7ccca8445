// movra-sim: simulates a two-axis Movra stage controller on a pseudo-terminal.
#include <cstdio>
#include <string>
#include <vector>

#include <movra/version.h>

#include "command_line.h"
#include "control_client.h"
#include "signals.h"
#include "simulator.h"

namespace {

// Adjacent literals are joined by the compiler, so both macros must expand to string literals.
constexpr const char* kVersion = "movra-sim " MOVRA_VERSION "\n" MOVRA_VERSION_NOTICE;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "movra-sim: %s\n(see movra-sim --help)\n", message.c_str());
    return kExitUsage;
}

// Each setting runs as a control command on the simulator before it starts, in the order given, so
// options and control commands share one parser and one set of checks. The first refusal ends the
// program with the usage status.
int RunSimulator(const movra::sim::CommandLine& commandLine) {
    movra::sim::Simulator simulator;
    for (const std::string& setting : commandLine.settings) {
        const std::string reply = simulator.Command(setting);
        if (!reply.starts_with("ok")) {
            // Drops the 7 characters of "error: ", so a reply not starting with "ok" has to start
            // with that prefix.
            return UsageError("--" + setting + ": " + reply.substr(std::string("error: ").size()));
        }
    }
    std::string error;
    // Start() runs only once the signal handlers are in place; if installing them fails, nothing
    // is started.
    if (!movra::sim::InstallSignalHandlers(error) || !simulator.Start(commandLine.paths, error)) {
        std::fprintf(stderr, "movra-sim: %s\n", error.c_str());
        return kExitFailure;
    }
    return simulator.Run();
}

}  // namespace

int main(int argc, char** argv) {
    using movra::sim::CommandLine;
    const CommandLine commandLine =
        movra::sim::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
        case CommandLine::Action::ShowHelp:
            std::fputs(movra::sim::HelpText().c_str(), stdout);
            return 0;
        case CommandLine::Action::ShowVersion:
            std::fputs(kVersion, stdout);
            return 0;
        case CommandLine::Action::Refuse:
            return UsageError(commandLine.problem);
        case CommandLine::Action::Send:
            return movra::sim::SendControlCommands(commandLine.sendPath, commandLine.sendCommands);
        // The one action that leaves the switch; the others return their exit status directly.
        case CommandLine::Action::Run:
            break;
    }
    return RunSimulator(commandLine);
}
