// The simulated controller on its own, on an injected clock: scripts of command lines sent at
// chosen moments and the answers expected, with changes made between them as the control
// channel makes them. No terminal and no waiting: a script of seconds runs in microseconds.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller.h"

namespace movra::sim::test {
namespace {

using std::chrono::milliseconds;

// Any moment will do; one well away from the clock's epoch.
const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));

using Action = std::function<void(Controller&, Clock::time_point)>;

// At `atMs` after the start: `line` sent and `answer` expected (nothing: silence), or, when
// `action` is set, that run instead (a change, or a check of its own).
struct Step {
    // Milliseconds from kStart, not from the step before. Play takes the steps as listed without
    // sorting them, so keep the times from falling; several steps may share one moment and then
    // run in list order.
    int atMs = 0;
    std::string line;
    // Compared as an optional: nullopt matches silence alone, so an answer that is an empty string
    // would fail a step that expects none.
    std::optional<std::string> answer;
    // An empty function tests as false, and that is how Play tells a command line from a change;
    // when it is set, `line` and `answer` take no part in any check.
    Action action;
};

// Passing nullptr leaves `action` empty, so Play sends the line and compares the answer.
Step Send(int atMs, std::string line, std::optional<std::string> answer) {
    return Step{atMs, std::move(line), std::move(answer), nullptr};
}

// The line stays empty, so a failure inside the action is traced by script name and time alone.
Step At(int atMs, Action action) {
    return Step{atMs, "", std::nullopt, std::move(action)};
}

// One story told to one controller: what a step changes is still in force for the steps after it.
struct Script {
    std::string name;
    std::vector<Step> steps;
};

// Builds a new controller for the script, so scripts may stand in any order and each starts from
// the defaults: warning WR set, both positions 0, limit.max 100000. Within the script the
// controller is told the time with each call, which is how seconds pass without waiting.
void Play(const Script& script) {
    Controller controller;
    for (const Step& step : script.steps) {
        // Many steps share the same EXPECT line below, so without the trace a failure would not
        // tell which script and moment it belongs to. It also covers expectations made inside an
        // action.
        SCOPED_TRACE(script.name + ", at " + std::to_string(step.atMs) + " ms: " + step.line);
        const Clock::time_point now = kStart + milliseconds(step.atMs);
        if (step.action) {
            step.action(controller, now);
        } else {
            // EXPECT rather than ASSERT, so that the steps after a mismatch still run; one wrong
            // move may therefore show up as several failures, of which the first is the one to
            // read.
            EXPECT_EQ(controller.Answer(step.line, now), step.answer);
        }
    }
}

void PlayAll(const std::vector<Script>& scripts) {
    for (const Script& script : scripts) {
        Play(script);
    }
}

// Changes as the control channel makes them.
Action Warnings(const std::vector<std::string>& flags) {
    // The flags are captured by value because the action runs later, in Play, when the list given
    // here may be gone. Their order matters: the first one is shown in the warning field of a
    // reply.
    return [flags](Controller& c, Clock::time_point) { c.SetWarnings(flags); };
}
Action Speed(double unitsPerSecond) {
    // Takes the step's moment, as the axes may be moving: the distance covered until `now` counts
    // at the old speed and the rest at the new one.
    return [=](Controller& c, Clock::time_point now) { c.SetSpeed(unitsPerSecond, now); };
}
Action Position(int axis, long long position) {
    return [=](Controller& c, Clock::time_point now) {
        // The result of FindAxis is dereferenced unchecked, here and in the helpers below, so
        // `axis` must be one the controller has; the scripts use 1 and 2.
        c.SetPosition(*c.FindAxis(axis), position, now);
    };
}
Action Limits(int axis, long long minimum, long long maximum) {
    // Sets both ends at once. The minimum is also where homing leaves the axis, which the homing
    // scripts rely on.
    return
        [=](Controller& c, Clock::time_point) { c.SetLimits(*c.FindAxis(axis), minimum, maximum); };
}
Action Park(int axis) {
    // Parks from outside the command set, so it still works where the parking commands are
    // refused. Scripts that unpark do it with a command line.
    return [=](Controller& c, Clock::time_point now) { c.SetParked(*c.FindAxis(axis), true, now); };
}
Action HomeTime(int ms) {
    // How long a homing lasts from the command that starts it; a script that does not call this
    // gets 1500 ms.
    return [=](Controller& c, Clock::time_point) { c.SetHomeTime(milliseconds(ms)); };
}
Action Devices(const std::vector<int>& devices) {
    // The order is kept: the first number is the one a broadcast to device 0 is answered under.
    return [devices](Controller& c, Clock::time_point) { c.SetDevices(devices); };
}

