// Sleeping on the calling thread.
#include <cerrno>
#include <ctime>

#include "platform/platform.h"

namespace movra::platform {

void SleepMilliseconds(std::uint32_t milliseconds) {
    timespec wanted{static_cast<time_t>(milliseconds / 1000u),
                    static_cast<long>(milliseconds % 1000u) * 1000000L};
    timespec left{};
    while (::nanosleep(&wanted, &left) != 0 && errno == EINTR) {
        wanted = left;  // resumed with the time left
    }
}

}  // namespace movra::platform
