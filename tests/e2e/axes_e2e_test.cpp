// The component catalogue and the axis operations through an opened driver,
// against the simulated controller: positions, ranges, clamped moves, the
// parked, bad-axis and communication notices, refusals, and calls without a
// driver.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace movra::e2e {
namespace {

using namespace std::string_literals;

// Shown when an exchange of the range query fails or is refused with something other than BADAXIS.
// A move asks for the range first, so this notice can come out of ContinuousSetPosition too.
const Notice kRangeFailure{"Failed to Get Range", kCommunicationError};
// Expected when the exchange of the move command itself breaks down. A move the controller refuses
// gives no such notice: it leaves a trace line, or the parked text under the same caption.
const Notice kMoveFailure{"Failed to Set Position", kCommunicationError};

// X is axis 2 from -5000 to 5000 at 1500, Y axis 1 from 0 to 100000 at -250;
// moves end at once.
class AxesE2eTest : public E2eTest {
  protected:
    // The base fixture is set up first, then the simulator starts, and the driver is opened last
    // because opening needs a controller to talk to.
    void SetUp() override {
        E2eTest::SetUp();
        // Y starts at -250, below its own minimum of 0. A position reading must therefore come
        // back unclamped, while a move to that same -250 must be raised to 0.
        StartSim({"--warnings", "none", "--speed", "1e12", "--position", "2,1500", "--position",
                  "1,-250", "--limits", "2,-5000,5000", "--limits", "1,0,100000"});
        OpenWith(Settings());
    }

    // Writes the settings before opening and drops the records afterwards, so a test compares its
    // traces and notices without those of the opening. A failed ASSERT returns from this helper
    // alone, but when it happens within SetUp, GoogleTest skips the test body.
    void OpenWith(const std::string& settings) {
        WriteSettings(settings);
        ASSERT_EQ(Open(handle_), 1);
        ASSERT_NE(handle_, NoDriver());
        ASSERT_TRUE(Notices().empty());
        ClearRecords();
    }

    // The simulator's move target of an axis, from its status line.
    long long Target(int axis) {
        // The status line holds both targets as " target=<axis 1>,<axis 2>", ended by a space.
        // With " target=4242,-5000 ", axis 1 is read from the 8 characters past the match up to
        // the comma, giving 4242, and axis 2 from behind the comma up to the space, giving -5000.
        // The argument is the controller's axis number, not the component index.
        const std::string status = Sim().ControlOk("status");
        const std::size_t at = status.find(" target=");
        const std::size_t comma = status.find(',', at);
        const std::size_t end = status.find(' ', comma);
        return std::stoll(axis == 1 ? status.substr(at + 8, comma - at - 8)
                                    : status.substr(comma + 1, end - comma - 1));
    }

