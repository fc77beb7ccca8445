/*
 * Launches the simulator executable with a control socket and a log in a fresh folder, and takes
 * the terminal path from the first line of its output. Construction succeeds only once that path
 * has been read and the socket has accepted a connection, both under one deadline. After that,
 * commands go over the socket, each on a connection of its own, while the log queries read the
 * file anew on each call. A positive pid_ means a child not yet reaped; WaitForExit and Stop reset
 * it to -1 and keep the exit status for later calls.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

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

// Reads errno, so call it before any cleanup that may change errno; callers below build the
// exception first, then close and remove.
std::runtime_error SystemFailure(const std::string& what) {
    return Failure(what + ": " + std::strerror(errno));
}

// Clamped at 0 because poll takes a negative time-out as "wait forever". Less than a millisecond
// left also gives 0, which makes poll check once without waiting.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Connects to the control socket; -1 when nobody listens (yet).
int ConnectControl(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which the copy below includes: a path
    // exactly as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Expects a valid hex digit and checks nothing. The tests run from the highest character range
// down: 'f' gives 5 + 10 = 15, 'B' gives 1 + 10 = 11, '7' gives 7.
int HexDigit(char c) {
    return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
}

int DecodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args,
                       std::chrono::milliseconds startTimeout) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/movra-sim-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw SystemFailure("mkdtemp " + pattern);
    }
    folder_ = pattern;
    controlPath_ = folder_ + "/control";
    logPath_ = folder_ + "/received.log";

    std::vector<std::string> arguments{MOVRA_SIM_PATH, "--control", controlPath_, "--log",
                                       logPath_};
    arguments.insert(arguments.end(), args.begin(), args.end());
    // The pointers refer into the strings of arguments, which must not change until execv. The
    // array is built before the fork because the child may not allocate memory.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int output[2];
    // Close-on-exec drops both pipe ends in the simulator, but the copy that dup2 makes on
    // standard output does not inherit the flag and stays open.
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
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, the parent process has already changed, and the child leaves by itself.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(output[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent held the write end, read would never report end of file if the simulator
    // exited early.
    close(output[1]);

    // The first line of output is the terminal's path.
    const auto deadline = Clock::now() + startTimeout;
    std::string line;
    std::string problem;
    // The line may arrive in pieces, so the chunks are collected until a line feed turns up.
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
    // Nothing reads the simulator's standard output from here on; a later write to it meets a
    // broken pipe.
    close(output[0]);
    if (problem.empty()) {
        ptyPath_ = line.substr(0, line.find('\n'));
        if (!ptyPath_.starts_with("/dev/")) {
            problem = "unexpected first line from the simulator: " + ptyPath_;
        }
    }
    // The socket may start to listen after the path is printed, hence the retries. At least one
    // attempt is made even when the deadline has already passed.
    while (problem.empty()) {
        const int fd = ConnectControl(controlPath_);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (Clock::now() >= deadline) {
            problem = "control socket " + controlPath_ + " does not accept connections";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The destructor does not run for an object whose constructor throws, so the child and the
    // folder are cleaned up here.
    if (!problem.empty()) {
        Stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw Failure(problem);
    }
}

SimProcess::~SimProcess() {
    // An exception that left a destructor would terminate the test program.
    try {
        Stop();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string SimProcess::Control(const std::string& command) {
    const int fd = ConnectControl(controlPath_);
    if (fd < 0) {
        throw SystemFailure("cannot connect to " + controlPath_);
    }
    const std::string request = command + "\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test. send may take only part of the request, so the loop continues from the
        // offset in sent.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const auto error = SystemFailure("control send");
            close(fd);
            throw error;
        }
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = Clock::now() + kControlTimeout;
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buffer[512];
        // Time-out and poll failure become 0, the same as end of file, so all of them end in the
        // one throw below.
        const ssize_t got = ready > 0 ? read(fd, buffer, sizeof buffer) : 0;
        if (got <= 0) {
            close(fd);
            throw Failure("no answer to control command '" + command + "'");
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return answer.substr(0, answer.find('\n'));
}

std::string SimProcess::ControlOk(const std::string& command) {
    std::string answer = Control(command);
    if (!answer.starts_with("ok")) {
        throw Failure("control command '" + command + "' answered: " + answer);
    }
    return answer;
}

// Asks at least once, even with a zero time-out. The time is checked only between status commands,
// so a slow answer can stretch the wait, and a failed command throws.
bool SimProcess::WaitUntilAnswersSent(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ControlOk("status").ends_with(" unsent=0")) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

const std::string& SimProcess::Reopen() {
    const std::string answer = ControlOk("reopen");
    // The path is what follows the first space: "ok /dev/pts/5" has it at index 2, so the text
    // from index 3 is kept. The reference returned is to the member, which the next Reopen
    // overwrites.
    ptyPath_ = answer.substr(answer.find(' ') + 1);
    return ptyPath_;
}

std::vector<std::string> SimProcess::LogLines() const {
    std::vector<std::string> lines;
    // A log that cannot be opened yields no lines rather than an error.
    std::ifstream file(logPath_);
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> SimProcess::ReceivedLines() const {
    std::vector<std::string> texts;
    for (const auto& line : LogLines()) {
        const auto tab = line.find('\t');
        // Cuts at the first tab, the one after the time stamp; a line without a tab is kept whole.
        texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return texts;
}

std::vector<double> SimProcess::LogTimes() const {
    std::vector<double> times;
    for (const auto& line : LogLines()) {
        // strtod stops at the tab after the number; a line that does not start with a number
        // counts as 0. Entries keep the order of LogLines, so the indexes match.
        times.push_back(std::strtod(line.c_str(), nullptr));
    }
    return times;
}

std::string SimProcess::Unescape(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            bytes += text[i];
            continue;
        }
        const char kind = text[++i];
        if (kind == 'n') {
            bytes += '\n';
        } else if (kind == 'r') {
            bytes += '\r';
        } else if (kind == 't') {
            bytes += '\t';
        } else if (kind == 'x' && i + 2 < text.size()) {
            // Both digits must be present: "\x41" gives 4 * 16 + 1 = 65, the letter A. The index
            // then skips the two digits, and the loop steps on.
            bytes += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            // A doubled backslash becomes one; other unknown escapes, and an x with too few
            // digits, lose just their backslash.
            bytes += kind;
        }
    }
    return bytes;
}

std::optional<int> SimProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return exitStatus_;
    }
    const auto deadline = Clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // waitpid gives 0 while the child still runs. An error other than an interruption means
        // there is no child left to wait for, which is recorded as -1.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            exitStatus_ = done == pid_ ? DecodeStatus(status) : -1;
            // Once reaped, the process number may be reused, so it is forgotten before Stop could
            // signal a stranger.
            pid_ = -1;
            return exitStatus_;
        }
        if (Clock::now() >= deadline) {
            // pid_ stays set, so the caller can wait again or call Stop.
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Can be called repeatedly: after the child has been reaped it only returns the stored status.
int SimProcess::Stop() {
    if (pid_ <= 0) {
        return exitStatus_;
    }
    kill(pid_, SIGTERM);
    if (const auto status = WaitForExit(kStopGrace)) {
        return *status;
    }
    kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait has no time-out; it reaps the child and is repeated
    // only when a signal interrupts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exitStatus_ = -1;
    return exitStatus_;
}

}  // namespace movra::test
