// The control channel's server: a Unix-domain stream socket that takes commands a line at a
// time from any number of clients and sends each answer back as one line.
#ifndef MOVRA_SIM_CONTROL_SERVER_H
#define MOVRA_SIM_CONTROL_SERVER_H

#include <poll.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace movra::sim {

class ControlServer {
  public:
    // Takes one command line (without its line end) and returns the answer (without one).
    using Handler = std::function<std::string(std::string_view line)>;

    // Longer command lines end the client's connection with an error answer.
    static constexpr std::size_t kMaxLine = 65536;

    ControlServer() = default;
    // Removes the socket.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens at `path`, replacing a socket an earlier run left there (never another file).
    bool Listen(const std::string& path, std::string& error);

    // Appends what to poll: the listener first (-1, which poll skips, when not listening),
    // then one entry per client.
    void AddPollFds(std::vector<pollfd>& fds) const;
    // Serves what the entries AddPollFds added report: takes new clients (served from the
    // next round on) and answers every complete line of the others, in order, until
    // `stopRequested` says so.
    void Serve(std::span<const pollfd> polled, const Handler& handler,
               const std::function<bool()>& stopRequested);
    std::size_t ClientCount() const { return clients_.size(); }

  private:
    struct Client {
        Fd fd;
        std::string buffer;
        bool gone = false;
    };

    void Accept();
    // False when the client is gone.
    bool ServeClient(Client& client, const Handler& handler,
                     const std::function<bool()>& stopRequested);

    Fd listener_;
    std::string path_;
    std::vector<Client> clients_;
};

}  // namespace movra::sim

#endif
