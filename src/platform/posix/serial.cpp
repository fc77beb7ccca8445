// Serial ports: a terminal device opened for exclusive use, in raw mode, with
// reads and writes timed by poll() against a monotonic deadline.
//
// Handles are the descriptor plus one (never 0, never NoHandle()).  Every
// port opened here has a record in a small fixed table that holds its
// time-outs; a handle without a record is not valid, so a stale or foreign
// value never reaches an unrelated descriptor.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/paths.h"
#include "platform/posix/posix_util.h"

namespace movra::platform {

namespace {

constexpr int kMaxPorts = 64;

// Before SetPortTimeouts: a first byte is waited for up to the read
// time-out, a write takes at most the write time-out.
constexpr PortTimeouts kDefaultTimeouts{0, 0, kReadTimeoutMilliseconds, 0,
                                        kWriteTimeoutMilliseconds};

// Plain descriptors, not owners: the table is never torn down, so ports the
// host leaves open stay open until the process ends.
struct PortRecord {
    int fd = -1;
    PortTimeouts timeouts{};
};

std::mutex gPortsMutex;
PortRecord gPorts[kMaxPorts];

Handle ToHandle(int fd) {
    return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(fd) + 1u);
}

int ToFd(Handle port) {
    const auto value = reinterpret_cast<std::uintptr_t>(port);
    if (value == 0 || value - 1u > static_cast<std::uintptr_t>(INT_MAX)) {
        return -1;
    }
    return static_cast<int>(value - 1u);
}

// The descriptor (and time-outs) of an open port; -1 when `port` is not one.
int FindPort(Handle port, PortTimeouts* timeouts = nullptr) {
    const int fd = ToFd(port);
    if (fd < 0) {
        return -1;
    }
    const std::lock_guard<std::mutex> lock(gPortsMutex);
    for (const PortRecord& record : gPorts) {
        if (record.fd == fd) {
            if (timeouts != nullptr) {
                *timeouts = record.timeouts;
            }
            return fd;
        }
    }
    return -1;
}

// Hands `port`'s descriptor to the table; false, with `port` still the
// caller's, when the table is full.
bool AddPort(posix::Descriptor& port) {
    const std::lock_guard<std::mutex> lock(gPortsMutex);
    for (PortRecord& record : gPorts) {
        if (record.fd < 0) {
            record.fd = port.Release();
            record.timeouts = kDefaultTimeouts;
            return true;
        }
    }
    return false;
}

// Whether an ioctl error only says that the device has no such feature (a
// pseudo-terminal has no modem lines).
bool Unsupported(int error) {
    return error == EINVAL || error == ENOTTY || error == ENOSYS;
}

// Drops (TIOCMBIC) or raises (TIOCMBIS) modem lines; unsupported is fine.
bool SetModemLines(int fd, unsigned long request, int bits) {
    return ::ioctl(fd, request, &bits) == 0 || Unsupported(errno);
}

// Raw 8N1, receiver on, modem status ignored, no flow control, no input or
// output processing, no hang-up on close; the speed and the special
// characters stay.
void MakeRaw(termios& t) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= (CBAUD | CIBAUD);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// Whether the device holds every part of `wanted` that this backend sets.
bool Holds(int fd, const termios& wanted) {
    termios now{};
    if (::tcgetattr(fd, &now) != 0) {
        return false;
    }
    constexpr tcflag_t kCflagMask =
        CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | CLOCAL | CREAD | HUPCL;
    const speed_t inSpeed = ::cfgetispeed(&now);
    return now.c_iflag == wanted.c_iflag && now.c_oflag == wanted.c_oflag &&
           now.c_lflag == wanted.c_lflag &&
           (now.c_cflag & kCflagMask) == (wanted.c_cflag & kCflagMask) &&
           ::cfgetospeed(&now) == ::cfgetospeed(&wanted) &&
           (inSpeed == ::cfgetispeed(&wanted) || inSpeed == B0) &&
           now.c_cc[VMIN] == wanted.c_cc[VMIN] && now.c_cc[VTIME] == wanted.c_cc[VTIME] &&
           now.c_cc[VSTART] == wanted.c_cc[VSTART] && now.c_cc[VSTOP] == wanted.c_cc[VSTOP] &&
           now.c_cc[VEOF] == wanted.c_cc[VEOF];
}

// Puts `wanted` into force and checks that the device took every part of it
// (a device may drop what it cannot do: a pseudo-terminal forces CS8 and no
// parity).  When it did not, `previous` is put back and the answer is false.
bool Apply(int fd, const termios& wanted, const termios& previous) {
    if (::tcsetattr(fd, TCSANOW, &wanted) == 0 && Holds(fd, wanted)) {
        return true;
    }
    const int saved = errno;
    ::tcsetattr(fd, TCSANOW, &previous);
    errno = saved;
    return false;
}

struct SpeedEntry {
    std::uint32_t baud;
    speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool BaudToSpeed(std::uint32_t baud, speed_t& speed) {
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.baud == baud) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

std::uint32_t SpeedToBaud(speed_t speed) {
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.speed == speed) {
            return entry.baud;
        }
    }
    return 0;
}

