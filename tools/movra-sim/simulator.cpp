#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "line_speed.h"
#include "text.h"

namespace movra::sim {

namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    const int savedErrno = errno;
    [[maybe_unused]] const ssize_t ignored = write(gSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

void onBrokenPipe(int) {}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool pollReadable(int fd) {
    pollfd readable{fd, POLLIN, 0};
    return poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0;
}

constexpr std::size_t kMaxControlLine = 65536;
constexpr int kMaxNumber = 99;

std::optional<int> parseSmallNumber(std::string_view text, int minimum) {
    const auto value = parseInteger(text);
    if (!value || *value < minimum || *value > kMaxNumber) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

std::optional<long long> parseValue(std::string_view text) {
    const auto value = parseInteger(text);
    if (!value || *value < -Controller::kValueLimit || *value > Controller::kValueLimit) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

bool installSignalHandlers(std::string& error) {
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = systemError("pipe");
        return false;
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onSignal;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        error = systemError("sigaction");
        return false;
    }
    // A handler rather than ignoring, so that child processes do not inherit an ignored SIGPIPE.
    action.sa_handler = onBrokenPipe;
    if (sigaction(SIGPIPE, &action, nullptr) != 0) {
        error = systemError("sigaction");
        return false;
    }
    return true;
}

Simulator::Simulator() : startTime_(Clock::now()) {}

Simulator::~Simulator() {
    cleanUp();
}

bool Simulator::start(const std::string& logPath, const std::string& linkPath,
                      const std::string& controlPath, std::string& error) {
    if (!logPath.empty()) {
        log_ = std::fopen(logPath.c_str(), "we");
        if (log_ == nullptr) {
            error = systemError("cannot open log " + logPath);
            return false;
        }
    }
    linkPath_ = linkPath;
    if (!openPty(error)) {
        return false;
    }
    if (!linkPath_.empty() && !updateLink(error)) {
        linkPath_.clear();  // not ours to remove
        return false;
    }
    if (!controlPath.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (controlPath.size() >= sizeof address.sun_path) {
            error = "control socket path too long: " + controlPath;
            return false;
        }
        std::memcpy(address.sun_path, controlPath.c_str(), controlPath.size() + 1);
        struct stat info {};
        if (lstat(controlPath.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode)) {
                error = "control path exists and is no socket: " + controlPath;
                return false;
            }
            unlink(controlPath.c_str());  // left behind by an earlier run
        }
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener_ < 0) {
            error = systemError("socket");
            return false;
        }
        if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = systemError("cannot bind control socket " + controlPath);
            return false;
        }
        controlPath_ = controlPath;
        if (listen(listener_, 16) != 0) {
            error = systemError("listen");
            return false;
        }
    }
    std::printf("%s\n", ptyPath_.c_str());
    std::fflush(stdout);
    return true;
}

bool Simulator::openPty(std::string& error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) {
        error = systemError("posix_openpt");
        return false;
    }
    if (fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || grantpt(master_) != 0 ||
        unlockpt(master_) != 0 || !setNonBlocking(master_)) {
        error = systemError("pseudo-terminal set-up");
        closePty();
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        error = systemError("ptsname");
        closePty();
        return false;
    }
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) {
        error = systemError("tcgetattr");
        closePty();
        return false;
    }
    cfmakeraw(&settings);
    if (tcsetattr(master_, TCSANOW, &settings) != 0) {
        error = systemError("tcsetattr");
        closePty();
        return false;
    }
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error = systemError(std::string("cannot open ") + name);
        closePty();
        return false;
    }
    ptyPath_ = name;
    return true;
}

