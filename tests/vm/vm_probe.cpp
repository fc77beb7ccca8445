// The guest-side helper of the virtual-machine rig: looks at a serial port
// that another process (movra-host with the module) holds, holds one as
// another program would, and waits for a device node to come or go.
//
//   vm-probe line PATH [PID]              one line describing the port's state
//   vm-probe wait PATH present|absent MS  until the node (or file) is there, or gone
//   vm-probe hold PATH shared|exclusive FILE
//                                         keeps the port open (exclusive: with the
//                                         terminal's exclusive flag, as terminal
//                                         programs set it) until it is signalled;
//                                         FILE gets its process id once it holds it
//
// "line" reads the termios settings, the modem lines and the exclusive flag
// through a copy of the holder's own descriptor (pidfd_getfd), looks for the
// holder's flock in /proc/locks, and has an unprivileged child open the port
// as any other user would.  It never opens the port itself.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uid_t kNobody = 65534;

struct SpeedName {
    speed_t code;
    unsigned rate;
};

constexpr SpeedName kSpeeds[] = {
    {B0, 0},           {B300, 300},       {B1200, 1200},     {B2400, 2400},   {B4800, 4800},
    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600}, {B115200, 115200},
    {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

std::string SpeedText(speed_t code) {
    for (const SpeedName& entry : kSpeeds) {
        if (entry.code == code) {
            return std::to_string(entry.rate);
        }
    }
    return "code" + std::to_string(code);
}

const char* ErrorName(int error) {
    switch (error) {
        case 0:
            return "ok";
        case EBUSY:
            return "EBUSY";
        case EACCES:
            return "EACCES";
        case EIO:
            return "EIO";
        case ENOENT:
            return "ENOENT";
        case ENODEV:
            return "ENODEV";
        case ENXIO:
            return "ENXIO";
        case EWOULDBLOCK:
            return "EWOULDBLOCK";
        default:
            return "other";
    }
}

// What an ordinary user meets opening the port: the errno name, or "ok".
const char* OtherUserOpen(const char* path) {
    const pid_t child = ::fork();
    if (child < 0) {
        return "fork-failed";
    }
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(100);
        }
        const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        const int error = fd < 0 ? errno : 0;
        ::_exit(error > 99 ? 99 : error);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 100) {
        return "child-failed";
    }
    return ErrorName(WEXITSTATUS(status));
}

// Whether /proc/locks shows an exclusive flock on the node at `path`.
bool FlockHeld(const char* path) {
    struct stat s {};
    if (::stat(path, &s) != 0) {
        return false;
    }
    FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) {
        return false;
    }
    char line[256];
    bool held = false;
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = {};
        char mode[16] = {};
        char access[16] = {};
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long inode = 0;
        int pid = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &major,
                        &minor, &inode) == 7 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
            major == ::major(s.st_dev) && minor == ::minor(s.st_dev) && inode == s.st_ino) {
            held = true;
        }
    }
    std::fclose(locks);
    return held;
}

// A copy of the descriptor through which process `pid` holds `path`; -1 when
// it holds none.  Taking the holder's own descriptor, rather than opening the
// port again, matters: every open of a tty raises DTR and RTS.
int HoldersDescriptor(const char* path, int pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        std::printf(" pidfd_open=%s", std::strerror(errno));
        return -1;
    }
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    int found = -1;
    if (DIR* entries = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(entries)) {
            char target[256] = {};
            const std::string link = folder + "/" + entry->d_name;
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && std::strcmp(target, path) == 0) {
                found = static_cast<int>(
                    ::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
                break;
            }
        }
        ::closedir(entries);
    }
    ::close(pidfd);
    return found;
}