    DriverHandle handle_ = nullptr;
};

// The number of components does not depend on a driver being open, so it is asked with both
// handles. It writes no trace, which the exact comparison at the end confirms.
TEST_F(AxesE2eTest, ComponentCatalogue) {
    for (const DriverHandle handle : {handle_, NoDriver()}) {
        int count = -1;
        EXPECT_EQ(GetNumberOfComponents(handle, 1, &count), 1);
        EXPECT_EQ(count, 2);
        // A class without components is a successful answer of zero, not an error. Resetting count
        // to -1 proves that the zero was really written.
        for (const int componentClass : {0, 2, -1}) {
            count = -1;
            EXPECT_EQ(GetNumberOfComponents(handle, componentClass, &count), 1);
            EXPECT_EQ(count, 0);
        }
    }
    int usage = -1;
    EXPECT_EQ(ContinuousGetUsage(handle_, 0, &usage), 1);
    EXPECT_EQ(usage, 2);
    EXPECT_EQ(ContinuousGetUsage(handle_, 1, &usage), 1);
    EXPECT_EQ(usage, 3);
    // Component indexes other than 0 and 1 give 0 and must leave the host's variable alone, hence
    // the marker that is checked after both calls.
    usage = -1;
    EXPECT_EQ(ContinuousGetUsage(handle_, 2, &usage), 0);
    EXPECT_EQ(ContinuousGetUsage(handle_, -1, &usage), 0);
    EXPECT_EQ(usage, -1);
    std::string usageTraces;
    // Four calls were made, and the two with a bad index are traced like the good ones.
    for (int i = 0; i < 4; ++i) {
        usageTraces += kGetUsageTrace;
    }
    EXPECT_EQ(Trace(), usageTraces);
    EXPECT_TRUE(SimLines().empty());
}

// The name is handed over only whole and terminated; a buffer too small for
// it is zeroed, and no byte beyond the length is written.
TEST_F(AxesE2eTest, ComponentNamesFitTheirBufferOrAreZeroed) {
    struct Component {
        int componentClass;
        int index;
        std::string name;  // empty: no such component
    };
    // The nameless entries cover a wrong class with index 0, the right class with an index past
    // the last axis, and a wrong class with an index that would otherwise be valid.
    const std::vector<Component> components = {
        {1, 0, "Movra Stage X"}, {1, 1, "Movra Stage Y"}, {0, 0, ""}, {1, 2, ""}, {2, 1, ""}};
    for (const Component& component : components) {
        for (int length = 0; length <= 20; ++length) {
            SCOPED_TRACE("class " + std::to_string(component.componentClass) + " index " +
                         std::to_string(component.index) + " length " + std::to_string(length));
            // The buffer is longer than the greatest length tried, so at least four filler bytes
            // stay behind the stated end and reveal a write beyond it.
            std::string buffer(24, '\x55');
            const int result = GetComponentName(handle_, component.componentClass, component.index,
                                                buffer.data(), length);
            const auto size = static_cast<std::size_t>(length);
            // The comparison is strict because the terminator needs a byte as well. "Movra Stage
            // X" has 13 characters: length 13 gives thirteen zeros and result 0, length 14 gives
            // the name and result 1.
            const bool fits = !component.name.empty() && component.name.size() < size;
            // Starting from zeros means that the bytes between the name and the stated length must
            // be zero too. At length 20 the 13 characters are followed by seven zeros, then by
            // four untouched filler bytes.
            std::string expected(size, '\0');
            if (fits) {
                expected.replace(0, component.name.size(), component.name);
            }
            expected += std::string(24 - size, '\x55');
            EXPECT_EQ(result, fits ? 1 : 0);
            EXPECT_EQ(buffer, expected);
        }
    }
    EXPECT_TRUE(Trace().empty()) << "the catalogue queries write no trace";
}

// Index 0 is X on controller axis 2 and index 1 is Y on axis 1, so swapped axes would show in the
// values and in the commands.
TEST_F(AxesE2eTest, PositionsAndRangesOfBothAxes) {
    double x = 0.0;
    double y = 0.0;
    EXPECT_EQ(ContinuousGetPosition(handle_, 0, &x), 1);
    EXPECT_EQ(ContinuousGetPosition(handle_, 1, &y), 1);
    EXPECT_EQ(x, 1500.0);
    EXPECT_EQ(y, -250.0);

    double minimum = 0.0;
    double maximum = 0.0;
    EXPECT_EQ(ContinuousGetRange(handle_, 0, &minimum, &maximum), 1);
    EXPECT_EQ(minimum, -5000.0);
    EXPECT_EQ(maximum, 5000.0);
    EXPECT_EQ(ContinuousGetRange(handle_, 1, &minimum, &maximum), 1);
    EXPECT_EQ(minimum, 0.0);
    EXPECT_EQ(maximum, 100000.0);

    // A position takes one exchange and a range takes two, minimum before maximum. Nothing is
    // cached between the calls, and no clearance is sent while no warning is pending.
    EXPECT_EQ(SimLines(),
              (std::vector<std::string>{"/1 2 get pos\n", "/1 1 get pos\n", "/1 2 get limit.min\n",
                                        "/1 2 get limit.max\n", "/1 1 get limit.min\n",
                                        "/1 1 get limit.max\n"}));
    EXPECT_EQ(Trace(), kGetPositionTrace + "/1 2 get pos\n"s + kGetPositionTrace +
                           "/1 1 get pos\n" + kGetRangeTrace +
                           "/1 2 get limit.min\n/1 2 get limit.max\n" + kGetRangeTrace +
                           "/1 1 get limit.min\n/1 1 get limit.max\n");
    EXPECT_TRUE(Notices().empty());
}

// Fractions are cut towards zero, so -12.9 becomes -12 and -0.5 becomes 0, sent without a minus
// sign. The limits themselves are allowed, 5000.9 ends at 5000, and infinities end at the limit on
// their side.
TEST_F(AxesE2eTest, MovesAreTruncatedAndClampedToTheRange) {
    struct Case {
        int index;
        double target;
        long long sent;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {0, 100.7, 100},     {0, 12.9, 12},         {0, -12.9, -12},    {0, -0.5, 0},
        {0, 5000.0, 5000},   {0, 5000.9, 5000},     {0, 99999.0, 5000}, {0, -1e9, -5000},
        {0, infinity, 5000}, {0, -infinity, -5000}, {1, -250.0, 0},     {1, 1e6, 100000},
        {1, 4242.4, 4242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " target " + std::to_string(c.target));
        const std::string axis = c.index == 0 ? "2" : "1";
        ClearRecords();
        const std::size_t before = SimLines().size();
        EXPECT_EQ(ContinuousSetPosition(handle_, c.index, c.target), 1);
        const std::vector<std::string> lines = SimLines();
        // This check has to be fatal, since the slice below steps back three lines from the end.
        // The exact count also shows that the limits are asked anew for every move.
        ASSERT_EQ(lines.size(), before + 3);
        const std::string move = "/1 " + axis + " move abs " + std::to_string(c.sent) + "\n";
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{"/1 " + axis + " get limit.min\n",
                                            "/1 " + axis + " get limit.max\n", move}));
        EXPECT_EQ(Trace(), kSetPositionTrace + kGetRangeTrace + "/1 " + axis +
                               " get limit.min\n/1 " + axis + " get limit.max\n" + move);
        // The simulator's own target shows that the command was understood and accepted, beyond
        // having arrived as text.
        EXPECT_EQ(Target(c.index == 0 ? 2 : 1), c.sent);
    }
    EXPECT_TRUE(Notices().empty());

    double x = 0.0;
    EXPECT_EQ(ContinuousGetPosition(handle_, 0, &x), 1);
    // The last X case is minus infinity, clamped to -5000. The Y cases after it must not have
    // shifted X.
    EXPECT_EQ(x, -5000.0) << "the last move of X has ended there";
}

