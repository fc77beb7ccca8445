// Faults on the simulator's answers, set at start or through the control channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faults.h"
#include "pty_client.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace movra::sim::test {
namespace {

using movra::test::SimProcess;

// Puts axis 1 at 1500 with no warnings, which fixes the answer to kRequest; axis 2 is not set and
// answers 0.
const std::vector<std::string> kOptions{"--position", "1,1500", "--warnings", "none"};
constexpr const char* kRequest = "/1 1 get pos\n";
constexpr const char* kAnswer = "@01 1 OK IDLE -- 1500\r\n";
// Asks another axis, so its answer cannot be mistaken for the one a fault is applied to and marks
// where that one ends.
constexpr const char* kProbe = "/1 2 get pos\n";
constexpr const char* kProbeAnswer = "@01 2 OK IDLE -- 0\r\n";

struct ContentCase {
    std::vector<std::string> faults;
    std::string expected;  // sent in place of kAnswer
};

TEST(Faults, ReplaceOrReshapeOneAnswer) {
    // The answer has 21 characters without its line end, and 49 zeros bring it to the default
    // overlong length of 70. The case "overlong 300" adds 230 more.
    const std::string padded = std::string("@01 1 OK IDLE -- 1500") + std::string(49, '0');
    // Each fault has count=1, so it is spent on the first command and the probe after it is
    // answered normally. The binary case passes the length 7 to keep the NUL byte in the expected
    // string.
    const std::vector<ContentCase> cases{
        {{"silent count=1"}, ""},
        {{"lf-alone count=1"}, "\n"},
        {{"bare-lf count=1"}, "@01 1 OK IDLE -- 1500\n"},
        {{"raw count=1 @01 1 OK IDLE -- 42\\r\\n"}, "@01 1 OK IDLE -- 42\r\n"},
        // Any bytes, nothing appended: the probe's answer follows right after.
        {{"raw count=1 A\\x00\\xff\\t\\\\ B"}, std::string("A\0\xff\t\\ B", 7)},
        {{"raw,count=1,x,y "}, "x,y "},
        {{"overlong count=1"}, padded + "\r\n"},
        {{"overlong 300 count=1"}, padded + std::string(230, '0') + "\r\n"},
        {{"overlong 10 count=1"}, "@01 1 OK I\r\n"},
        {{"overlong 30 count=1", "bare-lf count=1"}, "@01 1 OK IDLE -- 1500000000000\n"},
        {{"raw count=1 R", "silent count=1"}, ""},
    };
    SimProcess sim(kOptions);
    PtyClient client(sim.PtyPath());
    for (const auto& fault : cases) {
        SCOPED_TRACE("fault " + fault.faults.front());
        for (const auto& faultText : fault.faults) {
            sim.ControlOk("fault " + faultText);
        }
        client.Send(kRequest);
        client.Send(kProbe);
        const std::string expected = fault.expected + kProbeAnswer;
        // Reading up to the probe's answer shows exactly what came before it, even when that is
        // nothing: a silenced answer is proved without waiting for a timeout.
        EXPECT_EQ(client.ReadUntil(kProbeAnswer, expected.size()), expected);
        // One simulator serves the whole table, so what a case leaves behind must go before the
        // next one starts.
        sim.ControlOk("fault clear");
    }
    // Two lines were sent per case, and a line is logged even when its answer is suppressed.
    EXPECT_EQ(sim.ReceivedLines().size(), 2 * cases.size());
}

TEST(Faults, SkipLetsCommandsPassAndCountEnds) {
    SimProcess sim(kOptions);
    PtyClient client(sim.PtyPath());
    sim.ControlOk("fault silent skip=1 count=2");
    // Lines nobody answers do not count.
    client.Send("/5 1 get pos\nnoise\n");
    // The first command uses up the skip, the second and third are silenced, and the fourth is
    // answered again. Had the two unanswered lines before counted, the skip would already be spent
    // and this first answer missing.
    client.Send("/1 1 get pos\n/1 2 get pos\n/1 0 get pos\n/1 1 get limit.max\n");
    const std::string expected = std::string(kAnswer) + "@01 1 OK IDLE -- 100000\r\n";
    EXPECT_EQ(client.ReadUntil("100000\r\n", expected.size()), expected);
    EXPECT_NE(sim.ControlOk("status").find("faults=none"), std::string::npos);

    // Without count a fault stays until cleared; clearing by name keeps the others.
    sim.ControlOk("fault lf-alone");
    sim.ControlOk("fault bare-lf");
    for (int i = 0; i < 3; ++i) {
        // While both faults are set, lf-alone hides what bare-lf does; the bare line feed after
        // the answer appears once lf-alone is cleared.
        EXPECT_EQ(client.Ask(kRequest), "\n");
    }
    sim.ControlOk("fault clear lf-alone");
    EXPECT_EQ(client.Ask(kRequest), "@01 1 OK IDLE -- 1500\n");
    sim.ControlOk("fault clear");
    EXPECT_EQ(client.Ask(kRequest), kAnswer);
}

// The fired= field of a status answer.
std::string FiredField(const std::string& status) {
    // The leading space tells the status field from the ":fired=" inside each fault's description.
    // The 7 is the length of " fired=". If the field is the last one, the second find gives npos,
    // and substr cuts the oversized length at the end of the string.
    const std::size_t start = status.find(" fired=");
    return start == std::string::npos
               ? ""
               : status.substr(start + 7, status.find(' ', start + 1) - start - 7);
}

TEST(Faults, ARateFaultHitsTheCommandsItsSeedNamesAndStatusCountsThem) {
    constexpr int kCommands = 60;
    const std::string fault = "bare-lf rate=0.3 seed=5";
    // The simulator's own fault set, run here, tells which answers the seed picks.
    FaultSet expected;
    std::string error;
    ASSERT_TRUE(expected.Add(fault, error)) << error;
    std::vector<bool> picked;
    picked.reserve(kCommands);
    for (int i = 0; i < kCommands; ++i) {
        // The seed's choice depends on the command's number and not on the answer's text, so "x"
        // will do here.
        picked.push_back(expected.Deliver("x").lineEnd == "\n");
    }
    const auto hits = std::count(picked.begin(), picked.end(), true);
    // With no hit, or nothing but hits, the comparison below could not tell a seeded choice from a
    // constant one.
    ASSERT_GT(hits, 0);
    ASSERT_LT(hits, kCommands);

    // Each run starts a new process, which shows that the picks come from the seed and not from
    // state kept in one simulator.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        SimProcess sim(kOptions);
        PtyClient client(sim.PtyPath());
        sim.ControlOk("fault " + fault);
        for (int i = 0; i < kCommands; ++i) {
            EXPECT_EQ(client.Ask(kRequest),
                      picked[static_cast<std::size_t>(i)] ? "@01 1 OK IDLE -- 1500\n" : kAnswer)
                << "command " << i + 1;
        }
        const std::string status = sim.ControlOk("status");
        EXPECT_EQ(FiredField(status), "bare-lf:" + std::to_string(hits)) << status;
        // The space after the number belongs to the search: without it, 1 would also be found in
        // 18.
        EXPECT_NE(
            status.find(" faults=bare-lf:rate=0.3:seed=5:fired=" + std::to_string(hits) + " "),
            std::string::npos)
            << status;
    }
}

