// The controller-side fault campaign: every entry point that talks to the
// stage, every exchange inside it (the start-up homing's included), and every
// way the controller can misbehave at that exchange.  Each case runs the real
// driver against its own simulator with the fault on exactly that exchange,
// and the stage model beside it, then checks the entry point's result and
// outputs, the notices, the trace, the lines the controller received, the
// time taken and, once the fault has passed, that the next call works again.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "campaign_fixture.h"
#include "stage_model.h"

namespace movra::campaign {
namespace {

using Clock = std::chrono::steady_clock;

enum class Entry { Open, GetPosition, GetRange, SetPosition };

constexpr int kAxisX = 1;            // axisX in the settings; component index 0
constexpr double kTarget = 50000.7;  // within the limits; sent as 50000
// On top of what the model says a call takes: the scheduling of two processes
// and the file writes of the trace, generously for a busy machine, yet less
// than one more read time-out.
constexpr double kTimeMarginMs = 1900;
// How long the model lets pass after a late answer's exchange has given up,
// so that the answer is out (the case waits until the simulator sent it).
constexpr double kLateAftermathMs = kLateMs - kReadTimeoutMs + 300;

struct Scenario {
    const char* name;
    Entry entry;
    Homing homing;
    ControllerModel::Setup setup;
};

const char* HomingWord(Homing homing) {
    switch (homing) {
        case Homing::Always:
            return "always";
        case Homing::IfNecessary:
            return "if necessary";
        case Homing::Never:
            return "never";
    }
    return "";
}

const std::vector<Scenario>& Scenarios() {
    // The short home time gives a few status polls: the first two find the
    // controller busy, the third finds homing over. The third always does, as
    // two pauses of at least 100 ms lie between the start of homing and it;
    // the second leaves 90 ms for the scheduling of a busy machine.
    static const std::vector<Scenario> scenarios = {
        {"OpenAlways", Entry::Open, Homing::Always, {.warnings = {"WR"}}},
        {"OpenIfNecessaryWithWR", Entry::Open, Homing::IfNecessary, {.warnings = {"WR"}}},
        {"OpenIfNecessaryWithoutWR", Entry::Open, Homing::IfNecessary, {.warnings = {}}},
        {"OpenNever", Entry::Open, Homing::Never, {.warnings = {"WR"}}},
        {"GetPosition", Entry::GetPosition, Homing::Never, {.warnings = {}}},
        // A pending supply warning makes the range query clear it.
        {"GetRange", Entry::GetRange, Homing::Never, {.warnings = {"WV"}}},
        {"SetPosition", Entry::SetPosition, Homing::Never, {.warnings = {}}},
    };
    return scenarios;
}

// The model's entry point for a scenario.
Outcome RunModel(const Scenario& scenario, DriverModel& model) {
    switch (scenario.entry) {
        case Entry::Open:
            return model.Open(scenario.homing);
        case Entry::GetPosition:
            return model.GetPosition(kAxisX);
        case Entry::GetRange:
            return model.GetRange(kAxisX);
        case Entry::SetPosition:
            return model.SetPosition(kAxisX, kTarget);
    }
    return {};
}

// ---- the case table ----------------------------------------------------------------

struct ExchangePoint {
    std::string name;
    int index = 0;
    int axis = 0;
};

struct Case {
    const Scenario* scenario = nullptr;
    ExchangePoint point;
    FaultKind fault = FaultKind::None;
    std::string name;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// "get limit.min" becomes GetLimitMin, "move abs 50000" MoveAbs.
std::string CommandName(const std::string& command) {
    std::string name;
    bool upper = true;
    for (const char c : command) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte) != 0) {
            name += upper ? static_cast<char>(std::toupper(byte)) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// The exchanges of a scenario's call without a fault, as the model makes
// them: every one except the polls between the first and the last.
std::vector<ExchangePoint> ExchangePoints(const Scenario& scenario) {
    ControllerModel controller(scenario.setup);
    Record record;
    LinkModel link(controller, record, {});
    DriverModel model(link, record);
    RunModel(scenario, model);
    const std::vector<std::string>& lines = link.Received();
    std::vector<int> polls;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)].ends_with(" 0 \n")) {
            polls.push_back(i);
        }
    }
    std::vector<ExchangePoint> points;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        const std::string& line = lines[static_cast<std::size_t>(i)];
        // "/1 <axis> <command>\n"
        const std::size_t axisAt = line.find(' ') + 1;
        const std::size_t commandAt = line.find(' ', axisAt) + 1;
        const int axis = std::stoi(line.substr(axisAt, commandAt - axisAt - 1));
        const std::string command = line.substr(commandAt, line.size() - commandAt - 1);
        if (!command.empty()) {
            points.push_back({CommandName(command), i, axis});
        } else if (i == polls.front()) {
            points.push_back({"FirstPoll", i, axis});
        } else if (i == polls.back()) {
            points.push_back({"LastPoll" + std::to_string(polls.size()), i, axis});
        }
    }
    if (points.empty()) {
        points.push_back({"NothingSent", 0, 0});  // the fault is armed all the same
    }
    return points;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Scenario& scenario : Scenarios()) {
        cases.push_back({&scenario,
                         {"Call", 0, 0},
                         FaultKind::None,
                         std::string(scenario.name) + "_WithoutFault"});
        for (const ExchangePoint& point : ExchangePoints(scenario)) {
            for (const FaultKind fault : kAllFaults) {
                cases.push_back(
                    {&scenario, point, fault,
                     std::string(scenario.name) + "_" + point.name + "_" + FaultName(fault)});
            }
        }
    }
    return cases;
}

