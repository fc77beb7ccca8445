#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "unix_socket.h"

namespace movra::sim {

namespace {

constexpr int kExitAnswerError = 1;
// Also the exit code when an answer starts with neither "ok" nor "error:", since the other end is
// then probably no movra-sim.
constexpr int kExitNotReached = 2;

// "30 s", or "250 ms" where the time is no whole number of seconds.
std::string DurationText(std::chrono::milliseconds time) {
    return time.count() % 1000 == 0 ? std::to_string(time.count() / 1000) + " s"
                                    : std::to_string(time.count()) + " ms";
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "movra-sim: %s\n", message.c_str());
    return kExitNotReached;
}

// What a failed connect means for the user, and what to do about it.
std::string ConnectProblem(const std::string& path, int error) {
    const std::string start = "start one with movra-sim --control " + path +
                              " (or give --send "
                              "the path the running one was started with)";
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return "no control socket at " + path + ": " + start;
        case ECONNREFUSED: {
            // Linux refuses a connection both to a socket nobody listens on and to a file that is
            // no socket. Looking at the file type tells the two apart, as each needs different
            // advice.
            struct stat info {};
            if (stat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
                return path +
                       " is no socket: give --send the --control path of a running "
                       "movra-sim";
            }
            return "nothing listens at " + path +
                   " (the simulator that made it has ended): " + start;
        }
        case EACCES:
        case EPERM:
            return "no permission to connect to " + path +
                   ": run as the user that started movra-sim, or as root";
        default:
            return "cannot connect to " + path + ": " + std::strerror(error);
    }
}

// Tells which commands an error answer left unsent, if any.
void NoteNotSent(const std::vector<std::string>& commands, std::size_t first) {
    // With commands a, b and c and an error answer to a, `first` is 1 and the list reads 'b', 'c'.
    // An error on the last command leaves it empty and prints nothing.
    std::string list;
    for (std::size_t i = first; i < commands.size(); ++i) {
        list += (list.empty() ? "'" : ", '") + commands[i] + "'";
    }
    if (!list.empty()) {
        std::fprintf(stderr, "movra-sim: stopped at the error; not sent: %s\n", list.c_str());
    }
}

}  // namespace

// Joining first makes shell quoting irrelevant: the words `power`, `off;`, `status` and the single
// word `power off; status` both give "power off" and "status". A ';' inside a command's own text
// cuts it too.
std::vector<std::string> SplitControlCommands(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) {
        joined += (joined.empty() ? "" : " ") + word;
    }
    std::vector<std::string> commands;
    std::size_t start = 0;
    // A start equal to the size is still valid for substr and gives an empty piece, as after the
    // last ';' of "status;". The step past `end` then ends the loop.
    while (start <= joined.size()) {
        const std::size_t end = std::min(joined.find_first_of(";\n", start), joined.size());
        const std::string piece = joined.substr(start, end - start);
        const std::size_t first = piece.find_first_not_of(" \t\r");
        if (first != std::string::npos) {
            commands.push_back(piece.substr(first, piece.find_last_not_of(" \t\r") - first + 1));
        }
        start = end + 1;
    }
    return commands;
}

std::optional<ControlConnection> ControlConnection::Open(const std::string& path,
                                                         std::string& problem) {
    const std::optional<sockaddr_un> address = UnixAddress(path, problem);
    if (!address) {
        return std::nullopt;
    }
    Fd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd.IsOpen()) {
        problem = std::string("cannot make a socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (connect(socketFd.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
        0) {
        problem = ConnectProblem(path, errno);
        return std::nullopt;
    }
    return ControlConnection(std::move(socketFd));
}

bool ControlConnection::Ask(const std::string& command, std::string& answer, std::string& problem,
                            std::chrono::milliseconds timeout) {
    if (!SendAll(socket_.Get(), command + "\n")) {
        problem = std::string("cannot send it (") + std::strerror(errno) +
                  "): the simulator has quit or ended";
        return false;
    }
    return ReadAnswer(answer, problem, timeout);
}

// Reads up to the next line feed into `line` (without it); pending_ keeps what came after.
bool ControlConnection::ReadAnswer(std::string& line, std::string& problem,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{socket_.Get(), POLLIN, 0};
        const int ready =
            poll(&readable, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            problem = "no answer within " + DurationText(timeout) +
                      ": the simulator may be stopped (e.g. in a debugger) or stuck";
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(socket_.Get(), buffer, sizeof buffer);
        if (got <= 0) {
            problem = "no answer: the connection was closed, so the simulator has quit or ended";
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return true;
}

bool WaitUntilAnswersSent(ControlConnection& connection, std::chrono::milliseconds timeout,
                          std::string& problem) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The simulator cannot announce it, so its status is read again after each short pause.
    constexpr auto kPause = std::chrono::milliseconds(5);
    std::string status;
    while (connection.Ask("status", status, problem)) {
        if (status.ends_with(" unsent=0")) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            problem = "answers still unsent after " + DurationText(timeout) + ": " + status;
            return false;
        }
        std::this_thread::sleep_for(kPause);
    }
    return false;
}

int SendControlCommands(const std::string& path, const std::vector<std::string>& commands) {
    std::string problem;
    std::optional<ControlConnection> connection = ControlConnection::Open(path, problem);
    if (!connection) {
        return Fail(problem);
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string& command = commands[i];
        std::string answer;
        if (!connection->Ask(command, answer, problem)) {
            return Fail("'" + command + "' to " + path + ": " + problem);
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
        if (answer.starts_with("error:")) {
            NoteNotSent(commands, i + 1);
            return kExitAnswerError;
        }
        if (!answer.starts_with("ok")) {
            return Fail("unexpected answer to '" + command + "' from " + path +
                        ": is it a movra-sim control socket?");
        }
    }
    return 0;
}

}  // namespace movra::sim