bool Simulator::updateLink(std::string& error) {
    struct stat info {};
    if (lstat(linkPath_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        error = "link path exists and is no symbolic link: " + linkPath_;
        return false;
    }
    // A fresh link renamed over the old one, so that the path never goes missing.
    const std::string temporary = linkPath_ + ".new" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(ptyPath_.c_str(), temporary.c_str()) != 0) {
        error = systemError("cannot create link " + temporary);
        return false;
    }
    if (rename(temporary.c_str(), linkPath_.c_str()) != 0) {
        error = systemError("cannot create link " + linkPath_);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void Simulator::closePty() {
    if (slave_ >= 0) {
        close(slave_);
        slave_ = -1;
    }
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
    output_.clear();
    waitingWritable_ = false;
}

void Simulator::hangUp() {
    if (!line_.empty() || droppedBytes_ > 0) {
        logLine(line_, droppedBytes_, Clock::now());
        line_.clear();
        droppedBytes_ = 0;
    }
    closePty();
}

void Simulator::logLine(std::string_view bytes, std::size_t dropped, Clock::time_point now) {
    if (log_ == nullptr) {
        return;
    }
    const double milliseconds = std::chrono::duration<double, std::milli>(now - startTime_).count();
    std::string text = escapeBytes(bytes);
    if (dropped > 0) {
        text += "[+" + std::to_string(dropped) + " bytes not logged]";
    }
    std::fprintf(log_, "%.3f\t%s\n", milliseconds, text.c_str());
    std::fflush(log_);
}

bool Simulator::readPty(Clock::time_point now) {
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    if (got <= 0) {
        // Cannot happen while the simulator holds the slave; closing avoids a busy loop.
        std::fprintf(stderr, "movra-sim: pseudo-terminal read failed, closing it\n");
        hangUp();
        return false;
    }
    // Read for every chunk, so that a client (or a virtual machine's serial device) that
    // changes its speed between lines is heard at the speed of each line.
    const long long speed = portSpeed(true).value_or(baud_);
    for (ssize_t i = 0; i < got && master_ >= 0; ++i) {
        const char c = buffer[i];
        if (line_.size() < kMaxLoggedLine) {
            line_ += c;
        } else {
            ++droppedBytes_;
        }
        if (c == '\n') {
            lineReceived(now, speed);
        }
    }
    return master_ >= 0;
}

void Simulator::drainPty() {
    // Bytes a client wrote before the stop request are read and logged, whatever woke the loop
    // first; a read on the master sees everything the slave side has written. Bounded, so that
    // a client that never stops writing cannot hold the exit back.
    constexpr int kMaxReads = 1024;
    for (int i = 0; i < kMaxReads && master_ >= 0 && readPty(Clock::now()); ++i) {
    }
}

std::optional<long long> Simulator::portSpeed(bool sending) const {
    termios settings{};
    if (master_ < 0 || tcgetattr(master_, &settings) != 0) {
        return std::nullopt;
    }
    // The master reports the settings the client made on the slave side. An input speed of 0
    // means "as the output speed".
    const speed_t input = cfgetispeed(&settings);
    const speed_t code = sending || input == B0 ? cfgetospeed(&settings) : input;
    return speedOfCode(static_cast<unsigned int>(code));
}

void Simulator::lineReceived(Clock::time_point now, long long lineSpeed) {
    ++linesReceived_;
    logLine(line_, droppedBytes_, now);
    std::string_view text = line_;
    if (droppedBytes_ == 0) {
        text.remove_suffix(1);  // the line feed
    }
    // The line ends where the client's line feed ends, even when the retimed bytes hide it.
    const std::string heard = retime(text, lineSpeed, baud_);
    const auto answer = poweredOn_ ? controller_.answer(heard, now) : std::nullopt;
    line_.clear();
    droppedBytes_ = 0;
    if (!answer) {
        return;
    }
    Delivery delivery = faults_.deliver(*answer);
    if (delivery.hangup) {
        hangUp();
        return;
    }
    if (delivery.send && !delivery.bytes.empty()) {
        output_.push_back(Output{std::move(delivery.bytes), 0, now + delivery.delay, delivery.gap});
    }
}

void Simulator::flushOutput() {
    while (!output_.empty() && master_ >= 0 && !waitingWritable_) {
        Output& out = output_.front();
        const auto now = Clock::now();
        if (now < out.readyAt) {
            return;
        }
        if (!out.onTheLine) {
            const long long speed = portSpeed(false).value_or(baud_);
            if (out.gap.count() > 0) {
                // Sent a byte at a time, each byte is a frame of its own on the line.
                std::string retimed;
                for (const char byte : out.bytes) {
                    retimed += retime(std::string_view(&byte, 1), baud_, speed);
                }
                out.bytes = std::move(retimed);
            } else {
                out.bytes = retime(out.bytes, baud_, speed);
            }
            out.onTheLine = true;
            if (out.bytes.empty()) {
                output_.pop_front();
                continue;
            }
        }
        const std::size_t chunk = out.gap.count() > 0 ? 1 : out.bytes.size() - out.sent;
        const ssize_t written = write(master_, out.bytes.data() + out.sent, chunk);
        if (written < 0) {
            if (errno == EAGAIN) {
                waitingWritable_ = true;
            } else if (errno != EINTR) {
                std::fprintf(stderr, "movra-sim: write to pseudo-terminal: %s\n",
                             std::strerror(errno));
                output_.pop_front();
            }
            continue;
        }
        out.sent += static_cast<std::size_t>(written);
        if (out.sent == out.bytes.size()) {
            output_.pop_front();
        } else if (out.gap.count() > 0) {
            out.readyAt = Clock::now() + out.gap;
        }
    }
}

void Simulator::acceptClient() {
    while (true) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        clients_.push_back(ControlClient{fd, {}});
    }
}

bool Simulator::serveClient(ControlClient& client) {
    char buffer[4096];
    const ssize_t got = read(client.fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (got <= 0) {
        return false;
    }
    client.buffer.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = client.buffer.find('\n')) != std::string::npos) {
        std::string line = client.buffer.substr(0, end);
        client.buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string reply = command(line) + "\n";
        if (send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.size())) {
            return false;
        }
        if (quit_) {
            return true;
        }
    }
    if (client.buffer.size() > kMaxControlLine) {
        const std::string reply = "error: control line too long\n";
        send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        return false;
    }
    return true;
}

