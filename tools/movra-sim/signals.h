// SIGINT and SIGTERM end the simulator's poll loop through a pipe the loop watches.
#ifndef MOVRA_SIM_SIGNALS_H
#define MOVRA_SIM_SIGNALS_H

#include <string>

namespace movra::sim {

// Installs SIGINT/SIGTERM handlers that write to the stop pipe; gives SIGPIPE a handler that
// does nothing, so that a write to a vanished peer fails instead of ending the process.
bool InstallSignalHandlers(std::string& error);

// The read end of the stop pipe: readable once a stop signal came; -1 before the handlers are
// installed.
int StopSignalFd();

}  // namespace movra::sim

#endif