TEST(Faults, StartUpOptionsSetFaults) {
    SimProcess sim({"--position", "1,1500", "--warnings", "none", "--fault", "bare-lf,count=1",
                    "--fault", "raw skip=1 count=1 X\\r\\n"});
    PtyClient client(sim.PtyPath());
    // Both faults count from the first command: bare-lf is spent on it while raw skips it, raw
    // replaces the second answer, and the third is plain.
    EXPECT_EQ(client.Ask(kRequest), "@01 1 OK IDLE -- 1500\n");
    EXPECT_EQ(client.Ask(kRequest), "X\r\n");
    EXPECT_EQ(client.Ask(kRequest), kAnswer);
}

TEST(Faults, LateAnswersComeLateAndHoldBackTheNext) {
    SimProcess sim(kOptions);
    PtyClient client(sim.PtyPath());
    sim.ControlOk("fault late 300 count=1");
    // Taken before the request is sent, so a slow machine can only lengthen the measured time and
    // the lower bound holds.
    const auto start = Clock::now();
    client.Send(kRequest);
    client.Send(kProbe);
    EXPECT_EQ(client.ReadLine(), kAnswer);
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    // The probe was sent right behind the request and has no delay of its own, yet its answer must
    // not overtake the late one.
    EXPECT_EQ(client.ReadLine(), kProbeAnswer);
    // Only the one answer was late.
    EXPECT_EQ(client.Ask(kRequest), kAnswer);
}

