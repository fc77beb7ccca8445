/*
 * Runs the listening socket and its clients inside a poll loop that belongs to the caller. Each
 * round the caller collects descriptors with AddPollFds, polls them and passes the same entries to
 * Serve; the two are matched by position, so the client list must not change in between. Serve
 * accepts new connections, hands complete lines to the handler and sends back what it returns.
 * Each client keeps its unfinished line in its own buffer from round to round.
 */
#include "control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system_error.h"
#include "unix_socket.h"

namespace movra::sim {

namespace {

constexpr int kBacklog = 16;

}  // namespace

ControlServer::~ControlServer() {
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

bool ControlServer::Listen(const std::string& path, std::string& error) {
    const std::optional<sockaddr_un> address = UnixAddress(path, error);
    if (!address) {
        return false;
    }
    // lstat does not follow a symbolic link, so a link at the path counts as a file of its own and
    // is refused, even if it leads to a socket.
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = "control path exists and is no socket: " + path +
                    " (remove it, or give --control another path)";
            return false;
        }
        unlink(path.c_str());  // left behind by an earlier run
    }
    listener_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_.IsOpen()) {
        error = SystemError("socket");
        return false;
    }
    if (bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        error = SystemError("cannot bind control socket " + path) +
                " (give --control a path in a folder that exists and that you may write to)";
        return false;
    }
    // Set only once bind has made the file, since the destructor removes whatever `path_` names.
    // Before that, a failed Listen must not delete something it did not create; after it, even a
    // failing listen gets cleaned up.
    path_ = path;
    if (listen(listener_.Get(), kBacklog) != 0) {
        error = SystemError("listen");
        return false;
    }
    return true;
}

void ControlServer::AddPollFds(std::vector<pollfd>& fds) const {
    fds.push_back({listener_.Get(), POLLIN, 0});
    for (const Client& client : clients_) {
        fds.push_back({client.fd.Get(), POLLIN, 0});
    }
}

void ControlServer::Serve(std::span<const pollfd> polled, const Handler& handler,
                          const std::function<bool()>& stopRequested) {
    if (polled.empty()) {
        return;
    }
    if (listener_.IsOpen() && (polled[0].revents & POLLIN) != 0) {
        Accept();
    }
    // Only the clients polled this round; the ones just accepted wait for the next.
    const std::size_t polledClients = polled.size() - 1;
    // Entry 0 is the listener, so entry i + 1 belongs to client i. Accept only appends, which
    // keeps these positions right.
    for (std::size_t i = 0; i < polledClients && !stopRequested(); ++i) {
        if (polled[i + 1].revents != 0 && !ServeClient(clients_[i], handler, stopRequested)) {
            // Marked here and erased after the loop, because erasing at once would shift the later
            // clients away from their poll entries.
            clients_[i].gone = true;
        }
    }
    std::erase_if(clients_, [](const Client& client) { return client.gone; });
}

void ControlServer::Accept() {
    // Takes every waiting connection; the non-blocking listener makes accept4 fail when none is
    // left, which ends the loop.
    while (true) {
        const int fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        clients_.push_back(Client{Fd(fd), {}, false});
    }
}

bool ControlServer::ServeClient(Client& client, const Handler& handler,
                                const std::function<bool()>& stopRequested) {
    char buffer[4096];
    // One read per round keeps a busy client from holding up the others; what is left makes poll
    // report it again.
    const ssize_t got = read(client.fd.Get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (got <= 0) {
        return false;
    }
    client.buffer.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = client.buffer.find('\n')) != std::string::npos) {
        std::string line = client.buffer.substr(0, end);
        client.buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The answer goes out before the stop check, so the command that asks for the stop is
        // still answered.
        if (!SendAll(client.fd.Get(), handler(line) + "\n")) {
            return false;
        }
        if (stopRequested()) {
            return true;
        }
    }
    // By now the complete lines are gone, so this measures only the unfinished one. Many short
    // lines in one go do not count against the limit.
    if (client.buffer.size() > kMaxLine) {
        SendAll(client.fd.Get(), "error: control line too long\n");
        return false;
    }
    return true;
}

}  // namespace movra::sim
