/*
 * Repeats a host's position and range reads on the open port until a limit is met or the line goes
 * quiet, and sums up what happened. WatchLine prepares settings and port, then Watch registers a
 * Recorder with the exchange code. While a read runs, the callbacks collect timings; once it
 * returns, File classifies them, counts failures and decides whether to go on. LatencyOf, WireMs
 * and ExitStatus work from the finished Summary. The reads take device and axis from the global
 * stageSettings, which must therefore be set before Watch starts.
 */
#include "watch/watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "captured_notices.h"
#include "context.h"
#include "link/axis_reads.h"
#include "link/exchange.h"
#include "probe.h"

namespace movra::doctor::watch {

namespace {

using Clock = std::chrono::steady_clock;

// Exchanges in a row without an answer after which the controller is taken
// to have gone: the watch ends rather than wait out every time-out.
constexpr int kSilentInARow = 5;

// The reads a host makes of each axis, through the driver's own code: what
// ContinuousGetPosition and ContinuousGetRange run once their arguments are
// checked.  The range read leaves flagged warnings on the controller, as every
// read of the doctor's does.
struct Read {
    const char* what;
    bool (*run)(platform::Handle port, std::int32_t axis);
};
// The values read are dropped; what counts is whether the driver's code accepted the answer. The
// lambdas must stay without captures to convert to the plain function pointer in Read.
constexpr Read kReads[] = {
    {"position",
     [](platform::Handle port, std::int32_t axis) {
         double position = 0;
         return ReadAxisPosition(port, stageSettings.deviceNumber, axis, position) ==
                PositionStep::Read;
     }},
    {"range",
     [](platform::Handle port, std::int32_t axis) {
         double minimum = 0;
         double maximum = 0;
         return ReadAxisRange(port, stageSettings.deviceNumber, axis, minimum, maximum, nullptr,
                              LeaveFlaggedWarnings) == RangeStep::Read;
     }},
};

// The axes the host's two components stand for.
std::int32_t AxisOfComponent(std::size_t index) {
    return index == 0 ? stageSettings.axisX : stageSettings.axisY;
}
constexpr std::size_t kComponents = 2;

// What the exchange code tells while one read runs.
struct Recorder {
    Clock::time_point watchBegan;
    Clock::time_point began;
    // A read may make more than one exchange, so they are gathered here until File has dealt with
    // them.
    std::vector<std::pair<ExchangeDetail, Exchange>> seen;

