// Warning clearance, homing and the start-up homing stage, against a
// scripted controller.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "link/homing.h"
#include "outcomes.h"
#include "platform/platform.h"
#include "scripted_world.h"
#include "texts.h"

namespace movra::unit {
namespace {

using namespace texts;

const std::string kSupply = "Warning|" + kSupplyWarning;
const std::string kHomingError = "Homing Error|" + kCommunicationError;

// Every command of this stage goes to device 3, axis 0.
const std::string kFindRange = "/3 0 tools findrange\n";
// A bare address with no command word asks for the status; the blank before the newline belongs to
// the expected line.
const std::string kPoll = "/3 0 \n";
const std::string kClear = "/3 0 warnings clear\n";
const std::string kWarnings = "/3 0 warnings\n";

// Opens the port through the platform layer and not through OpenDriver, so RunStartupHoming and
// ClearWarnings can be called on their own. The loops below call SetUp again for every row, which
// gives each one a new controller and port.
class HomingTest : public DriverTest {
  public:
    void SetUp() override {
        DriverTest::SetUp();
        // Device and axis numbers all differ, so a command built from the wrong setting would not
        // match the expected lines, which all carry device 3 and axis 0.
        stageSettings.deviceNumber = 3;
        stageSettings.axisX = 2;
        stageSettings.axisY = 1;
        controller = ScriptedController{};
        AddController();
        port = platform::OpenPort(kCom1.c_str());
        ASSERT_NE(port, platform::NoHandle());
    }

    // The traces other than the command lines themselves.
    std::vector<std::string> OtherTraces() const {
        // Lines starting with a slash are the commands, which the received list already checks. An
        // empty trace is kept and would fail the comparison.
        std::vector<std::string> out;
        for (const std::string& trace : fake::TheWorld().traces) {
            if (trace.empty() || trace[0] != '/') {
                out.push_back(trace);
            }
        }
        return out;
    }

