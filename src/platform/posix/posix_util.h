// Small helpers shared by the POSIX backend's files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace movra::platform::posix {

// Room for a kPathUnits path in UTF-8 (at most 3 bytes a unit) and more.
inline constexpr std::size_t kNativePathBytes = 1024;

// Nanoseconds on the monotonic clock.
std::int64_t MonotonicNanoseconds();

// Closes `fd`, keeping errno.
void CloseKeepingErrno(int fd);

// Owns one open descriptor (or none, -1) and closes it when it goes, keeping
// errno, so that every early return releases what it opened.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // Gives up ownership without closing.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held, if any, and takes `fd`.
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            CloseKeepingErrno(fd_);
        }
        fd_ = fd;
    }

    // Closes now and tells whether the close succeeded: for a file just
    // written, a failed close can mean lost data.
    bool Close();

  private:
    int fd_ = -1;
};

// Writes all of `size` bytes to `fd` (EINTR and partial writes retried).
// False on an error.
bool WriteAll(int fd, const void* bytes, std::size_t size);

}  // namespace movra::platform::posix
