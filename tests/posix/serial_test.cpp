// Serial ports on a real pseudo-terminal: the test holds the master side, the
// backend opens the slave by path.  tcgetattr on the master reports the
// slave's settings (Linux), so the test can look without opening the slave.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "test_util.h"

namespace movra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::testing::TempDir;
using posix::testing::WriteFile;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Field by field: the record has padding, which a byte comparison would read.
bool SameTermios(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

constexpr PortTimeouts kCoreTimeouts{kTimeoutForever, kTimeoutForever, 2000, 0, 100};
constexpr PortTimeouts kImmediate{kTimeoutForever, 0, 0, 0, 100};

class Pty : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        slave_ = name;
        device_ = std::string("\\\\.\\") + slave_;
    }
    void TearDown() override {
        if (port_ != NoHandle()) {
            CloseHandle(port_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    Handle Open() {
        port_ = OpenPort(device_.c_str());
        return port_;
    }

    termios SlaveTermios() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(master_, &t), 0);
        return t;
    }

    void MasterWrite(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until bytes the master wrote are in the port's input (the handle is the descriptor
    // plus one), without taking them; false only after a generous time.
    bool PortHasInput() const {
        pollfd p{static_cast<int>(reinterpret_cast<std::intptr_t>(port_) - 1), POLLIN, 0};
        int ready;
        while ((ready = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
        }
        return ready == 1 && (p.revents & POLLIN) != 0;
    }

    std::string MasterRead(std::size_t want, int timeoutMs = 10000) const {
        std::string got;
        const auto start = Clock::now();
        while (got.size() < want && MsSince(start) < timeoutMs) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char buf[4096];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        return got;
    }

    int master_ = -1;
    std::string slave_;
    std::string device_;
    Handle port_ = NoHandle();
};

TEST_F(Pty, OpensTheSlaveRawWithModemStatusIgnored) {
    // Start from cooked settings with the things raw mode must clear.
    termios cooked = SlaveTermios();
    cooked.c_iflag |= ICRNL | IXON | IXOFF | IXANY | ISTRIP | BRKINT | INPCK;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cflag = (cooked.c_cflag & ~static_cast<tcflag_t>(CSIZE | CLOCAL)) | CS7 | PARENB |
                     CSTOPB | HUPCL | CRTSCTS;
    // A pty drops CS7 and PARENB itself (and glibc may then say EINVAL); the
    // rest must have been taken for the check below to mean something.
    (void)::tcsetattr(master_, TCSANOW, &cooked);
    const termios taken = SlaveTermios();
    ASSERT_NE(taken.c_cflag & HUPCL, 0u);
    ASSERT_NE(taken.c_cflag & CRTSCTS, 0u);
    ASSERT_NE(taken.c_cflag & CSTOPB, 0u);
    ASSERT_EQ(taken.c_cflag & CLOCAL, 0u);
    ASSERT_NE(taken.c_lflag & ICANON, 0u);
    ASSERT_NE(taken.c_iflag & IXON, 0u);
    const speed_t speedBefore = ::cfgetospeed(&taken);

    ASSERT_NE(Open(), NoHandle());
    const termios t = SlaveTermios();
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR | CSTOPB | HUPCL | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetospeed(&t), speedBefore);  // the speed is left for SetLineState

    LineState s{};
    ASSERT_TRUE(GetLineState(port_, s));
    EXPECT_EQ(s.length, kLineStateLength);
    EXPECT_EQ(s.byteSize, 8);
    EXPECT_EQ(s.parity, Parity::None);
    EXPECT_EQ(s.stopBits, StopBits::One);
    EXPECT_TRUE(s.binary);
    EXPECT_FALSE(s.outCtsFlow);
    EXPECT_FALSE(s.outX);
    EXPECT_FALSE(s.inX);
    EXPECT_EQ(s.xonChar, static_cast<char>(t.c_cc[VSTART]));
    EXPECT_EQ(s.xoffChar, static_cast<char>(t.c_cc[VSTOP]));
    EXPECT_EQ(s.dtrControl, LineControl::Disable);
    EXPECT_EQ(s.rtsControl, LineControl::Disable);
}

TEST_F(Pty, DevicePathForms) {
    // "\\.\" + absolute path, a bare absolute path, and a name under /dev.
    for (const std::string& path :
         {device_, slave_, std::string("\\\\.\\") + slave_.substr(5), slave_.substr(5)}) {
        const Handle h = OpenPort(path.c_str());
        EXPECT_NE(h, NoHandle()) << path;
        EXPECT_NE(h, nullptr) << path;
        CloseHandle(h);
    }
}

TEST_F(Pty, SecondOpenIsRefusedUntilClosed) {
    ASSERT_NE(Open(), NoHandle());
    EXPECT_EQ(OpenPort(device_.c_str()), NoHandle());
    CloseHandle(port_);
    port_ = NoHandle();
    EXPECT_NE(Open(), NoHandle());
}

TEST_F(Pty, RefusedOpenLeavesTheHoldersExclusiveFlag) {
    ASSERT_NE(Open(), NoHandle());
    EXPECT_EQ(OpenPort(device_.c_str()), NoHandle());
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can open the slave again to look at the flag";
    }
    const int look = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(look, 0);
    int exclusive = 0;
    ASSERT_EQ(::ioctl(look, TIOCGEXCL, &exclusive), 0);
    ::close(look);
    EXPECT_NE(exclusive, 0);
}

