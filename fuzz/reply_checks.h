// What every decoded record must satisfy, whatever line it came from.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "link/exchange.h"

namespace movra::fuzz {

template <std::size_t N>
void CheckTerminated(const char (&field)[N]) {
    if (std::memchr(field, '\0', N) == nullptr) {
        std::abort();
    }
}

// Each text field ends within its size.
inline void CheckReply(const StageReply& reply) {
    CheckTerminated(reply.replyFlag);
    CheckTerminated(reply.status);
    CheckTerminated(reply.warningFlag);
    CheckTerminated(reply.data);
}

}  // namespace movra::fuzz