TEST(Faults, SlowAnswersComeByteByByte) {
    constexpr int kGapMs = 15;
    SimProcess sim(kOptions);
    PtyClient client(sim.PtyPath());
    sim.ControlOk("fault slow 15 count=1");
    const std::string expected = kAnswer;
    const auto start = Clock::now();
    client.Send(kRequest);
    const auto chunks = client.ReadChunks(expected.size(), milliseconds(20000));
    std::string received;
    for (const auto& chunk : chunks) {
        received += chunk.bytes;
    }
    EXPECT_EQ(received, expected);
    // More than one chunk is enough to ask for, since several bytes may be picked up by one read
    // when the client is slow.
    EXPECT_GT(chunks.size(), 1U);
    ASSERT_FALSE(chunks.empty());
    // The 23 bytes have 22 gaps between them, so the last one comes at least 22 * 15 = 330 ms
    // after the start. kGapMs has to match the number in the fault text.
    EXPECT_GE(chunks.back().at - start,
              milliseconds(kGapMs * static_cast<int>(expected.size() - 1)));
}

TEST(Faults, HangupClosesTheTerminalAndReopenMakesANewOne) {
    // Declared before the simulator and so destroyed after it: the folder outlives the process
    // that keeps a link in it.
    const TempFolder folder;
    const std::string link = folder.File("stage");
    SimProcess sim({"--position", "1,1500", "--warnings", "none", "--link", link});
    const std::string oldPath = sim.PtyPath();
    PtyClient client(oldPath);
    sim.ControlOk("fault hangup skip=1 count=1");
    EXPECT_EQ(client.Ask(kRequest), kAnswer);
    client.Send(kProbe);
    EXPECT_TRUE(client.ReadFails(milliseconds(10000)));
    // The simulator stays up, logged the line and knows the terminal is gone.
    const std::string status = sim.ControlOk("status");
    EXPECT_NE(status.find("pty=closed"), std::string::npos) << status;
    // The log writes the line feed as an escape, hence the doubled backslash. The partial line at
    // the end of this test has none, because no line feed was sent.
    EXPECT_EQ(sim.ReceivedLines().back(), "/1 2 get pos\\n");

    const std::string newPath = sim.Reopen();
    char target[256] = {};
    // readlink adds no terminator; the zeroed array and the size less one leave a NUL after the
    // path.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(newPath, target);
    PtyClient again(newPath);
    // The fault's single firing was spent on the old terminal, so the new one answers normally.
    EXPECT_EQ(again.Ask(kRequest), kAnswer);

    // The control command hangs up at once, logging a partial line.
    // The simulator reads the terminal before the control channel, so the bytes are in.
    again.Send("/1 1 get");
    sim.ControlOk("hangup");
    EXPECT_TRUE(again.ReadFails(milliseconds(10000)));
    EXPECT_EQ(sim.ReceivedLines().back(), "/1 1 get");
}

}  // namespace
}  // namespace movra::sim::test