Action SummaryHas(const std::string& field) {
    // Looks for a piece of the summary at the step's moment, so a script need not spell out the
    // fields it does not test. As it is a plain substring search, a field whose value could be the
    // start of a longer one needs its separator too, as in "parked=1 ".
    return [field](Controller& c, Clock::time_point now) {
        const std::string summary = c.Summary(now);
        EXPECT_NE(summary.find(field), std::string::npos) << field << " not in: " << summary;
    };
}

// The steps after a start with no warnings and 8000 units per second: 1000 units every 125 ms,
// all exact in binary.
std::vector<Step> AtRest8000(std::vector<Step> steps) {
    // Put in front, so that both are in force before the script's own steps at 0 ms. A script that
    // wants warnings sets them itself afterwards or does without this helper.
    steps.insert(steps.begin(), {At(0, Warnings({})), At(0, Speed(8000))});
    return steps;
}

// A reply gives device, axis, OK or RJ, IDLE or BUSY, the first warning flag and the data. Axis 0
// stands for the whole device: a get through it lists both axes' values, and a line that leaves
// the axis out is answered as axis 0. Extra spaces and a trailing carriage return change nothing.
// The second script holds lines that get silence rather than a refusal, such as one without the
// slash or without a usable device number.
TEST(Controller, AnswersEachCommandInTheReplyFormat) {
    PlayAll({
        {"a configured stage",
         {
             At(0, Position(1, 1500)),
             At(0, Position(2, -250)),
             At(0, Limits(2, -1000, 5000)),
             Send(0, "/1 1 get pos", "@01 1 OK IDLE WR 1500"),
             Send(0, "/1 0 get pos", "@01 0 OK IDLE WR 1500 -250"),
             Send(0, "/1 2 get limit.min", "@01 2 OK IDLE WR -1000"),
             Send(0, "/1 0 get limit.max", "@01 0 OK IDLE WR 100000 5000"),
             Send(0, "/1 2 ", "@01 2 OK IDLE WR 0"),
             Send(0, "/1", "@01 0 OK IDLE WR 0"),
             Send(0, "/1   0", "@01 0 OK IDLE WR 0"),
             Send(0, "/1 1 get pos\r", "@01 1 OK IDLE WR 1500"),
             Send(0, "/1 1  get   pos", "@01 1 OK IDLE WR 1500"),
             Send(0, "/1 0 tools parking state", "@01 0 OK IDLE WR 0 0"),
             Send(0, "/1 1 warnings", "@01 1 OK IDLE WR 01 WR"),
         }},
        {"lines nobody answers",
         {
             Send(0, "", std::nullopt),
             Send(0, "get pos", std::nullopt),
             Send(0, "/ 1 get pos", std::nullopt),
             Send(0, "/x", std::nullopt),
             Send(0, "/1234567890 1 get pos", std::nullopt),  // no device has ten digits
             Send(0, "\r", std::nullopt),
         }},
    });
}

