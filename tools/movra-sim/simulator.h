// The simulator process: the poll loop that ties the pseudo-terminal, the control channel and
// the log to the controller and its faults.
#ifndef MOVRA_SIM_SIMULATOR_H
#define MOVRA_SIM_SIMULATOR_H

#include <poll.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer_queue.h"
#include "control_server.h"
#include "control_vocabulary.h"
#include "controller.h"
#include "faults.h"
#include "line_log.h"
#include "pty_link.h"

namespace movra::sim {

// Where the simulator puts its parts; an empty path leaves the part out.
struct SimulatorPaths {
    std::string log;
    std::string link;
    std::string control;
};

class Simulator final : public ControlTarget {
  public:
    // Bytes of a received line kept for the log; a line beyond this is logged cut with a note.
    static constexpr std::size_t kMaxLoggedLine = 65536;

    Simulator();
    // Logs a partial line still pending.
    ~Simulator() override;

    // Runs one command of the control vocabulary; answers "ok[ INFO]" or "error: ...".
    std::string Command(std::string_view line);

    // Opens the log, the pseudo-terminal (and its link) and the control socket, in that order,
    // and prints the terminal's path as the first line of standard output.
    bool Start(const SimulatorPaths& paths, std::string& error);
    // Serves until a stop signal or "quit"; returns the exit status.
    int Run();

    Clock::time_point Now() override { return Clock::now(); }
    void DropUnsentAnswers() override { answers_.Clear(); }
    bool HangUp() override;
    std::optional<std::string> Reopen(std::string& error) override;
    LineStatus GetLineStatus() override;
    void Quit() override { quit_ = true; }

  private:
    // The poll entries: the stop pipe, the terminal, then the control channel's.
    static constexpr std::size_t kStopEntry = 0;
    static constexpr std::size_t kPtyEntry = 1;
    static constexpr std::size_t kControlEntries = 2;

    void BuildPollFds(std::vector<pollfd>& fds) const;
    void HandleEvents(const std::vector<pollfd>& fds);
    // One read of the terminal; true when bytes came and the terminal is still open.
    bool ReadPty(Clock::time_point now);
    // Reads what the terminal holds until it is empty, before an exit.
    void DrainPty();
    void LineReceived(Clock::time_point now, long long clientSpeed);
    // Logs a partial line, closes the terminal and drops what was still to be sent on it.
    void CloseTerminal();
    void PrintPtyPath() const;

    Controller controller_;
    FaultSet faults_;
    ControlContext context_{controller_, faults_, *this};
    LineLog log_;
    PtyLink pty_;
    ControlServer control_;
    AnswerQueue answers_;
    std::string line_;  // received so far of the next line, up to kMaxLoggedLine bytes
    std::size_t droppedBytes_ = 0;
    unsigned long long linesReceived_ = 0;
    bool quit_ = false;
};

}  // namespace movra::sim

#endif
