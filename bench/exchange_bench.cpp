// The cost of one command/reply exchange on the POSIX build, against movra-sim
// on a pseudo-terminal:
//
//   BM_QueryGetPos     "get pos" through QueryCommand, on a port opened with
//                      OpenSerialPort; counts the allocations per exchange
//   BM_TermiosFloor    the same exchange by a minimal termios client (raw mode,
//                      one write, large blocking reads up to the line feed):
//                      the floor for the exchange
//   BM_TermiosOneByteReads
//                      the termios client with the driver's two fixed traits:
//                      stale input discarded first, one byte per read
//   BM_PtyReadByte, BM_ReadPortByte
//                      one 1-byte read of a pseudo-terminal with the byte
//                      already waiting: read() itself, and platform::ReadPort
//   BM_DiscardInput    platform::DiscardInput on a port with nothing waiting
//   BM_DecodeReplyLine decoding one reply line with DecodeReply
//
// After the runs the ratio of the two exchange means is printed, computed from
// the measured times.  The time is wall time: an exchange waits for the
// simulator, which runs in another process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "link/exchange.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "sim_process.h"

namespace {

using movra::test::Allocations;
using movra::test::SimProcess;

constexpr char kGetPosLine[] = "/1 1 get pos\n";

// One simulator per exchange benchmark, started on first use on the main
// thread (where the benchmarks run) and stopped at exit.
SimProcess& Simulator(std::unique_ptr<SimProcess>& sim) {
    if (!sim) {
        sim = std::make_unique<SimProcess>(std::vector<std::string>{"--warnings", "none"});
    }
    return *sim;
}

std::unique_ptr<SimProcess> gQuerySim;
std::unique_ptr<SimProcess> gFloorSim;
std::unique_ptr<SimProcess> gOneByteSim;

// ---- The exchange through the driver ------------------------------------------

void BM_QueryGetPos(benchmark::State& state) {
    SimProcess& sim = Simulator(gQuerySim);
    movra::platform::Handle port = movra::platform::NoHandle();
    if (movra::OpenSerialPort(&port, sim.PtyPath().c_str()) != movra::PortOutcome::Ready) {
        movra::platform::CloseHandle(port);
        state.SkipWithError("OpenSerialPort failed on the simulator's terminal");
        return;
    }
    movra::StageReply reply{};
    if (movra::QueryCommand(port, &reply, "get pos", 1, 1) !=
        movra::QueryOutcome::Answered) {  // warm-up
        movra::platform::CloseHandle(port);
        state.SkipWithError("the warm-up exchange failed");
        return;
    }
    std::uint64_t allocations = 0;
    std::uint64_t exchanges = 0;
    for (auto _ : state) {
        const std::uint64_t before = Allocations();
        const movra::QueryOutcome outcome = movra::QueryCommand(port, &reply, "get pos", 1, 1);
        allocations += Allocations() - before;
        ++exchanges;
        if (outcome != movra::QueryOutcome::Answered) {
            state.SkipWithError("an exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    movra::platform::CloseHandle(port);
    state.counters["allocs_per_exchange"] = benchmark::Counter(
        exchanges == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(exchanges));
}
BENCHMARK(BM_QueryGetPos)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- The floor: a minimal termios client ----------------------------------------

int OpenRaw(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the whole "get pos" command line.
bool SendGetPos(int fd) {
    const std::size_t length = sizeof kGetPosLine - 1;
    std::size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::write(fd, kGetPosLine + sent, length - sent);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the command and reads the answer with large reads up to its line
// feed.  The answer's length, or -1.
ssize_t FloorExchange(int fd, char (&answer)[256]) {
    if (!SendGetPos(fd)) {
        return -1;
    }
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return -1;
        }
        const void* end = std::memchr(answer + got, '\n', static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        if (end != nullptr) {
            return static_cast<ssize_t>(got);
        }
    }
    return -1;
}

// Runs a hand-written client's exchange against its own simulator.
template <typename Exchange>
void RunClient(benchmark::State& state, SimProcess& sim, Exchange exchange) {
    const int fd = OpenRaw(sim.PtyPath().c_str());
    if (fd < 0) {
        state.SkipWithError("cannot open the simulator's terminal");
        return;
    }
    char answer[256];
    if (exchange(fd, answer) < 0 || answer[0] != '@') {  // warm-up
        ::close(fd);
        state.SkipWithError("the warm-up exchange failed");
        return;
    }
    for (auto _ : state) {
        if (exchange(fd, answer) < 0) {
            state.SkipWithError("an exchange failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    ::close(fd);
}

void BM_TermiosFloor(benchmark::State& state) {
    RunClient(state, Simulator(gFloorSim), FloorExchange);
}
BENCHMARK(BM_TermiosFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- The floor under the one-byte rule ----------------------------------------------
// The driver reads one byte per read and takes nothing after the line feed
// from the port, and it discards stale input before each command.  The same
// minimal client with exactly those two traits shows what they cost by
// themselves.

// tcflush, the write, then one-byte blocking reads up to the line feed.  The
// answer's length, or -1.
ssize_t OneByteExchange(int fd, char (&answer)[256]) {
    if (::tcflush(fd, TCIFLUSH) != 0) {
        return -1;
    }
    if (!SendGetPos(fd)) {
        return -1;
    }
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = ::read(fd, answer + got, 1);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (answer[got++] == '\n') {
            return static_cast<ssize_t>(got);
        }
    }
    return -1;
}

void BM_TermiosOneByteReads(benchmark::State& state) {
    RunClient(state, Simulator(gOneByteSim), OneByteExchange);
}
BENCHMARK(BM_TermiosOneByteReads)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- One byte read with the byte already waiting ------------------------------------
// A pseudo-terminal pair of this process, no simulator: the master side is
// filled in batches (outside the timing), the slave side is read one byte at
// a time, by read() itself and through platform::ReadPort.

constexpr std::size_t kBatchBytes = 1024;

class PtyPair {
  public:
    PtyPair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            return;
        }
        const char* name = ::ptsname(master_);
        if (name != nullptr) {
            slavePath_ = name;
        }
    }
    ~PtyPair() {
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return slavePath_; }

    // Sends a batch and waits until all of it is readable on `slave`.
    bool Fill(int slave) {
        static const std::string batch(kBatchBytes, 'x');
        std::size_t sent = 0;
        while (sent < batch.size()) {
            const ssize_t n = ::write(master_, batch.data() + sent, batch.size() - sent);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        for (int turn = 0; turn < 100000; ++turn) {
            int waiting = 0;
            if (::ioctl(slave, FIONREAD, &waiting) != 0) {
                return false;
            }
            if (static_cast<std::size_t>(waiting) >= kBatchBytes) {
                return true;
            }
        }
        return false;
    }

  private:
    int master_ = -1;
    std::string slavePath_;
};

void BM_PtyReadByte(benchmark::State& state) {
    PtyPair pty;
    const int fd = pty.SlavePath().empty() ? -1 : OpenRaw(pty.SlavePath().c_str());
    if (fd < 0) {
        state.SkipWithError("cannot make a pseudo-terminal");
        return;
    }
    std::size_t left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            const bool filled = pty.Fill(fd);
            state.ResumeTiming();
            if (!filled) {
                state.SkipWithError("cannot fill the pseudo-terminal");
                break;
            }
            left = kBatchBytes;
        }
        unsigned char byte = 0;
        if (::read(fd, &byte, 1) != 1) {
            state.SkipWithError("read() failed");
            break;
        }
        --left;
        benchmark::DoNotOptimize(byte);
    }
    ::close(fd);
}
BENCHMARK(BM_PtyReadByte)->Unit(benchmark::kNanosecond);

void BM_ReadPortByte(benchmark::State& state) {
    PtyPair pty;
    const movra::platform::Handle port = pty.SlavePath().empty()
                                             ? movra::platform::NoHandle()
                                             : movra::platform::OpenPort(pty.SlavePath().c_str());
    if (port == movra::platform::NoHandle()) {
        state.SkipWithError("cannot open a pseudo-terminal as a port");
        return;
    }
    // The handle is the descriptor plus one.
    const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(port) - 1u);
    std::size_t left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            const bool filled = pty.Fill(fd);
            state.ResumeTiming();
            if (!filled) {
                state.SkipWithError("cannot fill the pseudo-terminal");
                break;
            }
            left = kBatchBytes;
        }
        unsigned char byte = 0;
        std::uint32_t count = 0;
        if (!movra::platform::ReadPort(port, &byte, count) || count != 1) {
            state.SkipWithError("ReadPort failed");
            break;
        }
        --left;
        benchmark::DoNotOptimize(byte);
    }
    movra::platform::CloseHandle(port);
}
BENCHMARK(BM_ReadPortByte)->Unit(benchmark::kNanosecond);

// What discarding the (empty) input before each command costs.
void BM_DiscardInput(benchmark::State& state) {
    PtyPair pty;
    const movra::platform::Handle port = pty.SlavePath().empty()
                                             ? movra::platform::NoHandle()
                                             : movra::platform::OpenPort(pty.SlavePath().c_str());
    if (port == movra::platform::NoHandle()) {
        state.SkipWithError("cannot open a pseudo-terminal as a port");
        return;
    }
    for (auto _ : state) {
        if (!movra::platform::DiscardInput(port)) {
            state.SkipWithError("DiscardInput failed");
            break;
        }
    }
    movra::platform::CloseHandle(port);
}
BENCHMARK(BM_DiscardInput)->Unit(benchmark::kNanosecond);

// ---- Decoding one reply line ------------------------------------------------------

void BM_DecodeReplyLine(benchmark::State& state) {
    char line[movra::kLineBytes] = "@01 2 OK IDLE -- 12345";
    movra::StageReply reply{};
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(line);
        const std::uint64_t before = Allocations();
        const movra::DecodeOutcome decoded = movra::DecodeReply(&reply, line);
        allocations += Allocations() - before;
        if (decoded != movra::DecodeOutcome::Decoded) {
            state.SkipWithError("the line did not decode");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.counters["allocs_per_decode"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecodeReplyLine)->Unit(benchmark::kNanosecond);

// ---- Reporting -----------------------------------------------------------------------

// The console report, keeping each benchmark's mean wall time per iteration
// (in nanoseconds): the "mean" aggregate when there are repetitions, else the
// average of its runs.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred) {
                continue;
            }
            const double ns =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            Figure& figure = figures_[run.run_name.function_name];
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "mean") {
                    figure.mean = ns;
                    for (const auto& [counter, value] : run.counters) {
                        figure.meanCounters[counter] = value.value;
                    }
                }
            } else {
                figure.sum += ns;
                ++figure.runs;
                for (const auto& [counter, value] : run.counters) {
                    double& highest = figure.highest[counter];
                    highest = std::max(highest, value.value);
                }
            }
        }
    }

    // The mean in nanoseconds; false when the benchmark did not run.
    bool Mean(const std::string& name, double& ns) const {
        const auto found = figures_.find(name);
        if (found == figures_.end()) {
            return false;
        }
        const Figure& f = found->second;
        if (f.mean >= 0) {
            ns = f.mean;
            return true;
        }
        if (f.runs == 0) {
            return false;
        }
        ns = f.sum / f.runs;
        return true;
    }

    // The highest value of a counter over the benchmark's runs or, when only
    // the aggregates were reported, its mean (for a count that is never
    // negative, 0 either way means 0 in every run); false when not reported.
    bool Counter(const std::string& name, const std::string& counter, double& value) const {
        const auto found = figures_.find(name);
        if (found == figures_.end()) {
            return false;
        }
        for (const auto* values : {&found->second.highest, &found->second.meanCounters}) {
            const auto entry = values->find(counter);
            if (entry != values->end()) {
                value = entry->second;
                return true;
            }
        }
        return false;
    }

  private:
    struct Figure {
        double mean = -1;
        double sum = 0;
        int runs = 0;
        std::map<std::string, double> highest;
        std::map<std::string, double> meanCounters;
    };
    std::map<std::string, Figure> figures_;
};