// Parking does not disturb the range query, so the move is really sent and it is the controller
// that refuses it. The host gets 0 and the operator a text of its own instead of the general
// communication notice.
TEST_F(AxesE2eTest, ParkedAxisRefusesTheMoveWithItsNotice) {
    Sim().ControlOk("park 2");
    EXPECT_EQ(ContinuousSetPosition(handle_, 0, 10.0), 0);
    EXPECT_EQ(Notices(), (std::vector<Notice>{{"Failed to Set Position",
                                               "The Movra stage cannot move because it is "
                                               "currently parked."}}));
    EXPECT_EQ(SimLines().back(), "/1 2 move abs 10\n");
    // Other refusals of a move are traced as "refused" with their reason. This one is reported by
    // its notice instead.
    EXPECT_EQ(Trace().find("refused"), std::string::npos) << Trace();

    // The other axis still moves.
    ClearRecords();
    EXPECT_EQ(ContinuousSetPosition(handle_, 1, 10.0), 1);
    EXPECT_TRUE(Notices().empty());
}

// Armed without a count, the fault also swallows the second answer, so both exchanges wait out the
// read time-out. After the minimum fails the maximum is not asked, yet the failed range does not
// stop the move.
TEST_F(AxesE2eTest, SilentControllerGivesBothNoticesOfAMoveInTurn) {
    Sim().ControlOk("fault silent");
    EXPECT_EQ(ContinuousSetPosition(handle_, 0, 99999.0), 0);
    EXPECT_EQ(Notices(), (std::vector<Notice>{kRangeFailure, kMoveFailure}));
    // The range is unknown, so the target goes out unclamped.
    EXPECT_EQ(SimLines(),
              (std::vector<std::string>{"/1 2 get limit.min\n", "/1 2 move abs 99999\n"}));
    // The driver's failure sentences end without a line break, so the next command line follows
    // directly after "failed.".
    EXPECT_EQ(Trace(), kSetPositionTrace + kGetRangeTrace + "/1 2 get limit.min\n" +
                           kErrorReceiving +
                           "Command 'get limit.min' failed./1 2 move abs 99999\n" +
                           kErrorReceiving + "Command 'move abs' failed.");
}

