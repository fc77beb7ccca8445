// --watch: the host's own reads, repeated through the driver's entry points
// at the line's pace, each exchange classified by what the driver's exchange
// met on the line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace movra::doctor {
struct Context;
}

namespace movra::doctor::watch {

// The ways an exchange fails, in the order the table shows them.
enum class Kind { NoAnswer, Late, Garbled, OtherDevice, Refused };
inline constexpr std::size_t kKindCount = 5;

struct KindRow {
    Kind kind;
    const char* id;      // as --json names it
    const char* label;   // as the table and the report name it
    const char* colour;  // in the report's drawings
};
inline constexpr KindRow kKindRows[kKindCount] = {
    {Kind::NoAnswer, "no-answer", "no answer", "#c0392b"},
    {Kind::Late, "late", "late past the time-out", "#e67e22"},
    {Kind::Garbled, "garbled", "garbled", "#8e44ad"},
    {Kind::OtherDevice, "other-device", "another device's or axis's answer", "#2471a3"},
    {Kind::Refused, "refused", "refused", "#7f8c8d"},
};
const KindRow& RowOf(Kind kind);

// How long to watch: a number of exchanges or a duration.
struct Limit {
    long exchanges = 0;  // 0: watch for `seconds`
    double seconds = 0;
};
// "1000", "30s", "5m"; nothing when the text is neither.
std::optional<Limit> ParseLimit(const std::string& text);

// One exchange as the watch saw it.
struct Exchange {
    double atSeconds = 0;  // since the watch began
    double ms = 0;         // from the command's first byte out to the answer's end
    std::optional<Kind> failure;
    bool usedByDriver = false;  // the read succeeded with this answer all the same
    int wireBytes = 0;          // sent and received
};

enum class Ending {
    Done,              // the count or the time was reached
    LineLost,          // the port reported an error
    StoppedAnswering,  // several exchanges in a row got no answer
    NotRun,
};

struct Summary {
    std::string port;
    int baudRate = 0;
    unsigned timeoutMs = 0;
    std::vector<Exchange> exchanges;
    std::array<int, kKindCount> failures{};
    int usedByDriver = 0;  // other-device answers the driver took as its own
    int notices = 0;       // notices the driver showed meanwhile
    double seconds = 0;
    Ending ending = Ending::NotRun;
    std::string notRun;  // why the watch did not run

    int Failed() const;
    int Count(Kind kind) const { return failures[static_cast<std::size_t>(kind)]; }
};

// Answer times of the exchanges answered in time, in milliseconds.
struct Latency {
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
};
Latency LatencyOf(const Summary& summary);
// The line's floor for a typical exchange: its bytes at the baud rate, 10 bits each.
double WireMs(const Summary& summary);

// Told after every read, and once more at the end with `final` set.
using Progress = std::function<void(const Summary& soFar, bool final)>;

// Watches the configured port that the checks left open, with the settings
// they read; a Summary with NotRun and the reason when the checks found no
// controller to watch.
Summary WatchLine(const Context& context, const Limit& limit, const Progress& progress);

// The exit status of a watch: 0 clean, kFailuresStatus or kLostStatus.
inline constexpr int kFailuresStatus = 3;
inline constexpr int kLostStatus = 4;
int ExitStatus(const Summary& summary);

// The verdict: one sentence for the line, then the likely causes, one per kind met.
std::vector<std::string> Verdict(const Summary& summary);
std::string Headline(const Summary& summary);
// A note when the answers came faster than the wire allows; empty otherwise.
std::string FloorNote(const Summary& summary);
std::string TextTable(const Summary& summary);
std::string JsonObject(const Summary& summary);

// 1,000 as a person reads it.
std::string Grouped(long number);

}  // namespace movra::doctor::watch

namespace movra::doctor::watch {

// The watch's progress on standard error: one line rewritten in place at a
// terminal; on a pipe, one line every few seconds.
class ProgressLine {
  public:
    explicit ProgressLine(bool terminal) : terminal_(terminal) {}
    void Show(const Summary& soFar, bool final);

  private:
    bool terminal_;
    double lastShown_ = -1;
    std::size_t shownLength_ = 0;
};

}  // namespace movra::doctor::watch
