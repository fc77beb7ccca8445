// What a client meets on the line: the controller's speed, its power and its device numbers.
#include <gtest/gtest.h>

#include <termios.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../line_speed.h"
#include "pty_client.h"
#include "sim_process.h"

namespace movra::sim::test {
namespace {

using movra::test::SimProcess;

// Waits until the simulator has logged `count` received lines, so that a line is known to be
// heard before the client changes its side of the line.
void WaitForReceived(const SimProcess& sim, std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (sim.ReceivedLines().size() < count) {
        ASSERT_LT(Clock::now(), deadline) << "the simulator never received line " << count;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// ---- the line model, cases worked out by hand ----------------------------------------

TEST(LineSpeed, ReceiverAtAnotherSpeedDecodesWhatItSamples) {
    struct Case {
        const char* name;
        std::string sent;
        long long senderSpeed;
        long long receiverSpeed;
        std::string received;
    };
    const std::vector<Case> cases{
        {"equal speeds pass every byte", std::string("/1 0 \n\xff\0", 8), 38400, 38400,
         std::string("/1 0 \n\xff\0", 8)},
        // Each sender bit lasts two receiver bits: the start bit also fills data bit 0.
        {"receiver twice as fast", "\xff", 9600, 19200, "\xfe"},
        // Half a receiver bit after each start edge the line is already high again.
        {"receiver half as fast misses the start bits", "\xff\xff", 19200, 9600, ""},
        // Low for nine of the receiver's frames: one zero byte (its stop bit missing), then no
        // falling edge to start another.
        {"a zero byte twelve times slower", std::string("\0", 1), 9600, 115200,
         std::string("\0", 1)},
        {"a line that is down passes nothing", "/1 0 \n", 0, 115200, ""},
        {"nor is anything sent on it", "@01 0 OK IDLE -- 0\r\n", 115200, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Retime(c.sent, c.senderSpeed, c.receiverSpeed), c.received) << c.name;
    }
}

TEST(LineSpeed, NoCommandSurvivesAnyMismatchOfTheFiveSpeeds) {
    const std::vector<long long> speeds{9600, 19200, 38400, 57600, 115200};
    const std::string command = "/1 0 \n";
    for (const long long sender : speeds) {
        for (const long long receiver : speeds) {
            const std::string heard = Retime(command, sender, receiver);
            if (sender == receiver) {
                EXPECT_EQ(heard, command);
            } else {
                EXPECT_FALSE(heard.starts_with("/")) << sender << " -> " << receiver;
                EXPECT_NE(heard, command) << sender << " -> " << receiver;
            }
        }
    }
}

// ---- the simulator's line speed --------------------------------------------------------

TEST(Baud, OnlyLinesAtTheControllersSpeedAreAnswered) {
    SimProcess sim({"--baud", "38400", "--warnings", "none"});
    PtyClient client(sim.PtyPath(), B38400);
    const std::string answer = "@01 0 OK IDLE -- 0\r\n";
    ASSERT_EQ(client.Ask("/1 0 \n"), answer);
    std::size_t lines = 1;
    for (const unsigned int wrong : std::vector<unsigned int>{B9600, B19200, B57600, B115200}) {
        SCOPED_TRACE(wrong);
        client.SetSpeed(wrong);
        client.Send("/1 0 \n");
        WaitForReceived(sim, ++lines);
        // Back at the right speed, the next answer is the first thing that comes.
        client.SetSpeed(B38400);
        EXPECT_EQ(client.ReadUntil(answer, 0, milliseconds(0)), "")
            << "answered at the wrong speed";
        client.Send("/1 0 \n");
        EXPECT_EQ(client.ReadUntil(answer, answer.size()), answer);
        ++lines;
    }
    // The controller's speed changes through the control channel too.
    sim.ControlOk("baud 9600");
    client.Send("/1 0 \n");
    WaitForReceived(sim, ++lines);
    client.SetSpeed(B9600);
    EXPECT_EQ(client.Ask("/1 0 \n"), answer);
    EXPECT_NE(sim.ControlOk("status").find("baud=9600"), std::string::npos);
}

TEST(Baud, ATerminalThatNobodySetRunsAt38400) {
    SimProcess sim({"--warnings", "none"});
    PtyClient client(sim.PtyPath(), B38400);
    client.Send("/1 0 \n");
    WaitForReceived(sim, 1);
    sim.ControlOk("baud 38400");
    EXPECT_EQ(client.Ask("/1 0 \n"), "@01 0 OK IDLE -- 0\r\n");
}

TEST(Baud, AnAnswerSentAfterTheClientChangedSpeedArrivesMangled) {
    SimProcess sim({"--baud", "9600", "--warnings", "none", "--fault", "late 300 count=1"});
    PtyClient client(sim.PtyPath(), B9600);
    const std::string answer = "@01 0 OK IDLE -- 0\r\n";
    client.Send("/1 0 \n");
    WaitForReceived(sim, 1);
    client.SetSpeed(B115200);
    // Every frame is twelve times longer than the client expects: it reads zero bytes with
    // framing errors and never a line feed.
    const std::string mangled = Retime(answer, 9600, 115200);
    ASSERT_EQ(mangled, std::string(mangled.size(), '\0'));
    EXPECT_EQ(client.ReadUntil("", mangled.size()), mangled);
}

TEST(Baud, RefusesSpeedsTheControllerDoesNotHave) {
    SimProcess sim;
    for (const char* command : {"baud 300", "baud 115201", "baud", "baud 9600 19200", "baud x"}) {
        EXPECT_EQ(sim.Control(command),
                  "error: baud takes one of 9600, 19200, 38400, 57600, 115200")
            << command;
    }
}

// ---- power ------------------------------------------------------------------------------

TEST(Power, OffIsSilenceAndOnIsAControllerThatForgotItsHoming) {
    SimProcess sim({"--warnings", "WV", "--home-time", "0", "--position", "1,500", "--park", "2"});
    PtyClient client(sim.PtyPath());
    ASSERT_EQ(client.Ask("/1 1 get pos\n"), "@01 1 OK IDLE WV 500\r\n");

    sim.ControlOk("power off");
    EXPECT_NE(sim.ControlOk("status").find("power=off"), std::string::npos);
    for (const char* line : {"/1 1 get pos\n", "/0 0 \n", "/1 0 warnings\n"}) {
        client.Send(line);
    }
    WaitForReceived(sim, 4);     // heard (and logged), but not answered
    sim.ControlOk("power off");  // already off: no change

    sim.ControlOk("power on");
    EXPECT_EQ(client.ReadUntil("\n", 0, milliseconds(0)), "") << "answered while off";
    // At rest at 0, WR back and the other warnings gone; parking is configuration and stays.
    EXPECT_EQ(client.Ask("/1 0 get pos\n"), "@01 0 OK IDLE WR 0 0\r\n");
    EXPECT_EQ(client.Ask("/1 0 warnings\n"), "@01 0 OK IDLE WR 01 WR\r\n");
    EXPECT_EQ(client.Ask("/1 2 move abs 5\n"), "@01 2 RJ IDLE WR PARKED\r\n");
    sim.ControlOk("power on");  // already on: the state is kept
    EXPECT_EQ(client.Ask("/1 1 move abs 5\n"), "@01 1 OK BUSY WR 0\r\n");
}

TEST(Power, SwitchingOffDropsAnswersNotYetSentAndStopsHoming) {
    SimProcess sim({"--warnings", "none", "--home-time", "60000", "--fault", "late 60000 count=1"});
    PtyClient client(sim.PtyPath());
    client.Send("/1 0 tools findrange\n");
    WaitForReceived(sim, 1);
    sim.ControlOk("power off");
    sim.ControlOk("power on");
    // The late answer died with the power, and homing with it: the next answer comes first.
    EXPECT_EQ(client.Ask("/1 0 \n"), "@01 0 OK IDLE WR 0\r\n");
    EXPECT_NE(sim.ControlOk("status").find("homing=no"), std::string::npos);
    for (const char* command : {"power", "power of", "power on off"}) {
        EXPECT_EQ(sim.Control(command), "error: power takes on or off") << command;
    }
}

// ---- several device numbers -------------------------------------------------------------

TEST(Devices, EachListedNumberAnswersAndOthersAreSilent) {
    const std::vector<std::vector<std::string>> ways{
        {"--device", "1,3"},
        {"--device", "3", "--device", "1"},
        {"--device=1 3"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.front() + " " + way.back());
        std::vector<std::string> args = way;
        args.insert(args.end(), {"--warnings", "none"});
        SimProcess sim(args);
        PtyClient client(sim.PtyPath());
        client.Send("/2 0 \n");  // no such device: silence
        EXPECT_EQ(client.Ask("/3 1 get pos\n"), "@03 1 OK IDLE -- 0\r\n");
        EXPECT_EQ(client.Ask("/1 1 get pos\n"), "@01 1 OK IDLE -- 0\r\n");
        client.Send("/4 0 \n");
        EXPECT_EQ(client.Ask("/03 2 \n"), "@03 2 OK IDLE -- 0\r\n");
        // A broadcast is answered once, under the first number.
        const std::string first = way.size() == 4 ? "3" : "1";
        EXPECT_EQ(client.Ask("/0 0 \n"), "@0" + first + " 0 OK IDLE -- 0\r\n");
        EXPECT_EQ(client.ReadUntil("\n", 0, milliseconds(0)), "");
    }
}

TEST(Devices, TheControlChannelReplacesTheList) {
    SimProcess sim({"--device", "1,3", "--warnings", "none"});
    PtyClient client(sim.PtyPath());
    EXPECT_NE(sim.ControlOk("status").find("device=1,3 "), std::string::npos);
    sim.ControlOk("device 5");
    client.Send("/1 0 \n/3 0 \n");
    EXPECT_EQ(client.Ask("/5 0 \n"), "@05 0 OK IDLE -- 0\r\n");
    for (const char* command : {"device", "device 1 0", "device 100", "device 2 x"}) {
        EXPECT_EQ(sim.Control(command).rfind("error: device takes numbers from 1 to 99", 0), 0U)
            << command;
    }
    EXPECT_EQ(client.Ask("/5 0 \n"), "@05 0 OK IDLE -- 0\r\n");
}

}  // namespace
}  // namespace movra::sim::test
