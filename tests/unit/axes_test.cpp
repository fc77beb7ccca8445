// The component catalogue and the axis operations, against a scripted
// controller: device 1, X on axis 3, Y on axis 1.
#include <gtest/gtest.h>

#include <movra/driver.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scripted_world.h"
#include "texts.h"

namespace movra::unit {
namespace {

using namespace texts;

using namespace std::string_literals;

// Drives the exported catalogue and axis functions through a port opened on a scripted controller,
// then compares the return value, the outputs, the command lines the controller received, the
// notices shown and the traces written. Most tests are tables: a row gives the scripted answers
// and the expected effects, and the loop calls SetUp() again so that rows share no port, answers
// or records. Answers are keyed by the full command line, so a command with a wrong axis or number
// finds no answer and shows up as a failure. The expected notices are two texts joined by a bar,
// the form in which NoticeTexts() is compared.
const std::string kSupply = "Warning|" + kSupplyWarning;
// The range query shows this notice itself, so a move whose range query goes unanswered shows it
// too, ahead of any notice of its own.
const std::string kRangeFailure = "Failed to Get Range|" + kCommunicationError;
const std::string kMoveFailure = "Failed to Set Position|" + kCommunicationError;
const std::string kParked =
    "Failed to Set Position|The Movra stage cannot move because it is currently parked.";

// A command line is a slash, the device number, the axis number, the command and a line feed. X
// has component index 0 but axis 3, so code that sent the index in place of the configured axis
// would fail the X rows; for Y both numbers are 1 and the mistake would not show.
const std::string kPosX = "/1 3 get pos\n";
const std::string kPosY = "/1 1 get pos\n";
const std::string kMinX = "/1 3 get limit.min\n";
const std::string kMaxX = "/1 3 get limit.max\n";
const std::string kMinY = "/1 1 get limit.min\n";
const std::string kMaxY = "/1 1 get limit.max\n";
// Addressed to axis 0 although the warning was reported by axis 3: warnings are cleared for the
// device, not for the axis that was asked.
const std::string kClear = "/1 0 warnings clear\n";

// A value no operation can produce: shows that an output was not written.
constexpr double kUnwritten = -12345.5;

using Answers = std::map<std::string, std::vector<std::string>>;  // "" : no answer

// Fixture with one open port and one scripted controller. Tests change the controller member after
// SetUp() has run, which works because its answers are looked up when a command arrives, not when
// the controller is added.
class AxesTest : public DriverTest {
  public:
    // Run by the test framework before each test and called again by the table loops. Rows compare
    // complete lists of commands, notices and traces, so without the repeated call the entries of
    // one row would be counted in the next.
    void SetUp() override {
        DriverTest::SetUp();
        stageSettings.deviceNumber = 1;
        stageSettings.axisX = 3;
        stageSettings.axisY = 1;
        stageSettings.homingMode = HomeNever;
        // Drops the answers and the received commands of the previous row; a leftover answer could
        // make a command succeed that the new row expects to stay unanswered.
        controller = ScriptedController{};
        controller.fallback = "";  // a command nobody expects stays unanswered
        AddController();
        port = platform::OpenPort(kCom1.c_str());
        ASSERT_NE(port, platform::NoHandle());
    }

    // Tables hold a flag in place of the handle because SetUp() opens a new port for each row,
    // after the table has been built. The handle has to be fetched at the moment of the call.
    DriverHandle Handle(bool driver) const { return driver ? port : MOVRA_NO_DRIVER; }

    // The traces other than the command lines themselves.
    std::vector<std::string> OtherTraces() const {
        std::vector<std::string> out;
        for (const std::string& trace : fake::TheWorld().traces) {
            // Command lines are recognised by their leading slash and left out, since the received
            // list already checks them. An empty trace is kept, so an unexpected one still makes
            // the comparison fail.
            if (trace.empty() || trace[0] != '/') {
                out.push_back(trace);
            }
        }
        return out;
    }

    // No axis operation closes the driver.
    void ExpectStillOpen() {
        EXPECT_EQ(World().closes, 0);
        EXPECT_NE(World().PortFor(port), nullptr);
    }

