// What movra-doctor --watch costs per exchange, against movra-sim on a
// pseudo-terminal:
//
//   module   the host's reads (position and range of X and Y, in the watch's
//            order) through the entry points of the driver's POSIX build,
//            opened with OpenDriver: the module's own exchange
//   watch    movra-doctor --watch N --json on the same simulator: its own
//            timing of the watch (from its first exchange to its last), with
//            the watcher told of every exchange, the classification, the
//            progress line and the trace capture
//
// The two alternate, --rounds times; the medians of the per-exchange times
// are compared (target: the watch at most 5 % dearer), and the watch's answer
// times are shown beside the wire's floor at the configured baud rate.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <movra/driver.h>

#include "sim_process.h"

namespace {

constexpr int kExchangesPerRound = 6;  // position (1) and range (2) of each axis

struct Options {
    std::string doctor;
    long exchanges = 20000;
    int rounds = 5;
};

// Settings naming the simulator's terminal, in an application-data folder of
// the simulator's own; the driver and the doctor both read it through APPDATA.
void WriteSettings(const movra::test::SimProcess& sim) {
    const std::filesystem::path appData = std::filesystem::path(sim.Folder()) / "appdata";
    std::filesystem::create_directories(appData / "Movra Technologies");
    std::ofstream(appData / "Movra Technologies" / "MetaMorph.ini")
        << "[port]\nname=" << sim.PtyPath() << "\nbaudrate=115200\n[device]\nnumber=1\n"
        << "axisX=2\naxisY=1\n[MM]\nhome on startup=never\n";
    setenv("APPDATA", appData.c_str(), 1);
    unsetenv("MOVRA_TRACE");
}

// The module's own: seconds per exchange, or a negative number when it failed.
double ModulePerExchange(long exchanges) {
    DriverHandle handle = MOVRA_NO_DRIVER;
    if (OpenDriver(&handle) != 1 || handle == MOVRA_NO_DRIVER) {
        return -1;
    }
    const auto started = std::chrono::steady_clock::now();
    long made = 0;
    bool ok = true;
    while (made < exchanges) {
        for (int index = 0; index < 2; ++index) {
            double position = 0;
            double minimum = 0;
            double maximum = 0;
            ok = ok && ContinuousGetPosition(handle, index, &position) == 1;
            ok = ok && ContinuousGetRange(handle, index, &minimum, &maximum) == 1;
        }
        made += kExchangesPerRound;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    CloseDriver(handle);
    return ok ? seconds / static_cast<double>(made) : -1;
}

// The number after "key": in the watch object of the doctor's JSON.
double Field(const std::string& json, const std::string& key) {
    const std::size_t watch = json.find("\"watch\":");
    const std::size_t at = json.find("\"" + key + "\": ", watch == std::string::npos ? 0 : watch);
    return watch == std::string::npos || at == std::string::npos
               ? -1
               : std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

struct WatchRun {
    double perExchange = -1;
    double p50 = 0;
    double p99 = 0;
    double wire = 0;
};

WatchRun Watch(const Options& options) {
    const std::string command =
        options.doctor + " --json --watch " + std::to_string(options.exchanges) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string json;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        json.append(buffer, n);
    }
    if (pclose(pipe) != 0 || Field(json, "failed") != 0) {
        return {};
    }
    return {Field(json, "seconds") / Field(json, "exchanges"), Field(json, "p50"),
            Field(json, "p99"), Field(json, "wire_ms")};
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--doctor") {
            options.doctor = argv[i + 1];
        } else if (name == "--exchanges") {
            options.exchanges = std::atol(argv[i + 1]);
        } else if (name == "--rounds") {
            options.rounds = std::atoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    return !options.doctor.empty() && options.exchanges > 0 && options.rounds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: movra_watch_bench --doctor PATH [--exchanges N (20000)] "
                     "[--rounds R (5)]\n");
        return 2;
    }
    movra::test::SimProcess sim({"--warnings", "none"});
    WriteSettings(sim);
    std::vector<double> module;
    std::vector<double> watch;
    WatchRun last;
    for (int round = 0; round < options.rounds; ++round) {
        module.push_back(ModulePerExchange(options.exchanges));
        last = Watch(options);
        watch.push_back(last.perExchange);
        if (module.back() <= 0 || watch.back() <= 0) {
            std::fprintf(stderr, "round %d failed: module %g, watch %g\n", round, module.back(),
                         watch.back());
            return 1;
        }
    }
    const double ours = Median(watch) * 1e6;
    const double theirs = Median(module) * 1e6;
    const double ratio = ours / theirs;
    std::printf("module's own exchange: %.1f us (median of %d rounds of %ld)\n", theirs,
                options.rounds, options.exchanges);
    std::printf("watch's exchange:      %.1f us\n", ours);
    std::printf("watch/module ratio: %.3f (target at most 1.05: %s)\n", ratio,
                ratio <= 1.05 ? "target met" : "target MISSED");
    std::printf(
        "watch answer time p50 %.3f ms, p99 %.3f ms; the wire's floor %.3f ms at 115200 "
        "baud (a pseudo-terminal carries bytes faster than any serial line)\n",
        last.p50, last.p99, last.wire);
    return 0;
}