// Whether this backend can put `state` into force; its speed in `speed`.
// What Linux cannot do is refused rather than silently dropped.
bool IsSupported(const LineState& state, speed_t& speed) {
    if (!BaudToSpeed(state.baudRate, speed) || state.byteSize < 5 || state.byteSize > 8) {
        return false;
    }
    if (state.outDsrFlow || state.dsrSensitivity || state.errorChar || state.discardNulls ||
        state.abortOnError) {
        return false;
    }
    if (state.dtrControl != LineControl::Disable && state.dtrControl != LineControl::Enable) {
        return false;
    }
    // RTS handshake is CRTSCTS, which also gates output on CTS.
    return state.rtsControl == LineControl::Disable || state.rtsControl == LineControl::Enable ||
           (state.rtsControl == LineControl::Handshake && state.outCtsFlow);
}

// Data bits, parity and stop bits into `t`; false for a combination the line
// cannot carry.
bool SetFraming(termios& t, const LineState& state) {
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (state.byteSize) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    switch (state.parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            t.c_cflag |= PARENB | PARODD;
            break;
        case Parity::Even:
            t.c_cflag |= PARENB;
            break;
        case Parity::Mark:
            t.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case Parity::Space:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            return false;
    }
    switch (state.stopBits) {
        case StopBits::One:
            break;
        case StopBits::OneAndHalf:  // CSTOPB with 5 data bits
            if (state.byteSize != 5) {
                return false;
            }
            t.c_cflag |= CSTOPB;
            break;
        case StopBits::Two:
            if (state.byteSize == 5) {
                return false;
            }
            t.c_cflag |= CSTOPB;
            break;
        default:
            return false;
    }
    return true;
}

