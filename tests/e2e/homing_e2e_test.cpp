// The start-up homing stage of OpenDriver against the simulated controller:
// what is sent in each mode, when the port is handed to the host or refused,
// the supply warning, and the pace of the status poll.
#include <chrono>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace movra::e2e {
namespace {

using namespace std::string_literals;

const std::string kFindRange = "/1 0 tools findrange\n";
const std::string kPoll = "/1 0 \n";
const std::string kWarnings = "/1 0 warnings\n";
const std::string kWarningsClear = "/1 0 warnings clear\n";

struct HomingCase {
    const char* name;
    const char* homing;              // the word in the settings file
    std::vector<std::string> args;   // for the simulator
    const char* fault;               // set before the open, or nullptr
    std::vector<std::string> lines;  // the first lines the controller receives
    bool polls;                      // whether status polls follow them
    bool opens;
    std::vector<Notice> notices;
    std::string traceEnd;  // the trace after the traced command lines
};

void PrintTo(const HomingCase& c, std::ostream* out) {
    *out << c.name;
}

const Notice kHomingError{"Homing Error", kCommunicationError};

std::vector<HomingCase> HomingCases() {
    const std::vector<std::string> none = {"--warnings", "none", "--home-time", "300"};
    const std::vector<std::string> needsHoming = {"--warnings", "WR", "--home-time", "300"};
    const std::vector<std::string> supply = {"--warnings", "WR,WV", "--home-time", "400"};
    const std::vector<std::string> longHoming = {"--warnings", "none", "--home-time", "3000"};
    return {
        {.name = "always homes",
         .homing = "always",
         .args = none,
         .fault = nullptr,
         .lines = {kFindRange},
         .polls = true,
         .opens = true,
         .notices = {},
         .traceEnd = ""},
        {.name = "always clears a pending warning first",
         .homing = "always",
         .args = needsHoming,
         .fault = nullptr,
         .lines = {kFindRange, kWarningsClear},
         .polls = true,
         .opens = true,
         .notices = {},
         .traceEnd = ""},
        {.name = "if necessary homes when WR is pending",
         .homing = "if necessary",
         .args = needsHoming,
         .fault = nullptr,
         .lines = {kWarnings, kFindRange, kWarningsClear},
         .polls = true,
         .opens = true,
         .notices = {},
         .traceEnd = ""},
        {.name = "if necessary without WR only asks",
         .homing = "if necessary",
         .args = none,
         .fault = nullptr,
         .lines = {kWarnings},
         .polls = false,
         .opens = true,
         .notices = {},
         .traceEnd = ""},
        {.name = "if necessary ignores other warnings",
         .homing = "if necessary",
         .args = {"--warnings", "WV,WT", "--home-time", "300"},
         .fault = nullptr,
         .lines = {kWarnings},
         .polls = false,
         .opens = true,
         .notices = {},
         .traceEnd = ""},
        {.name = "never sends nothing",
         .homing = "never",
         .args = needsHoming,
         .fault = nullptr,
         .lines = {},
         .polls = false,
         .opens = true,
         .notices = {},
         .traceEnd = ""},
        {.name = "supply warning shown once although polls carry a flag",
         .homing = "always",
         .args = supply,
         .fault = nullptr,
         .lines = {kFindRange, kWarningsClear},
         .polls = true,
         .opens = true,
         .notices = {{"Warning", kSupplyWarning}},
         .traceEnd = ""},
        {.name = "silent on warnings",
         .homing = "if necessary",
         .args = needsHoming,
         .fault = "silent count=1",
         .lines = {kWarnings},
         .polls = false,
         .opens = false,
         .notices = {kHomingError},
         .traceEnd = kErrorReceiving},
        {.name = "silent on tools findrange",
         .homing = "always",
         .args = none,
         .fault = "silent count=1",
         .lines = {kFindRange},
         .polls = false,
         .opens = false,
         .notices = {kHomingError},
         .traceEnd = kErrorReceiving + kFindRangeFailed},
        {.name = "silent in the middle of the poll",
         .homing = "always",
         .args = longHoming,
         .fault = "silent skip=3 count=1",
         .lines = {kFindRange, kPoll, kPoll, kPoll},
         .polls = false,
         .opens = false,
         .notices = {kHomingError},
         .traceEnd = kErrorReceiving + kStatusPollFailed},
        // A parked axis makes the controller refuse homing: the stage stays
        // unreferenced, so the port is refused as for a failed homing.
        {.name = "always with a parked axis is refused",
         .homing = "always",
         .args = {"--warnings", "WR", "--park", "2"},
         .fault = nullptr,
         .lines = {kFindRange},
         .polls = false,
         .opens = false,
         .notices = {kHomingError},
         .traceEnd = kFindRangeFailed},
        {.name = "if necessary with WR pending and a parked axis is refused",
         .homing = "if necessary",
         .args = {"--warnings", "WR,WV", "--park", "1"},
         .fault = nullptr,
         .lines = {kWarnings, kFindRange},
         .polls = false,
         .opens = false,
         .notices = {kHomingError},
         .traceEnd = kFindRangeFailed},
        {.name = "failed warnings clear inside homing",
         .homing = "always",
         .args = needsHoming,
         .fault = "lf-alone skip=1 count=1",
         .lines = {kFindRange, kWarningsClear},
         .polls = false,
         .opens = false,
         .notices = {kHomingError},
         .traceEnd = kErrorReceiving},
    };
}

class HomingE2eTest : public E2eTest, public ::testing::WithParamInterface<HomingCase> {};

TEST_P(HomingE2eTest, SendsItsCommandsAndAcceptsOrRefusesThePort) {
    const HomingCase& c = GetParam();
    StartSim(c.args);
    if (c.fault != nullptr) {
        Sim().ControlOk("fault "s + c.fault);
    }
    WriteSettings(Settings(c.homing));

    DriverHandle handle = nullptr;
    EXPECT_EQ(Open(handle), 1);
    EXPECT_EQ(handle != NoDriver(), c.opens);
    EXPECT_EQ(Notices(), c.notices);

    const std::vector<std::string> lines = SimLines();
    ASSERT_GE(lines.size(), c.lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::ssize(c.lines)),
              c.lines);
    const std::vector<std::string> rest(lines.begin() + std::ssize(c.lines), lines.end());
    if (c.polls) {
        EXPECT_GE(rest.size(), 2u);
        EXPECT_EQ(rest, std::vector<std::string>(rest.size(), kPoll));
    } else {
        EXPECT_TRUE(rest.empty()) << rest.size() << " more lines, first " << rest.front();
    }
    // Every command line is traced as sent, in order, before the failure's lines.
    EXPECT_EQ(Trace(), kOpenDriverTrace + SimLinesJoined() + c.traceEnd);