TEST_F(Pty, PortLockedByAnotherProgramIsRefused) {
    // Another open file description holding the flock, as another program
    // that locks the device would.
    const int other = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Open(), NoHandle());
    ::close(other);
    EXPECT_NE(Open(), NoHandle());
}

TEST(Serial, NonTerminalsMissingAndBadPathsAreRefused) {
    TempDir dir;
    WriteFile(dir.File("plain"), "x");
    const std::string plain = "\\\\.\\" + dir.File("plain");
    EXPECT_EQ(OpenPort("\\\\.\\/dev/null"), NoHandle());
    EXPECT_EQ(OpenPort("\\\\.\\null"), NoHandle());
    EXPECT_EQ(OpenPort(plain.c_str()), NoHandle());
    EXPECT_EQ(OpenPort(dir.File("plain").c_str()), NoHandle());
    EXPECT_EQ(OpenPort("\\\\.\\/dev/movra-no-such-device"), NoHandle());
    EXPECT_EQ(OpenPort("\\\\.\\ttyMOVRA_NONE"), NoHandle());
    EXPECT_EQ(OpenPort("\\\\.\\"), NoHandle());
    EXPECT_EQ(OpenPort(""), NoHandle());
    EXPECT_EQ(OpenPort(nullptr), NoHandle());
    const std::string tooLong = "\\\\.\\/dev/" + std::string(5000, 'x');
    EXPECT_EQ(OpenPort(tooLong.c_str()), NoHandle());
    // The refused non-terminal was not left locked.
    const int fd = ::open(dir.File("plain").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(Serial, InvalidHandlesFailAndDoNotCrash) {
    LineState s{};
    std::uint32_t count = 7;
    unsigned char byte = 0;
    for (const Handle h : {NoHandle(), static_cast<Handle>(nullptr),
                           reinterpret_cast<Handle>(std::intptr_t{123457})}) {
        EXPECT_FALSE(GetLineState(h, s));
        EXPECT_FALSE(SetLineState(h, s));
        EXPECT_FALSE(SetPortTimeouts(h, kCoreTimeouts));
        EXPECT_FALSE(ReadPort(h, &byte, count));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(WritePort(h, "x", 1, count));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(DiscardInput(h));
        CloseHandle(h);
    }
    // A value that happens to encode an open descriptor that is not a port
    // of ours leaves that descriptor alone.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Handle foreign = reinterpret_cast<Handle>(static_cast<std::intptr_t>(fd) + 1);
    EXPECT_FALSE(SetPortTimeouts(foreign, kCoreTimeouts));
    CloseHandle(foreign);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

TEST_F(Pty, ClosedHandleIsNoLongerValid) {
    ASSERT_NE(Open(), NoHandle());
    const Handle h = port_;
    CloseHandle(h);
    port_ = NoHandle();
    EXPECT_FALSE(SetPortTimeouts(h, kCoreTimeouts));
    LineState s{};
    EXPECT_FALSE(GetLineState(h, s));
    CloseHandle(h);  // twice: ignored
}

TEST_F(Pty, ReadTimesOutAfterTwoSecondsWithCountZero) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    unsigned char byte = 0;
    std::uint32_t count = 9;
    const auto start = Clock::now();
    EXPECT_TRUE(ReadPort(port_, &byte, count));
    const long long ms = MsSince(start);
    EXPECT_EQ(count, 0u);
    // The full 2000 ms are waited; above them, room for a busy machine, but less than a second
    // time-out.
    EXPECT_GE(ms, 1990);
    EXPECT_LT(ms, 3900);
}

TEST_F(Pty, WaitingByteIsReturnedAtOnce) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    MasterWrite("AB");
    ASSERT_TRUE(PortHasInput());
    unsigned char byte = 0;
    std::uint32_t count = 0;
    // "At once": far below the 2000 ms a read waits for a byte that is not there, with room
    // for a busy machine.
    auto start = Clock::now();
    ASSERT_TRUE(ReadPort(port_, &byte, count));
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, 'A');
    start = Clock::now();
    ASSERT_TRUE(ReadPort(port_, &byte, count));
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, 'B');
}