const char* Verdict(bool met) {
    return met ? "target met" : "target MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    // Trace output would be part of every exchange; the benchmark measures
    // the exchange without it.
    ::unsetenv("MOVRA_TRACE");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const auto options = ::isatty(STDOUT_FILENO) == 1 ? CollectingReporter::OO_ColorTabular
                                                      : CollectingReporter::OO_Tabular;
    CollectingReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    double exchange = 0;
    double floor = 0;
    if (reporter.Mean("BM_QueryGetPos", exchange) && reporter.Mean("BM_TermiosFloor", floor) &&
        floor > 0) {
        const double ratio = exchange / floor;
        std::printf("exchange mean: %.2f us, floor mean: %.2f us\n", exchange / 1000.0,
                    floor / 1000.0);
        std::printf("exchange/floor ratio: %.2f (target at most 1.30: %s)\n", ratio,
                    Verdict(ratio <= 1.3));
    }
    double oneByte = 0;
    if (reporter.Mean("BM_QueryGetPos", exchange) &&
        reporter.Mean("BM_TermiosOneByteReads", oneByte) && oneByte > 0) {
        std::printf("one-byte floor mean: %.2f us; exchange/one-byte floor ratio: %.2f\n",
                    oneByte / 1000.0, exchange / oneByte);
    }
    double allocations = 0;
    if (reporter.Counter("BM_QueryGetPos", "allocs_per_exchange", allocations)) {
        std::printf("allocations per exchange: %g (target 0: %s)\n", allocations,
                    Verdict(allocations == 0.0));
    }
    double decode = 0;
    if (reporter.Mean("BM_DecodeReplyLine", decode)) {
        std::printf("decode mean: %.1f ns (target under 100 ns: %s)\n", decode,
                    Verdict(decode < 100.0));
    }
    gQuerySim.reset();
    gFloorSim.reset();
    gOneByteSim.reset();
    return 0;
}