// Replies that fail a query, each in place of one answer; every other answer
// is the controller's own.
TEST_F(AxesE2eTest, RefusalsAndFailedRangeExchanges) {
    // One entry describes a fault, the call it hits and what must be seen afterwards. The value
    // 777.0 stands for a variable the driver did not write, so entries name positions and limits
    // just where a write is expected.
    struct Case {
        const char* name;
        const char* fault;
        std::function<int(DriverHandle)> call;
        int result;
        std::vector<Notice> notices;
        std::string trace;
        double position = 777.0;  // what the host's variables hold afterwards
        double minimum = 777.0;
        double maximum = 777.0;
    };
    // The lambdas below write into these through references, so they must outlive the loop and be
    // reset before each call.
    double position = 777.0;
    double minimum = 777.0;
    double maximum = 777.0;
    const auto getPosition = [&](DriverHandle h) { return ContinuousGetPosition(h, 0, &position); };
    const auto getRange = [&](DriverHandle h) {
        return ContinuousGetRange(h, 0, &minimum, &maximum);
    };
    const auto move = [](DriverHandle h) { return ContinuousSetPosition(h, 0, 10.0); };
    const std::string range =
        kGetRangeTrace + "/1 2 get limit.min\n"s;  // the start of every range query on X
    // Two sentences are expected: the refusal with its reason, then the range query's own report
    // that the command failed. A refused position or move stops after the first.
    const std::string refusedMax =
        "/1 2 get limit.max\nCommand 'get limit.max' refused: BADDATA.Command 'get limit.max' "
        "failed.";
    // The same second sentence follows a broken exchange, but the first is then the receive error.
    const std::string failedMax =
        "/1 2 get limit.max\n"s + kErrorReceiving + "Command 'get limit.max' failed.";
    // Both limits were answered here, so the trace runs on to the move. The target 10 lies within
    // the limits and goes out unchanged.
    const std::string moved = "/1 2 get limit.max\n/1 2 move abs 10\n";
    // clang-format off
    const std::vector<Case> cases = {
        // name, fault, call, result, notices, trace, position, minimum, maximum afterwards
        {"position refused", "raw count=1 @01 2 RJ IDLE -- BADCOMMAND\\r\\n", getPosition, 0, {},
            kGetPositionTrace + "/1 2 get pos\nCommand 'get pos' refused: BADCOMMAND."s},
        {"minimum refused", "raw count=1 @01 2 RJ IDLE -- BUSY\\r\\n", getRange, 0,
            {kRangeFailure},
            range + "Command 'get limit.min' refused: BUSY.Command 'get limit.min' failed."},
        {"maximum refused", "raw skip=1 count=1 @01 2 RJ IDLE -- BADDATA\\r\\n", getRange, 0,
            {kRangeFailure}, range + refusedMax, 777.0, -5000.0},
        {"maximum exchange fails", "lf-alone skip=1 count=1", getRange, 0,
            {kRangeFailure}, range + failedMax, 777.0, -5000.0},
        {"move refused", "raw skip=2 count=1 @01 2 RJ IDLE -- BADDATA\\r\\n", move, 0, {},
            kSetPositionTrace + range + moved + "Command 'move abs' refused: BADDATA."},
        {"position text without a number", "raw count=1 @01 2 OK IDLE -- none\\r\\n",
            getPosition, 1, {}, kGetPositionTrace + "/1 2 get pos\n"s, 0.0},
        {"move accepted whatever its data", "raw skip=2 count=1 @01 2 OK BUSY -- PARKED?\\r\\n",
            move, 1, {}, kSetPositionTrace + range + moved},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops any fault still armed from the previous entry, so that the skip and count of the
        // next one start afresh.
        Sim().ControlOk("fault clear");
        // The skip value lets that many answers through before the fault applies. In a move,
        // skip=2 passes both limits and hits the answer to "move abs"; in a range query, skip=1
        // hits the maximum.
        Sim().ControlOk("fault "s + c.fault);
        ClearRecords();
        position = minimum = maximum = 777.0;
        EXPECT_EQ(c.call(handle_), c.result);
        EXPECT_EQ(Notices(), c.notices);
        EXPECT_EQ(Trace(), c.trace);
        EXPECT_EQ(position, c.position);
        // The minimum is handed over before the maximum is asked. When the maximum fails, the host
        // thus holds -5000 as minimum and 777 as maximum although the result is 0.
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(maximum, c.maximum);
    }
}