TEST_F(Pty, ByteArrivingDuringTheWaitEndsIt) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    // Taken before the writer starts, so that the byte surely comes 300 ms or more after it.
    const auto start = Clock::now();
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        MasterWrite("\xA5");
    });
    unsigned char byte = 0;
    std::uint32_t count = 0;
    const bool ok = ReadPort(port_, &byte, count);
    const long long ms = MsSince(start);
    writer.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, 0xA5);
    // Ended by the byte, not by the 2000 ms time-out.
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 1900);
}

TEST_F(Pty, RawBytesPassUnchanged) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    const std::string bytes("\r\n\x03\x04\x11\x13\x7F\x00\xFF", 9);
    MasterWrite(bytes);
    std::string got;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char byte = 0;
        std::uint32_t count = 0;
        ASSERT_TRUE(ReadPort(port_, &byte, count));
        ASSERT_EQ(count, 1u);
        got += static_cast<char>(byte);
    }
    EXPECT_EQ(got, bytes);
    std::uint32_t written = 0;
    ASSERT_TRUE(WritePort(port_, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written));
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(MasterRead(bytes.size()), bytes);
}

TEST_F(Pty, ImmediateTimeoutsReturnAtOnce) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kImmediate));
    unsigned char byte = 0;
    std::uint32_t count = 9;
    const auto start = Clock::now();
    EXPECT_TRUE(ReadPort(port_, &byte, count));
    EXPECT_EQ(count, 0u);
    EXPECT_LT(MsSince(start), 1000);  // no wait at all; room for a busy machine
}

TEST_F(Pty, ReadAfterHangUpFails) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    ::close(master_);
    master_ = -1;
    unsigned char byte = 0;
    std::uint32_t count = 9;
    const auto start = Clock::now();
    EXPECT_FALSE(ReadPort(port_, &byte, count));
    EXPECT_EQ(count, 0u);
    EXPECT_LT(MsSince(start), 1900);  // not the 2000 ms time-out
    std::uint32_t written = 9;
    EXPECT_FALSE(WritePort(port_, "x", 1, written));
}

// A USB adapter pulled out hangs up the descriptor the driver holds: read()
// then returns 0 at once, again and again, and writes fail.  A read of 0 is a
// failed read: not a byte, and no waiting for the time-out.  (TIOCVHANGUP
// hangs up the pseudo-terminal the same way; it needs CAP_SYS_ADMIN.)
TEST_F(Pty, ReadOnAHungUpPortFailsAtOnce) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    const int other = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0 || ::ioctl(other, TIOCVHANGUP) != 0) {
        if (other >= 0) {
            ::close(other);
        }
        GTEST_SKIP() << "cannot hang up the terminal here (needs CAP_SYS_ADMIN): "
                     << std::strerror(errno);
    }
    ::close(other);
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned char byte = 0;
        std::uint32_t count = 9;
        const auto start = Clock::now();
        EXPECT_FALSE(ReadPort(port_, &byte, count));
        EXPECT_EQ(count, 0u);
        EXPECT_LT(MsSince(start), 1000);  // not the 2000 ms time-out
    }
    std::uint32_t written = 9;
    EXPECT_FALSE(WritePort(port_, "x", 1, written));
}

TEST_F(Pty, WriteGivesTheCount) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    std::uint32_t written = 0;
    ASSERT_TRUE(WritePort(port_, "#1G\r", 4, written));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(MasterRead(4), "#1G\r");
    ASSERT_TRUE(WritePort(port_, "", 0, written));
    EXPECT_EQ(written, 0u);
}

TEST_F(Pty, WriteStopsAtTheWriteTimeout) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    // Nobody reads the master: the pty's buffers fill and the write must give
    // up after about 100 ms with what went out.
    const std::string big(std::size_t{4} * 1024 * 1024, 'w');
    std::uint32_t written = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(WritePort(port_, big.data(), static_cast<std::uint32_t>(big.size()), written));
    const long long ms = MsSince(start);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    // About 100 ms: the write time-out is waited out; the upper bound leaves room for a busy
    // machine and stays below the 2000 ms read time-out.
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 1900);
}

