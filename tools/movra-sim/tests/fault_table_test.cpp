// The fault set on its own: what each fault, and each mix of them, makes of one answer; the
// stretch of commands a fault lasts; its description in the status; and refused fault texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults.h"

namespace movra::sim::test {
namespace {

using std::chrono::milliseconds;

constexpr const char* kAnswer = "@01 1 OK IDLE -- 1500";

struct Expected {
    bool hangUp = false;
    bool send = true;
    std::string bytes = {};
    milliseconds delay{0};
    milliseconds gap{0};
};

struct DeliveryCase {
    std::vector<std::string> faults;
    Expected expected;
};

Delivery DeliverWith(const std::vector<std::string>& faults) {
    FaultSet set;
    for (const std::string& fault : faults) {
        std::string error;
        EXPECT_TRUE(set.Add(fault, error)) << fault << ": " << error;
    }
    return set.Deliver(kAnswer);
}

void ExpectDelivery(const Delivery& delivery, const Expected& expected) {
    EXPECT_EQ(delivery.hangUp, expected.hangUp);
    EXPECT_EQ(delivery.send, expected.send);
    if (expected.send) {
        EXPECT_EQ(delivery.Bytes(), expected.bytes);
    }
    EXPECT_EQ(delivery.delay, expected.delay);
    EXPECT_EQ(delivery.gap, expected.gap);
}

TEST(FaultTable, EachFaultAndEachMixShapesTheAnswer) {
    const std::string answer = kAnswer;
    const std::vector<DeliveryCase> cases{
        {{}, {.bytes = answer + "\r\n"}},
        {{"late 300"}, {.bytes = answer + "\r\n", .delay = milliseconds(300)}},
        {{"slow 15"}, {.bytes = answer + "\r\n", .gap = milliseconds(15)}},
        {{"bare-lf"}, {.bytes = answer + "\n"}},
        {{"overlong"}, {.bytes = answer + std::string(70 - answer.size(), '0') + "\r\n"}},
        {{"overlong 10"}, {.bytes = "@01 1 OK I\r\n"}},
        {{"raw A\\x00\\r"}, {.bytes = std::string("A\0\r", 3)}},
        {{"raw  two  words "}, {.bytes = "two  words "}},
        {{"refuse"}, {.bytes = "@01 1 RJ IDLE -- BADCOMMAND\r\n"}},
        {{"as-device 7"}, {.bytes = "@07 1 OK IDLE -- 1500\r\n"}},
        {{"as-axis 3"}, {.bytes = "@01 3 OK IDLE -- 1500\r\n"}},
        {{"trail x\\n#"}, {.bytes = answer + "\r\nx\n#"}},
        {{"trail @02 1 OK\n"}, {.bytes = answer + "\r\n@02 1 OK\n"}},
        {{"lf-alone"}, {.bytes = "\n"}},
        {{"silent"}, {.send = false}},
        {{"hangup"}, {.hangUp = true, .send = false}},
        // Mixes: the lower fault of the table wins where two change the same thing.
        {{"overlong 10", "bare-lf"}, {.bytes = "@01 1 OK I\n"}},
        {{"raw R", "overlong 10"}, {.bytes = "R"}},
        {{"raw R", "bare-lf"}, {.bytes = "R"}},
        {{"lf-alone", "bare-lf"}, {.bytes = "\n"}},
        {{"lf-alone", "raw R"}, {.bytes = "\n"}},
        {{"silent", "raw R"}, {.send = false}},
        {{"hangup", "silent", "late 5"}, {.hangUp = true, .send = false, .delay = milliseconds(5)}},
        {{"refuse", "as-device 12", "as-axis 0"}, {.bytes = "@12 0 RJ IDLE -- BADCOMMAND\r\n"}},
        {{"as-axis 4", "overlong 8"}, {.bytes = "@01 4 OK\r\n"}},
        {{"trail Z", "bare-lf"}, {.bytes = answer + "\nZ"}},
        {{"trail Z", "raw R"}, {.bytes = "R"}},
        {{"trail Z", "lf-alone"}, {.bytes = "\n"}},
        {{"late 20", "slow 3", "raw R\\n"},
         {.bytes = "R\n", .delay = milliseconds(20), .gap = milliseconds(3)}},
    };
    for (const DeliveryCase& c : cases) {
        std::string name;
        for (const std::string& fault : c.faults) {
            name += "[" + fault + "]";
        }
        SCOPED_TRACE(name);
        ExpectDelivery(DeliverWith(c.faults), c.expected);
        // The order the faults came in does not matter.
        ExpectDelivery(DeliverWith({c.faults.rbegin(), c.faults.rend()}), c.expected);
    }
}

TEST(FaultTable, SkipAndCountChooseTheStretchOfCommands) {
    FaultSet set;
    std::string error;
    ASSERT_TRUE(set.Add("silent skip=1 count=2", error)) << error;
    ASSERT_TRUE(set.Add("bare-lf,count=1", error)) << error;
    EXPECT_EQ(set.Describe(), "silent:skip=1:count=2,bare-lf:count=1");

    const Delivery first = set.Deliver(kAnswer);
    EXPECT_TRUE(first.send);
    EXPECT_EQ(first.Bytes(), std::string(kAnswer) + "\n");
    EXPECT_EQ(set.Describe(), "silent:count=2");
    EXPECT_FALSE(set.Deliver(kAnswer).send);
    EXPECT_EQ(set.Describe(), "silent:count=1");
    EXPECT_FALSE(set.Deliver(kAnswer).send);
    EXPECT_EQ(set.Describe(), "none");
    EXPECT_EQ(set.Deliver(kAnswer).Bytes(), std::string(kAnswer) + "\r\n");

    // Without count a fault stays until cleared, by name or all at once.
    ASSERT_TRUE(set.Add("lf-alone", error));
    ASSERT_TRUE(set.Add("late 7", error));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(set.Deliver(kAnswer).Bytes(), "\n");
    }
    ASSERT_TRUE(set.Clear("lf-alone", error));
    EXPECT_EQ(set.Describe(), "late:7");
    ASSERT_TRUE(set.Clear("", error));
    EXPECT_EQ(set.Describe(), "none");
    EXPECT_FALSE(set.Clear("sideways", error));
    EXPECT_EQ(error, "unknown fault 'sideways'");
}

TEST(FaultTable, CommandAndAxisKeepAFaultToTheCommandsTheyName) {
    struct Sent {
        const char* line;
        bool faulted;
    };
    struct FilterCase {
        const char* fault;
        std::vector<Sent> sent;
    };
    const std::vector<FilterCase> cases{
        {"silent command=get\\x20pos",
         {{"/1 2 get pos", true},
          {"/1 2 get pos2", false},
          {"/1 1 get pos\r", true},
          {"/1 0 warnings", false}}},
        // skip and count count only the commands the fault is for.
        {"silent command=get\\x20limit.min axis=1 skip=1 count=1",
         {{"/1 1 get limit.min", false},
          {"/1 2 get limit.min", false},
          {"/1 1 get limit.max", false},
          {"/1 1 get limit.min", true},
          {"/1 1 get limit.min", false}}},
        {"silent command=", {{"/1 0 warnings", false}, {"/1 0 ", true}, {"/3 0 ", true}}},
        {"silent command=warnings", {{"/1 0 warnings clear", false}, {"/1 0 warnings", true}}},
        {"silent command=move\\x20abs*",
         {{"/1 2 move abs 120", true}, {"/1 2 move rel 5", false}, {"/1 2 move abs", true}}},
        {"silent axis=0", {{"/1 2 get pos", false}, {"/1 0 tools findrange", true}}},
        // Without a command line no filter matches.
        {"silent axis=2", {{"", false}}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.fault);
        FaultSet set;
        std::string error;
        ASSERT_TRUE(set.Add(c.fault, error)) << error;
        for (const Sent& sent : c.sent) {
            EXPECT_EQ(!set.Deliver(kAnswer, sent.line).send, sent.faulted) << sent.line;
        }
    }
    FaultSet set;
    std::string error;
    ASSERT_TRUE(set.Add("late 9 command=get\\x20pos count=2 axis=2", error)) << error;
    EXPECT_EQ(set.Describe(), "late:9:count=2:command=get pos:axis=2");
}

TEST(FaultTable, AFaultReplacesOneOfItsKindAndTheStatusListsThemInTurn) {
    FaultSet set;
    std::string error;
    for (const char* fault : {"late 300", "raw count=1 A\\x00", "bare-lf skip=2", "late 10"}) {
        ASSERT_TRUE(set.Add(fault, error)) << fault << ": " << error;
    }
    EXPECT_EQ(set.Describe(), "raw:A\\x00:count=1,bare-lf:skip=2,late:10");
    EXPECT_EQ(set.Deliver(kAnswer).delay, milliseconds(10));
}

TEST(FaultTable, RefusesBadFaultTextsAndKeepsTheSet) {
    struct Refusal {
        const char* text;
        const char* error;
    };
    const std::vector<Refusal> refusals{
        {"", "fault needs a name"},
        {" , ", "fault needs a name"},
        {"sideways", "unknown fault 'sideways'"},
        {"late", "fault late needs milliseconds"},
        {"slow count=2", "fault slow needs milliseconds"},
        {"raw", "fault raw needs the text to send"},
        {"late x", "bad value 'x' for fault late"},
        {"late 3600001", "bad value '3600001' for fault late"},
        {"late -1", "bad value '-1' for fault late"},
        {"overlong 0", "bad value '0' for fault overlong"},
        {"overlong 1000001", "bad value '1000001' for fault overlong"},
        {"silent 5", "unexpected '5' in fault silent"},
        {"late 5 6", "unexpected '6' in fault late"},
        {"late 5 count=0", "bad count=0 (skip=N with N >= 0, count=M with M >= 1)"},
        {"late 5 skip=-1", "bad skip=-1 (skip=N with N >= 0, count=M with M >= 1)"},
        {"raw \\q", "unknown escape \\q"},
        {"raw \\x4", "\\x needs two hex digits"},
        {"raw ab\\", "lone backslash at the end"},
        {"as-device", "fault as-device needs a number"},
        {"as-axis -1", "bad value '-1' for fault as-axis"},
        {"as-axis 1000000000", "bad value '1000000000' for fault as-axis"},
        {"refuse 3", "unexpected '3' in fault refuse"},
        {"trail", "fault trail needs the text to send"},
        {"silent axis=x", "bad axis=x (axis=N with N from 0 to 999999999)"},
        {"silent command=a\\q", "unknown escape \\q"},
    };
    FaultSet set;
    std::string error;
    ASSERT_TRUE(set.Add("late 5", error));
    for (const Refusal& refusal : refusals) {
        error.clear();
        EXPECT_FALSE(set.Add(refusal.text, error)) << refusal.text;
        EXPECT_EQ(error, refusal.error) << refusal.text;
    }
    EXPECT_EQ(set.Describe(), "late:5");
}

}  // namespace
}  // namespace movra::sim::test