// A refusal names the axis asked for when it could be read, even one that does not exist, and 0
// otherwise. The limits are the defaults, so 100001 and -1 lie just outside them. Parking axis 2
// also blocks a move through axis 0 and a homing through axis 1, since both involve the parked
// axis. The line "/1 1 get pos" has 12 characters: with 244 spaces it is 256 long and accepted,
// with 250 it is 262 long and refused under axis 0.
TEST(Controller, RefusesWithTheReason) {
    // For the lines sent to axis 1; refusals that name another axis are spelled out in full.
    const std::string badCommand = "@01 1 RJ IDLE -- BADCOMMAND";
    const std::string badData = "@01 1 RJ IDLE -- BADDATA";
    PlayAll({{"refusals",
              {
                  At(0, Warnings({})),
                  At(0, Park(2)),
                  Send(0, "/1 3 get pos", "@01 3 RJ IDLE -- BADAXIS"),
                  Send(0, "/1 1234567890 get pos", "@01 1234567890 RJ IDLE -- BADAXIS"),
                  Send(0, "/1x 1 get pos", "@01 0 RJ IDLE -- BADCOMMAND"),
                  Send(0, "/1 1x get pos", badCommand),
                  Send(0, "/1 x", "@01 0 RJ IDLE -- BADCOMMAND"),
                  Send(0, "/1 1 fly", badCommand),
                  Send(0, "/1 1 get speed", badCommand),
                  Send(0, "/1 1 move rel 5", badCommand),
                  Send(0, "/1 1 tools calibrate", badCommand),
                  Send(0, "/1 1 get pos" + std::string(250, ' '), "@01 0 RJ IDLE -- BADCOMMAND"),
                  Send(0, "/1 1 get", badData),
                  Send(0, "/1 1 get pos 2", badData),
                  Send(0, "/1 1 move abs 100001", badData),
                  Send(0, "/1 1 move abs -1", badData),
                  Send(0, "/1 1 move abs 1.5", badData),
                  Send(0, "/1 1 move abs", badData),
                  Send(0, "/1 1 move", badData),
                  Send(0, "/1 1 tools", badData),
                  Send(0, "/1 1 tools findrange now", badData),
                  Send(0, "/1 1 tools parking hide", badData),
                  Send(0, "/1 1 warnings flush", badData),
                  Send(0, "/1 2 move abs 5", "@01 2 RJ IDLE -- PARKED"),
                  Send(0, "/1 0 move abs 5", "@01 0 RJ IDLE -- PARKED"),
                  Send(0, "/1 1 tools findrange", "@01 1 RJ IDLE -- PARKED"),
                  // A line of exactly the longest length still counts.
                  Send(0, "/1 1 get pos" + std::string(244, ' '), "@01 1 OK IDLE -- 0"),
              }}});
}

// At 8000 units per second a move of 4000 takes 500 ms and is IDLE at exactly that moment. In the
// speed script the axis covers 2000 units in 250 ms, then 2000 more in 125 ms at 16000, so it
// stands at 4000 at 375 ms and needs another 250 ms for the rest. In the turning script it is at
// 2000 when the new target comes and takes 250 ms back to 0. The answer to a move says BUSY even
// when there is no way to go.
TEST(Controller, MovesAtTheSetSpeed) {
    PlayAll({
        {"forward, busy until there",
         AtRest8000({
             Send(0, "/1 1 move abs 4000", "@01 1 OK BUSY -- 0"),
             Send(125, "/1 1 get pos", "@01 1 OK BUSY -- 1000"),
             Send(250, "/1 2 ", "@01 2 OK BUSY -- 0"),  // the device is busy on every axis
             At(250, SummaryHas("position=2000,0 target=4000,0")),
             At(250, SummaryHas("state=BUSY")),
             Send(375, "/1 1 get pos", "@01 1 OK BUSY -- 3000"),
             Send(500, "/1 1 get pos", "@01 1 OK IDLE -- 4000"),
             Send(9000, "/1 0 get pos", "@01 0 OK IDLE -- 4000 0"),
         })},
        {"backward, both axes through axis 0",
         AtRest8000({
             At(0, Position(1, 4000)),
             At(0, Position(2, 4000)),
             Send(0, "/1 0 move abs 1000", "@01 0 OK BUSY -- 0"),
             Send(125, "/1 0 get pos", "@01 0 OK BUSY -- 3000 3000"),
             Send(375, "/1 0 get pos", "@01 0 OK IDLE -- 1000 1000"),
         })},
        {"a new speed goes on from the position reached",
         AtRest8000({
             Send(0, "/1 1 move abs 8000", "@01 1 OK BUSY -- 0"),
             At(250, Speed(16000)),
             Send(375, "/1 1 get pos", "@01 1 OK BUSY -- 4000"),
             Send(625, "/1 1 get pos", "@01 1 OK IDLE -- 8000"),
         })},
        {"a new target turns the axis where it is",
         AtRest8000({
             Send(0, "/1 1 move abs 4000", "@01 1 OK BUSY -- 0"),
             Send(250, "/1 1 move abs 0", "@01 1 OK BUSY -- 0"),
             Send(375, "/1 1 get pos", "@01 1 OK BUSY -- 1000"),
             Send(500, "/1 1 get pos", "@01 1 OK IDLE -- 0"),
         })},
        {"a move to where the axis is ends at once",
         {
             At(0, Warnings({})),
             Send(0, "/1 1 move abs 0", "@01 1 OK BUSY -- 0"),
             Send(0, "/1 1 ", "@01 1 OK IDLE -- 0"),
         }},
    });
}

