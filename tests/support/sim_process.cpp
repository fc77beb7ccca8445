/*
 * Launches the simulator with fork and exec, learns its terminal path from the first line on a
 * pipe, and then works with it through two files in a private temporary folder: the control socket
 * and the log. Control commands open a fresh connection per call, and the log readers parse the
 * log file anew per call, so neither keeps state between calls. The process itself is tracked by
 * pid_ and exitStatus_: a positive pid_ means a child not yet reaped, and once it is reaped pid_
 * becomes -1 and exitStatus_ holds the result. Stop() and WaitForExit() share that rule, which
 * makes them repeatable.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "control_client.h"
#include "line_log.h"

#ifndef MOVRA_SIM_PATH
#error "MOVRA_SIM_PATH must name the movra-sim executable"
#endif

namespace movra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bounds on waits for the simulator: generous, so that a busy machine fails nothing.
constexpr auto kControlTimeout = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(30);

std::runtime_error Failure(const std::string& what) {
    return std::runtime_error("SimProcess: " + what);
}

// Reads errno, so it must run before any cleanup call that could overwrite it; the constructor
// therefore builds the exception first, then cleans up, then throws.
std::runtime_error SystemFailure(const std::string& what) {
    return Failure(what + ": " + std::strerror(errno));
}

// Clamped at 0 because poll() takes a negative time-out as "wait for ever"; a deadline 5 ms past
// gives 0, not -5.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Every record of the simulator's log; throws when one cannot be read.
std::vector<sim::LoggedLine> ReadLog(const std::string& path) {
    std::string error;
    std::vector<sim::LoggedLine> lines = sim::ReadLineLog(path, error);
    if (!error.empty()) {
        throw Failure(error);
    }
    return lines;
}

// Exit code 3 gives 3; death by SIGTERM gives -1, as there is no exit code then.
int DecodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args,
                       std::chrono::milliseconds startTimeout) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/movra-sim-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw SystemFailure("mkdtemp " + pattern);
    }
    folder_ = pattern;
    controlPath_ = folder_ + "/control";
    logPath_ = folder_ + "/received.log";

    std::vector<std::string> arguments{MOVRA_SIM_PATH, "--control", controlPath_, "--log",
                                       logPath_};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // These pointers borrow the strings' own buffers, so `arguments` must not change between here
    // and execv.
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        const auto error = SystemFailure("pipe");
        std::filesystem::remove_all(folder_);
        throw error;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        const auto error = SystemFailure("fork");
        close(output[0]);
        close(output[1]);
        std::filesystem::remove_all(folder_);
        throw error;
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec. The simulator goes when the test
        // process dies (crash, time-out kill), so that none is left running.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, its death signal would never come; a
        // changed parent pid reveals that case.
        if (getppid() != parent) {
            _exit(127);
        }
        // The duplicate on standard output does not inherit close-on-exec, so it survives execv
        // while both original pipe ends close.
        dup2(output[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the parent then sees the pipe end.
        _exit(127);
    }
    // With this write end still open in the parent, read() below would never report end of file
    // when the child exits.
    close(output[1]);

    // The first line of output is the terminal's path.
    const auto deadline = Clock::now() + startTimeout;
    std::string line;
    std::string problem;
    // The path may arrive in pieces, so chunks are gathered until a line feed is seen. The
    // deadline covers the whole loop, and an interrupted poll only waits for what is left of it.
    while (problem.empty() && line.find('\n') == std::string::npos) {
        pollfd readable{output[0], POLLIN, 0};
        const int ready = poll(&readable, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            problem = "no terminal path from " MOVRA_SIM_PATH " in time";
            break;
        }
        char buffer[256];
        const ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got <= 0) {
            problem = MOVRA_SIM_PATH " exited before it printed its terminal path";
            break;
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    close(output[0]);
    if (problem.empty()) {
        // Anything read after the first line feed is dropped.
        ptyPath_ = line.substr(0, line.find('\n'));
        if (!ptyPath_.starts_with("/dev/")) {
            problem = "unexpected first line from the simulator: " + ptyPath_;
        }
    }
    // The simulator listens on its control socket before it prints the path, so it answers now.
    if (problem.empty()) {
        std::string notReached;
        // The connection is only a probe and closes at once.
        if (!sim::ControlConnection::Open(controlPath_, notReached)) {
            problem = notReached;
        }
    }
    // A constructor that throws gets no destructor call, so the child and the folder have to be
    // cleared away here.
    if (!problem.empty()) {
        Stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw Failure(problem);
    }
}

SimProcess::~SimProcess() {
    try {
        Stop();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string SimProcess::Control(const std::string& command) {
    std::string problem;
    std::optional<sim::ControlConnection> connection =
        sim::ControlConnection::Open(controlPath_, problem);
    std::string answer;
    // Either step may fail, and both report through `problem`.
    if (!connection || !connection->Ask(command, answer, problem, kControlTimeout)) {
        throw Failure("control command '" + command + "': " + problem);
    }
    return answer;
}

std::string SimProcess::ControlOk(const std::string& command) {
    std::string answer = Control(command);
    if (!answer.starts_with("ok")) {
        throw Failure("control command '" + command + "' answered: " + answer);
    }
    return answer;
}

bool SimProcess::WaitUntilAnswersSent(std::chrono::milliseconds timeout) {
    std::string problem;
    std::optional<sim::ControlConnection> connection =
        sim::ControlConnection::Open(controlPath_, problem);
    return connection && sim::WaitUntilAnswersSent(*connection, timeout, problem);
}

const std::string& SimProcess::Reopen() {
    const std::string answer = ControlOk("reopen");
    // For "ok /dev/pts/5" the blank is at index 2, so the path starts at index 3.
    ptyPath_ = answer.substr(answer.find(' ') + 1);
    return ptyPath_;
}

std::vector<std::string> SimProcess::LogLines() const {
    std::vector<std::string> lines;
    for (const sim::LoggedLine& line : ReadLog(logPath_)) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.3f\t", line.milliseconds);
        lines.push_back(stamp + line.text);
    }
    return lines;
}

std::vector<std::string> SimProcess::ReceivedLines() const {
    std::vector<std::string> texts;
    for (sim::LoggedLine& line : ReadLog(logPath_)) {
        texts.push_back(std::move(line.text));
    }
    return texts;
}

std::vector<std::string> SimProcess::ReceivedBytes() const {
    std::vector<std::string> lines;
    // The records belong to this call's own vector, so their strings can be moved out.
    for (sim::LoggedLine& line : ReadLog(logPath_)) {
        lines.push_back(std::move(line.bytes));
    }
    return lines;
}

std::vector<double> SimProcess::LogTimes() const {
    std::vector<double> times;
    for (const sim::LoggedLine& line : ReadLog(logPath_)) {
        times.push_back(line.milliseconds);
    }
    return times;
}

std::string SimProcess::Unescape(const std::string& text) {
    std::string error;
    // The parser wants a whole record, so a dummy time stamp and tab go in front; only the bytes
    // are used.
    const auto line = sim::ParseLogRecord("0\t" + text, error);
    if (!line) {
        throw Failure(error);
    }
    return line->bytes;
}

std::optional<int> SimProcess::WaitForExit(std::chrono::milliseconds timeout) {
    // Also guards waitpid: with a pid of -1 it would reap any child of the test process.
    if (pid_ <= 0) {
        return exitStatus_;
    }
    const auto deadline = Clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // A result of 0 means still running. An error other than an interruption means the status
        // cannot be had, so it is recorded as -1.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            exitStatus_ = done == pid_ ? DecodeStatus(status) : -1;
            pid_ = -1;
            return exitStatus_;
        }
        // Checked after waitpid, so even a zero time-out looks at the process once.
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int SimProcess::Stop() {
    // Without this return, kill() with a pid of -1 would signal every process the user may signal.
    if (pid_ <= 0) {
        return exitStatus_;
    }
    kill(pid_, SIGTERM);
    if (const auto status = WaitForExit(kStopGrace)) {
        return *status;
    }
    // SIGKILL cannot be caught or ignored, so the wait that follows needs no time limit.
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exitStatus_ = -1;
    return exitStatus_;
}

}  // namespace movra::test