// Hardware and software flow control, the parity check and the special
// characters into `t`.
void SetFlowControl(termios& t, const LineState& state) {
    if (state.outCtsFlow) {
        t.c_cflag |= CRTSCTS;
    }
    if (state.outX) {
        t.c_iflag |= IXON;
    }
    if (state.inX) {
        t.c_iflag |= IXOFF;
    }
    if (state.parityCheck) {
        t.c_iflag |= INPCK;
    }
    t.c_cc[VSTART] = static_cast<cc_t>(state.xonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(state.xoffChar);
    t.c_cc[VEOF] = static_cast<cc_t>(state.eofChar);
}

// Raises or drops DTR, and RTS unless the handshake drives it.  Both are
// tried even when the first fails.
bool SetModemControl(int fd, const LineState& state) {
    bool ok =
        SetModemLines(fd, state.dtrControl == LineControl::Enable ? TIOCMBIS : TIOCMBIC, TIOCM_DTR);
    if (state.rtsControl != LineControl::Handshake) {
        ok = SetModemLines(fd, state.rtsControl == LineControl::Enable ? TIOCMBIS : TIOCMBIC,
                           TIOCM_RTS) &&
             ok;
    }
    return ok;
}

// Milliseconds to wait for the first byte of a one-byte read; -1 for ever.
std::int64_t ReadTimeoutMs(const PortTimeouts& t) {
    if (t.readInterval == kTimeoutForever && t.readTotalMultiplier == 0 &&
        t.readTotalConstant == 0) {
        return 0;  // return at once with what is there
    }
    if (t.readInterval == kTimeoutForever && t.readTotalMultiplier == kTimeoutForever &&
        t.readTotalConstant > 0 && t.readTotalConstant < kTimeoutForever) {
        return t.readTotalConstant;  // at once with a byte, else wait for one
    }
    if (t.readTotalMultiplier == 0 && t.readTotalConstant == 0) {
        return -1;  // no total time-out
    }
    return static_cast<std::int64_t>(t.readTotalMultiplier) + t.readTotalConstant;
}

// Milliseconds a write of `size` bytes may take in all; -1 for ever.
std::int64_t WriteTimeoutMs(const PortTimeouts& t, std::uint32_t size) {
    if (t.writeTotalMultiplier == 0 && t.writeTotalConstant == 0) {
        return -1;
    }
    return static_cast<std::int64_t>(t.writeTotalMultiplier) * size + t.writeTotalConstant;
}

constexpr std::int64_t kNsPerMs = 1000000;

// The deadline on the monotonic clock for a time-out; -1 for ever.
std::int64_t Deadline(std::int64_t timeoutMs) {
    return timeoutMs < 0 ? -1 : posix::MonotonicNanoseconds() + timeoutMs * kNsPerMs;
}

// The poll() time-out until `deadline`, rounded up: -1 for ever, 0 when past.
int PollMs(std::int64_t deadline) {
    if (deadline < 0) {
        return -1;
    }
    const std::int64_t left = deadline - posix::MonotonicNanoseconds();
    if (left <= 0) {
        return 0;
    }
    const std::int64_t ms = (left + kNsPerMs - 1) / kNsPerMs;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

enum class Readiness { Ready, TimedOut, Failed };

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or `deadline`
// has passed.  Failed when poll fails or reports a hang-up, an error or a bad
// descriptor without the readiness asked for.
Readiness WaitUntil(int fd, short events, std::int64_t deadline) {
    for (;;) {
        const int wait = PollMs(deadline);
        if (wait == 0) {
            return Readiness::TimedOut;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Readiness::Failed;
        }
        if (r == 0) {
            continue;  // the deadline decides, on the next turn
        }
        if ((p.revents & events) != 0) {
            return Readiness::Ready;
        }
        return Readiness::Failed;  // POLLHUP, POLLERR or POLLNVAL
    }
}

}  // namespace

namespace posix {

bool PortDeviceFile(const char* devicePath, char (&file)[kDeviceFileBytes]) {
    if (devicePath == nullptr) {
        return false;
    }
    const char* name = devicePath;
    if (std::strncmp(name, "\\\\.\\", 4) == 0) {
        name += 4;
    }
    if (name[0] == 0) {
        return false;
    }
    const char* prefix = name[0] == '/' ? "" : "/dev/";
    const std::size_t prefixLength = std::strlen(prefix);
    const std::size_t nameLength = std::strlen(name);
    if (prefixLength + nameLength >= sizeof file) {
        return false;
    }
    char* const nameAt = std::copy_n(prefix, prefixLength, file);
    std::memcpy(nameAt, name, nameLength + 1);  // with its terminator
    return true;
}

}  // namespace posix

Handle OpenPort(const char* devicePath) {
    char path[posix::kDeviceFileBytes];
    if (!posix::PortDeviceFile(devicePath, path)) {
        return NoHandle();
    }

    posix::Descriptor port(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port.IsOpen()) {
        return NoHandle();
    }
    const int fd = port.Get();
    bool ok = ::isatty(fd) == 1;
    // The lock first: a refused open leaves no trace on a port someone holds
    // (in particular it does not touch the holder's exclusive flag).
    ok = ok && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    bool exclusive = false;
    if (ok) {
        exclusive = ::ioctl(fd, TIOCEXCL) == 0;
        ok = exclusive || Unsupported(errno);
    }
    termios t{};
    ok = ok && ::tcgetattr(fd, &t) == 0;
    if (ok) {
        const termios previous = t;
        MakeRaw(t);
        ok = Apply(fd, t, previous);
    }
    ok = ok && SetModemLines(fd, TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
    ok = ok && AddPort(port);
    if (!ok) {
        if (exclusive) {
            ::ioctl(fd, TIOCNXCL);
        }
        return NoHandle();  // `port` closes the descriptor
    }
    return ToHandle(fd);
}

bool GetLineState(Handle port, LineState& state) {
    const int fd = FindPort(port);
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0) {
        return false;
    }
    LineState s{};
    s.length = kLineStateLength;
    s.baudRate = SpeedToBaud(::cfgetospeed(&t));
    s.binary = true;
    s.parityCheck = (t.c_iflag & INPCK) != 0;
    s.outCtsFlow = (t.c_cflag & CRTSCTS) != 0;
    s.outX = (t.c_iflag & IXON) != 0;
    s.inX = (t.c_iflag & IXOFF) != 0;
    switch (t.c_cflag & CSIZE) {
        case CS5:
            s.byteSize = 5;
            break;
        case CS6:
            s.byteSize = 6;
            break;
        case CS7:
            s.byteSize = 7;
            break;
        default:
            s.byteSize = 8;
            break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        s.parity = Parity::None;
    } else if ((t.c_cflag & CMSPAR) != 0) {
        s.parity = (t.c_cflag & PARODD) != 0 ? Parity::Mark : Parity::Space;
    } else {
        s.parity = (t.c_cflag & PARODD) != 0 ? Parity::Odd : Parity::Even;
    }
    if ((t.c_cflag & CSTOPB) == 0) {
        s.stopBits = StopBits::One;
    } else {
        s.stopBits = s.byteSize == 5 ? StopBits::OneAndHalf : StopBits::Two;
    }
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) == 0) {
        s.dtrControl = (lines & TIOCM_DTR) != 0 ? LineControl::Enable : LineControl::Disable;
        s.rtsControl = (lines & TIOCM_RTS) != 0 ? LineControl::Enable : LineControl::Disable;
    }
    s.xonChar = static_cast<char>(t.c_cc[VSTART]);
    s.xoffChar = static_cast<char>(t.c_cc[VSTOP]);
    s.eofChar = static_cast<char>(t.c_cc[VEOF]);
    state = s;
    return true;
}