TEST_F(Pty, DiscardInputDropsWaitingBytes) {
    ASSERT_NE(Open(), NoHandle());
    ASSERT_TRUE(SetPortTimeouts(port_, kImmediate));
    MasterWrite("q");
    ASSERT_TRUE(PortHasInput());
    unsigned char byte = 0;
    std::uint32_t count = 0;
    ASSERT_TRUE(ReadPort(port_, &byte, count));  // control: a waiting byte is there
    ASSERT_EQ(count, 1u);
    MasterWrite("xyz");
    ASSERT_TRUE(PortHasInput());
    ASSERT_TRUE(DiscardInput(port_));
    ASSERT_TRUE(ReadPort(port_, &byte, count));
    EXPECT_EQ(count, 0u);
    MasterWrite("n");
    ASSERT_TRUE(PortHasInput());
    ASSERT_TRUE(ReadPort(port_, &byte, count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, 'n');
}

TEST_F(Pty, BaudChangeTo9600ChangesNothingElse) {
    ASSERT_NE(Open(), NoHandle());
    LineState s{};
    ASSERT_TRUE(GetLineState(port_, s));
    const termios before = SlaveTermios();
    s.baudRate = 9600;
    ASSERT_TRUE(SetLineState(port_, s));
    const termios after = SlaveTermios();
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    constexpr auto kSpeedBits = static_cast<tcflag_t>(CBAUD | CIBAUD);
    EXPECT_EQ(after.c_cflag & ~kSpeedBits, before.c_cflag & ~kSpeedBits);
    EXPECT_EQ(after.c_line, before.c_line);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
    LineState back{};
    ASSERT_TRUE(GetLineState(port_, back));
    EXPECT_EQ(back.baudRate, 9600u);
}

// What link/serial_port.cpp does on open and on a baud change.
TEST_F(Pty, TheCoresOpenSequenceIsAccepted) {
    ASSERT_NE(Open(), NoHandle());
    LineState line{};
    ASSERT_TRUE(GetLineState(port_, line));
    line.length = kLineStateLength;
    line.baudRate = 115200;
    line.binary = true;
    line.parityCheck = false;
    line.outCtsFlow = false;
    line.outDsrFlow = false;
    line.dtrControl = LineControl::Disable;
    line.dsrSensitivity = false;
    line.txContinueOnXoff = true;
    line.outX = false;
    line.inX = false;
    line.errorChar = false;
    line.discardNulls = false;
    line.rtsControl = LineControl::Disable;
    line.abortOnError = false;
    line.reserved = 0;
    line.xonLimit = 0;
    line.xoffLimit = 0;
    line.byteSize = 8;
    line.parity = Parity::None;
    line.stopBits = StopBits::One;
    ASSERT_TRUE(SetLineState(port_, line));
    ASSERT_TRUE(SetPortTimeouts(port_, kCoreTimeouts));
    const termios t = SlaveTermios();
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    for (const std::uint32_t rate : {9600u, 19200u, 38400u, 57600u, 115200u}) {
        LineState again{};
        ASSERT_TRUE(GetLineState(port_, again));
        again.baudRate = rate;
        ASSERT_TRUE(SetLineState(port_, again)) << rate;
        LineState back{};
        ASSERT_TRUE(GetLineState(port_, back));
        EXPECT_EQ(back.baudRate, rate);
    }
}

TEST_F(Pty, LineStateRoundTrips) {
    ASSERT_NE(Open(), NoHandle());
    LineState base{};
    ASSERT_TRUE(GetLineState(port_, base));
    struct Flow {
        bool cts = false;
        bool outX = false;
        bool inX = false;
    };
    struct Variant {
        std::uint32_t baud;
        std::uint8_t bits;
        Parity parity;
        StopBits stop;
        Flow flow;
    };
    // A pseudo-terminal keeps speed, stop bits and flow control; it forces
    // CS8 and no parity (see the next test for those).
    const Variant variants[] = {
        {115200, 8, Parity::None, StopBits::One, {}},
        {19200, 8, Parity::None, StopBits::Two, {}},
        {57600, 8, Parity::None, StopBits::One, {.cts = true}},
        {230400, 8, Parity::None, StopBits::Two, {.outX = true}},
        {38400, 8, Parity::None, StopBits::One, {.inX = true}},
        {1200, 8, Parity::None, StopBits::One, {.cts = true, .outX = true, .inX = true}},
        {9600, 8, Parity::None, StopBits::One, {}},
    };
    for (const Variant& v : variants) {
        LineState s = base;
        s.baudRate = v.baud;
        s.byteSize = v.bits;
        s.parity = v.parity;
        s.stopBits = v.stop;
        s.outCtsFlow = v.flow.cts;
        s.outX = v.flow.outX;
        s.inX = v.flow.inX;
        s.xonChar = 0x11;
        s.xoffChar = 0x13;
        ASSERT_TRUE(SetLineState(port_, s)) << v.baud;
        LineState back{};
        ASSERT_TRUE(GetLineState(port_, back));
        EXPECT_EQ(back.baudRate, v.baud);
        EXPECT_EQ(back.byteSize, v.bits);
        EXPECT_EQ(back.parity, v.parity);
        EXPECT_EQ(back.stopBits, v.stop);
        EXPECT_EQ(back.outCtsFlow, v.flow.cts);
        EXPECT_EQ(back.outX, v.flow.outX);
        EXPECT_EQ(back.inX, v.flow.inX);
        const termios t = SlaveTermios();
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ(t.c_cflag & HUPCL, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
    }
}

// SetLineState says true only when the device really holds what was asked:
// where the device changes it (a pty forces CS8 and clears PARENB on recent
// kernels) the answer is false.
TEST_F(Pty, FramingAnswerMatchesWhatTheDeviceKeeps) {
    ASSERT_NE(Open(), NoHandle());
    LineState base{};
    ASSERT_TRUE(GetLineState(port_, base));
    struct Framing {
        std::uint8_t bits;
        Parity parity;
        StopBits stop;
        tcflag_t cflag;
    };
    const Framing framings[] = {
        {7, Parity::Even, StopBits::One, CS7 | PARENB},
        {7, Parity::Odd, StopBits::Two, CS7 | PARENB | PARODD | CSTOPB},
        {8, Parity::Mark, StopBits::One, CS8 | PARENB | PARODD | CMSPAR},
        {8, Parity::Space, StopBits::One, CS8 | PARENB | CMSPAR},
        {6, Parity::None, StopBits::One, CS6},
        {5, Parity::None, StopBits::OneAndHalf, CS5 | CSTOPB},
    };
    constexpr auto kFraming = static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    for (const Framing& f : framings) {
        // What does the device keep when asked directly?
        termios probe = SlaveTermios();
        probe.c_cflag = (probe.c_cflag & ~kFraming) | f.cflag;
        const termios saved = SlaveTermios();
        (void)::tcsetattr(master_, TCSANOW, &probe);  // glibc: EINVAL when the pty drops some
        const bool deviceKeeps = (SlaveTermios().c_cflag & kFraming) == f.cflag;
        ASSERT_EQ(::tcsetattr(master_, TCSANOW, &saved), 0);

        LineState s = base;
        s.byteSize = f.bits;
        s.parity = f.parity;
        s.stopBits = f.stop;
        const termios before = SlaveTermios();
        EXPECT_EQ(SetLineState(port_, s), deviceKeeps) << int{f.bits};
        if (!deviceKeeps) {
            // A refusal leaves the port as it was.
            const termios after = SlaveTermios();
            EXPECT_TRUE(SameTermios(after, before)) << int{f.bits};
        } else {
            LineState back{};
            ASSERT_TRUE(GetLineState(port_, back));
            EXPECT_EQ(back.byteSize, f.bits);
            EXPECT_EQ(back.parity, f.parity);
            EXPECT_EQ(back.stopBits, f.stop);
        }
    }
}

TEST_F(Pty, UnsupportedLineStatesAreRefusedAndChangeNothing) {
    ASSERT_NE(Open(), NoHandle());
    LineState base{};
    ASSERT_TRUE(GetLineState(port_, base));
    const termios before = SlaveTermios();
    auto refused = [&](auto change) {
        LineState s = base;
        change(s);
        return !SetLineState(port_, s);
    };
    EXPECT_TRUE(refused([](LineState& s) { s.baudRate = 12345; }));
    EXPECT_TRUE(refused([](LineState& s) { s.baudRate = 0; }));
    EXPECT_TRUE(refused([](LineState& s) { s.byteSize = 9; }));
    EXPECT_TRUE(refused([](LineState& s) { s.byteSize = 4; }));
    EXPECT_TRUE(refused([](LineState& s) { s.stopBits = StopBits::OneAndHalf; }));  // needs 5 bits
    EXPECT_TRUE(refused([](LineState& s) { s.outDsrFlow = true; }));
    EXPECT_TRUE(refused([](LineState& s) { s.dtrControl = LineControl::Handshake; }));
    EXPECT_TRUE(refused([](LineState& s) { s.rtsControl = LineControl::Toggle; }));
    EXPECT_TRUE(refused([](LineState& s) { s.parity = static_cast<Parity>(9); }));
    const termios after = SlaveTermios();
    EXPECT_TRUE(SameTermios(after, before));
}

}  // namespace
}  // namespace movra::platform