    if (c.opens) {
        EXPECT_FALSE(PortIsFree(Sim().PtyPath()));
        return;
    }
    // Refused: the port is closed, and the next open can have it.
    EXPECT_TRUE(PortIsFree(Sim().PtyPath()));
    Sim().ControlOk("fault clear");
    WriteSettings(Settings("never"));
    EXPECT_EQ(Open(handle), 1);
    EXPECT_NE(handle, NoDriver());
}

INSTANTIATE_TEST_SUITE_P(Modes, HomingE2eTest, ::testing::ValuesIn(HomingCases()), CaseName());

class HomingPaceE2eTest : public E2eTest {};

TEST_F(HomingPaceE2eTest, PollsAboutEveryTenthOfASecondUntilTheMoveEnds) {
    StartSim({"--warnings", "none", "--home-time", "1000"});
    WriteSettings(Settings("always"));

    DriverHandle handle = nullptr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Open(handle), 1);
    const double elapsed = MillisecondsSince(start);
    ASSERT_NE(handle, NoDriver());

    const std::vector<std::string> lines = SimLines();
    const std::vector<double> times = Sim().LogTimes();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kFindRange);
    const std::vector<std::string> polls(lines.begin() + 1, lines.end());
    EXPECT_EQ(polls, std::vector<std::string>(polls.size(), kPoll));
    // About 1000 / (100 + exchange time) polls, the last one no longer busy. At most 12, as the
    // pause is never shorter than 100 ms; at least 5, which leaves a busy machine up to 230 ms
    // of delay per poll but refuses a pause of a third of a second.
    EXPECT_GE(polls.size(), 5u);
    EXPECT_LE(polls.size(), 12u);
    for (std::size_t i = 2; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 100.0) << "poll " << i - 1;
    }
    EXPECT_GE(times.back() - times.front(), 1000.0) << "the last poll found the move over";
    // The pause follows the last poll reply too.
    EXPECT_GE(elapsed, 1100.0);
    EXPECT_TRUE(Notices().empty());
}

}  // namespace
}  // namespace movra::e2e