// Homing takes in both axes whichever one the command names, and during it positions hold still,
// moves are refused with BUSY and WR stays. All of it changes at the end: 1499 ms is still busy,
// 1500 ms is idle at the minimum limits, with WV now the first flag. In the second script axis 1
// has reached 2000 when homing starts at 250 ms, so 1000 ms later, at 1250, it stands at -50. A
// home time of 0 still answers BUSY and WR first.
TEST(Controller, HomesForTheHomeTimeThenRestsAtLimitMin) {
    PlayAll({
        {"both axes, WR cleared",
         {
             At(0, Warnings({"WR", "WV"})),
             At(0, Position(1, 500)),
             At(0, Position(2, 700)),
             At(0, Limits(1, 100, 9000)),
             At(0, Limits(2, -300, 9000)),
             Send(0, "/1 0 tools findrange", "@01 0 OK BUSY WR 0"),
             Send(1499, "/1 0 get pos", "@01 0 OK BUSY WR 500 700"),
             Send(1499, "/1 1 move abs 5000", "@01 1 RJ BUSY WR BUSY"),
             At(1499, SummaryHas("homing=yes")),
             Send(1500, "/1 0 get pos", "@01 0 OK IDLE WV 100 -300"),
             Send(1500, "/1 0 warnings", "@01 0 OK IDLE WV 01 WV"),
             At(1500, SummaryHas("homing=no")),
         }},
        {"through one axis, stopping a move under way",
         AtRest8000({
             At(0, HomeTime(1000)),
             At(0, Limits(1, -50, 9000)),
             Send(0, "/1 1 move abs 4000", "@01 1 OK BUSY -- 0"),
             Send(250, "/1 2 tools findrange", "@01 2 OK BUSY -- 0"),
             Send(1000, "/1 0 get pos", "@01 0 OK BUSY -- 2000 0"),  // stopped where it was
             Send(1250, "/1 0 get pos", "@01 0 OK IDLE -- -50 0"),
         })},
        {"a home time of 0",
         {
             At(0, HomeTime(0)),
             Send(0, "/1 1 tools findrange", "@01 1 OK BUSY WR 0"),
             Send(0, "/1 1 ", "@01 1 OK IDLE -- 0"),
         }},
    });
}

// Axis 1 is stopped at 2000, 250 ms into its move, and stays there. Its parking leaves axis 2 free
// to move until axis 0 parks both; that comes at the same moment as axis 2's move, so axis 2 is
// still at 0 later. Unparking does not resume the old move: the axis rests at 2000, and the new
// target of 3000 takes 125 ms.
TEST(Controller, ParkingStopsAMoveAndRefusesTheNext) {
    PlayAll({{"park and unpark",
              AtRest8000({
                  Send(0, "/1 1 move abs 4000", "@01 1 OK BUSY -- 0"),
                  Send(250, "/1 1 tools parking park", "@01 1 OK IDLE -- 0"),
                  Send(1000, "/1 1 get pos", "@01 1 OK IDLE -- 2000"),
                  Send(1000, "/1 1 move abs 10", "@01 1 RJ IDLE -- PARKED"),
                  Send(1000, "/1 1 tools parking state", "@01 1 OK IDLE -- 1"),
                  Send(1000, "/1 0 tools parking state", "@01 0 OK IDLE -- 1 0"),
                  At(1000, SummaryHas("parked=1 ")),
                  Send(1000, "/1 2 move abs 10", "@01 2 OK BUSY -- 0"),
                  Send(1000, "/1 0 tools parking park", "@01 0 OK IDLE -- 0"),
                  Send(2000, "/1 0 get pos", "@01 0 OK IDLE -- 2000 0"),  // stopped at once
                  Send(2000, "/1 0 tools parking unpark", "@01 0 OK IDLE -- 0"),
                  Send(2000, "/1 1 move abs 3000", "@01 1 OK BUSY -- 0"),
                  Send(2125, "/1 1 get pos", "@01 1 OK IDLE -- 3000"),
              })}});
}