    platform::Handle port = platform::NoHandle();
};

// Each row runs RunStartupHoming once against scripted answers and checks the commands, pauses,
// notices, traces and the fate of the port together. A row thus also proves what must not happen,
// such as a poll after a refused start.
TEST_F(HomingTest, StartupHomingScenarios) {
    struct Scenario {
        const char* what;
        HomingMode mode;
        // Each command has its own list of answers, taken in turn: BUSY, BUSY, IDLE for the poll
        // command serve three polls.
        std::map<std::string, std::vector<std::string>> answers;  // "" : no answer
        std::vector<std::string> sent;
        // One pause follows each answered poll, even the one that says IDLE, so BUSY, BUSY, IDLE
        // gives 3. An unanswered poll ends the homing without a pause: BUSY and then silence gives
        // 2 polls and 1 pause.
        std::size_t sleeps;  // of 100 ms each
        std::vector<std::string> notices;
        // The traces tell the failures apart while the notice stays the same. Silence after the
        // start gives kErrorReceiving and then kFindRangeFailed; a refusal gives only the latter,
        // since a reply did arrive.
        std::vector<std::string> traces;  // besides the command lines
        // Accepted means the port stays open and is handed out through the host handle; otherwise
        // it is closed and the host gets no handle.
        bool accepted;
    };
    // Together the rows fix the order of decisions: the mode decides whether warnings are asked
    // for first, a refusal of the start ends everything, a flag other than -- leads to a
    // clearance, and then the start reply decides on polling. In the supply row the start says
    // BUSY WV and the clearance says IDLE, yet two polls follow. Their WT and WV flags raise no
    // further notice, so one notice is expected in all.
    const Scenario scenarios[] = {
        {.what = "never homes",
         .mode = HomeNever,
         .answers = {},
         .sent = {},
         .sleeps = 0,
         .notices = {},
         .traces = {},
         .accepted = true},
        {.what = "not busy after the start: no poll",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 OK IDLE -- 0\r\n"}}},
         .sent = {kFindRange},
         .sleeps = 0,
         .notices = {},
         .traces = {},
         .accepted = true},
        {.what = "polls until no longer busy, pausing after each poll",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 OK BUSY -- 0\r\n"}},
                     {kPoll,
                      {"@03 0 OK BUSY -- 0\r\n", "@03 0 OK BUSY -- 0\r\n",
                       "@03 0 OK IDLE -- 0\r\n"}}},
         .sent = {kFindRange, kPoll, kPoll, kPoll},
         .sleeps = 3,
         .notices = {},
         .traces = {},
         .accepted = true},
        {.what = "a warning other than supply is cleared quietly",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 OK IDLE WR 0\r\n"}},
                     {kClear, {"@03 0 OK IDLE -- WR NI\r\n"}}},
         .sent = {kFindRange, kClear},
         .sleeps = 0,
         .notices = {},
         .traces = {},
         .accepted = true},
        {.what = "supply warning shown once; the start reply's status still decides",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 OK BUSY WV 0\r\n"}},
                     {kClear, {"@03 0 OK IDLE -- WR WV\r\n"}},
                     {kPoll, {"@03 0 OK BUSY WT 0\r\n", "@03 0 OK IDLE WV 0\r\n"}}},
         .sent = {kFindRange, kClear, kPoll, kPoll},
         .sleeps = 2,
         .notices = {kSupply},
         .traces = {},
         .accepted = true},
        {.what = "temperature warning does not refuse the port",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 OK IDLE WT 0\r\n"}},
                     {kClear, {"@03 0 OK IDLE -- WT\r\n"}}},
         .sent = {kFindRange, kClear},
         .sleeps = 0,
         .notices = {kSupply},
         .traces = {},
         .accepted = true},
        // Only "--" means that no warning is pending, and a text line has no
        // flag at all: it is cleared like any warning.
        {.what = "a start reply without warning flag counts as a warning",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"#03 0 homing\r\n"}}, {kClear, {"@03 0 OK IDLE -- 0\r\n"}}},
         .sent = {kFindRange, kClear},
         .sleeps = 0,
         .notices = {},
         .traces = {},
         .accepted = true},
        {.what = "start command unanswered",
         .mode = HomeAlways,
         .answers = {{kFindRange, {""}}},
         .sent = {kFindRange},
         .sleeps = 0,
         .notices = {kHomingError},
         .traces = {kErrorReceiving, kFindRangeFailed},
         .accepted = false},
        // A refused start leaves the stage unreferenced: that is a failed
        // homing, whatever the reason and the rest of the reply say.
        {.what = "start refused: the port is refused, with no clearance and no poll",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 RJ BUSY WV PARKED\r\n"}}},
         .sent = {kFindRange},
         .sleeps = 0,
         .notices = {kHomingError},
         .traces = {kFindRangeFailed},
         .accepted = false},
        {.what = "if necessary: WR pending and the start refused",
         .mode = HomeIfNecessary,
         .answers = {{kWarnings, {"@03 0 OK IDLE WR 01 WR\r\n"}},
                     {kFindRange, {"@03 0 RJ IDLE WR PARKED\r\n"}}},
         .sent = {kWarnings, kFindRange},
         .sleeps = 0,
         .notices = {kHomingError},
         .traces = {kFindRangeFailed},
         .accepted = false},
        {.what = "only RJ refuses: another reply flag homes as before",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 rj IDLE -- 0\r\n"}}},
         .sent = {kFindRange},
         .sleeps = 0,
         .notices = {},
         .traces = {},
         .accepted = true},
        {.what = "clearance unanswered: refused without polling",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 OK BUSY WR 0\r\n"}}, {kClear, {""}}},
         .sent = {kFindRange, kClear},
         .sleeps = 0,
         .notices = {kHomingError},
         .traces = {kErrorReceiving},
         .accepted = false},
        {.what = "poll unanswered",
         .mode = HomeAlways,
         .answers = {{kFindRange, {"@03 0 OK BUSY -- 0\r\n"}},
                     {kPoll, {"@03 0 OK BUSY -- 0\r\n", ""}}},
         .sent = {kFindRange, kPoll, kPoll},
         .sleeps = 1,
         .notices = {kHomingError},
         .traces = {kErrorReceiving, kStatusPollFailed},
         .accepted = false},
        {.what = "if necessary: no WR, a single exchange",
         .mode = HomeIfNecessary,
         .answers = {{kWarnings, {"@03 0 OK IDLE WV wr WV WT\r\n"}}},
         .sent = {kWarnings},
         .sleeps = 0,
         .notices = {},
         .traces = {},
         .accepted = true},
        {.what = "if necessary: WR among the flags homes",
         .mode = HomeIfNecessary,
         .answers = {{kWarnings, {"@03 0 OK IDLE WR WT WR\r\n"}},
                     {kFindRange, {"@03 0 OK BUSY -- 0\r\n"}},
                     {kPoll, {"@03 0 OK IDLE -- 0\r\n"}}},
         .sent = {kWarnings, kFindRange, kPoll},
         .sleeps = 1,
         .notices = {},
         .traces = {},
         .accepted = true},
        {.what = "if necessary: warnings unanswered",
         .mode = HomeIfNecessary,
         .answers = {{kWarnings, {""}}},
         .sent = {kWarnings},
         .sleeps = 0,
         .notices = {kHomingError},
         .traces = {kErrorReceiving},
         .accepted = false},
        {.what = "if necessary: homing fails",
         .mode = HomeIfNecessary,
         .answers = {{kWarnings, {"@03 0 OK IDLE WR WR\r\n"}}, {kFindRange, {""}}},
         .sent = {kWarnings, kFindRange},
         .sleeps = 0,
         .notices = {kHomingError},
         .traces = {kErrorReceiving, kFindRangeFailed},
         .accepted = false},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        // SetUp replaces the controller, so it must run before the row's answers are stored, or
        // they would be lost.
        SetUp();
        stageSettings.homingMode = s.mode;
        controller.answers = s.answers;
        platform::Handle hostHandle = platform::NoHandle();

        RunStartupHoming(port, &hostHandle);

        EXPECT_EQ(controller.received, s.sent);
        // Parentheses pick the count and value constructor: 3 gives three entries of 100, and 0 an
        // empty vector.
        EXPECT_EQ(World().sleeps, std::vector<std::uint32_t>(s.sleeps, 100));
        EXPECT_EQ(NoticeTexts(), s.notices);
        EXPECT_EQ(OtherTraces(), s.traces);
        if (s.accepted) {
            EXPECT_EQ(hostHandle, port);
            EXPECT_EQ(World().closes, 0);
            EXPECT_NE(World().PortFor(port), nullptr);
        } else {
            EXPECT_EQ(hostHandle, platform::NoHandle());
            // The refused port must be closed exactly once, by RunStartupHoming itself, as the
            // test never closes it.
            EXPECT_EQ(World().closes, 1);
            EXPECT_EQ(World().OpenPortCount(), 0);
        }
    }
}