std::string Simulator::command(std::string_view line) {
    const auto words = splitWords(line, " \t");
    if (words.empty()) {
        return "error: empty command (try help)";
    }
    const std::string_view verb = words[0];
    if (verb == "status") {
        return words.size() == 1 ? "ok " + status() : "error: status takes no arguments";
    }
    if (verb == "quit") {
        quit_ = true;
        return "ok";
    }
    if (verb == "help") {
        return "ok commands: device N... | baud N | axes A B | position AXIS P | limits AXIS MIN "
               "MAX | "
               "park AXIS... | unpark AXIS... | warnings FLAG...|none | home-time MS | speed U | "
               "fault NAME [ARG] [skip=N] [count=M] | fault clear [NAME] | power on|off | "
               "hangup | reopen | status | quit (see movra-sim --help)";
    }
    if (verb == "power") {
        if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
            return "error: power takes on or off";
        }
        if (words[1] == "off" && poweredOn_) {
            poweredOn_ = false;
            output_.clear();  // answers not yet on the line die with the power
            waitingWritable_ = false;
        } else if (words[1] == "on" && !poweredOn_) {
            poweredOn_ = true;
            controller_.powerCycle(Clock::now());
        }
        return "ok";
    }
    if (verb == "hangup") {
        if (master_ < 0) {
            return "error: the pseudo-terminal is already closed";
        }
        hangUp();
        return "ok";
    }
    if (verb == "reopen") {
        hangUp();
        std::string error;
        if (!openPty(error)) {
            return "error: " + error;
        }
        if (!linkPath_.empty() && !updateLink(error)) {
            return "error: " + error;
        }
        std::printf("%s\n", ptyPath_.c_str());
        std::fflush(stdout);
        return "ok " + ptyPath_;
    }
    if (verb == "fault") {
        std::string error;
        // The fault text is the rest of the line as it came, since raw text may hold any blanks.
        const std::string_view faultText = line.substr(line.find("fault") + 5);
        if (words.size() >= 2 && words[1] == "clear") {
            if (words.size() > 3 ||
                !faults_.clear(words.size() == 3 ? words[2] : std::string_view(), error)) {
                return "error: " + (error.empty() ? "fault clear takes at most one name" : error);
            }
            return "ok";
        }
        if (!faults_.add(faultText, error)) {
            return "error: " + error;
        }
        return "ok";
    }
    return settingCommand(words);
}

