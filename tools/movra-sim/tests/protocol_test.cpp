// The simulator's answers to command lines, through a real pseudo-terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty_client.h"
#include "sim_process.h"

namespace movra::sim::test {
namespace {

using movra::test::SimProcess;

// Runs a simulator process for each test, talks to it as a client on its pseudo-terminal and
// compares the replies byte for byte. Cases that leave the state alone go through ExpectExchanges
// as tables. Motion, homing, warnings and parking are asked line by line instead, because each
// answer depends on what the lines before it did. ControlOk changes the same controller state from
// the side, so its place among the client's lines matters as well. The simulator has to exist
// before the client, which opens the path it gives.
struct Exchange {
    std::string sent;
    std::string expected;  // empty: the controller stays silent
};

// Sends each line followed by a status poll, so that a silent case proves that nothing at all
// came back and every case proves that nothing extra came back.
void ExpectExchanges(PtyClient& client, const std::vector<Exchange>& cases,
                     const std::string& probe, const std::string& probeAnswer) {
    for (const auto& exchange : cases) {
        SCOPED_TRACE("sent: " + SimProcess::Unescape(exchange.sent));
        client.Send(exchange.sent);
        client.Send(probe);
        const std::string expected = exchange.expected + probeAnswer;
        // The length is passed along because an expected answer can equal the probe's own: for "/1
        // 0\n" the same reply comes twice, and the marker alone would already match after the
        // first. For a silent case the whole text must be the probe's answer and nothing before
        // it.
        EXPECT_EQ(client.ReadUntil(probeAnswer, expected.size()), expected);
    }
}

// The cases share one simulator and one fixed probe answer, so a case added here must not start a
// move, park an axis or change the warnings; otherwise the probes after it no longer match.
TEST(Protocol, AnswersEachCommandInTheReplyFormat) {
    // Axis 1 keeps the default limits 0 to 100000 while axis 2 is narrower and parked, which shows
    // the order of the checks: "/1 0 move abs 6000" fits axis 1 but not axis 2 and gets BADDATA,
    // not PARKED. With 10, which fits both, parking is what refuses it.
    SimProcess sim({"--position", "1,1500", "--position", "2,-250", "--limits", "2,-1000,5000",
                    "--park", "2"});
    PtyClient client(sim.PtyPath());
    // An unknown word gives BADCOMMAND, even as a second word ("get speed", "move rel 5"). A known
    // command with a missing, extra or unfit argument gives BADDATA, and so do "tools parking
    // hide" and "warnings flush".
    const std::string badCommand = "@01 1 RJ IDLE WR BADCOMMAND\r\n";
    const std::string badData = "@01 1 RJ IDLE WR BADDATA\r\n";
    // Refusals name the axis that was asked, as in "/1 1x", but a garbled device field or an
    // overlong line is refused under axis 0. The last case passes its length of 11 because the
    // string holds a zero byte, at which a plain literal would end.
    const std::vector<Exchange> cases{
        {"/1 1 get pos\n", "@01 1 OK IDLE WR 1500\r\n"},
        {"/1 2 get pos\n", "@01 2 OK IDLE WR -250\r\n"},
        {"/1 0 get pos\n", "@01 0 OK IDLE WR 1500 -250\r\n"},
        {"/1 1 get limit.min\n", "@01 1 OK IDLE WR 0\r\n"},
        {"/1 2 get limit.min\n", "@01 2 OK IDLE WR -1000\r\n"},
        {"/1 0 get limit.min\n", "@01 0 OK IDLE WR 0 -1000\r\n"},
        {"/1 1 get limit.max\n", "@01 1 OK IDLE WR 100000\r\n"},
        {"/1 0 get limit.max\n", "@01 0 OK IDLE WR 100000 5000\r\n"},
        {"/1 2 \n", "@01 2 OK IDLE WR 0\r\n"},
        {"/1 0\n", "@01 0 OK IDLE WR 0\r\n"},
        {"/1 1 get pos\r\n", "@01 1 OK IDLE WR 1500\r\n"},
        {"/0 1 get pos\n", "@01 1 OK IDLE WR 1500\r\n"},
        {"/01 1 get pos\n", "@01 1 OK IDLE WR 1500\r\n"},
        {"/1 0 warnings\n", "@01 0 OK IDLE WR 01 WR\r\n"},
        // Refusals.
        {"/1 5 get pos\n", "@01 5 RJ IDLE WR BADAXIS\r\n"},
        {"/1 3 \n", "@01 3 RJ IDLE WR BADAXIS\r\n"},
        {"/1 1 fly\n", badCommand},
        {"/1 1 GET POS\n", badCommand},
        {"/1 1 get speed\n", badCommand},
        {"/1 1 move rel 5\n", badCommand},
        {"/1 1 tools calibrate\n", badCommand},
        {"/1x 1 get pos\n", "@01 0 RJ IDLE WR BADCOMMAND\r\n"},
        {"/1 1x get pos\n", badCommand},
        {"/1 1 get pos" + std::string(300, ' ') + "\n", "@01 0 RJ IDLE WR BADCOMMAND\r\n"},
        {"/1 1 get\n", badData},
        {"/1 1 get pos 2\n", badData},
        {"/1 1 move abs 100001\n", badData},
        {"/1 1 move abs -1\n", badData},
        {"/1 1 move abs 12x\n", badData},
        {"/1 1 move abs 1.5\n", badData},
        {"/1 1 move abs +5\n", badData},
        {"/1 1 move abs\n", badData},
        {"/1 1 move abs 5 6\n", badData},
        {"/1 1 move abs 99999999999999999999\n", badData},
        {"/1 1 tools parking\n", badData},
        {"/1 1 tools parking hide\n", badData},
        {"/1 1 warnings flush\n", badData},
        {"/1 0 move abs 6000\n", "@01 0 RJ IDLE WR BADDATA\r\n"},  // beyond axis 2's limit
        {"/1 2 move abs 10\n", "@01 2 RJ IDLE WR PARKED\r\n"},
        {"/1 0 move abs 10\n", "@01 0 RJ IDLE WR PARKED\r\n"},
        {"/1 1 tools findrange\n", "@01 1 RJ IDLE WR PARKED\r\n"},  // homing drives both
        // Lines another controller or nobody answers.
        {"/2 1 get pos\n", ""},
        {"/10 1 get pos\n", ""},
        {"get pos\n", ""},
        {"1 1 get pos\n", ""},
        {"/ 1 get pos\n", ""},
        {"\n", ""},
        {"\r\n", ""},
        {std::string("\x01\xff\x00garbage\n", 11), ""},
    };
    ExpectExchanges(client, cases, "/1 0 \n", "@01 0 OK IDLE WR 0\r\n");
}

TEST(Protocol, DeviceAndAxisNumbersFollowTheOptions) {
    // The options replace the defaults rather than add to them: axis 1 becomes BADAXIS and device
    // 1 falls silent. Replies write the device number with two digits, so 7 comes back as @07,
    // also when the line was addressed to 0.
    SimProcess sim({"--device", "7", "--axes", "3,4", "--warnings", "none"});
    PtyClient client(sim.PtyPath());
    ExpectExchanges(client,
                    {
                        {"/7 3 get pos\n", "@07 3 OK IDLE -- 0\r\n"},
                        {"/7 4 get limit.max\n", "@07 4 OK IDLE -- 100000\r\n"},
                        {"/0 4 get pos\n", "@07 4 OK IDLE -- 0\r\n"},
                        {"/7 1 get pos\n", "@07 1 RJ IDLE -- BADAXIS\r\n"},
                        {"/1 3 get pos\n", ""},
                    },
                    "/7 0 \n", "@07 0 OK IDLE -- 0\r\n");
}

TEST(Protocol, LinesAreFramedByLineFeedsAlone) {
    SimProcess sim({"--position", "1,11", "--position", "2,22", "--warnings", "none"});
    PtyClient client(sim.PtyPath());
    client.Send("/1 1 get pos\n/1 2 get pos\n");
    EXPECT_EQ(client.ReadLine(), "@01 1 OK IDLE -- 11\r\n");
    EXPECT_EQ(client.ReadLine(), "@01 2 OK IDLE -- 22\r\n");
    // The three pieces make one line, so the simulator has to keep what it has read until the line
    // feed arrives.
    client.Send("/1 2 ge");
    client.Send("t p");
    client.Send("os\n");
    EXPECT_EQ(client.ReadLine(), "@01 2 OK IDLE -- 22\r\n");
    // A CR inside a line is no line end.
    client.Send("/1 1 get pos\r/1 2 get pos\n");
    // Both commands count as one line and get a single refusal, under the axis of the first. Only
    // a CR directly before the line feed is dropped, as "/1 1 get pos\r\n" in the table above
    // shows.
    EXPECT_EQ(client.ReadLine(), "@01 1 RJ IDLE -- BADCOMMAND\r\n");
}

TEST(Protocol, TheSlaveCanBeClosedAndOpenedAgain) {
    SimProcess sim({"--warnings", "none"});
    {
        PtyClient first(sim.PtyPath());
        EXPECT_EQ(first.Ask("/1 1 get pos\n"), "@01 1 OK IDLE -- 0\r\n");
    }
    // The first client is gone by now. On Linux, reading the master side fails once the last slave
    // descriptor is closed, and the simulator must outlive that and serve the same path again.
    PtyClient second(sim.PtyPath());
    EXPECT_EQ(second.Ask("/1 2 get pos\n"), "@01 2 OK IDLE -- 0\r\n");
}

// Reads the last field of a reply: "@01 1 OK BUSY -- 1234\r\n" gives 1234, since stoll stops at
// the CR. A reply for both axes gives the second position. An empty reply or a refusal makes stoll
// throw, which fails the test.
long long PositionIn(const std::string& reply) {
    const auto end = reply.find_last_not_of("\r\n");
    return std::stoll(reply.substr(reply.rfind(' ', end) + 1));
}

TEST(Protocol, MoveIsBusyUntilTheTargetIsReachedAtTheSetSpeed) {
    constexpr double kSpeed = 20000.0;  // units per second
    constexpr long long kTarget = 10000;
    SimProcess sim({"--warnings", "none", "--speed", "20000"});
    PtyClient client(sim.PtyPath());

    // The clock starts before the command is sent, so the measured time is never shorter than the
    // move itself. Both bounds below rely on this and hold however slow the machine is.
    const auto start = Clock::now();
    ASSERT_EQ(client.Ask("/1 1 move abs 10000\n"), "@01 1 OK BUSY -- 0\r\n");
    // The other axis reports the device as busy too.
    EXPECT_EQ(client.Ask("/1 2 \n"), "@01 2 OK BUSY -- 0\r\n");
    long long last = 0;
    bool sawMidway = false;
    std::string reply;
    while ((reply = client.Ask("/1 1 get pos\n")).find("BUSY") != std::string::npos) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const long long position = PositionIn(reply);
        EXPECT_GE(position, last);
        // Strictly below: a reply that shows the target must already say IDLE.
        EXPECT_LT(position, kTarget);
        // The extra unit leaves room for rounding to whole positions.
        EXPECT_LE(static_cast<double>(position), kSpeed * elapsed + 1.0);
        sawMidway = sawMidway || position > 0;
        last = position;
        ASSERT_LT(elapsed, 10.0) << "the move never ends";
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(reply, "@01 1 OK IDLE -- 10000\r\n");
    // 10000 units at 20000 units per second take at least 0.5 s.
    EXPECT_GE(elapsed, static_cast<double>(kTarget) / kSpeed);
    EXPECT_TRUE(sawMidway) << "the position should advance step by step";

    // Backwards, on axis 0 (both axes), and to where the axis already is.
    sim.ControlOk("speed 1e7");
    EXPECT_EQ(client.Ask("/1 0 move abs 2000\n"), "@01 0 OK BUSY -- 0\r\n");
    while (client.Ask("/1 0 \n").find("BUSY") != std::string::npos) {
    }
    EXPECT_EQ(client.Ask("/1 0 get pos\n"), "@01 0 OK IDLE -- 2000 2000\r\n");
    // A move of no length is still accepted with BUSY, so a client can poll for IDLE in the same
    // way after any accepted move.
    EXPECT_EQ(client.Ask("/1 2 move abs 2000\n"), "@01 2 OK BUSY -- 0\r\n");
    while (client.Ask("/1 0 \n").find("BUSY") != std::string::npos) {
    }
    EXPECT_EQ(client.Ask("/1 0 get pos\n"), "@01 0 OK IDLE -- 2000 2000\r\n");
}

TEST(Protocol, HomingIsBusyForTheHomeTimeThenAtLimitMinWithoutWR) {
    SimProcess sim({"--home-time", "300", "--warnings", "WR,WV", "--position", "1,500",
                    "--position", "2,700", "--limits", "1,100,9000", "--limits", "2,-300,9000"});
    PtyClient client(sim.PtyPath());
    const auto start = Clock::now();
    ASSERT_EQ(client.Ask("/1 0 tools findrange\n"), "@01 0 OK BUSY WR 0\r\n");
    EXPECT_EQ(client.Ask("/1 0 \n"), "@01 0 OK BUSY WR 0\r\n");
    // Homing refuses a move with BUSY, whereas a running move does not refuse homing, as the end
    // of this test shows.
    EXPECT_EQ(client.Ask("/1 1 move abs 5000\n"), "@01 1 RJ BUSY WR BUSY\r\n");
    std::string reply;
    while ((reply = client.Ask("/1 0 get pos\n")).find("BUSY") != std::string::npos) {
        ASSERT_LT(Clock::now() - start, std::chrono::seconds(10)) << "homing never ends";
    }
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    // Each axis stands at its own lower limit, 100 and -300. With WR gone, the next pending flag,
    // WV, takes its place in the reply.
    EXPECT_EQ(reply, "@01 0 OK IDLE WV 100 -300\r\n");
    EXPECT_EQ(client.Ask("/1 0 warnings\n"), "@01 0 OK IDLE WV 01 WV\r\n");

    // Homing through a single axis drives both again; the move in between is stopped.
    sim.ControlOk("home-time 0");
    ASSERT_EQ(client.Ask("/1 1 move abs 9000\n"), "@01 1 OK BUSY WV 0\r\n");
    // With a home time of 0 the homing is over by the next line, yet the answer that accepts it
    // still says BUSY.
    EXPECT_EQ(client.Ask("/1 2 tools findrange\n"), "@01 2 OK BUSY WV 0\r\n");
    EXPECT_EQ(client.Ask("/1 0 get pos\n"), "@01 0 OK IDLE WV 100 -300\r\n");
}

TEST(Protocol, WarningsAreListedAndClearedExceptWR) {
    SimProcess sim({"--warnings", "WR,WV,WT"});
    PtyClient client(sim.PtyPath());
    EXPECT_EQ(client.Ask("/1 0 warnings\n"), "@01 0 OK IDLE WR 03 WR WV WT\r\n");
    // The answer to clear lists the warnings as they were before clearing; the next line shows
    // that only WR is left.
    EXPECT_EQ(client.Ask("/1 0 warnings clear\n"), "@01 0 OK IDLE WR 03 WR WV WT\r\n");
    EXPECT_EQ(client.Ask("/1 1 warnings\n"), "@01 1 OK IDLE WR 01 WR\r\n");

    sim.ControlOk("warnings WT WV");
    // The list given over the control channel replaces the old one, WR included, which the
    // client's own clear cannot remove. The reply shows the first flag in the order given, here
    // WT.
    EXPECT_EQ(client.Ask("/1 2 \n"), "@01 2 OK IDLE WT 0\r\n");
    EXPECT_EQ(client.Ask("/1 2 warnings clear\n"), "@01 2 OK IDLE WT 02 WT WV\r\n");
    EXPECT_EQ(client.Ask("/1 0 warnings\n"), "@01 0 OK IDLE -- 00\r\n");
    sim.ControlOk("warnings XY");
    EXPECT_EQ(client.Ask("/1 0 warnings\n"), "@01 0 OK IDLE XY 01 XY\r\n");
    sim.ControlOk("warnings none");
    EXPECT_EQ(client.Ask("/1 0 \n"), "@01 0 OK IDLE -- 0\r\n");
}

TEST(Protocol, ParkedAxesRefuseMoves) {
    SimProcess sim({"--warnings", "none", "--speed", "100"});
    PtyClient client(sim.PtyPath());
    EXPECT_EQ(client.Ask("/1 1 tools parking park\n"), "@01 1 OK IDLE -- 0\r\n");
    // The parked state is the value of this query; the answer to the park command itself carries a
    // plain 0.
    EXPECT_EQ(client.Ask("/1 1 tools parking state\n"), "@01 1 OK IDLE -- 1\r\n");
    EXPECT_EQ(client.Ask("/1 2 tools parking state\n"), "@01 2 OK IDLE -- 0\r\n");
    EXPECT_EQ(client.Ask("/1 0 tools parking state\n"), "@01 0 OK IDLE -- 1 0\r\n");
    EXPECT_EQ(client.Ask("/1 1 move abs 5\n"), "@01 1 RJ IDLE -- PARKED\r\n");
    EXPECT_EQ(client.Ask("/1 0 move abs 5\n"), "@01 0 RJ IDLE -- PARKED\r\n");
    EXPECT_EQ(client.Ask("/1 1 tools parking unpark\n"), "@01 1 OK IDLE -- 0\r\n");

    // Parking stops a move where it is.
    ASSERT_EQ(client.Ask("/1 1 move abs 100000\n"), "@01 1 OK BUSY -- 0\r\n");
    // At 100 units per second the move would take 1000 s, so it is surely still under way here.
    // Axis 0 parks both axes, which is why axis 2 refuses the next move.
    EXPECT_EQ(client.Ask("/1 0 tools parking park\n"), "@01 0 OK IDLE -- 0\r\n");
    EXPECT_EQ(client.Ask("/1 2 move abs 6\n"), "@01 2 RJ IDLE -- PARKED\r\n");
    const std::string stopped = client.Ask("/1 1 get pos\n");
    // The stopping place depends on timing, so only the 17 characters before the position are
    // compared, and the position just has to be short of the target.
    EXPECT_EQ(stopped.substr(0, 17), "@01 1 OK IDLE -- ");
    EXPECT_LT(PositionIn(stopped), 100000);

    // The control channel parks and unparks too.
    sim.ControlOk("unpark all");
    sim.ControlOk("speed 1e9");
    EXPECT_EQ(client.Ask("/1 2 move abs 6\n"), "@01 2 OK BUSY -- 0\r\n");
    sim.ControlOk("park 2");
    EXPECT_EQ(client.Ask("/1 2 move abs 7\n"), "@01 2 RJ IDLE -- PARKED\r\n");
    EXPECT_EQ(client.Ask("/1 1 move abs 7\n"), "@01 1 OK BUSY -- 0\r\n");
}

TEST(Protocol, ControlChannelChangesTheState) {
    SimProcess sim({"--warnings", "none"});
    PtyClient client(sim.PtyPath());
    // -40 lies below axis 1's lower limit of 0: positions set over the control channel are not
    // held to the limits, while the client's moves are.
    sim.ControlOk("position 1 -40");
    sim.ControlOk("limits 2 -10 10");
    sim.ControlOk("position all 5");
    // "position all" has overwritten axis 1, so it is set again to leave the two axes apart.
    sim.ControlOk("position 1 -40");
    EXPECT_EQ(client.Ask("/1 0 get pos\n"), "@01 0 OK IDLE -- -40 5\r\n");
    EXPECT_EQ(client.Ask("/1 0 get limit.max\n"), "@01 0 OK IDLE -- 100000 10\r\n");
    EXPECT_EQ(client.Ask("/1 2 move abs 11\n"), "@01 2 RJ IDLE -- BADDATA\r\n");
    sim.ControlOk("device 3");
    EXPECT_EQ(client.Ask("/3 2 get limit.min\n"), "@03 2 OK IDLE -- -10\r\n");

    const std::string status = sim.ControlOk("status");
    for (const char* field : {"device=3", "axes=1,2", "position=-40,5", "limits=0:100000,-10:10",
                              "parked=none", "warnings=none", "state=IDLE", "faults=none"}) {
        EXPECT_NE(status.find(field), std::string::npos) << field << " missing in: " << status;
    }

    struct Refusal {
        const char* command;
        const char* answer;
    };
    for (const Refusal& refusal : std::vector<Refusal>{
             {"position 9 5", "error: no axis '9'"},
             {"position 1 x", "error: position takes AXIS and an integer position"},
             {"limits 1 10 5", "error: limits takes AXIS, MIN and MAX with MIN <= MAX"},
             {"warnings W", "error: a warning flag is two capital letters, not 'W'"},
             {"speed 0", "error: speed takes units per second above 0"},
             {"device 0", "error: device takes numbers from 1 to 99, not '0'"},
             {"axes 1 1", "error: axes takes two different numbers from 1 to 99"},
             {"fault sideways",
              "error: unknown fault 'sideways' (the faults are refuse, as-device, as-axis, late, "
              "slow, bare-lf, overlong, trail, raw, "
              "lf-alone, silent, hangup)"},
             {"fault late", "error: fault late needs milliseconds"},
             {"fault late 10 skip=x", "error: bad skip=x (skip=N with N >= 0)"},
             {"fault silent 5", "error: unexpected '5' in fault silent"},
             {"fault raw \\q", "error: unknown escape \\q"},
             {"frobnicate", "error: unknown command 'frobnicate' (try help)"},
             {"", "error: empty command (try help)"},
         }) {
        // Control is used here because these answers are errors, and the whole text is compared,
        // so a changed message or a new fault name has to be changed here too.
        EXPECT_EQ(sim.Control(refusal.command), refusal.answer) << refusal.command;
    }
    // Nothing refused took effect.
    EXPECT_EQ(client.Ask("/3 0 get pos\n"), "@03 0 OK IDLE -- -40 5\r\n");
}

}  // namespace
}  // namespace movra::sim::test