    DriverHandle port = MOVRA_NO_DRIVER;
};

// ---- Catalogue ---------------------------------------------------------------------

TEST_F(AxesTest, ComponentCountByClass) {
    // Pairs of component class and expected count. Class 1 holds the two axes; an unknown class, a
    // negative one included, is not an error but a successful call that stores 0.
    const std::pair<int, int> cases[] = {{1, 2}, {0, 0}, {2, 0}, {-1, 0}};
    for (bool driver : {true, false}) {
        for (const auto& [componentClass, expected] : cases) {
            SCOPED_TRACE(componentClass);
            // Starts at a value that no row expects, so the rows expecting 0 prove that the zero
            // was really stored.
            int count = -7;
            EXPECT_EQ(GetNumberOfComponents(Handle(driver), componentClass, &count), 1);
            EXPECT_EQ(count, expected);
        }
    }
    // Without a place for the count the call fails, even for the class that has components.
    EXPECT_EQ(GetNumberOfComponents(port, 1, nullptr), 0);
    EXPECT_TRUE(World().traces.empty());
}

TEST_F(AxesTest, ComponentNamesAreAlwaysTerminatedWithinTheBuffer) {
    struct Case {
        int componentClass;
        int index;
        int length;
        // Covers the whole stated length, not just the name: the bytes after the name must be zero
        // as well. It is empty when the length is zero or negative, as nothing may be written
        // then.
        std::string bytes;  // the first `length` bytes afterwards
        int result;
    };
    // The name has 13 characters, so 14 bytes are the least that hold it with its terminating
    // zero. With 13 the call fails and leaves 13 zeros, not a shortened name. An unknown class or
    // index also clears the stated length, so a caller that ignores the result reads an empty
    // string.
    const Case cases[] = {
        {1, 0, 32, "Movra Stage X" + std::string(19, '\0'), 1},
        {1, 1, 14, "Movra Stage Y"s + '\0', 1},
        {1, 0, 13, std::string(13, '\0'), 0},  // no room for the terminating zero
        {1, 1, 1, std::string(1, '\0'), 0},
        {2, 0, 8, std::string(8, '\0'), 0},
        {0, 1, 8, std::string(8, '\0'), 0},
        {1, 2, 8, std::string(8, '\0'), 0},
        {1, -1, 8, std::string(8, '\0'), 0},
        {1, 0, 0, "", 0},
        {1, 0, -5, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.componentClass) + "/" + std::to_string(c.index) + "/" +
                     std::to_string(c.length));
        // Larger than the longest stated length, 32, which leaves at least 8 marked bytes behind
        // it to reveal a write past the end.
        char name[40];
        std::memset(name, '#', sizeof name);
        // The handle is not examined: no driver needs to be open.
        EXPECT_EQ(GetComponentName(MOVRA_NO_DRIVER, c.componentClass, c.index, name, c.length),
                  c.result);
        // Both comparisons build strings with an explicit size, because a comparison as C strings
        // would stop at the first zero and miss what follows it.
        EXPECT_EQ(std::string(name, c.bytes.size()), c.bytes);
        EXPECT_EQ(std::string(name + c.bytes.size(), sizeof name - c.bytes.size()),
                  std::string(sizeof name - c.bytes.size(), '#'));
    }
    EXPECT_EQ(GetComponentName(port, 1, 0, nullptr, 32), 0);
    EXPECT_TRUE(World().traces.empty());
}

TEST_F(AxesTest, UsageCodes) {
    struct Case {
        bool driver;
        int index;
        int result;
        int usage;  // -7: not written
    };
    // Unlike the component name, the usage depends on the handle: without a driver even a valid
    // index fails and the output keeps its old value.
    const Case cases[] = {
        {.driver = true, .index = 0, .result = 1, .usage = 2},
        {.driver = true, .index = 1, .result = 1, .usage = 3},
        {.driver = true, .index = 2, .result = 0, .usage = -7},
        {.driver = true, .index = -1, .result = 0, .usage = -7},
        {.driver = false, .index = 0, .result = 0, .usage = -7},
        {.driver = false, .index = 1, .result = 0, .usage = -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.driver) + "/" + std::to_string(c.index));
        // This loop does not call SetUp() for its rows, so the traces of the previous row have to
        // be removed by hand for the exact comparison below.
        World().traces.clear();
        int usage = -7;
        EXPECT_EQ(ContinuousGetUsage(Handle(c.driver), c.index, &usage), c.result);
        EXPECT_EQ(usage, c.usage);
        // The entry trace is expected in the refused rows too, so it must not be made conditional
        // on the argument checks.
        EXPECT_EQ(World().traces, std::vector<std::string>{kGetUsageTrace});
    }
    EXPECT_EQ(ContinuousGetUsage(port, 0, nullptr), 0);
    // The controller's list has been growing since SetUp(), so this one check covers all the rows
    // and the null call: usage is answered without asking the controller.
    EXPECT_TRUE(controller.received.empty());
}

