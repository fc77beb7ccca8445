/*
 * Swaps the owned descriptor, closing the old one first; resetting to the number already held
 * leaves it open.
 */
#include "fd.h"

#include <unistd.h>

namespace movra::sim {

void Fd::Reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        close(fd_);
    }
    fd_ = fd;
}

}  // namespace movra::sim