bool SetLineState(Handle port, const LineState& state) {
    const int fd = FindPort(port);
    speed_t speed = B0;
    if (fd < 0 || !IsSupported(state, speed)) {
        return false;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        return false;
    }
    const termios previous = t;
    MakeRaw(t);
    if (!SetFraming(t, state)) {
        return false;
    }
    SetFlowControl(t, state);
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) {
        return false;
    }
    return Apply(fd, t, previous) && SetModemControl(fd, state);
}

bool SetPortTimeouts(Handle port, const PortTimeouts& timeouts) {
    const int fd = ToFd(port);
    if (fd < 0) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(gPortsMutex);
    for (PortRecord& record : gPorts) {
        if (record.fd == fd) {
            record.timeouts = timeouts;
            return true;
        }
    }
    return false;
}

bool ReadPort(Handle port, unsigned char* byte, std::uint32_t& count) {
    count = 0;
    PortTimeouts timeouts{};
    const int fd = FindPort(port, &timeouts);
    if (fd < 0 || byte == nullptr) {
        return false;
    }
    const std::int64_t deadline = Deadline(ReadTimeoutMs(timeouts));
    for (;;) {
        const ssize_t n = ::read(fd, byte, 1);
        if (n == 1) {
            count = 1;
            return true;
        }
        if (n == 0) {
            return false;  // hang-up
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;  // EIO after a hang-up, or another error
        }
        // Nothing waiting: wait for a byte with the time left.
        switch (WaitUntil(fd, POLLIN, deadline)) {
            case Readiness::Ready:
                break;
            case Readiness::TimedOut:
                return true;  // count 0
            case Readiness::Failed:
                return false;
        }
    }
}

bool WritePort(Handle port, const void* bytes, std::uint32_t size, std::uint32_t& written) {
    written = 0;
    PortTimeouts timeouts{};
    const int fd = FindPort(port, &timeouts);
    if (fd < 0 || (bytes == nullptr && size > 0)) {
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    const std::int64_t deadline = Deadline(WriteTimeoutMs(timeouts, size));
    while (written < size) {
        const ssize_t n = ::write(fd, p + written, size - written);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (n < 0 && errno == EINTR && PollMs(deadline) != 0) {
            continue;
        }
        // No room now: wait for some with the time left.
        switch (WaitUntil(fd, POLLOUT, deadline)) {
            case Readiness::Ready:
                break;
            case Readiness::TimedOut:
                return true;  // the write time-out: what went out is the count
            case Readiness::Failed:
                return false;
        }
    }
    return true;
}

bool DiscardInput(Handle port) {
    const int fd = FindPort(port);
    return fd >= 0 && ::tcflush(fd, TCIFLUSH) == 0;
}

void CloseHandle(Handle port) {
    const int fd = ToFd(port);
    if (fd < 0) {
        return;
    }
    posix::Descriptor owned;
    {
        const std::lock_guard<std::mutex> lock(gPortsMutex);
        for (PortRecord& record : gPorts) {
            if (record.fd == fd) {
                owned.Reset(record.fd);
                record.fd = -1;
            }
        }
    }
    if (!owned.IsOpen()) {
        return;  // not a port of ours: never close someone else's descriptor
    }
    // Clear the exclusive flag so that the next open (of a port whose tty
    // outlives this descriptor, as a pseudo-terminal's does) is not refused.
    // Closing `owned` then releases the flock.
    ::ioctl(fd, TIOCNXCL);
}

}  // namespace movra::platform