// ---- Position ----------------------------------------------------------------------

TEST_F(AxesTest, GetPosition) {
    struct Case {
        const char* what;
        bool driver;
        int index;
        // Leaving a command out of the map means silence, through the empty fallback set in
        // SetUp(). That is how the unanswered row gets its receive error.
        Answers answers;
        int result;
        double position;
        std::vector<std::string> sent;
        std::vector<std::string> traces;  // besides the command lines
    };
    // The number is taken from the data after the warning flag. In "--  42mm" one blank is the
    // separator, the second is skipped as leading space, and reading stops at the "m", which gives
    // 42. A refusal is recognised by its RJ flag, not by its text: FAULT with OK succeeds with 0,
    // while BADDATA with RJ fails and leaves the output alone. A text line has no such flag and
    // passes.
    const Case cases[] = {
        {.what = "X on its axis",
         .driver = true,
         .index = 0,
         .answers = {{kPosX, {"@01 3 OK IDLE -- 1250\r\n"}}},
         .result = 1,
         .position = 1250,
         .sent = {kPosX},
         .traces = {kGetPositionTrace}},
        {.what = "Y on its axis",
         .driver = true,
         .index = 1,
         .answers = {{kPosY, {"@01 1 OK BUSY -- -37\r\n"}}},
         .result = 1,
         .position = -37,
         .sent = {kPosY},
         .traces = {kGetPositionTrace}},
        {.what = "leading blanks and trailing text",
         .driver = true,
         .index = 0,
         .answers = {{kPosX, {"@01 3 OK IDLE --  42mm\r\n"}}},
         .result = 1,
         .position = 42,
         .sent = {kPosX},
         .traces = {kGetPositionTrace}},
        // Read as atoi reads it: a reason in place of a number is position 0,
        // and the call still succeeds.
        {.what = "text without a number reads as 0",
         .driver = true,
         .index = 0,
         .answers = {{kPosX, {"@01 3 OK IDLE -- FAULT\r\n"}}},
         .result = 1,
         .position = 0,
         .sent = {kPosX},
         .traces = {kGetPositionTrace}},
        {.what = "a text line is read the same",
         .driver = true,
         .index = 0,
         .answers = {{kPosX, {"#01 3 77\r\n"}}},
         .result = 1,
         .position = 77,
         .sent = {kPosX},
         .traces = {kGetPositionTrace}},
        {.what = "refused",
         .driver = true,
         .index = 0,
         .answers = {{kPosX, {"@01 3 RJ IDLE -- BADDATA\r\n"}}},
         .result = 0,
         .position = kUnwritten,
         .sent = {kPosX},
         .traces = {kGetPositionTrace, "Command 'get pos' refused: BADDATA."}},
        {.what = "unanswered",
         .driver = true,
         .index = 0,
         .answers = {},
         .result = 0,
         .position = kUnwritten,
         .sent = {kPosX},
         .traces = {kGetPositionTrace, kErrorReceiving}},
        {.what = "no driver",
         .driver = false,
         .index = 0,
         .answers = {},
         .result = 0,
         .position = kUnwritten,
         .sent = {},
         .traces = {kGetPositionTrace}},
        {.what = "index 2",
         .driver = true,
         .index = 2,
         .answers = {},
         .result = 0,
         .position = kUnwritten,
         .sent = {},
         .traces = {kGetPositionTrace}},
        {.what = "index -1",
         .driver = true,
         .index = -1,
         .answers = {},
         .result = 0,
         .position = kUnwritten,
         .sent = {},
         .traces = {kGetPositionTrace}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        controller.answers = c.answers;
        double position = kUnwritten;
        EXPECT_EQ(ContinuousGetPosition(Handle(c.driver), c.index, &position), c.result);
        // Exact comparison of doubles is sound here: the positions are whole numbers, and the
        // marker value ends in one half, which a double holds exactly.
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(controller.received, c.sent);
        EXPECT_EQ(OtherTraces(), c.traces);
        // A failed position query is reported by its result and traces alone. Range and move do
        // show notices for a silent controller, so the three must not be given one common failure
        // path.
        EXPECT_TRUE(World().notices.empty());
        ExpectStillOpen();
    }

    SetUp();
    // The missing output is noticed before anything is sent, as the empty list below confirms.
    EXPECT_EQ(ContinuousGetPosition(port, 0, nullptr), 0);
    EXPECT_TRUE(controller.received.empty());
}

// ---- Range -------------------------------------------------------------------------

TEST_F(AxesTest, GetRange) {
    // The rows fix the order of work: ask for the minimum, clear a warning if its reply carries
    // one, test for an invalid axis, store the minimum, then do the same for the maximum without
    // the axis test. A failure at the minimum ends the call, so the maximum is not asked for.
    struct Case {
        const char* what;
        bool driver;
        int index;
        Answers answers;
        int result;
        // Expected separately because the outputs are not stored together: if the maximum fails,
        // the minimum is already written, for example -5000 beside an untouched maximum.
        double minimum, maximum;
        std::vector<std::string> sent;
        // In the order shown. A supply warning comes before the invalid axis notice because the
        // warning flag is handled before the data is examined.
        std::vector<std::string> notices;
        std::vector<std::string> traces;  // besides the command lines
    };
    const std::string min = "@01 3 OK IDLE -- -5000\r\n";
    const std::string max = "@01 3 OK IDLE -- 5000\r\n";
    // WR is cleared without a notice, while WV and WT are cleared and shown. With WV on the
    // minimum and WT on the maximum, the commands are minimum, clear, maximum, clear, and the
    // notice appears twice. The single scripted clear answer serves both times, and the flags it
    // lists cause no further notice. If clearing fails, the value 10 already received still
    // counts. BADAXIS on the minimum gives its own notice and no refusal trace; on an accepted
    // maximum it is merely text without a number, so 0.
    const Case cases[] = {
        {.what = "both limits",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {min}}, {kMaxX, {max}}},
         .result = 1,
         .minimum = -5000,
         .maximum = 5000,
         .sent = {kMinX, kMaxX},
         .notices = {},
         .traces = {kGetRangeTrace}},
        {.what = "Y on its axis",
         .driver = true,
         .index = 1,
         .answers = {{kMinY, {"@01 1 OK IDLE -- 0\r\n"}}, {kMaxY, {"@01 1 OK IDLE -- 200000\r\n"}}},
         .result = 1,
         .minimum = 0,
         .maximum = 200000,
         .sent = {kMinY, kMaxY},
         .notices = {},
         .traces = {kGetRangeTrace}},
        {.what = "a warning is cleared quietly",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {"@01 3 OK IDLE WR 10\r\n"}},
                     {kClear, {"@01 0 OK IDLE -- WR\r\n"}},
                     {kMaxX, {max}}},
         .result = 1,
         .minimum = 10,
         .maximum = 5000,
         .sent = {kMinX, kClear, kMaxX},
         .notices = {},
         .traces = {kGetRangeTrace}},
        {.what = "supply warning in both replies is shown twice",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {"@01 3 OK IDLE WV 10\r\n"}},
                     {kClear, {"@01 0 OK IDLE -- WV WT\r\n"}},
                     {kMaxX, {"@01 3 OK IDLE WT 900\r\n"}}},
         .result = 1,
         .minimum = 10,
         .maximum = 900,
         .sent = {kMinX, kClear, kMaxX, kClear},
         .notices = {kSupply, kSupply},
         .traces = {kGetRangeTrace}},
        {.what = "a failed clearance changes nothing",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {"@01 3 OK IDLE WR 10\r\n"}}, {kClear, {""}}, {kMaxX, {max}}},
         .result = 1,
         .minimum = 10,
         .maximum = 5000,
         .sent = {kMinX, kClear, kMaxX},
         .notices = {},
         .traces = {kGetRangeTrace, kErrorReceiving}},
        {.what = "invalid axis",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {"@01 3 RJ IDLE -- BADAXIS\r\n"}}},
         .result = 0,
         .minimum = kUnwritten,
         .maximum = kUnwritten,
         .sent = {kMinX},
         .notices = {"Invalid Movra Configuration File|Invalid axis number 3"},
         .traces = {kGetRangeTrace}},
        {.what = "invalid axis after a supply warning",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {"@01 3 RJ IDLE WV BADAXIS\r\n"}},
                     {kClear, {"@01 0 OK IDLE -- WV\r\n"}}},
         .result = 0,
         .minimum = kUnwritten,
         .maximum = kUnwritten,
         .sent = {kMinX, kClear},
         .notices = {kSupply, "Invalid Movra Configuration File|Invalid axis number 3"},
         .traces = {kGetRangeTrace}},
        {.what = "the maximum is not tested for an invalid axis",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {min}}, {kMaxX, {"@01 3 OK IDLE -- BADAXIS\r\n"}}},
         .result = 1,
         .minimum = -5000,
         .maximum = 0,
         .sent = {kMinX, kMaxX},
         .notices = {},
         .traces = {kGetRangeTrace}},
        {.what = "minimum refused",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {"@01 3 RJ IDLE -- BADDATA\r\n"}}},
         .result = 0,
         .minimum = kUnwritten,
         .maximum = kUnwritten,
         .sent = {kMinX},
         .notices = {kRangeFailure},
         .traces = {kGetRangeTrace, "Command 'get limit.min' refused: BADDATA.",
                    "Command 'get limit.min' failed."}},
        {.what = "maximum refused",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {min}}, {kMaxX, {"@01 3 RJ IDLE -- BADDATA\r\n"}}},
         .result = 0,
         .minimum = -5000,
         .maximum = kUnwritten,
         .sent = {kMinX, kMaxX},
         .notices = {kRangeFailure},
         .traces = {kGetRangeTrace, "Command 'get limit.max' refused: BADDATA.",
                    "Command 'get limit.max' failed."}},
        {.what = "minimum unanswered",
         .driver = true,
         .index = 0,
         .answers = {},
         .result = 0,
         .minimum = kUnwritten,
         .maximum = kUnwritten,
         .sent = {kMinX},
         .notices = {kRangeFailure},
         .traces = {kGetRangeTrace, kErrorReceiving, "Command 'get limit.min' failed."}},
        {.what = "maximum unanswered: the minimum stays stored",
         .driver = true,
         .index = 0,
         .answers = {{kMinX, {min}}},
         .result = 0,
         .minimum = -5000,
         .maximum = kUnwritten,
         .sent = {kMinX, kMaxX},
         .notices = {kRangeFailure},
         .traces = {kGetRangeTrace, kErrorReceiving, "Command 'get limit.max' failed."}},
        {.what = "no driver",
         .driver = false,
         .index = 0,
         .answers = {},
         .result = 0,
         .minimum = kUnwritten,
         .maximum = kUnwritten,
         .sent = {},
         .notices = {},
         .traces = {kGetRangeTrace}},
        {.what = "index 2",
         .driver = true,
         .index = 2,
         .answers = {},
         .result = 0,
         .minimum = kUnwritten,
         .maximum = kUnwritten,
         .sent = {},
         .notices = {},
         .traces = {kGetRangeTrace}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        controller.answers = c.answers;
        double minimum = kUnwritten;
        double maximum = kUnwritten;
        EXPECT_EQ(ContinuousGetRange(Handle(c.driver), c.index, &minimum, &maximum), c.result);
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(maximum, c.maximum);
        EXPECT_EQ(controller.received, c.sent);
        EXPECT_EQ(NoticeTexts(), c.notices);
        EXPECT_EQ(OtherTraces(), c.traces);
        ExpectStillOpen();
    }

    // One output is left out at a time. The one that is present must stay unwritten and no command
    // may go out, so both pointers have to be checked before the minimum is requested.
    for (bool minimumMissing : {true, false}) {
        SetUp();
        double limit = kUnwritten;
        EXPECT_EQ(ContinuousGetRange(port, 0, minimumMissing ? nullptr : &limit,
                                     minimumMissing ? &limit : nullptr),
                  0);
        EXPECT_EQ(limit, kUnwritten);
        EXPECT_TRUE(controller.received.empty());
        EXPECT_TRUE(World().notices.empty());
    }
}

