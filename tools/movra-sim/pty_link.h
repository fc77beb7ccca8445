// The simulator's pseudo-terminal: the master side it serves, the slave side a client opens as
// its serial port, and an optional symbolic link that always names the current slave.
#ifndef MOVRA_SIM_PTY_LINK_H
#define MOVRA_SIM_PTY_LINK_H

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "fd.h"

namespace movra::sim {

class PtyLink {
  public:
    enum class Direction { FromClient, ToClient };

    PtyLink() = default;
    // Removes the link (when it is still a symbolic link).
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Opens a new terminal in raw mode and points the link, if there is one, at it.
    bool Open(std::string& error);
    // Makes a link at `path` to the open terminal (replacing an older link there, never another
    // kind of file), kept up to date from now on.
    bool AddLink(const std::string& path, std::string& error);
    void Close();

    bool IsOpen() const { return master_.IsOpen(); }
    int MasterFd() const { return master_.Get(); }
    // The slave side, e.g. /dev/pts/7.
    const std::string& Path() const { return path_; }
    // The line speed the client set on its side of the terminal for what it sends or what it
    // receives; nothing when it cannot be read.
    std::optional<long long> ClientSpeed(Direction direction) const;

    ssize_t Read(char* buffer, std::size_t size) const;
    ssize_t Write(const char* bytes, std::size_t size) const;

  private:
    bool PointLink(const std::string& linkPath, std::string& error) const;

    Fd master_;
    Fd slave_;  // held so the master never sees a hang-up while no client has the slave
    std::string path_;
    std::string linkPath_;
};

}  // namespace movra::sim

#endif
