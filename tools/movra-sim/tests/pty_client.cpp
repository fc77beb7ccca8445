/*
 * Talks to a terminal over one non-blocking descriptor, so that waiting is done in poll and not in
 * read or write. Receive moves whatever has arrived into pending_, and the line, tail and chunk
 * readers call it until their condition holds or their deadline passes, then take bytes out of
 * that buffer. A deadline is fixed once per call, so repeated short reads share one time-out.
 * ReadFails goes past the buffer and reads the descriptor itself.
 */
#include "pty_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace movra::sim::test {

namespace {

// Rounds up for poll: with 0.4 ms left the cast gives 0 and the result is 1, so the last fraction
// is slept through and not spun away. A deadline 3 ms past gives -2, returned as 0, because a
// negative time-out would make poll wait for ever.
int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count() + 1;
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

const unsigned int PtyClient::kDefaultSpeed = B115200;

// A step that fails after the open closes the descriptor before throwing, since the destructor
// does not run for an object whose constructor threw.
PtyClient::PtyClient(const std::string& path, unsigned int speed) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    termios settings{};
    if (tcgetattr(fd_, &settings) != 0) {
        close(fd_);
        throw std::runtime_error("tcgetattr " + path + ": " + std::strerror(errno));
    }
    // Raw mode turns off echo, line editing and the translation of CR and LF, so tests can compare
    // answers byte for byte.
    cfmakeraw(&settings);
    if (cfsetspeed(&settings, speed) != 0 || tcsetattr(fd_, TCSANOW, &settings) != 0) {
        close(fd_);
        throw std::runtime_error("tcsetattr " + path + ": " + std::strerror(errno));
    }
}

void PtyClient::SetSpeed(unsigned int speed) {
    // Starts from the current settings, so that only the speed changes and raw mode stays on.
    termios settings{};
    if (tcgetattr(fd_, &settings) != 0 || cfsetspeed(&settings, speed) != 0 ||
        tcsetattr(fd_, TCSANOW, &settings) != 0) {
        throw std::runtime_error(std::string("setting the line speed: ") + std::strerror(errno));
    }
}

PtyClient::~PtyClient() {
    close(fd_);
}

void PtyClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes; the loop drops that part and sends the rest.
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd writable{fd_, POLLOUT, 0};
            // The result is not needed: writable or not after 100 ms, the next write finds out.
            poll(&writable, 1, 100);
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(std::string("write to terminal: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool PtyClient::Receive(Clock::time_point deadline) {
    while (true) {
        pollfd readable{fd_, POLLIN, 0};
        // Recomputed on each pass, so an interrupted wait does not lengthen the time-out.
        const int ready = poll(&readable, 1, MsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
}

std::string PtyClient::ReadLine(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos && Receive(deadline)) {
    }
    // With "ok\nnext" pending this returns "ok\n" and keeps "next". Without a line feed it hands
    // out everything, so a late remainder is not joined to it.
    const std::size_t length = end == std::string::npos ? pending_.size() : end + 1;
    std::string line = pending_.substr(0, length);
    pending_.erase(0, length);
    return line;
}

std::string PtyClient::ReadUntil(std::string_view tail, std::size_t minimum, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The tail must be at the very end of what has come; minimum keeps an earlier occurrence from
    // ending the read too soon.
    while ((pending_.size() < minimum || !std::string_view(pending_).ends_with(tail)) &&
           Receive(deadline)) {
    }
    return std::exchange(pending_, {});
}

std::vector<PtyClient::Chunk> PtyClient::ReadChunks(std::size_t count, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<Chunk> chunks;
    std::size_t total = 0;
    while (total < count && Receive(deadline)) {
        // Bytes left from an earlier call count into the first chunk. Reads are kept whole, so the
        // total may exceed count.
        total += pending_.size();
        chunks.push_back({std::exchange(pending_, {}), Clock::now()});
    }
    return chunks;
}

std::string PtyClient::Ask(std::string_view line) {
    Send(line);
    return ReadLine();
}

bool PtyClient::ReadFails(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        pollfd readable{fd_, POLLIN, 0};
        const int ready = poll(&readable, 1, MsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[256];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // A hang-up wakes poll though only POLLIN was asked for, and read then reports it. Bytes
        // that do arrive are thrown away and the wait goes on.
        if (got <= 0) {
            return true;
        }
    }
}

}  // namespace movra::sim::test