    static void Began(void* self) { static_cast<Recorder*>(self)->began = Clock::now(); }
    static void Ended(void* self, const ExchangeDetail& detail) {
        auto& recorder = *static_cast<Recorder*>(self);
        // The clock is read before any bookkeeping, so that the measured time covers the exchange
        // and not the work of recording it.
        const auto now = Clock::now();
        Exchange exchange;
        exchange.atSeconds =
            std::chrono::duration<double>(recorder.began - recorder.watchBegan).count();
        exchange.ms = std::chrono::duration<double, std::milli>(now - recorder.began).count();
        exchange.wireBytes = detail.bytesSent + detail.bytesReceived;
        recorder.seen.emplace_back(detail, exchange);
    }
};

// After a time-out: whether the rest of an answer comes within one more
// time-out.  The driver has given up on it by then; the line has not.
bool CameLate(platform::Handle port) {
    int length = 0;
    return ReceiveLine(port, nullptr, length) == ReceiveOutcome::Received;
}

// An empty result means a good answer. The order of the tests settles mixed cases: a damaged line
// is Garbled whatever device it names, and a refusal from another device counts as OtherDevice.
// For NoByte and CutShort this listens on the port again, so it has to run after the read has
// returned.
std::optional<Kind> Classify(const ExchangeDetail& detail, platform::Handle port) {
    switch (detail.end) {
        case ExchangeEnd::Answered:
            if (detail.kind != '@' || !detail.carriageReturn) {
                return Kind::Garbled;  // a line cut at its end still decodes
            }
            if (detail.answerDevice != detail.device || detail.answerAxis != detail.axis) {
                return Kind::OtherDevice;
            }
            return detail.refused ? std::optional(Kind::Refused) : std::nullopt;
        case ExchangeEnd::NotTheAnswer:
            return Kind::OtherDevice;
        case ExchangeEnd::NoByte:
            return CameLate(port) ? Kind::Late : Kind::NoAnswer;
        case ExchangeEnd::CutShort:
            return CameLate(port) ? Kind::Late : Kind::Garbled;
        case ExchangeEnd::LineFeedAlone:
        case ExchangeEnd::Overlong:
        case ExchangeEnd::Undecodable:
            return Kind::Garbled;
        case ExchangeEnd::NotSent:
        case ExchangeEnd::ReadFailed:
            return Kind::NoAnswer;
    }
    return Kind::NoAnswer;
}

// Files the exchanges of one read; false once the line is lost.
bool File(Recorder& recorder, bool readSucceeded, platform::Handle port, Summary& summary,
          int& silentInARow) {
    for (auto& [detail, exchange] : recorder.seen) {
        exchange.failure = Classify(detail, port);
        if (exchange.failure) {
            ++summary.failures[static_cast<std::size_t>(*exchange.failure)];
        }
        // The read as a whole reported success although this answer came from elsewhere, so the
        // driver took it for its own.
        if (exchange.failure == Kind::OtherDevice && readSucceeded) {
            exchange.usedByDriver = true;
            ++summary.usedByDriver;
        }
        // The run carries over from read to read through the reference. Any other outcome, a late
        // answer included, sets it back to 0.
        silentInARow = exchange.failure == Kind::NoAnswer ? silentInARow + 1 : 0;
        summary.exchanges.push_back(exchange);
        // Tested after the exchange has been filed, so that the one that lost the line still
        // appears in the figures.
        if (detail.end == ExchangeEnd::ReadFailed || detail.end == ExchangeEnd::NotSent) {
            summary.ending = Ending::LineLost;
            return false;
        }
    }
    // Without this the next read would file the same exchanges again.
    recorder.seen.clear();
    if (silentInARow >= kSilentInARow) {
        summary.ending = Ending::StoppedAnswering;
        return false;
    }
    return true;
}

// A count of exchanges takes precedence over a duration. Watch asks after whole reads, so the
// final number can lie a little above the limit.
bool LimitReached(const Limit& limit, const Summary& summary, Clock::time_point began) {
    if (limit.exchanges > 0) {
        return static_cast<long>(summary.exchanges.size()) >= limit.exchanges;
    }
    return std::chrono::duration<double>(Clock::now() - began).count() >= limit.seconds;
}

// Why the checks leave nothing to watch; empty when there is a controller.
std::string NothingToWatch(const Context& context) {
    if (!context.settings || !context.port.IsOpen()) {
        return "the configured port did not open";
    }
    if (!context.talking || !context.asConfigured) {
        return "no controller answers at the settings' own port, baud rate and device number";
    }
    return {};
}

void Watch(Summary& summary, platform::Handle port, const Limit& limit, const Progress& progress) {
    Recorder recorder;
    recorder.watchBegan = Clock::now();
    // The exchange code holds pointers to this watcher and to the recorder, both local, so
    // WatchExchanges(nullptr) has to run before the function returns.
    const ExchangeWatcher watcher{&Recorder::Began, &Recorder::Ended, &recorder};
    WatchExchanges(&watcher);
    int silentInARow = 0;
    bool going = true;
    while (going) {
        // One round is four reads: at / 2 picks the component and at % 2 the read, giving X
        // position, X range, Y position, Y range.
        for (std::size_t at = 0; going && at < kComponents * std::size(kReads); ++at) {
            const Read& read = kReads[at % std::size(kReads)];
            const bool succeeded = read.run(port, AxisOfComponent(at / std::size(kReads)));
            summary.notices += static_cast<int>(TakeNotices().size());
            // File goes first because it adds the exchanges that LimitReached counts, and because
            // a lost line must end the watch whatever the limit says.
            going = File(recorder, succeeded, port, summary, silentInARow) &&
                    !LimitReached(limit, summary, recorder.watchBegan);
            progress(summary, false);
        }
    }
    WatchExchanges(nullptr);
    summary.seconds = std::chrono::duration<double>(Clock::now() - recorder.watchBegan).count();
    // File sets an ending when the line fails; if none was set, the limit ended the watch.
    if (summary.ending == Ending::NotRun) {
        summary.ending = Ending::Done;
    }
}

// Picks the nearest existing value without interpolating; `sorted` must be in ascending order.
// With 100 values, 0.99 * 99 = 98.01 gives index 98, the second largest. An empty list gives 0.
double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto at =
        static_cast<std::size_t>(std::lround(fraction * static_cast<double>(sorted.size() - 1)));
    return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

// Uses the enum value as an index, so kKindRows must keep the order of Kind.
const KindRow& RowOf(Kind kind) {
    return kKindRows[static_cast<std::size_t>(kind)];
}

// A bare number is a count of exchanges; with s, m or h it is a duration, so 500 means 500
// exchanges and 10m means 600 seconds. 1.5h is refused, as strtol stops at the point and leaves
// ".5h" as the unit. A number too large for long comes back as the largest long and fails the
// upper bound.
std::optional<Limit> ParseLimit(const std::string& text) {
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || number <= 0 || number > 100000000) {
        return std::nullopt;
    }
    const std::string unit(end);
    if (unit.empty()) {
        return Limit{number, 0};
    }
    if (unit == "s" || unit == "m" || unit == "h") {
        const double scale = unit == "s" ? 1 : unit == "m" ? 60 : 3600;
        return Limit{0, static_cast<double>(number) * scale};
    }
    return std::nullopt;
}

int Summary::Failed() const {
    int failed = 0;
    for (const int count : failures) {
        failed += count;
    }
    return failed;
}

Latency LatencyOf(const Summary& summary) {
    std::vector<double> times;
    for (const Exchange& exchange : summary.exchanges) {
        // Missing and late answers would measure the time-out rather than the controller. Answered
        // exchanges have an empty failure, which differs from both kinds, so they are kept.
        if (exchange.failure != Kind::NoAnswer && exchange.failure != Kind::Late) {
            times.push_back(exchange.ms);
        }
    }
    std::sort(times.begin(), times.end());
    return {Percentile(times, 0.50), Percentile(times, 0.95), Percentile(times, 0.99),
            times.empty() ? 0 : times.back()};
}

double WireMs(const Summary& summary) {
    std::vector<double> floors;
    for (const Exchange& exchange : summary.exchanges) {
        if (!exchange.failure && summary.baudRate > 0) {
            // Ten bit times a byte, turned into milliseconds: 20 bytes sent and received at 9600
            // baud take about 20.8 ms. The median of the answered exchanges is returned, or 0 if
            // there are none.
            floors.push_back(exchange.wireBytes * 10.0 * 1000.0 / summary.baudRate);
        }
    }
    std::sort(floors.begin(), floors.end());
    return Percentile(floors, 0.5);
}

Summary WatchLine(const Context& context, const Limit& limit, const Progress& progress) {
    Summary summary;
    summary.timeoutMs = platform::kReadTimeoutMilliseconds;
    summary.notRun = NothingToWatch(context);
    if (!summary.notRun.empty()) {
        progress(summary, true);
        return summary;
    }
    summary.port = Text(context.settings->values.portName);
    summary.baudRate = context.settings->values.baudRate;
    // The driver's own settings, rate and time-outs: the reads are the host's.
    stageSettings = context.settings->values;
    SetBaud(context.port.Get(), summary.baudRate);
    SetAnswerTime(context.port.Get(), platform::kReadTimeoutMilliseconds);
    // Notices left from the checks are thrown away, so that summary.notices counts those raised
    // during the watch.
    TakeNotices();
    if (limit.exchanges > 0) {
        summary.exchanges.reserve(static_cast<std::size_t>(limit.exchanges) + 4);
    }
    Watch(summary, context.port.Get(), limit, progress);
    progress(summary, true);
    return summary;
}

int ExitStatus(const Summary& summary) {
    // Tested before the failures, because a lost or silent line has also counted failed exchanges
    // and would otherwise get the lesser status.
    if (summary.ending == Ending::LineLost || summary.ending == Ending::StoppedAnswering) {
        return kLostStatus;
    }
    return summary.Failed() > 0 || summary.ending == Ending::NotRun ? kFailuresStatus : 0;
}

}  // namespace movra::doctor::watch