// ClearWarnings only reports its outcome: even for SupplyWarning no notice may appear.
TEST_F(HomingTest, ClearWarningsLooksForSupplyAndTemperatureFlags) {
    struct Case {
        std::string answer;  // "" : no answer
        StageOutcome result;
    };
    using enum StageOutcome;
    // The search works on substrings and minds the case: FZWVWR matches although no blanks
    // surround WV, while wv and wt do not. WV and WT give the same outcome, and one among other
    // flags is enough.
    const Case cases[] = {
        {"@07 0 OK IDLE -- WV\r\n", SupplyWarning},
        {"@07 0 OK IDLE -- WT\r\n", SupplyWarning},
        {"@07 0 OK IDLE -- WR FZ WT NI\r\n", SupplyWarning},
        {"#07 0 FZWVWR\r\n", SupplyWarning},
        {"@07 0 OK IDLE -- WR NI FZ\r\n", Done},
        {"@07 0 OK IDLE -- wv wt\r\n", Done},
        // Only the data text counts: it lists the warnings that were cleared,
        // while the flag field told of them before the clear.
        {"@07 0 OK IDLE WV 0\r\n", Done},
        {"!07 0 IDLE WV\r\n", Done},
        {"", CommunicationFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        SetUp();
        // The device number goes out without a leading zero although the reply carries 07. It
        // comes from the argument, since stageSettings holds 3.
        const std::string clear = "/7 0 warnings clear\n";
        controller.answers = {{clear, {c.answer}}};
        EXPECT_EQ(ClearWarnings(port, 7), c.result);
        EXPECT_EQ(controller.received, std::vector<std::string>{clear});
        EXPECT_TRUE(World().notices.empty());
        // Silence is traced here; an answer, whatever its flags, leaves no trace besides the
        // command.
        EXPECT_EQ(OtherTraces(), c.result == CommunicationFailed
                                     ? std::vector<std::string>{kErrorReceiving}
                                     : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace movra::unit