std::string Simulator::settingCommand(const std::vector<std::string_view>& words) {
    const auto now = Clock::now();
    const std::string_view verb = words[0];
    const std::size_t arguments = words.size() - 1;
    // Axis arguments: an axis number, or 0 / "all" for both axes.
    const auto axesNamed = [&](std::string_view word) -> std::vector<Axis*> {
        if (word == "all" || word == "0") {
            return {&controller_.axes()[0], &controller_.axes()[1]};
        }
        const auto number = parseInteger(word);
        Axis* axis = number && *number > 0 && *number <= kMaxNumber
                         ? controller_.findAxis(static_cast<int>(*number))
                         : nullptr;
        if (axis == nullptr) {
            return {};
        }
        return {axis};
    };
    const std::string badAxis = "error: no axis '";

    if (verb == "device") {
        std::vector<int> devices;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto device = parseSmallNumber(words[i], 1);
            if (!device) {
                return "error: device takes numbers from 1 to 99, not '" + std::string(words[i]) +
                       "'";
            }
            if (std::find(devices.begin(), devices.end(), *device) == devices.end()) {
                devices.push_back(*device);
            }
        }
        if (devices.empty()) {
            return "error: device takes numbers from 1 to 99";
        }
        controller_.setDevices(std::move(devices));
        return "ok";
    }
    if (verb == "baud") {
        const auto speed = arguments == 1 ? parseInteger(words[1]) : std::nullopt;
        if (!speed || !isControllerSpeed(*speed)) {
            return "error: baud takes one of 9600, 19200, 38400, 57600, 115200";
        }
        baud_ = *speed;
        return "ok";
    }
    if (verb == "axes") {
        const auto first = arguments == 2 ? parseSmallNumber(words[1], 1) : std::nullopt;
        const auto second = arguments == 2 ? parseSmallNumber(words[2], 1) : std::nullopt;
        if (!first || !second || *first == *second) {
            return "error: axes takes two different numbers from 1 to 99";
        }
        controller_.setAxisNumbers(*first, *second);
        return "ok";
    }
    if (verb == "position") {
        const auto value = arguments == 2 ? parseValue(words[2]) : std::nullopt;
        if (!value) {
            return "error: position takes AXIS and an integer position";
        }
        const auto axes = axesNamed(words[1]);
        if (axes.empty()) {
            return badAxis + std::string(words[1]) + "'";
        }
        for (Axis* axis : axes) {
            controller_.setPosition(*axis, *value, now);
        }
        return "ok";
    }
    if (verb == "limits") {
        const auto minimum = arguments == 3 ? parseValue(words[2]) : std::nullopt;
        const auto maximum = arguments == 3 ? parseValue(words[3]) : std::nullopt;
        if (!minimum || !maximum || *minimum > *maximum) {
            return "error: limits takes AXIS, MIN and MAX with MIN <= MAX";
        }
        const auto axes = axesNamed(words[1]);
        if (axes.empty()) {
            return badAxis + std::string(words[1]) + "'";
        }
        for (Axis* axis : axes) {
            controller_.setLimits(*axis, *minimum, *maximum);
        }
        return "ok";
    }
    if (verb == "park" || verb == "unpark") {
        if (arguments == 0) {
            return "error: " + std::string(verb) + " takes one or more axes";
        }
        std::vector<Axis*> chosen;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto axes = axesNamed(words[i]);
            if (axes.empty()) {
                return badAxis + std::string(words[i]) + "'";
            }
            chosen.insert(chosen.end(), axes.begin(), axes.end());
        }
        for (Axis* axis : chosen) {
            controller_.setParked(*axis, verb == "park", now);
        }
        return "ok";
    }
    if (verb == "warnings") {
        if (arguments == 0) {
            return "error: warnings takes flags or none";
        }
        std::vector<std::string> flags;
        if (!(arguments == 1 && words[1] == "none")) {
            for (std::size_t i = 1; i < words.size(); ++i) {
                const std::string_view flag = words[i];
                if (flag.size() != 2 || !std::isupper(static_cast<unsigned char>(flag[0])) ||
                    !std::isupper(static_cast<unsigned char>(flag[1]))) {
                    return "error: a warning flag is two capital letters, not '" +
                           std::string(flag) + "'";
                }
                if (std::find(flags.begin(), flags.end(), flag) == flags.end()) {
                    flags.emplace_back(flag);
                }
            }
        }
        controller_.setWarnings(std::move(flags));
        return "ok";
    }
    if (verb == "home-time") {
        const auto time = arguments == 1 ? parseCount(words[1]) : std::nullopt;
        if (!time || *time > 3'600'000) {
            return "error: home-time takes milliseconds (0 to 3600000)";
        }
        controller_.setHomeTime(std::chrono::milliseconds(*time));
        return "ok";
    }
    if (verb == "speed") {
        const auto speed = arguments == 1 ? parseNumber(words[1]) : std::nullopt;
        if (!speed || *speed <= 0.0 || *speed > 1e15) {
            return "error: speed takes units per second above 0";
        }
        controller_.setSpeed(*speed, now);
        return "ok";
    }
    return "error: unknown command '" + std::string(verb) + "' (try help)";
}

