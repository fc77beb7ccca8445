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

// Writes all of `size` bytes to `fd` (EINTR and partial writes retried).
// False on an error.
bool WriteAll(int fd, const void* bytes, std::size_t size);

}  // namespace movra::platform::posix