TEST(Controller, WithoutParkingCommandsOnlyAMoveTellsOfParking) {
    // Switches the parking commands off while the parked state itself stays in force.
    const Action noParkingCommands = [](Controller& c, Clock::time_point) {
        c.SetParkingCommands(false);
    };
    // Axis 2 is parked from outside, as no command can do it here. The refused move aims at 0,
    // where the axis already is, so parking is checked even when there is nothing to travel.
    PlayAll({{"parking commands refused",
              AtRest8000({
                  At(0, Park(2)),
                  At(0, noParkingCommands),
                  Send(0, "/1 2 tools parking state", "@01 2 RJ IDLE -- BADCOMMAND"),
                  Send(0, "/1 2 tools parking unpark", "@01 2 RJ IDLE -- BADCOMMAND"),
                  Send(0, "/1 2 move abs 0", "@01 2 RJ IDLE -- PARKED"),
                  Send(0, "/1 0 tools findrange", "@01 0 RJ IDLE -- PARKED"),
                  Send(0, "/1 1 move abs 1000", "@01 1 OK BUSY -- 0"),
              })}});
}

// Warnings belong to the device: what is cleared through axis 0 is gone for axis 2 too. The answer
// to a clear is made from the flags before it, count included, so the effect shows in the next
// answer.
TEST(Controller, ReportsWarningsAndClearsAllButWR) {
    PlayAll({
        {"WR stays",
         {
             At(0, Warnings({"WR", "WV", "WT"})),
             Send(0, "/1 0 warnings", "@01 0 OK IDLE WR 03 WR WV WT"),
             Send(0, "/1 0 warnings clear", "@01 0 OK IDLE WR 03 WR WV WT"),
             Send(0, "/1 2 warnings", "@01 2 OK IDLE WR 01 WR"),
         }},
        {"the field shows the first flag, -- for none",
         {
             At(0, Warnings({"WT", "WV"})),
             Send(0, "/1 1 ", "@01 1 OK IDLE WT 0"),
             Send(0, "/1 1 warnings clear", "@01 1 OK IDLE WT 02 WT WV"),  // the flags it cleared
             Send(0, "/1 1 warnings", "@01 1 OK IDLE -- 00"),
         }},
    });
}

