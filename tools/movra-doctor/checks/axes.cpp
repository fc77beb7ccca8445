// Each axis the settings name: the driver's own exchanges with it (its range,
// then its position), which decide the verdict; then the doctor's questions:
// which axes the controller has, for one it lacks, and whether an axis is
// parked, which makes the controller refuse every move of it.
// A move is sent only with --try-moves, and then to where the axis already is.
#include <cstring>
#include <optional>

#include "checks/checks.h"
#include "link/axis_reads.h"
#include "link/exchange.h"
#include "notices/notices.h"
#include "probe.h"
#include "text/decimal.h"

namespace movra::doctor {

namespace {

struct Axis {
    AxisFacts facts;
    std::string label;  // "X (axisX=2)"
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::optional<std::int32_t> position;  // as the driver's position read gave it
    std::string part;                      // the summary's part for it
    bool missing = false;                  // the controller has no such axis
};

// Probes each number the axisX setting allows and keeps those that answer get limit.min without a
// refusal, so it costs one exchange per number. If only 1 and 2 answer, the result is "1, 2". The
// text goes into both the finding and the advice, so it must read well in a sentence even when
// nothing answers.
std::string PresentAxes(const Context& context) {
    std::string present;
    const SettingKey& key = KeyOf(SettingId::AxisX);
    for (int axis = key.minimum; axis <= key.maximum; ++axis) {
        StageReply reply{};
        if (QueryCommand(context.port.Get(), &reply, "get limit.min", Device(context), axis) ==
                QueryOutcome::Answered &&
            !IsRefused(reply)) {
            present += (present.empty() ? "" : ", ") + std::to_string(axis);
        }
    }
    return present.empty() ? "none that answers" : present;
}

// NoSuchAxis is kept apart from Failed because the summary names a missing axis, while a failed
// query leaves its explanation to the findings.
enum class Range { Read, NoSuchAxis, Failed };

// The driver's failed range read (its notice already shown), and what was
// found.
Range RangeFailed(const Axis& axis, const std::string& what, const std::string& fix,
                  Finding& check) {
    AddShown(check, "at every range read and move of " + axis.facts.name);
    check.found.push_back(axis.label + ": " + what);
    check.Fail(fix);
    return Range::Failed;
}

// The driver's range read found no such axis: its notice now; which axes the
// controller has is the doctor's own question, asked once the driver's
// exchanges are over (ReportMissingAxis).
Range NoSuchAxis(Axis& axis, Finding& check) {
    AddShown(check, "at every range read and move of " + axis.facts.name);
    axis.missing = true;
    return Range::NoSuchAxis;
}

void ReportMissingAxis(const Context& context, const Axis& axis, Finding& check) {
    const std::string present = PresentAxes(context);
    check.found.push_back(axis.label + ": the controller has no axis " +
                          std::to_string(axis.facts.axis) + " (it has " + present + ")");
    check.Fail("Change " + Where(context, axis.facts.key) +
               " to one of the controller's axes: " + present + ".");
}

// The two limits, read by the driver's own range read (its exchanges, rules,
// traces and notices); the finding tells why when the controller does not
// give them.
Range ReadRange(const Context& context, Axis& axis, Finding& check) {
    const std::string axisWord = "axis " + std::to_string(axis.facts.axis);
    double minimum = 0;
    double maximum = 0;
    StageReply reply{};
    switch (ReadAxisRange(context.port.Get(), Device(context), axis.facts.axis, minimum, maximum,
                          &reply, LeaveFlaggedWarnings)) {
        case RangeStep::Read:
            axis.minimum = static_cast<std::int32_t>(minimum);
            axis.maximum = static_cast<std::int32_t>(maximum);
            return Range::Read;
        case RangeStep::NoSuchAxis:
            return NoSuchAxis(axis, check);
        case RangeStep::MinimumFailed:
            return RangeFailed(axis, "no answer to get limit.min that the driver can read",
                               "Check the controller and its cable: " + axisWord +
                                   " gives no readable answer to a range query.",
                               check);
        case RangeStep::MinimumRefused:
            return RangeFailed(
                axis, std::string("get limit.min refused: ") + reply.data,
                "Check the controller's state: it refuses a range query on " + axisWord + ".",
                check);
        case RangeStep::MaximumFailed:
            return RangeFailed(axis, "no answer to get limit.max that the driver can read",
                               "Check the controller and its cable: it does not report " +
                                   axisWord + "'s upper limit.",
                               check);
        case RangeStep::MaximumRefused:
            break;
    }
    return RangeFailed(axis, std::string("get limit.max refused: ") + reply.data,
                       "Check the controller's state: it refuses " + axisWord + "'s upper limit.",
                       check);
}

// The driver's own position read, which a host makes first of all; it moves
// nothing.  The driver shows no notice when it fails: the host gets no
// position.
bool ReadPosition(const Context& context, Axis& axis, Finding& check) {
    double position = 0;
    StageReply reply{};
    const PositionStep step =
        ReadAxisPosition(context.port.Get(), Device(context), axis.facts.axis, position, &reply);
    if (step == PositionStep::Read) {
        axis.position = static_cast<std::int32_t>(position);
        return true;
    }
    check.found.push_back(axis.label + ": " +
                          (step == PositionStep::Refused
                               ? std::string("get pos refused: ") + reply.data
                               : std::string("no answer to get pos that the driver can read")) +
                          "; the driver's position read fails, and the host gets no position");
    check.Fail("Check the controller and its cable: axis " + std::to_string(axis.facts.axis) +
               " does not report its position.");
    return false;
}

// --try-moves: a move to where the axis is, clamped to its range as the
// driver clamps it, so that nothing moves; only the answer to a move tells
// of parking on a controller that does not report it.  The move is the
// driver's own exchange: no answer to it fails as the driver's move would.
AxisFacts::Parking TryMove(const Context& context, const Axis& axis, Finding& check) {
    std::int32_t target = *axis.position;
    target = target < axis.minimum ? axis.minimum : (target > axis.maximum ? axis.maximum : target);
    const std::string command = "move abs " + std::to_string(target);
    StageReply reply{};
    if (QueryCommand(context.port.Get(), &reply, command.c_str(), Device(context),
                     axis.facts.axis) == QueryOutcome::Failed) {
        // The doctor's own probe: its late answer must not pass for the next exchange's.
        Settle(context.port.Get());
        check.found.push_back(axis.label + ": no answer to " + command);
        ShowNotice(kCommunicationError, kSetPositionCaption);
        AddShown(check, "at every move of " + axis.facts.name);
        check.Fail("Check the controller and its cable: axis " + std::to_string(axis.facts.axis) +
                   " gives no readable answer to a move.");
        return AxisFacts::Parking::Unknown;
    }
    const std::string answer = std::string(reply.replyFlag) + " " + reply.data;
    check.found.push_back(axis.label + ": " + command + " (where it is) answered " + answer);
    if (std::strcmp(reply.data, "PARKED") == 0) {
        return AxisFacts::Parking::Parked;
    }
    if (IsRefused(reply)) {
        // The driver's move fails so, without a notice: the host's move returns 0.
        check.found.push_back(axis.label +
                              ": the controller refuses a move of it, and the "
                              "driver's move fails");
        check.Fail("Check the controller's state: it refuses to move axis " +
                   std::to_string(axis.facts.axis) + " (" + reply.data + ").");
        return AxisFacts::Parking::Unknown;
    }
    return AxisFacts::Parking::Free;
}

void ReportParked(const Axis& axis, Finding& check) {
    ShowNotice(kParkedNotice, kSetPositionCaption);
    AddShown(check, "at every move of " + axis.facts.name);
    const std::string number = std::to_string(axis.facts.axis);
    if (axis.facts.parkingReported) {
        check.Fail("Unpark axis " + number +
                   " at the controller before using the stage: movra-doctor --unpark does it (it "
                   "asks first).");
        return;
    }
    // A controller that does not report parking takes no parking command either.
    check.Fail("Unpark axis " + number +
               " at the controller itself before using the stage (see its manual): it does not "
               "report parking, so movra-doctor --unpark cannot unpark it.");
}

// Watches the driver's exchanges for an answer it took without its carriage
// return: the driver then drops the answer's last character instead, and reads
// a wrong value (10538 as 1053), or none where the line gets too short.  And
// for an exchange that gave up on an answer that may still come.
class ExchangeWatch {
  public:
    ExchangeWatch() { WatchExchanges(&watcher_); }
    ~ExchangeWatch() { WatchExchanges(nullptr); }
    ExchangeWatch(const ExchangeWatch&) = delete;
    ExchangeWatch& operator=(const ExchangeWatch&) = delete;
    bool MissedCarriageReturn() const { return missedCarriageReturn_; }
    bool GaveUp() const { return gaveUp_; }

