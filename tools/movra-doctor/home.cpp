// --home runs HomeStage, the code the driver's opening runs, watching its
// steps for a progress line and for the finding: where it ended tells what to
// do next.
#include "home.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "link/exchange.h"
#include "link/homing.h"
#include "notices/notices.h"
#include "settings/settings.h"

namespace movra::doctor {

namespace {

using Clock = std::chrono::steady_clock;

// What the homing told as it went.
class HomingSteps final : public HomingWatch {
  public:
    // Keeps a reference to the options, which must outlive this object. The clock starts at
    // construction, so the object is made right before HomeStage is called.
    explicit HomingSteps(const Options& options) : options_(options) {}

    void Started(const StageReply& reply) override {
        started = true;
        start = reply;
        Tell(false);
    }
    void Polled(const StageReply& reply) override {
        ++polls;
        last = reply;
        Tell(false);
    }
    // Not part of the watch interface: HomeNow calls it once HomeStage has returned, whatever the
    // outcome, so that a progress line is always told that it is done.
    void Ended() { Tell(true); }

    double Seconds() const { return std::chrono::duration<double>(Clock::now() - began_).count(); }

    bool started = false;  // the controller answered the start
    StageReply start{};
    StageReply last{};
    int polls = 0;  // status answers while busy

  private:
    void Tell(bool done) const {
        // The callback is optional, and calling an empty std::function throws.
        if (options_.homeProgress) {
            options_.homeProgress(HomeProgress{polls, Seconds(), done});
        }
    }

    const Options& options_;
    Clock::time_point began_ = Clock::now();
};

// Reads the port name from context.settings without a test, so it may be called only where CanHome
// has held.
std::string Where(const Context& context) {
    return "controller " + std::to_string(Device(context)) + " on " +
           Text(context.settings->values.portName);
}

// Gives, for example, "12.3 s, 1 status poll" or "12.3 s, 4 status polls". The time runs up to
// this call, not up to the last poll.
std::string Took(const HomingSteps& steps) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", steps.Seconds());
    return std::string(seconds) + ", " + std::to_string(steps.polls) + " status poll" +
           (steps.polls == 1 ? "" : "s");
}

Finding Titled(const std::string& summary) {
    Finding check;
    check.id = "home";
    check.title = "home";
    check.summary = summary;
    return check;
}

// Where a parked axis blocks homing: --unpark helps only where the
// controller reports parking; elsewhere only the controller itself can.
std::string UnparkAdvice(const Context& context) {
    // Both facts must hold for the same axis. An axis can be known as parked although the
    // controller never answered the parking query, and then --unpark would be the wrong advice.
    const bool unparkable = std::any_of(context.axes.begin(), context.axes.end(), [](auto& axis) {
        return axis.parking == AxisFacts::Parking::Parked && axis.parkingReported;
    });
    if (unparkable) {
        return "Unpark the parked axis first: movra-doctor --unpark --home unparks it and then "
               "homes (it asks first).";
    }
    return "Unpark every axis at the controller itself (see its manual; this controller does "
           "not unpark on command), then run movra-doctor --home again.";
}

// Failed calls this only after a start reply has arrived, so steps.start holds the controller's
// real answer, which the summary quotes.
void Refused(const Context& context, const HomingSteps& steps, Finding& check) {
    const std::string answer = std::string(steps.start.replyFlag) + " " + steps.start.data;
    check.summary =
        "not homed: " + Where(context) + " refused to home (it answered " + answer + ")";
    // A parked axis needs an action from the user, while any other refusal gets the advice to wait
    // and look at the controller's state. The return keeps the finding to one of the two.
    if (std::string(steps.start.data) == "PARKED") {
        check.found.emplace_back("the controller refuses to home while any axis is parked");
        check.Fail(UnparkAdvice(context));
        return;
    }
    check.Fail(
        "Wait until the stage is idle and check the controller's state, then run "
        "movra-doctor --home again.");
}

// Sorts a failed homing by how far it got: no answer to the start, a start that was refused, or
// silence after the start was accepted.
void Failed(const Context& context, const HomingSteps& steps, Finding& check) {
    if (!steps.started) {
        check.summary = "not homed: " + Where(context) + " did not answer tools findrange";
        // steps.start is still blank when nothing was answered, so `started` has to be tested
        // before IsRefused looks at the reply.
        check.Fail("Check the controller and its cable, then run movra-doctor --home again.");
    } else if (IsRefused(steps.start)) {
        Refused(context, steps, check);
        return;
    } else {
        check.summary = "not homed: " + Where(context) + " stopped answering while it homed (" +
                        Took(steps) + ")";
        check.Fail(
            "Check the controller's power and cable; its positions are not referenced "
            "until a homing ends: run movra-doctor --home again.");
    }
    // Reached only when the controller fell silent, before or during the homing; a refusal has
    // returned above. The notice is shown first so that AddShown finds it.
    ShowNotice(kCommunicationError, kHomingErrorCaption);
    AddShown(check, "when homing fails at the driver's opening");
}

}  // namespace

// HomeNow and HomingQuestion depend on this test: they use the open port or the settings without
// checking them again.
bool CanHome(const Context& context) {
    return context.talking && context.port.IsOpen() && context.settings;
}

std::string HomingQuestion(const Context& context) {
    return "home " + Where(context) + " (every axis runs to its limits)";
}

// Names the file through SettingsPath, which also works when no settings were loaded, one of the
// cases that lead here.
Finding CannotHome(const Context& context) {
    Finding check = Titled("not homed: no controller answers on the configured port");
    const std::string path = SettingsPath(context);
    check.Fail(
        "Correct what the checks above report (movra-doctor --scan --write finds the "
        "controller and stores where it answers in " +
        path + "), then run movra-doctor --home again.");
    return check;
}

// Runs the homing on the open port with the driver's global settings record replaced for the time
// of the call, then makes the finding from the outcome and from what HomingSteps saw.
Finding HomeNow(Context& context) {
    // HomeStage talks to the device number of the settings the driver loaded.
    const StageSettings before = stageSettings;
    stageSettings = context.settings->values;
    // The controller may have answered at another device number than the settings hold. If the
    // file says 1 and it was found at 3, homing has to address 3, so this line must follow the
    // copy of the whole record.
    stageSettings.deviceNumber = Device(context);
    HomingSteps steps(context.options);
    const StageOutcome outcome = HomeStage(context.port.Get(), &steps);
    steps.Ended();
    // Put back before the outcome is looked at, so that the early return for a failure leaves the
    // driver's record as it was too.
    stageSettings = before;
    Finding check = Titled("");
    if (outcome == StageOutcome::CommunicationFailed) {
        Failed(context, steps, check);
        return check;
    }
    check.summary = "homed " + Where(context) + " (" + Took(steps) + ")";
    check.notices = TakeShown();  // a supply warning, as the driver shows it after homing
    if (!check.notices.empty()) {
        check.Warn("Check the controller's supply and temperature (see its manual).");
    }
    return check;
}

}  // namespace movra::doctor