std::string Simulator::status() {
    return controller_.summary(Clock::now()) + " faults=" + faults_.describe() +
           " pty=" + (master_ >= 0 ? ptyPath_ : std::string("closed")) +
           " lines=" + std::to_string(linesReceived_) +
           " clients=" + std::to_string(clients_.size()) + " baud=" + std::to_string(baud_) +
           " power=" + (poweredOn_ ? "on" : "off") + " unsent=" + std::to_string(output_.size());
}

int Simulator::run() {
    std::vector<pollfd> fds;
    while (!quit_) {
        flushOutput();
        int timeout = -1;
        if (!output_.empty() && master_ >= 0 && !waitingWritable_) {
            const auto wait = output_.front().readyAt - Clock::now();
            // Rounded up, so the loop does not wake early and spin.
            timeout = static_cast<int>(
                std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        }
        fds.clear();
        fds.push_back({gSignalPipe[0], POLLIN, 0});
        const short ptyEvents = static_cast<short>(POLLIN | (waitingWritable_ ? POLLOUT : 0));
        fds.push_back({master_, ptyEvents, 0});  // a negative fd is skipped by poll
        fds.push_back({listener_, POLLIN, 0});
        for (const auto& client : clients_) {
            fds.push_back({client.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "movra-sim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents != 0) {
            // SIGINT or SIGTERM: what the client sent before it is still heard (and logged).
            while (master_ >= 0 && pollReadable(master_)) {
                readPty(Clock::now());
            }
            break;
        }
        const auto now = Clock::now();
        if (master_ >= 0 && (fds[1].revents & POLLOUT) != 0) {
            waitingWritable_ = false;
        }
        if (master_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            readPty(now);
        }
        if (listener_ >= 0 && (fds[2].revents & POLLIN) != 0) {
            acceptClient();
        }
        // Only the clients polled this round; accepted ones wait for the next.
        const std::size_t polled = fds.size() - 3;
        std::vector<int> gone;
        for (std::size_t i = 0; i < polled && !quit_; ++i) {
            if (fds[i + 3].revents != 0 && !serveClient(clients_[i])) {
                gone.push_back(clients_[i].fd);
            }
        }
        for (int fd : gone) {
            close(fd);
            std::erase_if(clients_, [fd](const ControlClient& c) { return c.fd == fd; });
        }
    }
    drainPty();
    flushOutput();
    return 0;
}

void Simulator::cleanUp() {
    hangUp();
    for (const auto& client : clients_) {
        close(client.fd);
    }
    clients_.clear();
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
    if (!controlPath_.empty()) {
        unlink(controlPath_.c_str());
        controlPath_.clear();
    }
    if (!linkPath_.empty()) {
        struct stat info {};
        if (lstat(linkPath_.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            unlink(linkPath_.c_str());
        }
        linkPath_.clear();
    }
    if (log_ != nullptr) {
        std::fclose(log_);
        log_ = nullptr;
    }
}

}  // namespace movra::sim
