/*
 * Creates a pseudo-terminal, keeps both of its ends open and can publish the slave side under a
 * stable symbolic link. Open() may be called again: it drops the old terminal, makes a new one and
 * points the link at it. AddLink() links to the path Open() stored, so Open() has to come first.
 * Bytes travel through the master end, which is also where ClientSpeed() reads the client's line
 * settings.
 */
#include "pty_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "line_speed.h"
#include "system_error.h"

namespace movra::sim {

namespace {

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// lstat() does not follow the link, so one whose target is gone still counts as a link.
bool IsSymbolicLink(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Checks again that the path is a symbolic link, so a plain file put there in the meantime is
// kept.
PtyLink::~PtyLink() {
    if (!linkPath_.empty() && IsSymbolicLink(linkPath_)) {
        unlink(linkPath_.c_str());
    }
}

bool PtyLink::Open(std::string& error) {
    Close();
    master_.Reset(posix_openpt(O_RDWR | O_NOCTTY));
    if (!master_.IsOpen()) {
        error = SystemError("posix_openpt");
        return false;
    }
    char name[128];
    termios settings{};
    // The slave can be opened only after grantpt() and unlockpt(), so both run before the open()
    // below.
    if (fcntl(master_.Get(), F_SETFD, FD_CLOEXEC) != 0 || grantpt(master_.Get()) != 0 ||
        unlockpt(master_.Get()) != 0 || !SetNonBlocking(master_.Get()) ||
        ptsname_r(master_.Get(), name, sizeof name) != 0 ||
        tcgetattr(master_.Get(), &settings) != 0) {
        error = SystemError("pseudo-terminal set-up");
        Close();
        return false;
    }
    // In raw mode the terminal neither echoes the answers nor translates CR and LF, so bytes pass
    // unchanged.
    cfmakeraw(&settings);
    if (tcsetattr(master_.Get(), TCSANOW, &settings) != 0) {
        error = SystemError("tcsetattr");
        Close();
        return false;
    }
    // Holding the slave open keeps reads on the master from failing with EIO on Linux when the
    // last client closes its side. O_NOCTTY stops it from becoming the controlling terminal.
    slave_.Reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_.IsOpen()) {
        error = SystemError(std::string("cannot open ") + name);
        Close();
        return false;
    }
    path_ = name;
    return linkPath_.empty() || PointLink(linkPath_, error);
}

bool PtyLink::AddLink(const std::string& path, std::string& error) {
    if (!PointLink(path, error)) {
        return false;
    }
    // Set only after success, so the destructor does not remove a link this object failed to make.
    linkPath_ = path;  // ours now, to update and to remove
    return true;
}

bool PtyLink::PointLink(const std::string& linkPath, std::string& error) const {
    if (Exists(linkPath) && !IsSymbolicLink(linkPath)) {
        error = "link path exists and is no symbolic link: " + linkPath +
                " (remove it, or give --link another path)";
        return false;
    }
    // A fresh link renamed over the old one, so that the path never goes missing.
    const std::string temporary = linkPath + ".new" + std::to_string(getpid());
    // A leftover of the same name would make symlink() fail. For link /tmp/stage and process 4242
    // the name is /tmp/stage.new4242; being in the same folder, it can be renamed in one step.
    unlink(temporary.c_str());
    if (symlink(path_.c_str(), temporary.c_str()) != 0) {
        error = SystemError("cannot create link " + temporary);
        return false;
    }
    if (rename(temporary.c_str(), linkPath.c_str()) != 0) {
        error = SystemError("cannot create link " + linkPath);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void PtyLink::Close() {
    slave_.Reset();
    master_.Reset();
}

std::optional<long long> PtyLink::ClientSpeed(Direction direction) const {
    termios settings{};
    if (!master_.IsOpen() || tcgetattr(master_.Get(), &settings) != 0) {
        return std::nullopt;
    }
    // The master reports the settings the client made on the slave side. An input speed of 0
    // means "as the output speed".
    const speed_t input = cfgetispeed(&settings);
    // Bytes from the client go at its output speed, bytes to it at its input speed. With output
    // B9600 and input B0, both directions give 9600.
    const speed_t code =
        direction == Direction::FromClient || input == B0 ? cfgetospeed(&settings) : input;
    return SpeedOfCode(static_cast<unsigned int>(code));
}

// The master is non-blocking: with nothing to read this returns -1 with errno EAGAIN instead of
// waiting.
ssize_t PtyLink::Read(char* buffer, std::size_t size) const {
    return read(master_.Get(), buffer, size);
}

// May take fewer bytes than given; the caller has to keep the rest.
ssize_t PtyLink::Write(const char* bytes, std::size_t size) const {
    return write(master_.Get(), bytes, size);
}

}  // namespace movra::sim
