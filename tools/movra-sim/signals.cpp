#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "system_error.h"

namespace movra::sim {

namespace {

// Plain descriptors, since the signal handler may use nothing else.
int gStopPipe[2] = {-1, -1};

void OnStopSignal(int /*signal*/) {
    const char byte = 1;
    const int savedErrno = errno;
    [[maybe_unused]] const ssize_t ignored = write(gStopPipe[1], &byte, 1);
    errno = savedErrno;
}

void OnBrokenPipe(int /*signal*/) {}

}  // namespace

bool InstallSignalHandlers(std::string& error) {
    if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = SystemError("pipe");
        return false;
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnStopSignal;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        error = SystemError("sigaction");
        return false;
    }
    // A handler rather than ignoring, so that child processes do not inherit an ignored SIGPIPE.
    action.sa_handler = OnBrokenPipe;
    if (sigaction(SIGPIPE, &action, nullptr) != 0) {
        error = SystemError("sigaction");
        return false;
    }
    return true;
}

int StopSignalFd() {
    return gStopPipe[0];
}

}  // namespace movra::sim
