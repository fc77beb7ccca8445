// movra-sim --send: a client of the control channel for a shell, so that no socat or nc is
// needed to switch a simulated controller off or to read its status.
#ifndef MOVRA_SIM_CONTROL_CLIENT_H
#define MOVRA_SIM_CONTROL_CLIENT_H

#include <chrono>
#include <string>
#include <vector>

namespace movra::sim {

// Generous: a running simulator answers at once, but a busy machine may hold it up.
inline constexpr std::chrono::seconds kSendAnswerTimeout{30};

// The commands in `words`: joined by blanks, then cut at every ';' (and line feed), each
// trimmed; empty ones left out.
std::vector<std::string> SplitControlCommands(const std::vector<std::string>& words);

// Sends the commands one after the other over one connection to the control socket at `path`
// and prints each answer line on standard output. Stops after an "error: ..." answer.
// Returns 0 when every answer was "ok...", 1 after an error answer, 2 when the socket cannot
// be reached or an answer does not come (with a message on standard error).
int SendControlCommands(const std::string& path, const std::vector<std::string>& commands);

}  // namespace movra::sim

#endif
