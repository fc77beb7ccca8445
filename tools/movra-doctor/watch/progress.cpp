#include <chrono>
#include <cstdio>

#include "watch/watch.h"

namespace movra::doctor::watch {

namespace {

// How often the progress is told on a pipe, in seconds.
constexpr double kPipeEvery = 5;
// How often the line is redrawn at a terminal, in seconds: often enough to
// look live, seldom enough to cost the exchanges nothing.
constexpr double kTerminalEvery = 0.1;

double Now() {
    static const auto started = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::string ProgressText(const Summary& soFar) {
    const Latency latency = LatencyOf(soFar);
    char text[160];
    std::snprintf(text, sizeof text, "watch: %s exchanges, %s failed, p50 %.2f ms, p99 %.2f ms",
                  Grouped(static_cast<long>(soFar.exchanges.size())).c_str(),
                  Grouped(soFar.Failed()).c_str(), latency.p50, latency.p99);
    return text;
}

}  // namespace

void ProgressLine::Show(const Summary& soFar, bool final) {
    if (soFar.ending == Ending::NotRun && soFar.exchanges.empty()) {
        return;
    }
    const double now = Now();
    if (terminal_) {
        if (final) {
            std::fprintf(stderr, "\r%-*s\r", static_cast<int>(shownLength_), "");
        } else if (now - lastShown_ >= kTerminalEvery) {
            const std::string text = ProgressText(soFar);
            std::fprintf(stderr, "\r%-*s\r%s", static_cast<int>(shownLength_), "", text.c_str());
            shownLength_ = text.size();
            lastShown_ = now;
        }
    } else if (final || lastShown_ < 0 || now - lastShown_ >= kPipeEvery) {
        std::fprintf(stderr, "%s%s\n", ProgressText(soFar).c_str(), final ? " (done)" : "");
        lastShown_ = now;
    }
    std::fflush(stderr);
}

}  // namespace movra::doctor::watch
