// Runs the movra-sim stage simulator as a child process for the duration of a test, and speaks
// to it with the simulator's own control client and log reader (tools/movra-sim).
#ifndef MOVRA_TESTS_SUPPORT_SIM_PROCESS_H
#define MOVRA_TESTS_SUPPORT_SIM_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace movra::test {

// Starts movra-sim with a control socket and a log in a private temporary folder, and stops it
// (SIGTERM, then SIGKILL) when destroyed. The constructor throws std::runtime_error when the
// simulator does not come up; nothing else throws except where noted. The simulator also gets
// SIGTERM when the thread that made the object ends, so create it on the thread of the test.
class SimProcess {
  public:
    // `args` are extra options, e.g. {"--home-time", "50", "--warnings", "none"}.
    explicit SimProcess(const std::vector<std::string>& args = {},
                        std::chrono::milliseconds startTimeout = std::chrono::seconds(30));
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The slave side of the simulator's pseudo-terminal, to be opened as the serial port.
    const std::string& PtyPath() const { return ptyPath_; }
    const std::string& Folder() const { return folder_; }
    const std::string& LogPath() const { return logPath_; }
    const std::string& ControlPath() const { return controlPath_; }
    pid_t Pid() const { return pid_; }

    // Sends one control command and returns the answer line without its line feed, e.g. "ok".
    // The log functions throw std::runtime_error when a record does not read as the simulator
    // writes them.
    // Throws std::runtime_error when the simulator does not answer in time.
    std::string Control(const std::string& command);
    // Like control() but throws unless the answer starts with "ok"; returns the answer.
    std::string ControlOk(const std::string& command);
    // Waits until every answer the simulator owes has gone out whole (a late or slow one
    // included); false when that takes longer than the time-out.
    bool WaitUntilAnswersSent(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Asks for a new pseudo-terminal ("reopen") and returns its path, which ptyPath() then gives.
    const std::string& Reopen();

    // The log records, e.g. "12.345\t/1 2 get pos\\n" (the text escaped as the simulator logs it).
    std::vector<std::string> LogLines() const;
    // The received lines as logged, without time stamps: "/1 2 get pos\\n".
    std::vector<std::string> ReceivedLines() const;
    // The time stamps in milliseconds since the simulator started.
    std::vector<double> LogTimes() const;
    // The received lines as bytes, as they came: unescaped, without the note of bytes not logged.
    std::vector<std::string> ReceivedBytes() const;
    // Turns an escaped text of the log (as ReceivedLines gives it) back into bytes, without the
    // note of bytes not logged.
    static std::string Unescape(const std::string& text);

    // Waits for the process to exit by itself; its exit status, or -1 for death by a signal.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
    // Stops the process (SIGTERM, then SIGKILL after a grace time); its exit status as above.
    // The folder with the log stays until destruction.
    int Stop();
    bool Running() const { return pid_ > 0; }

  private:
    std::string folder_;
    std::string controlPath_;
    std::string logPath_;
    std::string ptyPath_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

}  // namespace movra::test

#endif