// The flag rides on the answer to the first limit query. The driver shows the notice and clears
// the warning between the two queries, and still uses the value that came with the flag.
TEST_F(AxesE2eTest, RangeQueryClearsAWarningAndShowsTheSupplyWarning) {
    Sim().ControlOk("warnings WV");
    double minimum = 0.0;
    double maximum = 0.0;
    EXPECT_EQ(ContinuousGetRange(handle_, 0, &minimum, &maximum), 1);
    EXPECT_EQ(minimum, -5000.0);
    EXPECT_EQ(maximum, 5000.0);
    EXPECT_EQ(Notices(), (std::vector<Notice>{{"Warning", kSupplyWarning}}));
    // The clearance goes to the whole device; the cleared controller then
    // answers without a flag.
    EXPECT_EQ(SimLines(), (std::vector<std::string>{"/1 2 get limit.min\n", "/1 0 warnings clear\n",
                                                    "/1 2 get limit.max\n"}));
}

// NaN is turned away before the range query. Other targets that cannot be clamped to a range are
// held within 32 bits instead, because converting a floating-point value outside the integer's
// range is undefined in C++.
TEST_F(AxesE2eTest, TargetsThatAreNoNumberOrBeyond32BitsAfterAFailedRange) {
    EXPECT_EQ(ContinuousSetPosition(handle_, 0, std::nan("")), 0);
    EXPECT_TRUE(SimLines().empty()) << "nothing is sent for a NaN target";
    EXPECT_EQ(Trace(), kSetPositionTrace);
    EXPECT_TRUE(Notices().empty());

    struct Case {
        double target;
        const char* sent;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // The last value is cut to 2147483647 and so just fits; the others are brought to the nearest
    // 32-bit end.
    for (const Case c : {Case{1e12, "2147483647"}, Case{-1e12, "-2147483648"},
                         Case{infinity, "2147483647"}, Case{2147483647.9, "2147483647"}}) {
        SCOPED_TRACE(c.sent);
        // The single fault is used up by the minimum query, so the answer to the move is the
        // controller's own.
        Sim().ControlOk("fault lf-alone count=1");  // the range query fails at once
        ClearRecords();
        // The controller refuses a target beyond its limits.
        EXPECT_EQ(ContinuousSetPosition(handle_, 0, c.target), 0);
        EXPECT_EQ(SimLines().back(), "/1 2 move abs "s + c.sent + "\n");
        // The move was answered, though with a refusal, so the range notice stands alone without
        // the one for a failed move.
        EXPECT_EQ(Notices(), (std::vector<Notice>{kRangeFailure}));
    }
}

// Keeps the helpers of AxesE2eTest but configures X as an axis the controller does not have.
class BadAxisE2eTest : public AxesE2eTest {
  protected:
    // Its own simulator and settings in place of AxesE2eTest's.
    void SetUp() override {
        E2eTest::SetUp();  // NOLINT(bugprone-parent-virtual-call)
        StartSim({"--warnings", "none"});
        // Axis 3 goes to X and axis 1 to Y. OpenWith asserts success, so the wrong number does not
        // prevent opening and first shows up in the axis operations.
        OpenWith(Settings("never", "115200", "3", "1"));
    }
};

// The refusal of the minimum ends the query, leaving both host variables untouched. Its reason
// goes to the operator with the configured number, and the trace holds neither "refused" nor
// "failed".
TEST_F(BadAxisE2eTest, AxisUnknownToTheControllerIsNamedInTheNotice) {
    double minimum = 777.0;
    double maximum = 777.0;
    EXPECT_EQ(ContinuousGetRange(handle_, 0, &minimum, &maximum), 0);
    EXPECT_EQ(minimum, 777.0);
    EXPECT_EQ(maximum, 777.0);
    EXPECT_EQ(Notices(), (std::vector<Notice>{{kSettingsCaption, "Invalid axis number 3"}}));
    EXPECT_EQ(SimLines(), (std::vector<std::string>{"/1 3 get limit.min\n"}));
    EXPECT_EQ(Trace(), kGetRangeTrace + "/1 3 get limit.min\n"s);

    // The other refusals of that axis leave a trace and no notice.
    ClearRecords();
    double position = 777.0;
    EXPECT_EQ(ContinuousGetPosition(handle_, 0, &position), 0);
    EXPECT_EQ(position, 777.0);
    EXPECT_EQ(Trace(), kGetPositionTrace + "/1 3 get pos\nCommand 'get pos' refused: BADAXIS."s);
    EXPECT_TRUE(Notices().empty());

    // A move: the range query's notice, then the move is sent unclamped and refused.
    ClearRecords();
    EXPECT_EQ(ContinuousSetPosition(handle_, 0, 10.0), 0);
    EXPECT_EQ(Notices(), (std::vector<Notice>{{kSettingsCaption, "Invalid axis number 3"}}));
    EXPECT_EQ(SimLines().back(), "/1 3 move abs 10\n");
    // The range part stays silent about the refusal, as in the query above, while the move's own
    // BADAXIS is traced.
    EXPECT_EQ(Trace(), kSetPositionTrace + (kGetRangeTrace + "/1 3 get limit.min\n"s) +
                           "/1 3 move abs 10\nCommand 'move abs' refused: BADAXIS.");

    // The Y axis is fine.
    EXPECT_EQ(ContinuousGetPosition(handle_, 1, &position), 1);
}

// Every entry point without an open driver: with the handle -1, and with a
// handle that CloseDriver has closed.  Nothing reaches the controller.
TEST_F(AxesE2eTest, EntryPointsWithoutAnOpenDriver) {
    // Results and traces differ between the two kinds of handle, so both are listed. Notices are
    // listed for the closed handle alone, because -1 must never produce one.
    struct Case {
        const char* name;
        std::function<int(DriverHandle)> call;
        int resultNoDriver;
        int resultClosed;
        std::string traceNoDriver;
        std::string traceClosed;
        std::vector<Notice> noticesClosed;
    };
    // These merely give the calls somewhere to write; the test does not look at their contents.
    double value = 0.0;
    double other = 0.0;
    int number = 0;
    char name[32];
    const auto count = [&](DriverHandle h) { return GetNumberOfComponents(h, 1, &number); };
    const auto componentName = [&](DriverHandle h) {
        return GetComponentName(h, 1, 1, name, static_cast<int>(sizeof name));
    };
    const auto usage = [&](DriverHandle h) { return ContinuousGetUsage(h, 0, &number); };
    const auto position = [&](DriverHandle h) { return ContinuousGetPosition(h, 0, &value); };
    const auto range = [&](DriverHandle h) { return ContinuousGetRange(h, 0, &value, &other); };
    const auto move = [](DriverHandle h) { return ContinuousSetPosition(h, 0, 10.0); };
    const auto close = [](DriverHandle h) { return CloseDriver(h); };
    // A closed driver fails on sending, not on receiving. The command is traced before the
    // attempt, so its line appears here although it never reaches the controller.
    const std::string rangeFailed = kGetRangeTrace + "/1 2 get limit.min\n"s + kErrorSending +
                                    "Command 'get limit.min' failed.";
    const std::string moveFailed =
        "/1 2 move abs 10\n"s + kErrorSending + "Command 'move abs' failed.";
    // clang-format off
    const std::vector<Case> cases = {
        // name, call, result with -1, result when closed, trace with -1, trace when closed,
        //     notices when closed
        {"GetNumberOfComponents", count, 1, 1, "", "", {}},
        {"GetComponentName", componentName, 1, 1, "", "", {}},
        {"ContinuousGetUsage", usage, 0, 1, kGetUsageTrace, kGetUsageTrace, {}},
        {"ContinuousGetPosition", position, 0, 0, kGetPositionTrace,
            kGetPositionTrace + "/1 2 get pos\n"s + kErrorSending, {}},
        {"ContinuousGetRange", range, 0, 0, kGetRangeTrace, rangeFailed, {kRangeFailure}},
        {"ContinuousSetPosition", move, 0, 0, kSetPositionTrace, kSetPositionTrace + rangeFailed + moveFailed,
            {kRangeFailure, kMoveFailure}},
        {"CloseDriver", close, 1, 1, kCloseDriverTrace, kCloseDriverTrace, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearRecords();
        // With -1 the axis operations write their opening trace and return 0 before any command is
        // formed.
        EXPECT_EQ(c.call(NoDriver()), c.resultNoDriver);
        EXPECT_EQ(Trace(), c.traceNoDriver);
        EXPECT_TRUE(Notices().empty());
    }

    const DriverHandle closed = handle_;
    Close(closed);
    // Closing must have released the terminal; otherwise the opening below would say nothing about
    // a stale descriptor.
    EXPECT_TRUE(PortIsFree(Sim().PtyPath()));
    // The terminal opened again, likely under the same descriptor: a closed
    // handle must not reach it.
    const int fd = ::open(Sim().PtyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // POSIX gives out the lowest free descriptor number, so the new one may equal the number the
    // driver had. Without this open descriptor the loop below could not detect a write through the
    // old number.
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE("closed: "s + c.name);
        ClearRecords();
        // A closed handle is still told apart from -1: the usage query succeeds, and the axis
        // operations get as far as the send error. Closing a second time gives 1 again.
        EXPECT_EQ(c.call(closed), c.resultClosed);
        EXPECT_EQ(Trace(), c.traceClosed);
        EXPECT_EQ(Notices(), c.noticesClosed);
    }
    ::close(fd);
    // Proves that the command lines seen in the traces were not transmitted, neither through the
    // old port nor through the terminal opened in its place.
    EXPECT_TRUE(SimLines().empty());
}

}  // namespace
}  // namespace movra::e2e
