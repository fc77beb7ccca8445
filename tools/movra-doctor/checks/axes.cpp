// Each axis the settings name: whether the controller has it, its travel, and
// whether it is parked, which makes the controller refuse every move of it.
// The controller is asked as the driver asks it; a move is sent only with
// --try-moves, and then to where the axis already is.
#include <cstring>

#include "checks/checks.h"
#include "link/exchange.h"
#include "notices/notices.h"
#include "text/decimal.h"

namespace movra::doctor {

namespace {

struct Axis {
    AxisFacts facts;
    std::string label;  // "X (axisX=2)"
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
};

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

enum class Range { Read, NoSuchAxis, Failed };

// The two limits, as the driver's range query reads them; the finding tells
// why when the controller does not give them.
Range ReadRange(const Context& context, Axis& axis, Finding& check) {
    const platform::Handle port = context.port.Get();
    const std::int32_t number = axis.facts.axis;
    StageReply reply{};
    if (QueryCommand(port, &reply, "get limit.min", Device(context), number) ==
        QueryOutcome::Failed) {
        ShowNotice(kCommunicationError, kGetRangeCaption);
        AddShown(check, "at every range read and move of " + axis.facts.name);
        check.found.push_back(axis.label + ": no answer to get limit.min");
        check.Fail("Check the controller: it answers an empty command but not a range query.");
        return Range::Failed;
    }
    if (std::strcmp(reply.data, "BADAXIS") == 0) {
        ShowFormatted(kBadAxisFormat, {number}, kSettingsCaption);
        AddShown(check, "at every range read and move of " + axis.facts.name);
        const std::string present = PresentAxes(context);
        check.found.push_back(axis.label + ": the controller has no axis " +
                              std::to_string(number) + " (it has " + present + ")");
        check.Fail("Change " + Where(context, axis.facts.key) +
                   " to one of the controller's axes: " + present + ".");
        return Range::NoSuchAxis;
    }
    if (IsRefused(reply)) {
        check.found.push_back(axis.label + ": get limit.min refused: " + reply.data);
        check.Fail("Check the controller's state: it refuses a range query on axis " +
                   std::to_string(number) + ".");
        return Range::Failed;
    }
    axis.minimum = ReadDecimalAfterSpace(reply.data);
    if (QueryCommand(port, &reply, "get limit.max", Device(context), number) ==
            QueryOutcome::Failed ||
        IsRefused(reply)) {
        check.found.push_back(axis.label + ": get limit.max failed");
        check.Fail("Check the controller: it does not report axis " + std::to_string(number) +
                   "'s upper limit.");
        return Range::Failed;
    }
    axis.maximum = ReadDecimalAfterSpace(reply.data);
    return Range::Read;
}

// --try-moves: a move to where the axis is, clamped to its range as the
// driver clamps it, so that nothing moves; only the answer to a move tells
// of parking on a controller that does not report it.
AxisFacts::Parking TryMove(const Context& context, const Axis& axis, Finding& check) {
    const platform::Handle port = context.port.Get();
    StageReply reply{};
    if (QueryCommand(port, &reply, "get pos", Device(context), axis.facts.axis) ==
        QueryOutcome::Failed) {
        check.found.push_back(axis.label + ": no answer to get pos: the move was not tried");
        return AxisFacts::Parking::Unknown;
    }
    std::int32_t target = ReadDecimalAfterSpace(reply.data);
    target = target < axis.minimum ? axis.minimum : (target > axis.maximum ? axis.maximum : target);
    const std::string command = "move abs " + std::to_string(target);
    if (QueryCommand(port, &reply, command.c_str(), Device(context), axis.facts.axis) ==
        QueryOutcome::Failed) {
        check.found.push_back(axis.label + ": no answer to " + command);
        return AxisFacts::Parking::Unknown;
    }
    const std::string answer = std::string(reply.replyFlag) + " " + reply.data;
    check.found.push_back(axis.label + ": " + command + " (where it is) answered " + answer);
    return std::strcmp(reply.data, "PARKED") == 0 ? AxisFacts::Parking::Parked
                                                  : AxisFacts::Parking::Free;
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

// One axis: its range, then its parking; the summary's part for it.
std::string CheckAxis(Context& context, Axis& axis, Finding& check) {
    switch (ReadRange(context, axis, check)) {
        case Range::NoSuchAxis:
            return axis.facts.name + ": no axis " + std::to_string(axis.facts.axis);
        case Range::Failed:
            return {};
        case Range::Read:
            break;
    }
    std::string line = axis.label + ": travel " + std::to_string(axis.minimum) + " to " +
                       std::to_string(axis.maximum);
    axis.facts.parking = AskParking(context, axis.facts.axis);
    const bool reported = axis.facts.parking != AxisFacts::Parking::Unknown;
    axis.facts.parkingReported = reported;
    line += axis.facts.parking == AxisFacts::Parking::Parked ? "; parked"
            : reported                                       ? "; not parked"
                                                             : "; parking state not reported";
    check.found.push_back(line);
    if (!reported && context.options.tryMoves) {
        axis.facts.parking = TryMove(context, axis, check);
    }
    context.axes.push_back(axis.facts);
    if (axis.facts.parking == AxisFacts::Parking::Parked) {
        ReportParked(axis, check);
        return axis.facts.name + " parked";
    }
    if (axis.facts.parking == AxisFacts::Parking::Unknown) {
        check.found.push_back("the controller does not say whether " + axis.facts.name +
                              " is parked, and a parked axis refuses every move");
        check.Warn("Run movra-doctor --try-moves to find out: it moves " + axis.facts.name +
                   " to where it already is.");
    }
    return axis.facts.name + " " + std::to_string(axis.minimum) + ".." +
           std::to_string(axis.maximum);
}

}  // namespace

AxisFacts::Parking AskParking(const Context& context, std::int32_t axis) {
    StageReply reply{};
    if (QueryCommand(context.port.Get(), &reply, "tools parking state", Device(context), axis) !=
            QueryOutcome::Answered ||
        IsRefused(reply)) {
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
    std::string summary;
    for (const auto& [name, key] : named) {
        Axis axis;
        axis.facts = {name, key, values.*KeyOf(key).number, AxisFacts::Parking::Unknown};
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
        const std::string part = CheckAxis(context, axis, check);
        if (!part.empty()) {
            summary += (summary.empty() ? "" : ", ") + part;
        }
    }
    if (summary.empty() && check.level == Level::Ok) {
        check.level = Level::Skipped;
        check.summary = "not tried: the settings give no usable axis number";
        return check;
    }
    check.summary = summary.empty() ? "no usable axis" : summary;
    return check;
}

}  // namespace movra::doctor
