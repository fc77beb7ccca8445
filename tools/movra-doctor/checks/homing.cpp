// What "home on startup" will do with the stage as it is: whether it needs
// homing (WR pending), what each of the three words then does, and whether a
// parked axis will make the controller refuse to home, so that the driver
// does not open.
#include <algorithm>

#include "checks/checks.h"
#include "link/exchange.h"
#include "link/homing.h"
#include "notices/notices.h"
#include "probe.h"
#include "text/decimal.h"

namespace movra::doctor {

namespace {

// The two-letter warning flags of a "warnings" answer ("02 WR WV").
std::vector<std::string> WarningFlags(const char* data) {
    // Splits at spaces and keeps two-character words that begin with a capital letter. "02 WR WV"
    // gives WR and WV: the count 02 begins with a digit and is dropped. Repeated spaces yield
    // empty words, which the length test discards.
    std::vector<std::string> flags;
    std::string word;
    for (const char* at = data;; ++at) {
        // The terminator takes the same branch as a space, so the last word is stored before the
        // loop ends.
        if (*at == ' ' || *at == '\0') {
            if (word.size() == 2 && word[0] >= 'A' && word[0] <= 'Z') {
                flags.push_back(word);
            }
            word.clear();
            if (*at == '\0') {
                break;
            }
        } else {
            word += *at;
        }
    }
    return flags;
}

// The mode the driver read, or nothing when it did not get that far.
std::optional<HomingMode> ModeRead(const Context& context) {
    // A negative value is treated like a setting that was not reached, so the cast below sees only
    // values from 0 up.
    const SettingReport& report = context.settings->detail.Of(SettingId::HomingMode);
    if (!report.reached || report.value < 0) {
        return std::nullopt;
    }
    return static_cast<HomingMode>(report.value);
}

// False when context.axes is empty, so with no axis examined neither Parked nor Unknown is
// reported.
bool AnyAxis(const Context& context, AxisFacts::Parking parking) {
    return std::any_of(context.axes.begin(), context.axes.end(),
                       [&](const AxisFacts& axis) { return axis.parking == parking; });
}

// HomeNever is false here even with WR pending.
bool HomesAtThisOpen(HomingMode mode, bool needsHoming) {
    return mode == HomeAlways || (mode == HomeIfNecessary && needsHoming);
}

// The refusal text is built once and added only where homing would take place; a parked axis does
// not change the outcome of a mode that opens without homing.
std::string Effect(HomingMode mode, bool needsHoming, bool parked) {
    const std::string refused =
        parked ? ", but the controller refuses to home while an axis is parked, so the driver "
                 "does not open (Homing Error)"
               : "";
    switch (mode) {
        case HomeAlways:
            return "homes the stage at every open (both axes run to their limits)" + refused;
        case HomeIfNecessary:
            return needsHoming ? "homes the stage at this open, since WR is pending" + refused
                               : "opens without homing";
        case HomeNever:
            return needsHoming ? "opens without homing; positions are not referenced until the "
                                 "stage is homed"
                               : "opens without homing";
    }
    return {};
}

// Homing drives every axis of the controller, so a parked axis that the
// settings do not name refuses it as well: the first one found, or 0.
std::int32_t ParkedAxisNotNamed(const Context& context) {
    // Axes already in context.axes are skipped, since their state is known. The rest cost one
    // exchange each until a parked one is found; an axis whose state is Unknown is passed over.
    const SettingKey& key = KeyOf(SettingId::AxisX);
    for (std::int32_t axis = key.minimum; axis <= key.maximum; ++axis) {
        const bool named = std::any_of(context.axes.begin(), context.axes.end(),
                                       [&](const AxisFacts& facts) { return facts.axis == axis; });
        if (!named && AskParking(context, axis) == AxisFacts::Parking::Parked) {
            return axis;
        }
    }
    return 0;
}

void RefuseHoming(const Context& context, std::int32_t notNamed, Finding& check) {
    ShowNotice(kCommunicationError, kHomingErrorCaption);
    check.notices = TakeShown();
    const std::string otherwise = ", or set home on startup=never in [MM] of " +
                                  SettingsPath(context) +
                                  " and home the stage later (movra-doctor --home does it).";
    if (notNamed == 0) {
        const bool unparkable =
            std::any_of(context.axes.begin(), context.axes.end(), [](const AxisFacts& axis) {
                return axis.parking == AxisFacts::Parking::Parked && axis.parkingReported;
            });
        check.Fail(std::string(unparkable ? "Unpark the parked axis before the driver opens "
                                            "(movra-doctor --unpark does it, asking first)"
                                          : "Unpark the parked axis at the controller itself "
                                            "before the driver opens (see its manual)") +
                   otherwise);
        return;
    }
    const std::string axis = std::to_string(notNamed);
    check.found.push_back("axis " + axis + ", which the settings do not name, is parked");
    check.Fail("Unpark axis " + axis +
               " at the controller before the driver opens (movra-doctor --unpark unparks only "
               "the axes the settings name)" +
               otherwise);
}

// The driver homes at this open: it starts the homing move, then polls the
// status until the stage is idle, and a poll without an answer it can read
// ends the opening.  The controller check's poll went so.
void PollUnread(const Context& context, Finding& check) {
    ShowNotice(kCommunicationError, kHomingErrorCaption);
    check.notices = TakeShown();
    check.found.emplace_back(
        "the driver polls the stage's status while it homes, and the status poll (see the "
        "controller check) got no answer that the driver can read");
    check.Fail(
        "Check the controller and its cable: it does not answer the status poll, "
        "which the driver waits on while it homes; or set home on startup=never in [MM] "
        "of " +
        SettingsPath(context) +
        " and home the stage later (movra-doctor --home does it), once it answers.");
}

void DescribeModes(const Context& context, bool needsHoming, Finding& check) {
    const std::optional<HomingMode> mode = ModeRead(context);
    const bool homes = mode && HomesAtThisOpen(*mode, needsHoming);
    const bool parked = AnyAxis(context, AxisFacts::Parking::Parked);
    const std::int32_t notNamed = homes && !parked ? ParkedAxisNotNamed(context) : 0;
    for (const HomingWord& word : kHomingWords) {
        check.found.push_back(std::string(mode == word.mode ? "* " : "  ") +
                              "home on startup=" + Text(word.text) + ": the driver " +
                              Effect(word.mode, needsHoming, parked || notNamed != 0));
    }
    if (!homes) {
        if (needsHoming && mode == HomeNever) {
            check.Warn("Set home on startup=if necessary in [MM] of " + SettingsPath(context) +
                       ", or home the stage before relying on its positions.");
        }
        return;
    }
    if (parked || notNamed != 0) {
        RefuseHoming(context, notNamed, check);
    } else if (context.statusPollRead == false) {
        PollUnread(context, check);
    } else if (AnyAxis(context, AxisFacts::Parking::Unknown)) {
        // Whether this open will work is then unknown: a warning, not an ok.
        check.found.emplace_back(
            "the controller refuses to home while an axis is parked, and then the driver does "
            "not open; whether an axis is parked cannot be told here (see the axes check)");
        check.Warn(context.options.tryMoves
                       ? "Before the driver opens, make sure at the controller that no axis is "
                         "parked: neither the controller nor the move that --try-moves sent "
                         "tells."
                       : "Before the driver opens, make sure that no axis is parked: "
                         "movra-doctor --try-moves finds out where the controller does not say.");
    }
}

// No answer to "warnings" that the driver can read: with "if necessary" the
// driver asks for them when it opens, and then does not open; otherwise only
// the doctor asks, and it is a warning.
Finding NoWarningsAnswer(const Context& context) {
    Finding check;
    check.summary = "no answer to \"warnings\" that the driver can read";
    if (ModeRead(context) == HomeIfNecessary) {
        ShowNotice(kCommunicationError, kHomingErrorCaption);
        check.notices = TakeShown();
        check.Fail(
            "Check the controller and its cable: with home on startup=if necessary the "
            "driver asks for the warnings when it opens, and does not open without an "
            "answer.");
        return check;
    }
    Settle(context.port.Get());
    check.Warn(
        "Check the controller and its cable: it gives no readable answer to \"warnings\" "
        "(the driver asks for them at open only with home on startup=if necessary).");
    return check;
}

}  // namespace

Finding CheckHoming(Context& context) {
    SettleAfterGivingUp(context);
    StageReply reply{};
    if (QueryCommand(context.port.Get(), &reply, "warnings", Device(context), 0) ==
        QueryOutcome::Failed) {
        return NoWarningsAnswer(context);
    }
    Finding check;
    if (IsRefused(reply)) {
        // The driver takes a refusal as an answer like any other, and looks
        // for WR in its data: a refusal names none, so the stage is not homed.
        context.warnings = std::vector<std::string>{};
        const bool needsHoming = WarningPending(reply, "WR");
        check.summary = std::string("the controller refuses \"warnings\" (") + reply.data + ")";
        check.found.emplace_back(needsHoming ? "the driver reads WR in the refusal: it homes"
                                             : "the driver reads the refusal as no warning "
                                               "pending: the stage is not homed at open");
        DescribeModes(context, needsHoming, check);
        check.Warn(
            "Check the controller: it does not report its pending warnings, so a stage "
            "that needs homing is not homed when the driver opens.");
        return check;
    }
    const std::vector<std::string> flags = WarningFlags(reply.data);
    context.warnings = flags;
    const bool needsHoming = WarningPending(reply, "WR");  // as the driver decides it
    std::string list;
    for (const std::string& flag : flags) {
        list += (list.empty() ? "" : " ") + flag;
    }
    check.summary = flags.empty() ? "no warnings pending" : "pending warnings: " + list;
    check.found.emplace_back(needsHoming ? "the stage reports WR: it needs homing"
                                         : "the stage does not need homing");
    DescribeModes(context, needsHoming, check);
    return check;
}

}  // namespace movra::doctor
