// The simulator process: pseudo-terminal, control socket, log and the poll loop around them.
#ifndef MOVRA_SIM_SIMULATOR_H
#define MOVRA_SIM_SIMULATOR_H

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller.h"
#include "faults.h"

namespace movra::sim {

class Simulator {
  public:
    // Bytes of a received line kept for the log; a line beyond this is logged cut with a note.
    static constexpr std::size_t kMaxLoggedLine = 65536;

    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Runs one command of the control vocabulary; answers "ok[ INFO]" or "error: ...".
    std::string command(std::string_view line);

    // Opens the log, the pseudo-terminal (and its link) and the control socket, in that order;
    // empty paths leave the part out.
    bool start(const std::string& logPath, const std::string& linkPath,
               const std::string& controlPath, std::string& error);
    // Serves until a signal or "quit"; returns the exit status.
    int run();

  private:
    struct Output {
        std::string bytes;
        std::size_t sent = 0;
        Clock::time_point readyAt;
        std::chrono::milliseconds gap{0};
        bool onTheLine = false;  // retimed to the port's speed as it started to leave
    };
    struct ControlClient {
        int fd = -1;
        std::string buffer;
    };

    bool openPty(std::string& error);
    bool updateLink(std::string& error);
    void closePty();
    void hangUp();
    // One read of the terminal; true when bytes came and the terminal is still open.
    bool readPty(Clock::time_point now);
    // Reads what the terminal holds until it is empty, before an exit.
    void drainPty();
    void lineReceived(Clock::time_point now, long long lineSpeed);
    // The speed the client set on its side of the terminal, for what it sends or what it
    // receives; nothing when it cannot be read.
    std::optional<long long> portSpeed(bool sending) const;
    void logLine(std::string_view bytes, std::size_t dropped, Clock::time_point now);
    void flushOutput();
    void acceptClient();
    // False when the client is gone.
    bool serveClient(ControlClient& client);
    std::string settingCommand(const std::vector<std::string_view>& words);
    std::string status();
    void cleanUp();

    Clock::time_point startTime_;
    Controller controller_;
    FaultSet faults_;
    int master_ = -1;
    int slave_ = -1;  // held so the master never sees a hang-up while no client has the slave
    std::string ptyPath_;
    std::string linkPath_;
    std::string controlPath_;
    int listener_ = -1;
    std::vector<ControlClient> clients_;
    std::FILE* log_ = nullptr;
    std::string line_;
    std::size_t droppedBytes_ = 0;
    std::deque<Output> output_;
    bool waitingWritable_ = false;
    bool quit_ = false;
    long long baud_ = 115200;
    bool poweredOn_ = true;
    unsigned long long linesReceived_ = 0;
};

// Installs SIGINT/SIGTERM handlers that stop run(); ignores SIGPIPE.
bool installSignalHandlers(std::string& error);

}  // namespace movra::sim

#endif
