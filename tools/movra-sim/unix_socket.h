// What the control channel's server and client share of a Unix-domain stream socket.
#ifndef MOVRA_SIM_UNIX_SOCKET_H
#define MOVRA_SIM_UNIX_SOCKET_H

#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace movra::sim {

// The address of the socket at `path`; none, with `error` saying so, when the path is too long
// for one.
std::optional<sockaddr_un> UnixAddress(const std::string& path, std::string& error);

// Sends all of `text`, going on after a short send or a signal; false when the peer is gone or
// does not take more.
bool SendAll(int fd, std::string_view text);

}  // namespace movra::sim

#endif