TEST(Controller, PowerCycleForgetsTheHomingButKeepsTheConfiguration) {
    const Action off = [](Controller& c, Clock::time_point) { c.SwitchOff(); };
    // SwitchOn tells whether the power was off before; the check is part of the step.
    const Action on = [](Controller& c, Clock::time_point now) { EXPECT_TRUE(c.SwitchOn(now)); };
    const Action onAgain = [](Controller& c, Clock::time_point now) {
        EXPECT_FALSE(c.SwitchOn(now));
    };
    // Cutting the power at 125 ms, with the axis at 1000, ends the move and sets the position back
    // to 0. The warnings become WR alone, while limits and parking stay as set. While off, not
    // even a broadcast is answered. Switching on a second time changes nothing. In the second
    // script a homing of 60 seconds is cut after 10 ms, and the move accepted at 20 ms shows that
    // nothing of it is left.
    PlayAll({{"off, on",
              {
                  At(0, Warnings({"WV", "WR", "WT"})),
                  At(0, Speed(8000)),
                  At(0, Limits(2, -10, 5000)),
                  At(0, Park(2)),
                  Send(0, "/1 1 move abs 4000", "@01 1 OK BUSY WV 0"),
                  At(125, off),
                  Send(200, "/1 1 get pos", std::nullopt),
                  Send(200, "/0 0 ", std::nullopt),
                  At(250, on),
                  Send(250, "/1 0 get pos", "@01 0 OK IDLE WR 0 0"),
                  Send(1000, "/1 0 get pos", "@01 0 OK IDLE WR 0 0"),  // the move did not go on
                  Send(1000, "/1 0 warnings", "@01 0 OK IDLE WR 01 WR"),
                  Send(1000, "/1 0 get limit.min", "@01 0 OK IDLE WR 0 -10"),
                  Send(1000, "/1 2 move abs 5", "@01 2 RJ IDLE WR PARKED"),
                  At(1000, onAgain),
                  Send(1000, "/1 1 move abs 5", "@01 1 OK BUSY WR 0"),
              }},
             {"homing under way ends with the power",
              {
                  At(0, Warnings({})),
                  At(0, HomeTime(60000)),
                  Send(0, "/1 0 tools findrange", "@01 0 OK BUSY -- 0"),
                  At(10, off),
                  At(20, on),
                  Send(20, "/1 0 ", "@01 0 OK IDLE WR 0"),
                  Send(20, "/1 1 move abs 5", "@01 1 OK BUSY WR 0"),
              }}});
}

// Dropped flags come in the order they were set, without WR, which a power cycle raises anyway.
// With no flags before, nothing is dropped, yet WR is set afterwards.
TEST(Controller, TellsTheWarningsTheLastPowerCycleDropped) {
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> dropped;
    };
    for (const Case& c : std::vector<Case>{
             {{"WR", "WV"}, {"WV"}},
             {{"WV", "WR", "WT"}, {"WV", "WT"}},
             {{"WR"}, {}},
             {{}, {}},
         }) {
        Controller controller;
        EXPECT_TRUE(controller.DroppedAtPowerOn().empty()) << "before any power cycle";
        controller.SetWarnings(c.before);
        controller.SwitchOff();
        // ASSERT, because the checks below mean nothing unless a power cycle took place.
        ASSERT_TRUE(controller.SwitchOn(kStart));
        EXPECT_EQ(controller.DroppedAtPowerOn(), c.dropped);
        EXPECT_EQ(controller.Warnings(), std::vector<std::string>{"WR"});
    }
    // Each power cycle tells its own.
    Controller controller;
    // The first cycle drops WV and leaves WR alone, so the second has nothing to drop; the list is
    // replaced, not added to.
    controller.SetWarnings({"WV"});
    controller.SwitchOff();
    controller.SwitchOn(kStart);
    controller.SwitchOff();
    controller.SwitchOn(kStart);
    EXPECT_TRUE(controller.DroppedAtPowerOn().empty());
}

// Device numbers are compared by value, so leading zeros are fine up to nine digits, and a reply
// writes the number with at least two. A broadcast gets a single answer under 3, the first in the
// list and not the lowest. Number 31 is no device although it begins with 3.
TEST(Controller, AnswersUnderEachDeviceNumberAndBroadcastsUnderTheFirst) {
    PlayAll({{"devices 3 and 1",
              {
                  At(0, Devices({3, 1})),
                  At(0, Warnings({})),
                  Send(0, "/3 1 get pos", "@03 1 OK IDLE -- 0"),
                  Send(0, "/1 1 get pos", "@01 1 OK IDLE -- 0"),
                  Send(0, "/03 2 ", "@03 2 OK IDLE -- 0"),
                  Send(0, "/000000001 0", "@01 0 OK IDLE -- 0"),
                  Send(0, "/0 0 ", "@03 0 OK IDLE -- 0"),
                  Send(0, "/00 1 get pos", "@03 1 OK IDLE -- 0"),
                  Send(0, "/2 0 ", std::nullopt),
                  Send(0, "/31 0 ", std::nullopt),
                  // One stage behind both numbers.
                  Send(0, "/3 1 move abs 7", "@03 1 OK BUSY -- 0"),
                  Send(1000, "/1 1 get pos", "@01 1 OK IDLE -- 7"),
              }}});
}

}  // namespace
}  // namespace movra::sim::test
