// What a long start-up homing costs the host process, and how exact the poll
// pause is, on the POSIX build against movra-sim on a pseudo-terminal.
//
// OpenDriver runs with a settings file (in a temporary application-data
// folder) that names the simulator's terminal and asks for homing on every
// start; the simulator stays BUSY for --home-time milliseconds.  Around the
// call the process CPU time is measured against the wall time.  The pause is
// measured twice: from the simulator's log, where consecutive status polls
// ("/1 0 \n") lie one pause plus one exchange apart, and by timing
// platform::SleepMilliseconds(100) directly --sleeps times.
//
// Usage: movra_homing_bench [--home-time MS] [--sleeps N]
// The figures are reported, with "target met" or "target MISSED" lines; the
// exit status is 0 whenever the measurement itself worked.
#include <movra/driver.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/homing.h"
#include "platform/platform.h"
#include "sim_process.h"

namespace {

constexpr double kPauseMs = movra::kHomingPollPauseMilliseconds;
constexpr double kPauseLimitMs = 110.0;
constexpr double kCpuShareLimit = 0.01;

double Seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

struct Spread {
    double min = 0;
    double mean = 0;
    double max = 0;
    std::size_t count = 0;
};

Spread SpreadOf(const std::vector<double>& values) {
    Spread s;
    s.count = values.size();
    if (values.empty()) {
        return s;
    }
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    s.mean = sum / static_cast<double>(values.size());
    return s;
}

const char* Verdict(bool met) {
    return met ? "target met" : "target MISSED";
}

void PrintPauses(const char* what, const Spread& s) {
    std::printf("%s: %zu pauses, min %.3f ms, mean %.3f ms, max %.3f ms\n", what, s.count, s.min,
                s.mean, s.max);
    if (s.count > 0) {
        std::printf("  each within %.0f to %.0f ms: %s\n", kPauseMs, kPauseLimitMs,
                    Verdict(s.min >= kPauseMs && s.max <= kPauseLimitMs));
    }
}

bool ReadCount(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value > 0;
}

int Run(long homeTimeMs, long sleeps) {
    // The trace would add its own output to every exchange.
    ::unsetenv("MOVRA_TRACE");

    movra::test::SimProcess sim({"--home-time", std::to_string(homeTimeMs)});

    std::string appData = (std::filesystem::temp_directory_path() / "movra-homing-XXXXXX").string();
    if (::mkdtemp(appData.data()) == nullptr) {
        std::fprintf(stderr, "movra_homing_bench: cannot create a temporary folder\n");
        return 1;
    }
    const std::filesystem::path folder = std::filesystem::path(appData) / "Movra Technologies";
    std::filesystem::create_directories(folder);
    {
        std::ofstream settings(folder / "MetaMorph.ini");
        settings << "[port]\nname=" << sim.PtyPath() << "\n[MM]\nhome on startup=always\n";
    }
    ::setenv("APPDATA", appData.c_str(), 1);

    rusage usageBefore{};
    ::getrusage(RUSAGE_SELF, &usageBefore);
    const double wallBefore = Seconds(CLOCK_MONOTONIC);
    const double cpuBefore = Seconds(CLOCK_PROCESS_CPUTIME_ID);

    DriverHandle handle = MOVRA_NO_DRIVER;
    const int opened = OpenDriver(&handle);

    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
    const double wall = Seconds(CLOCK_MONOTONIC) - wallBefore;
    rusage usageAfter{};
    ::getrusage(RUSAGE_SELF, &usageAfter);

    const bool homed = opened == 1 && handle != MOVRA_NO_DRIVER;
    if (homed) {
        CloseDriver(handle);
    }

    // Status polls from the simulator's log; the log stamps are milliseconds.
    std::vector<double> pollTimes;
    const std::vector<std::string> lines = sim.LogLines();
    for (const std::string& line : lines) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, std::string::npos, "/1 0 \\n") == 0) {
            pollTimes.push_back(std::strtod(line.c_str(), nullptr));
        }
    }
    std::vector<double> logPauses;
    for (std::size_t i = 1; i < pollTimes.size(); ++i) {
        logPauses.push_back(pollTimes[i] - pollTimes[i - 1]);
    }
    sim.Stop();
    std::filesystem::remove_all(appData);

    if (!homed) {
        std::fprintf(stderr, "movra_homing_bench: OpenDriver did not hand over a driver\n");
        return 1;
    }

    // The pause itself, timed directly.
    std::vector<double> sleepTimes;
    for (long i = 0; i < sleeps; ++i) {
        const double before = Seconds(CLOCK_MONOTONIC);
        movra::platform::SleepMilliseconds(movra::kHomingPollPauseMilliseconds);
        sleepTimes.push_back((Seconds(CLOCK_MONOTONIC) - before) * 1000.0);
    }

    const double user = Seconds(usageAfter.ru_utime) - Seconds(usageBefore.ru_utime);
    const double system = Seconds(usageAfter.ru_stime) - Seconds(usageBefore.ru_stime);
    const double share = wall > 0 ? cpu / wall : 0;
    std::printf("homing: simulator busy for %ld ms, %zu status polls, %zu commands in all\n",
                homeTimeMs, pollTimes.size(), lines.size());
    std::printf("OpenDriver wall time: %.3f s\n", wall);
    std::printf("OpenDriver CPU time: %.3f ms (user %.3f ms, system %.3f ms by getrusage)\n",
                cpu * 1000.0, user * 1000.0, system * 1000.0);
    std::printf("CPU share of wall time: %.4f %% (target under 1 %%: %s)\n", share * 100.0,
                Verdict(share < kCpuShareLimit));
    PrintPauses("pause plus exchange, from the simulator's log", SpreadOf(logPauses));
    PrintPauses("SleepMilliseconds(100), timed directly", SpreadOf(sleepTimes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long homeTimeMs = 4000;
    long sleeps = 30;
    for (int i = 1; i < argc; ++i) {
        long* const option = std::strcmp(argv[i], "--home-time") == 0 ? &homeTimeMs
                             : std::strcmp(argv[i], "--sleeps") == 0  ? &sleeps
                                                                      : nullptr;
        if (option != nullptr && i + 1 < argc && ReadCount(argv[i + 1], *option)) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: movra_homing_bench [--home-time MS] [--sleeps N]\n");
            return 2;
        }
    }
    try {
        return Run(homeTimeMs, sleeps);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "movra_homing_bench: %s\n", e.what());
        return 1;
    }
}
