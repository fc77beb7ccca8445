// Messages of failed system calls, for the simulator's parts.
#ifndef MOVRA_SIM_SYSTEM_ERROR_H
#define MOVRA_SIM_SYSTEM_ERROR_H

#include <cerrno>
#include <cstring>
#include <string>

namespace movra::sim {

// "WHAT: <the text of errno>"; call it before anything else can change errno.
inline std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace movra::sim

#endif
