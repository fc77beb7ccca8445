/*
 * Gives the serial and descriptor code a clock reading, closes with a defined effect on errno, and
 * a write loop that finishes or fails.
 */
#include "platform/posix/posix_util.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace movra::platform::posix {

std::int64_t MonotonicNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void CloseKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

bool Descriptor::Close() {
    // Ownership goes before the close, so the destructor cannot close the number again even when
    // close fails.
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
}

bool WriteAll(int fd, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Zero bytes written would leave the loop without progress.
        if (n == 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace movra::platform::posix
