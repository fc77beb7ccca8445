// The fault campaign's oracle: a model of the simulated controller, of the
// serial line between it and the driver (with one injected fault), and of
// what the driver's entry points do with the answers.  Each test runs the
// model beside the real driver and compares results, notices, traces, the
// lines the controller received and the time taken.
//
// The model is written from what the driver is meant to do, not from its
// code: the command/answer exchange with its 2000 ms read time-out, the
// discarding of pending input before each command, the line decoding, the
// warning clearance, start-up homing and the axis operations.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "texts.h"

namespace movra::campaign {

inline constexpr double kReadTimeoutMs = 2000;
inline constexpr double kPollPauseMs = 100;
inline constexpr int kDevice = 1;

// ---- faults ----------------------------------------------------------------------

enum class FaultKind {
    None,      // no fault: the exchange as the controller answers it
    Silent,    // no answer at all
    Late,      // the answer, after the read time-out has run out
    Slow,      // the answer byte by byte, each well within the read time-out
    Garbage,   // a line of noise
    BadKind,   // a well-formed line whose first character names no line kind
    Overlong,  // the answer padded beyond the receive buffer
    BareLf,    // the answer ended by a line feed without carriage return
    LfAlone,   // a line feed and nothing else
    Refusal,   // a refusal (reply flag RJ) in place of the answer
    Hangup,    // the controller closes the line instead of answering
};

inline constexpr FaultKind kAllFaults[] = {
    FaultKind::Silent,  FaultKind::Late,     FaultKind::Slow,   FaultKind::Garbage,
    FaultKind::BadKind, FaultKind::Overlong, FaultKind::BareLf, FaultKind::LfAlone,
    FaultKind::Refusal, FaultKind::Hangup,
};

inline constexpr double kLateMs = 2300;
inline constexpr double kSlowGapMs = 120;
inline constexpr int kOverlongLength = 70;

const char* FaultName(FaultKind kind);

// The bytes that raw faults send for an exchange with `axis`.
std::string GarbageBytes();
std::string BadKindBytes(int axis);
std::string RefusalBytes(int axis);

// The simulator's control command that puts `kind` on the answer to the
// command numbered `index` (0: the first command after arming), once.
std::string FaultCommand(FaultKind kind, int index, int axis);

// ---- what the operator and the developer see ---------------------------------

struct Notice {
    std::string caption;  // empty when the notice has none
    std::string text;
    bool operator==(const Notice&) const = default;
};

inline void PrintTo(const Notice& notice, std::ostream* out) {
    *out << "{\"" << notice.caption << "\", \"" << notice.text << "\"}";
}

struct Record {
    std::string trace;
    std::vector<Notice> notices;
};

// ---- the controller --------------------------------------------------------------

// A decoded answer line, as the driver's callers see it.
struct Reply {
    std::string replyFlag;
    std::string status;
    std::string warningFlag;
    std::string data;
};

// The simulated controller: device 1 with axes 1 and 2, answering
// "@01 <axis> <OK|RJ> <IDLE|BUSY> <first pending warning or --> <data>".
class ControllerModel {
  public:
    struct Setup {
        std::vector<std::string> warnings;  // pending flags, in order
        long long position1 = 1234;
        long long minimum1 = -500;
        long long maximum1 = 98765;
        int homeTimeMs = 190;
    };

    explicit ControllerModel(Setup setup);

    // The simulator options that start it in this state.
    std::vector<std::string> SimArgs() const;

    // Carries out one command received at Now() and gives the answer line
    // without its carriage return and line feed.
    std::string Answer(const std::string& command, int axis);

    double Now() const { return now_; }
    void Advance(double ms) { now_ += ms; }
    void SetWarnings(std::vector<std::string> warnings) { warnings_ = std::move(warnings); }
    const std::vector<std::string>& Warnings() const { return warnings_; }

  private:
    struct Axis {
        int number;
        long long position;
        long long minimum;
        long long maximum;
    };

    Axis* Find(int number);
    bool Homing();
    std::string WarningList() const;

    Setup setup_;
    std::vector<std::string> warnings_;
    Axis axes_[2];
    std::optional<double> homingUntil_;
    double now_ = 0;
};

// ---- the line, with at most one fault --------------------------------------------

struct FaultAt {
    FaultKind kind = FaultKind::None;
    int index = 0;  // the command whose answer it hits, counted from arming
};

// One entry point's worth of exchanges as QueryCommand performs them.
class LinkModel {
  public:
    LinkModel(ControllerModel& controller, Record& record, FaultAt fault);

    // One exchange: the command line traced and sent, the answer read and
    // decoded.  The decoded reply, or nothing when the exchange failed (its
    // trace line written).
    std::optional<Reply> Query(const std::string& command, int axis);

    void Sleep(double ms) { controller_.Advance(ms); }

    // The lines the controller received, in order.
    const std::vector<std::string>& Received() const { return received_; }
    // Exchanges that waited out the read time-out.
    int Timeouts() const { return timeouts_; }
    bool HungUp() const { return hungUp_; }
    // Whether the fault has been applied to an answer.
    bool FaultHit() const { return faultHit_; }

  private:
    struct Late {
        std::string bytes;
        double arrivesAt;
    };

    // What ReceiveLine and DecodeReply make of the bytes that arrive.
    std::optional<Reply> Take(const std::string& bytes);

    ControllerModel& controller_;
    Record& record_;
    FaultAt fault_;
    int commands_ = 0;
    int timeouts_ = 0;
    bool hungUp_ = false;
    bool faultHit_ = false;
    std::optional<Late> late_;
    std::vector<std::string> received_;
};

// Decodes a received line's content as the driver does; nothing when the
// line is refused.  Exposed for the model's own tests.
std::optional<Reply> DecodeLine(const std::string& content);

// ---- the driver ----------------------------------------------------------------------

// What one entry point gives back.
struct Outcome {
    int result = 0;
    bool accepted = false;  // OpenDriver: the host got a handle
    std::optional<double> position;
    std::optional<double> minimum;
    std::optional<double> maximum;
};

enum class Homing { Always, IfNecessary, Never };

class DriverModel {
  public:
    DriverModel(LinkModel& link, Record& record) : link_(link), record_(record) {}

    // OpenDriver from the start-up homing stage on (the settings and the port
    // are fine in the campaign).
    Outcome Open(Homing homing);
    Outcome GetPosition(int axis);
    Outcome GetRange(int axis);
    Outcome SetPosition(int axis, double target);

  private:
    int ClearWarnings();
    int HomeStage();
    int Range(int axis, Outcome& outcome);
    void Trace(const std::string& text) { record_.trace += text; }
    void Show(const std::string& caption, const std::string& text) {
        record_.notices.push_back({caption, text});
    }

    LinkModel& link_;
    Record& record_;
};

using namespace texts;

}  // namespace movra::campaign