  private:
    static void Began(void* /*self*/) {}
    static void Ended(void* self, const ExchangeDetail& detail) {
        auto* watch = static_cast<ExchangeWatch*>(self);
        if (detail.bytesReceived > 1 && !detail.carriageReturn) {
            watch->missedCarriageReturn_ = true;
        }
        if (detail.end == ExchangeEnd::NoByte || detail.end == ExchangeEnd::CutShort ||
            detail.end == ExchangeEnd::Overlong) {
            watch->gaveUp_ = true;
        }
    }

    bool missedCarriageReturn_ = false;
    bool gaveUp_ = false;
    ExchangeWatcher watcher_{Began, Ended, this};
};

void ReportLostCharacter(const Axis& axis, Finding& check) {
    check.found.push_back(axis.label +
                          ": an answer came without its carriage return; the driver then drops "
                          "the answer's last character, and reads a wrong value or none");
    check.Fail(
        "Check the cable, the adapter and the controller's line settings: every answer "
        "must end in a carriage return and a line feed.");
}

// The driver's exchanges with one axis: its range, then its position.  Empty
// when they failed; else the travel line.
std::string ReadAxisExchanges(Context& context, Axis& axis, Finding& check) {
    switch (ReadRange(context, axis, check)) {
        case Range::NoSuchAxis:
            axis.part = axis.facts.name + ": no axis " + std::to_string(axis.facts.axis);
            return {};
        case Range::Failed:
            return {};
        case Range::Read:
            break;
    }
    axis.part =
        axis.facts.name + " " + std::to_string(axis.minimum) + ".." + std::to_string(axis.maximum);
    ReadPosition(context, axis, check);
    return axis.label + ": travel " + std::to_string(axis.minimum) + " to " +
           std::to_string(axis.maximum);
}

// The driver's exchanges with one axis, watched.
std::string ReadAxis(Context& context, Axis& axis, Finding& check) {
    const ExchangeWatch watch;
    std::string travel = ReadAxisExchanges(context, axis, check);
    if (watch.MissedCarriageReturn()) {
        ReportLostCharacter(axis, check);
    }
    context.answerOnItsWay = context.answerOnItsWay || watch.GaveUp();
    return travel;
}

// The doctor's own questions about an axis whose range was read: its parking
// state, and with --try-moves a move.  They come after every exchange of the
// driver's, so that a probe that goes wrong cannot spoil one of those.
void AskAboutParking(Context& context, Axis& axis, std::string travel, Finding& check) {
    bool silent = false;
    axis.facts.parking = AskParking(context, axis.facts.axis, &silent);
    const bool reported = axis.facts.parking != AxisFacts::Parking::Unknown;
    axis.facts.parkingReported = reported;
    travel += axis.facts.parking == AxisFacts::Parking::Parked ? "; parked"
              : reported                                       ? "; not parked"
              : silent ? "; no answer to tools parking state (a question the driver never asks)"
                       : "; parking state not reported";
    if (axis.position) {
        travel += "; at " + std::to_string(*axis.position);
    }
    axis.facts.minimum = axis.minimum;
    axis.facts.maximum = axis.maximum;
    axis.facts.position = axis.position;
    check.found.push_back(travel);
    const bool moveTried = !reported && context.options.tryMoves && axis.position;
    if (moveTried) {
        axis.facts.parking = TryMove(context, axis, check);
    }
    context.axes.push_back(axis.facts);
    if (axis.facts.parking == AxisFacts::Parking::Parked) {
        ReportParked(axis, check);
        axis.part = axis.facts.name + " parked";
    } else if (axis.facts.parking == AxisFacts::Parking::Unknown && !moveTried) {
        // Where the move was tried and failed, that failure has said what to do.
        check.found.push_back("the controller does not say whether " + axis.facts.name +
                              " is parked, and a parked axis refuses every move");
        check.Warn("Run movra-doctor --try-moves to find out: it moves " + axis.facts.name +
                   " to where it already is.");
    }
}

}  // namespace

AxisFacts::Parking AskParking(const Context& context, std::int32_t axis, bool* silent) {
    // The stricter rule: another axis's answer must not pass for this one's.
    StageReply reply{};
    const platform::Handle port = context.port.Get();
    if (QueryCommand(port, &reply, "tools parking state", Device(context), axis,
                     IsAddressedAnswer) != QueryOutcome::Answered) {
        Settle(port);
        if (silent != nullptr) {
            *silent = true;
        }
        return AxisFacts::Parking::Unknown;
    }
    if (IsRefused(reply)) {
        return AxisFacts::Parking::Unknown;
    }
    return ReadDecimalAfterSpace(reply.data) == 1 ? AxisFacts::Parking::Parked
                                                  : AxisFacts::Parking::Free;
}

Finding CheckAxes(Context& context) {
    Finding check;
    const StageSettings& values = context.settings->values;
    const std::pair<const char*, SettingId> named[] = {{"X", SettingId::AxisX},
                                                       {"Y", SettingId::AxisY}};
    std::vector<std::pair<Axis, std::string>> read;  // the axes and their travel lines
    bool anyUsable = false;
    for (const auto& [name, key] : named) {
        Axis axis;
        axis.facts.name = name;
        axis.facts.key = key;
        axis.facts.axis = values.*KeyOf(key).number;
        axis.label =
            std::string(name) + " (" + KeyName(key) + "=" + std::to_string(axis.facts.axis) + ")";
        const bool usable = context.settings->detail.Of(key).reached &&
                            axis.facts.axis >= KeyOf(key).minimum &&
                            axis.facts.axis <= KeyOf(key).maximum;
        if (!usable) {
            check.found.push_back(std::string(name) + " (" + KeyName(key) +
                                  "): not tried, the settings give no usable number");
            continue;
        }
        anyUsable = true;
        std::string travel = ReadAxis(context, axis, check);
        read.emplace_back(std::move(axis), std::move(travel));
    }
    SettleAfterGivingUp(context);
    std::string summary;
    for (auto& [axis, travel] : read) {
        if (axis.missing) {
            ReportMissingAxis(context, axis, check);
        }
        if (!travel.empty()) {
            AskAboutParking(context, axis, travel, check);
        }
        if (!axis.part.empty()) {
            summary += (summary.empty() ? "" : ", ") + axis.part;
        }
    }
    if (!anyUsable && check.level == Level::Ok) {
        check.level = Level::Skipped;
        check.summary = "not tried: the settings give no usable axis number";
        return check;
    }
    check.summary = summary.empty() ? "no usable axis" : summary;
    return check;
}

}  // namespace movra::doctor