// ---- the cases ---------------------------------------------------------------------------

// What the real entry point gave.
struct Observed {
    int result = -1;
    DriverHandle handle = nullptr;
    double position = 0;
    double minimum = 0;
    double maximum = 0;
    double milliseconds = 0;
};

// An output the entry point did not write keeps this.
constexpr double kUnwritten = -7777.25;

class FaultCampaign : public CampaignFixture<Case> {
  protected:
    Observed RunDriver(const Scenario& scenario, DriverHandle handle) {
        Observed observed;
        observed.handle = handle;
        observed.position = observed.minimum = observed.maximum = kUnwritten;
        const auto start = Clock::now();
        switch (scenario.entry) {
            case Entry::Open:
                observed.result = Open(observed.handle);
                break;
            case Entry::GetPosition:
                observed.result = ContinuousGetPosition(handle, 0, &observed.position);
                break;
            case Entry::GetRange:
                observed.result =
                    ContinuousGetRange(handle, 0, &observed.minimum, &observed.maximum);
                break;
            case Entry::SetPosition:
                observed.result = ContinuousSetPosition(handle, 0, kTarget);
                break;
        }
        observed.milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return observed;
    }

    // Runs the entry point and its model from the same state and compares.
    Observed Call(const char* phase, const Scenario& scenario, ControllerModel& controller,
                  FaultAt fault, DriverHandle handle, LinkModel*& linkOut) {
        SCOPED_TRACE(phase);
        const std::size_t linesBefore = Sim().ReceivedLines().size();
        const double modelStart = controller.Now();
        ClearRecords();

        record_ = Record{};
        link_ = std::make_unique<LinkModel>(controller, record_, fault);
        DriverModel model(*link_, record_);
        const Outcome expected = RunModel(scenario, model);
        const double modelMs = controller.Now() - modelStart;
        linkOut = link_.get();

        const Observed observed = RunDriver(scenario, handle);

        EXPECT_EQ(observed.result, expected.result);
        if (scenario.entry == Entry::Open) {
            EXPECT_EQ(observed.handle != NoDriver(), expected.accepted)
                << "the handle the host got";
        }
        EXPECT_EQ(observed.position, expected.position.value_or(kUnwritten)) << "position";
        EXPECT_EQ(observed.minimum, expected.minimum.value_or(kUnwritten)) << "minimum";
        EXPECT_EQ(observed.maximum, expected.maximum.value_or(kUnwritten)) << "maximum";
        EXPECT_EQ(Notices(), record_.notices);
        EXPECT_EQ(Trace(), record_.trace);
        // An answer that crossed the last line on the way (a late one) lets the call return
        // before the simulator has logged that line: wait for the lines the model sent.
        const auto logDeadline = Clock::now() + std::chrono::seconds(10);
        while (SimLines(linesBefore).size() < link_->Received().size() &&
               Clock::now() < logDeadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(SimLines(linesBefore), link_->Received()) << "lines the controller received";

        // Never longer than the time-outs (and pauses, and slow bytes) allow,
        // and a time-out is waited out, not cut short.
        EXPECT_LE(observed.milliseconds, modelMs + kTimeMarginMs);
        EXPECT_GE(observed.milliseconds, link_->Timeouts() * kReadTimeoutMs - 5.0);
        return observed;
    }

    Record record_;
    std::unique_ptr<LinkModel> link_;
};

TEST_P(FaultCampaign, EntryPointSurvivesTheFaultAndWorksAfterIt) {
    const Case& c = GetParam();
    const Scenario& scenario = *c.scenario;
    ControllerModel controller(scenario.setup);
    StartSim(controller.SimArgs());
    WriteSettings(HomingWord(scenario.homing));

    DriverHandle handle = NoDriver();
    if (scenario.entry != Entry::Open) {
        // Opening with "never" sends nothing, so the fault counts from the call.
        ASSERT_EQ(Open(handle), 1);
        ASSERT_NE(handle, NoDriver());
        ASSERT_TRUE(SimLines().empty());
    }
    if (c.fault != FaultKind::None) {
        Sim().ControlOk(FaultCommand(c.fault, c.point.index, c.point.axis));
    }

    // ---- under the fault
    LinkModel* link = nullptr;
    const Observed faulted =
        Call("under the fault", scenario, controller, {c.fault, c.point.index}, handle, link);
    if (scenario.entry == Entry::Open) {
        handle = faulted.handle;
    }
    const bool hungUp = link->HungUp();

    // The fault met the exchange it was meant for, and only that one; with
    // "never" nothing is sent, so it is still waiting.
    const std::string status = Sim().ControlOk("status");
    const bool armed = status.find(" faults=none ") == std::string::npos;
    const bool expectHit = c.fault != FaultKind::None && c.point.name != "NothingSent";
    EXPECT_EQ(link->FaultHit(), expectHit) << "the model's view of the case";
    EXPECT_EQ(armed, c.fault != FaultKind::None && !expectHit) << status;

    if (scenario.entry == Entry::Open && !hungUp) {
        // A refused port is closed; an accepted one stays held by the driver.
        EXPECT_EQ(PortIsFree(Sim().PtyPath()), handle == NoDriver());
    }

    // ---- once the fault has passed
    if (c.fault == FaultKind::Late) {
        ASSERT_TRUE(Sim().WaitUntilAnswersSent()) << "the late answer never went out";
        controller.Advance(kLateAftermathMs);
    }
    if (handle != NoDriver() && (hungUp || scenario.entry == Entry::Open)) {
        Close(handle);
    }
    if (hungUp) {
        Sim().Reopen();
        WriteSettings(HomingWord(scenario.homing));
    }
    if (scenario.entry != Entry::Open && handle == NoDriver()) {
        ClearRecords();
        ASSERT_EQ(Open(handle), 1);
        ASSERT_NE(handle, NoDriver());
        EXPECT_TRUE(Notices().empty());
    }
    const Observed again = Call("after the fault", scenario, controller, {}, handle, link);
    EXPECT_EQ(again.result, 1);
    if (scenario.entry == Entry::Open) {
        EXPECT_NE(again.handle, NoDriver());
    }
}

INSTANTIATE_TEST_SUITE_P(Controller, FaultCampaign, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return param.param.name;
                         });

}  // namespace
}  // namespace movra::campaign