// ---- Move --------------------------------------------------------------------------

TEST_F(AxesTest, MoveTargetIsClampedTruncatedAndLimited) {
    struct Case {
        double target;
        // When false, the minimum query gets no answer, the maximum is not asked for, and the
        // target is sent without regard to the stage limits.
        bool rangeKnown;   // limits -1000 and 1000; otherwise the range query is unanswered
        const char* sent;  // the position in the "move abs" command
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Fractions are cut toward zero: -12.9 becomes -12, and -0.5 becomes "0" with no minus sign.
    // The limits themselves are allowed, and 1500.2 is brought down to 1000. Without a range the
    // 32-bit integer range still applies, so 3e9 and infinity both give 2147483647. Converting
    // such a double to an integer without limiting it first is undefined in C++.
    const Case cases[] = {
        {.target = 100.7, .rangeKnown = true, .sent = "100"},
        {.target = 1000, .rangeKnown = true, .sent = "1000"},
        {.target = -1000, .rangeKnown = true, .sent = "-1000"},
        {.target = 1500.2, .rangeKnown = true, .sent = "1000"},
        {.target = -2000, .rangeKnown = true, .sent = "-1000"},
        {.target = -0.5, .rangeKnown = true, .sent = "0"},
        {.target = -12.9, .rangeKnown = true, .sent = "-12"},
        {.target = 1500, .rangeKnown = false, .sent = "1500"},  // unclamped
        {.target = 3e9, .rangeKnown = false, .sent = "2147483647"},
        {.target = -2147483648.9, .rangeKnown = false, .sent = "-2147483648"},
        {.target = inf, .rangeKnown = false, .sent = "2147483647"},
        {.target = -inf, .rangeKnown = false, .sent = "-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        SetUp();
        if (c.rangeKnown) {
            controller.answers = {{kMinX, {"@01 3 OK IDLE -- -1000\r\n"}},
                                  {kMaxX, {"@01 3 OK IDLE -- 1000\r\n"}}};
        }
        const std::string move = "/1 3 move abs " + std::string(c.sent) + "\n";
        // Added after the range answers, since assigning the map replaces it whole. The key
        // contains the expected number, so a move to any other position stays unanswered and the
        // call returns 0.
        controller.answers[move] = {"@01 3 OK BUSY -- 0\r\n"};
        // Success is expected even where the range is unknown: the failed query shows its notice
        // but does not stop the move.
        EXPECT_EQ(ContinuousSetPosition(port, 0, c.target), 1);
        const std::vector<std::string> sent = c.rangeKnown
                                                  ? std::vector<std::string>{kMinX, kMaxX, move}
                                                  : std::vector<std::string>{kMinX, move};
        const std::vector<std::string> notices =
            c.rangeKnown ? std::vector<std::string>{} : std::vector<std::string>{kRangeFailure};
        EXPECT_EQ(controller.received, sent);
        EXPECT_EQ(NoticeTexts(), notices);
    }
}

TEST_F(AxesTest, MoveOutcomes) {
    struct Case {
        const char* what;
        bool driver;
        int index;
        double target;
        Answers answers;
        int result;
        std::vector<std::string> sent;
        std::vector<std::string> notices;
        std::vector<std::string> traces;  // besides the command lines
    };
    const std::string moveX = "/1 3 move abs 5\n";
    const std::string moveY = "/1 1 move abs 5\n";
    const Answers rangeX = {{kMinX, {"@01 3 OK IDLE -- -1000\r\n"}},
                            {kMaxX, {"@01 3 OK IDLE -- 1000\r\n"}}};
    // Works on its own copy of the range answers, so the rows do not affect each other. It scripts
    // the move for X only, which is why the Y row writes out its answers in full.
    const auto withMove = [&rangeX, &moveX](const std::string& answer) {
        Answers answers = rangeX;
        answers[moveX] = {answer};
        return answers;
    };
    // A move runs the range query as a step of its own, so that query's entry trace follows the
    // move's.
    const std::vector<std::string> entry = {kSetPositionTrace, kGetRangeTrace};
    // The entry traces show where a call ends. A target that is not a number and a missing driver
    // stop it before the range query, leaving one trace; index 2 gets as far as the range query,
    // leaving two, yet sends nothing. PARKED with RJ gives a notice and no refusal trace, while
    // BADDATA gives the trace and no notice. Unlike the range query, a move leaves a WR flag alone
    // and sends no clear command.
    const Case cases[] = {
        {.what = "accepted",
         .driver = true,
         .index = 0,
         .target = 5,
         .answers = withMove("@01 3 OK BUSY -- 0\r\n"),
         .result = 1,
         .sent = {kMinX, kMaxX, moveX},
         .notices = {},
         .traces = entry},
        {.what = "Y on its axis",
         .driver = true,
         .index = 1,
         .target = 5,
         .answers = {{kMinY, {"@01 1 OK IDLE -- -1000\r\n"}},
                     {kMaxY, {"@01 1 OK IDLE -- 1000\r\n"}},
                     {moveY, {"@01 1 OK BUSY -- 0\r\n"}}},
         .result = 1,
         .sent = {kMinY, kMaxY, moveY},
         .notices = {},
         .traces = entry},
        {.what = "parked",
         .driver = true,
         .index = 0,
         .target = 5,
         .answers = withMove("@01 3 RJ IDLE -- PARKED\r\n"),
         .result = 0,
         .sent = {kMinX, kMaxX, moveX},
         .notices = {kParked},
         .traces = entry},
        {.what = "refused for another reason",
         .driver = true,
         .index = 0,
         .target = 5,
         .answers = withMove("@01 3 RJ IDLE -- BADDATA\r\n"),
         .result = 0,
         .sent = {kMinX, kMaxX, moveX},
         .notices = {},
         .traces = {kSetPositionTrace, kGetRangeTrace, "Command 'move abs' refused: BADDATA."}},
        {.what = "any other answer: its warning flag and letter case are not examined",
         .driver = true,
         .index = 0,
         .target = 5,
         .answers = withMove("@01 3 OK BUSY WR parked\r\n"),
         .result = 1,
         .sent = {kMinX, kMaxX, moveX},
         .notices = {},
         .traces = entry},
        {.what = "controller silent: two notices in turn",
         .driver = true,
         .index = 0,
         .target = 5,
         .answers = {},
         .result = 0,
         .sent = {kMinX, moveX},
         .notices = {kRangeFailure, kMoveFailure},
         .traces = {kSetPositionTrace, kGetRangeTrace, kErrorReceiving,
                    "Command 'get limit.min' failed.", kErrorReceiving,
                    "Command 'move abs' failed."}},
        {.what = "not a number",
         .driver = true,
         .index = 0,
         .target = std::nan(""),
         .answers = rangeX,
         .result = 0,
         .sent = {},
         .notices = {},
         .traces = {kSetPositionTrace}},
        {.what = "no driver",
         .driver = false,
         .index = 0,
         .target = 5,
         .answers = rangeX,
         .result = 0,
         .sent = {},
         .notices = {},
         .traces = {kSetPositionTrace}},
        {.what = "index 2",
         .driver = true,
         .index = 2,
         .target = 5,
         .answers = rangeX,
         .result = 0,
         .sent = {},
         .notices = {},
         .traces = entry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        controller.answers = c.answers;
        EXPECT_EQ(ContinuousSetPosition(Handle(c.driver), c.index, c.target), c.result);
        // The scripted range answers in the refused rows matter here: the empty list shows that
        // the query was not sent, not merely that it failed.
        EXPECT_EQ(controller.received, c.sent);
        EXPECT_EQ(NoticeTexts(), c.notices);
        EXPECT_EQ(OtherTraces(), c.traces);
        // Holds for the failing rows as well: after silence or a refusal the caller still owns an
        // open driver and can try again.
        ExpectStillOpen();
    }
}

}  // namespace
}  // namespace movra::unit
