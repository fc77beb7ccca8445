// The client of the control channel: ControlConnection for a program (the tests start the
// simulator and steer it with it), and movra-sim --send on top of it for a shell, so that no
// socat or nc is needed to switch a simulated controller off or to read its status.
#ifndef MOVRA_SIM_CONTROL_CLIENT_H
#define MOVRA_SIM_CONTROL_CLIENT_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"

namespace movra::sim {

// Generous: a running simulator answers at once, but a busy machine may hold it up.
inline constexpr std::chrono::seconds kSendAnswerTimeout{30};

// One connection to the control socket of a running simulator.
class ControlConnection {
  public:
    // Connects to the socket at `path`; nothing, with `problem` saying what was found and what
    // to do, when no simulator listens there.
    static std::optional<ControlConnection> Open(const std::string& path, std::string& problem);

    // Sends one command and reads its answer line, without the line feed ("ok..." or
    // "error: ..."); false, with `problem` filled, when the command cannot be sent or no answer
    // comes within `timeout`.
    bool Ask(const std::string& command, std::string& answer, std::string& problem,
             std::chrono::milliseconds timeout = kSendAnswerTimeout);

  private:
    explicit ControlConnection(Fd socketFd) : socket_(std::move(socketFd)) {}
    bool ReadAnswer(std::string& line, std::string& problem, std::chrono::milliseconds timeout);

    Fd socket_;
    std::string pending_;  // what came after the last answer's line feed
};

// Asks `connection` for the status until its last field says that every answer owed has gone
// out whole (" unsent=0"); false, with `problem` filled, when that takes longer than `timeout`
// or the simulator stops answering.
bool WaitUntilAnswersSent(ControlConnection& connection, std::chrono::milliseconds timeout,
                          std::string& problem);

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