int Line(const char* path, int holder) {
    std::printf("line %s", path);
    if (holder > 0) {
        const int fd = HoldersDescriptor(path, holder);
        termios t{};
        if (fd < 0 || ::tcgetattr(fd, &t) != 0) {
            std::printf(" holder=%s (%s)\n", fd < 0 ? "none" : "tcgetattr", std::strerror(errno));
            return 1;
        }
        int lines = 0;
        const bool haveLines = ::ioctl(fd, TIOCMGET, &lines) == 0;
        const int linesError = haveLines ? 0 : errno;
        int exclusive = -1;
        if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
            exclusive = -1;
        }
        ::close(fd);
        const unsigned size = (t.c_cflag & CSIZE) == CS5   ? 5
                              : (t.c_cflag & CSIZE) == CS6 ? 6
                              : (t.c_cflag & CSIZE) == CS7 ? 7
                                                           : 8;
        const char* parity = (t.c_cflag & PARENB) == 0 ? "none"
                             : (t.c_cflag & CMSPAR) != 0
                                 ? ((t.c_cflag & PARODD) != 0 ? "mark" : "space")
                                 : ((t.c_cflag & PARODD) != 0 ? "odd" : "even");
        std::printf(
            " speed=%s ispeed=%s bits=%u parity=%s stop=%u crtscts=%d clocal=%d cread=%d "
            "hupcl=%d iflag=%#o oflag=%#o lflag=%#o vmin=%u vtime=%u",
            SpeedText(::cfgetospeed(&t)).c_str(), SpeedText(::cfgetispeed(&t)).c_str(), size,
            parity, (t.c_cflag & CSTOPB) != 0 ? 2u : 1u, (t.c_cflag & CRTSCTS) != 0 ? 1 : 0,
            (t.c_cflag & CLOCAL) != 0 ? 1 : 0, (t.c_cflag & CREAD) != 0 ? 1 : 0,
            (t.c_cflag & HUPCL) != 0 ? 1 : 0, static_cast<unsigned>(t.c_iflag),
            static_cast<unsigned>(t.c_oflag), static_cast<unsigned>(t.c_lflag), t.c_cc[VMIN],
            t.c_cc[VTIME]);
        if (haveLines) {
            std::printf(" dtr=%d rts=%d", (lines & TIOCM_DTR) != 0 ? 1 : 0,
                        (lines & TIOCM_RTS) != 0 ? 1 : 0);
        } else {
            std::printf(" modem-lines=%s", ErrorName(linesError));
        }
        std::printf(" exclusive=%d", exclusive);
    }
    const bool locked = FlockHeld(path);
    // The node's mode would keep an ordinary user out whatever the port's
    // state; a refused open (exclusive flag) changes nothing on the line.
    ::chmod(path, 0666);
    std::printf(" locked=%d other-user-open=%s\n", locked ? 1 : 0, OtherUserOpen(path));
    return 0;
}

bool Present(const char* path) {
    struct stat s {};
    return ::stat(path, &s) == 0;
}

long long NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the node to appear (or go) by watching its folder, so that the
// change is seen when it happens.
int Wait(const char* path, bool wanted, long long timeoutMs) {
    std::string folder(path);
    const std::size_t slash = folder.rfind('/');
    folder = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 ||
        ::inotify_add_watch(watch, folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
        std::printf("wait %s: cannot watch %s (%s)\n", path, folder.c_str(), std::strerror(errno));
        return 1;
    }
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
        if (Present(path) == wanted) {
            std::printf("node %s %s\n", path, wanted ? "present" : "absent");
            ::close(watch);
            return 0;
        }
        const long long left = deadline - NowMs();
        if (left <= 0) {
            std::printf("node %s still %s after %lld ms\n", path, wanted ? "absent" : "present",
                        timeoutMs);
            ::close(watch);
            return 1;
        }
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
}

// Holds the port as another program would, and says so through `marker`
// (written whole, then renamed into place) so that a waiter sees it only
// once the port is held.
int Hold(const char* path, bool exclusive, const char* marker) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("hold %s: cannot open it (%s)\n", path, std::strerror(errno));
        return 1;
    }
    if (exclusive && ::ioctl(fd, TIOCEXCL) != 0) {
        std::printf("hold %s: TIOCEXCL failed (%s)\n", path, std::strerror(errno));
        return 1;
    }
    const std::string partial = std::string(marker) + ".new";
    FILE* file = std::fopen(partial.c_str(), "w");
    if (file == nullptr || std::fprintf(file, "%d\n", static_cast<int>(::getpid())) < 0 ||
        std::fclose(file) != 0 || std::rename(partial.c_str(), marker) != 0) {
        std::printf("hold %s: cannot write %s (%s)\n", path, marker, std::strerror(errno));
        return 1;
    }
    for (;;) {
        ::pause();  // until a signal ends the process
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "line") == 0) {
        return Line(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
    }
    if (argc == 5 && std::strcmp(argv[1], "wait") == 0 &&
        (std::strcmp(argv[3], "present") == 0 || std::strcmp(argv[3], "absent") == 0)) {
        return Wait(argv[2], std::strcmp(argv[3], "present") == 0, std::atoll(argv[4]));
    }
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0 &&
        (std::strcmp(argv[3], "shared") == 0 || std::strcmp(argv[3], "exclusive") == 0)) {
        return Hold(argv[2], std::strcmp(argv[3], "exclusive") == 0, argv[4]);
    }
    std::fprintf(stderr,
                 "usage: vm-probe line PATH [PID] | vm-probe wait PATH present|absent MS |\n"
                 "       vm-probe hold PATH shared|exclusive FILE\n"
                 "  line: whether the port is locked and open to others; with the PID of the\n"
                 "        process holding it, also its line settings, modem lines, exclusive flag\n"
                 "  wait: until the device node is there (present) or gone (absent)\n"
                 "  hold: keeps the port open (exclusive: with TIOCEXCL) until signalled; FILE\n"
                 "        gets the process id once the port is held\n");
    return 2;
}
