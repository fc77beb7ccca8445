/*
 * Builds a Unix-domain address from a path and writes whole texts to a socket whose descriptor
 * stays the caller's to close.
 */
#include "unix_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace movra::sim {

std::optional<sockaddr_un> UnixAddress(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since the copy below includes the terminating null.
    if (path.size() >= sizeof address.sun_path) {
        error = "the control socket path " + path + " is too long (at most " +
                std::to_string(sizeof address.sun_path - 1) + " bytes): choose a shorter one";
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool SendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
        // process.
        const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace movra::sim
