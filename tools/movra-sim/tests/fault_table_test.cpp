// The fault set on its own: what each fault, and each mix of them, makes of one answer; the
// stretch of commands a fault lasts; its description in the status; and refused fault texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults.h"

namespace movra::sim::test {
namespace {

using std::chrono::milliseconds;

// These 21 characters carry no line end: the line end is added at delivery, "\r\n" unless a fault
// changes it, so the expected bytes below spell it out.
constexpr const char* kAnswer = "@01 1 OK IDLE -- 1500";

// The defaults describe an undisturbed delivery, so a case names just the fields its faults
// change. Designated initializers must follow the declaration order of these fields.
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

// Builds a fresh set for each call, so no skip, count or fired state leaks between cases. It uses
// EXPECT_TRUE because gtest's ASSERT macros need a function that returns void.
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
    // An answer that is not sent has no bytes to hold to, so a case with send = false leaves them
    // out; delay and gap are still compared.
    if (expected.send) {
        EXPECT_EQ(delivery.Bytes(), expected.bytes);
    }
    EXPECT_EQ(delivery.delay, expected.delay);
    EXPECT_EQ(delivery.gap, expected.gap);
}

TEST(FaultTable, EachFaultAndEachMixShapesTheAnswer) {
    const std::string answer = kAnswer;
    // Lengths count the answer without its line end: "overlong" pads 21 characters with 49 zeros
    // to 70, and "overlong 10" cuts to "@01 1 OK I", both before "\r\n". Trail text comes after
    // the line end, so "trail Z" with "bare-lf" gives the answer, "\n", then "Z". Where a NUL byte
    // is expected, the string is built with an explicit length, as the plain constructor would
    // stop at it.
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
        // The second call passes the same faults reversed. Its braces pick the vector's
        // iterator-pair constructor, since reverse iterators do not convert to std::string.
        ExpectDelivery(DeliverWith(c.faults), c.expected);
        // The order the faults came in does not matter.
        ExpectDelivery(DeliverWith({c.faults.rbegin(), c.faults.rend()}), c.expected);
    }
}

// Follows two overlapping faults command by command. Command 1 uses up the skip of silent and the
// single firing of bare-lf, commands 2 and 3 are silenced, and command 4 gets the plain answer.
TEST(FaultTable, SkipAndCountChooseTheStretchOfCommands) {
    FaultSet set;
    std::string error;
    ASSERT_TRUE(set.Add("silent skip=1 count=2", error)) << error;
    // Commas separate a fault's name and options just as spaces do, which lets a fault be written
    // as one word.
    ASSERT_TRUE(set.Add("bare-lf,count=1", error)) << error;
    EXPECT_EQ(set.Describe(), "silent:skip=1:count=2:fired=0,bare-lf:count=1:fired=0");

    const Delivery first = set.Deliver(kAnswer);
    EXPECT_TRUE(first.send);
    EXPECT_EQ(first.Bytes(), std::string(kAnswer) + "\n");
    // The description shows what is left, not what was asked for: the used-up skip disappears,
    // count goes down with each firing, and bare-lf is gone since its count reached zero.
    EXPECT_EQ(set.Describe(), "silent:count=2:fired=0");
    EXPECT_FALSE(set.Deliver(kAnswer).send);
    EXPECT_EQ(set.Describe(), "silent:count=1:fired=1");
    EXPECT_FALSE(set.Deliver(kAnswer).send);
    EXPECT_EQ(set.Describe(), "none");
    // What fired stays counted after the faults ran out.
    EXPECT_EQ(set.DescribeFired(), "bare-lf:1,silent:2");
    EXPECT_EQ(set.Deliver(kAnswer).Bytes(), std::string(kAnswer) + "\r\n");

    // Without count a fault stays until cleared, by name or all at once.
    ASSERT_TRUE(set.Add("lf-alone", error));
    ASSERT_TRUE(set.Add("late 7", error));
    for (int i = 0; i < 3; ++i) {
        // Both faults fire on these three commands, but late changes the delay and not the bytes,
        // so the lone line feed is what shows here. The fired=3 of late below comes from this
        // loop.
        EXPECT_EQ(set.Deliver(kAnswer).Bytes(), "\n");
    }
    ASSERT_TRUE(set.Clear("lf-alone", error));
    EXPECT_EQ(set.Describe(), "late:7:fired=3");
    // Clearing lf-alone by name also drops its total of 3, whereas bare-lf and silent, which ran
    // out by themselves, keep theirs.
    EXPECT_EQ(set.DescribeFired(), "bare-lf:1,silent:2,late:3");
    // An empty name clears the active faults and the fired totals together, so both descriptions
    // go back to "none".
    ASSERT_TRUE(set.Clear("", error));
    EXPECT_EQ(set.Describe(), "none");
    EXPECT_EQ(set.DescribeFired(), "none");
    EXPECT_FALSE(set.Clear("sideways", error));
    EXPECT_EQ(error,
              "unknown fault 'sideways' (the faults are refuse, as-device, as-axis, late, slow, "
              "bare-lf, overlong, trail, raw, lf-alone, silent, hangup)");
}

TEST(FaultTable, CommandAndAxisKeepAFaultToTheCommandsTheyName) {
    struct Sent {
        const char* line;
        bool faulted;
    };
    // The lines of one case go through the same set in order, so skip and count carry over from
    // one line to the next; reordering them changes what is expected.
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
            // Each fault in the table is a silent one, so an answer that is not sent means that
            // the fault fired on this line.
            EXPECT_EQ(!set.Deliver(kAnswer, sent.line).send, sent.faulted) << sent.line;
        }
    }
    FaultSet set;
    std::string error;
    ASSERT_TRUE(set.Add("late 9 command=get\\x20pos count=2 axis=2", error)) << error;
    // The description shows the decoded command text, with a real space, and a fixed order of
    // options whatever order they were given in.
    EXPECT_EQ(set.Describe(), "late:9:count=2:command=get pos:axis=2:fired=0");
}

TEST(FaultTable, AFaultReplacesOneOfItsKindAndTheStatusListsThemInTurn) {
    FaultSet set;
    std::string error;
    for (const char* fault : {"late 300", "raw count=1 A\\x00", "bare-lf skip=2", "late 10"}) {
        ASSERT_TRUE(set.Add(fault, error)) << fault << ": " << error;
    }
    // The second late takes the place of the first but goes to the end of the list, after raw and
    // bare-lf. The NUL byte of the raw text is shown as an escape again, which keeps the status
    // printable.
    EXPECT_EQ(set.Describe(), "raw:A\\x00:count=1:fired=0,bare-lf:skip=2:fired=0,late:10:fired=0");
    EXPECT_EQ(set.Deliver(kAnswer).delay, milliseconds(10));
}

// The first commands that seed 7 at rate 0.1 fires on, worked out apart from this code (the same
// arithmetic in a few lines of Python: splitmix64 of seed + command * 0x9e3779b97f4a7c15, its
// top 53 bits as a fraction, below 0.1).
const std::vector<int> kSeed7Rate10Percent{2, 27, 32, 37, 44, 45, 53, 72};

// Which of `commands` answers the fault set changes (1 for the first).
std::vector<int> FaultedCommands(FaultSet& set, int commands) {
    std::vector<int> faulted;
    for (int command = 1; command <= commands; ++command) {
        const Delivery delivery = set.Deliver(kAnswer);
        // Sees faults that change the bytes or stop the sending. A fault that just delays or
        // spaces out the answer goes unnoticed here, so late and slow need a check of their own.
        if (!delivery.send || delivery.Bytes() != std::string(kAnswer) + "\r\n") {
            faulted.push_back(command);
        }
    }
    return faulted;
}

// Starts from a new set, so command 1 is the first the fault ever sees; two calls with the same
// text can therefore be compared directly.
std::vector<int> FaultedCommands(const std::string& fault, int commands) {
    FaultSet set;
    std::string error;
    EXPECT_TRUE(set.Add(fault, error)) << fault << ": " << error;
    return FaultedCommands(set, commands);
}

TEST(FaultTable, EveryPicksEveryNthCommandAfterSkip) {
    struct EveryCase {
        const char* fault;
        std::vector<int> faulted;  // of the first 12 commands
        const char* after;         // the description after them
    };
    // The counting for every starts after the skip: with every=5 skip=2 the firings fall on 2 + 5
    // = 7 and 7 + 5 = 12. With every=3 count=2 the fault ends after command 6, so 9 and 12 pass
    // and the description is "none".
    const std::vector<EveryCase> cases{
        {"bare-lf every=1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "bare-lf:every=1:fired=12"},
        {"bare-lf every=4", {4, 8, 12}, "bare-lf:every=4:fired=3"},
        {"bare-lf every=5 skip=2", {7, 12}, "bare-lf:every=5:fired=2"},
        {"bare-lf every=3 count=2", {3, 6}, "none"},
        {"bare-lf every=13", {}, "bare-lf:every=13:fired=0"},
    };
    for (const EveryCase& c : cases) {
        SCOPED_TRACE(c.fault);
        FaultSet set;
        std::string error;
        ASSERT_TRUE(set.Add(c.fault, error)) << error;
        // This runs the twelve commands and so must come before the description is read.
        EXPECT_EQ(FaultedCommands(set, 12), c.faulted);
        EXPECT_EQ(set.Describe(), c.after);
    }
}

TEST(FaultTable, RateFiresAsOftenAsAskedAndTheSeedFixesWhere) {
    // A rate's firings depend on the seed alone: the same on every run, and unlike another
    // seed's.
    const std::vector<int> first = FaultedCommands("silent rate=0.1 seed=7", 2000);
    EXPECT_EQ(FaultedCommands("silent rate=0.1 seed=7", 2000), first);
    EXPECT_NE(FaultedCommands("silent rate=0.1 seed=8", 2000), first);
    // The seed's draws must mean the same commands in every build and on every machine, since
    // a rehearsal names its seed to meet the same faults again.
    EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 8), kSeed7Rate10Percent);
    // Without seed=, the default seed: still the same every run.
    EXPECT_EQ(FaultedCommands("silent rate=0.1", 2000),
              FaultedCommands("silent rate=0.1 seed=1", 2000));

    // Bounds, both inclusive, on how many commands are hit. The seeds are fixed, so a case gives
    // the same number on each run and cannot fail now and then by chance.
    struct RateCase {
        const char* fault;
        std::size_t least;
        std::size_t most;  // of 10000 commands
    };
    // The bands leave room for the spread of random draws: rate 0.01 expects 100 of 10000 with a
    // standard deviation near 10, so 70 to 130 is three deviations either way. Rates 0 and 1 must
    // be exact. The last case also checks that exponent notation is read, 2.5e-1 being 0.25.
    for (const RateCase& c : std::vector<RateCase>{{"silent rate=0", 0, 0},
                                                   {"silent rate=1", 10000, 10000},
                                                   {"silent rate=0.01 seed=3", 70, 130},
                                                   {"silent rate=0.5 seed=4", 4800, 5200},
                                                   {"silent rate=2.5e-1 seed=5", 2350, 2650}}) {
        SCOPED_TRACE(c.fault);
        const std::size_t fired = FaultedCommands(c.fault, 10000).size();
        EXPECT_GE(fired, c.least);
        EXPECT_LE(fired, c.most);
    }
}

// Compares the reported counts with firings observed from outside, through the delay for late and
// the bytes for lf-alone, so the set is not checked against its own bookkeeping.
TEST(FaultTable, FiredCountsWhatTheFaultsDid) {
    FaultSet set;
    std::string error;
    ASSERT_TRUE(set.Add("late 5 rate=0.3 seed=11", error)) << error;
    ASSERT_TRUE(set.Add("lf-alone every=7 count=4", error)) << error;
    int late = 0;
    int alone = 0;
    for (int command = 0; command < 100; ++command) {
        const Delivery delivery = set.Deliver(kAnswer);
        late += delivery.delay > milliseconds(0) ? 1 : 0;
        alone += delivery.Bytes() == "\n" ? 1 : 0;
    }
    // With every=7 count=4 the firings are on commands 7, 14, 21 and 28; the rest of the 100
    // commands show that it stays ended.
    EXPECT_EQ(alone, 4);
    EXPECT_GT(late, 0);
    // Only late is listed, as lf-alone has used up its count; its four firings remain in the
    // totals.
    EXPECT_EQ(set.Describe(), "late:5:rate=0.3:seed=11:fired=" + std::to_string(late));
    EXPECT_EQ(set.DescribeFired(), "late:" + std::to_string(late) + ",lf-alone:4");
    // Replacing a fault starts its own count afresh; the total goes on until cleared.
    ASSERT_TRUE(set.Add("late 5", error));
    set.Deliver(kAnswer);
    EXPECT_EQ(set.Describe(), "late:5:fired=1");
    // The new fault has no rate, so it fires on the one command just delivered and adds exactly 1
    // to the old total.
    EXPECT_EQ(set.DescribeFired(), "late:" + std::to_string(late + 1) + ",lf-alone:4");
    ASSERT_TRUE(set.Clear("late", error));
    EXPECT_EQ(set.DescribeFired(), "lf-alone:4");
}

TEST(FaultTable, OptionsAfterRawTextEndIt) {
    struct TextCase {
        const char* fault;
        std::string bytes;
        const char* description;
    };
    // Quotes and escapes keep an option-like word in the text: "a count=1" in quotes, or
    // count\x3d1, is sent as written, while an unquoted count=1 at the end limits the fault.
    // Options may also stand before the text, as in "skip=1 A rate=1". Spaces between the text and
    // its trailing options are dropped; those inside the text or the quotes stay.
    const std::vector<TextCase> cases{
        {"raw A count=1", "A", "raw:A:count=1:fired=0"},
        {"raw a  b  skip=2,count=3 ", "a  b", "raw:a  b:skip=2:count=3:fired=0"},
        {"raw skip=1 A rate=1", "A", "raw:A:skip=1:rate=1:seed=1:fired=0"},
        // An option word inside the text stays text; only those at its end are options.
        {"raw A count=1 B", "A count=1 B", "raw:A count=1 B:fired=0"},
        {"raw \"a count=1\" count=2", "a count=1", "raw:a count=1:count=2:fired=0"},
        {"raw \" x\\x22 \"", " x\" ", "raw: x\\x22 :fired=0"},
        {"raw a count\\x3d1", "a count=1", "raw:a count=1:fired=0"},
        {"raw \"\\r\\n\",every=2", "\r\n", "raw:\\r\\n:every=2:fired=0"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.fault);
        FaultSet set;
        std::string error;
        ASSERT_TRUE(set.Add(c.fault, error)) << error;
        EXPECT_EQ(set.Describe(), c.description);
        // Each case fires within three commands.
        std::string sent;
        // Stops at the first changed answer. The latest firing is that of skip=2, on command 3;
        // every=2 fires on command 2.
        for (int command = 0; command < 3 && sent.empty(); ++command) {
            const std::string bytes = set.Deliver(kAnswer).Bytes();
            // An unchanged answer is turned into an empty string, which keeps the loop going; no
            // case expects empty bytes, so the two cannot be confused.
            sent = bytes == std::string(kAnswer) + "\r\n" ? "" : bytes;
        }
        EXPECT_EQ(sent, c.bytes);
    }
    FaultSet set;
    std::string error;
    ASSERT_TRUE(set.Add("raw A count=1", error));
    // The count=1 must act as an option and not as text: the first answer is a bare "A" and the
    // second is untouched.
    EXPECT_EQ(set.Deliver(kAnswer).Bytes(), "A");
    EXPECT_EQ(set.Deliver(kAnswer).Bytes(), std::string(kAnswer) + "\r\n");
}

TEST(FaultTable, RefusesBadFaultTextsAndKeepsTheSet) {
    struct Refusal {
        const char* text;
        const char* error;
    };
    // The messages are compared in full, so rewording one means changing it here as well. A name
    // close to a known one gets a suggestion, and "sideways", which resembles none, gets the whole
    // list.
    const std::vector<Refusal> refusals{
        {"", "fault needs a name"},
        {" , ", "fault needs a name"},
        {"sideways",
         "unknown fault 'sideways' (the faults are refuse, as-device, as-axis, late, slow, "
         "bare-lf, overlong, trail, raw, lf-alone, "
         "silent, hangup)"},
        // A name like a known one is told which it looks like.
        {"silence", "unknown fault 'silence' (did you mean silent?)"},
        {"lte 5", "unknown fault 'lte' (did you mean late?)"},
        {"hang-up", "unknown fault 'hang-up' (did you mean hangup?)"},
        {"LF-ALONE", "unknown fault 'LF-ALONE' (did you mean lf-alone?)"},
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
        {"late 5 count=0", "bad count=0 (count=M with M >= 1)"},
        {"late 5 skip=-1", "bad skip=-1 (skip=N with N >= 0)"},
        {"raw \\q", "unknown escape \\q"},
        {"raw \\x4", "\\x needs two hex digits"},
        {"raw ab\\", "lone backslash at the end"},
        {"late 5 every=0", "bad every=0 (every=N with N >= 1)"},
        {"late 5 every=x", "bad every=x (every=N with N >= 1)"},
        {"late 5 rate=1.5", "bad rate=1.5 (rate=P with P from 0 to 1)"},
        {"late 5 rate=-0.1", "bad rate=-0.1 (rate=P with P from 0 to 1)"},
        {"late 5 rate=", "bad rate= (rate=P with P from 0 to 1)"},
        {"late 5 rate=0.1 seed=-3", "bad seed=-3 (seed=S with S >= 0)"},
        {"late 5 seed=3", "seed= goes with rate=P: give the probability too"},
        {"late 5 every=2 rate=0.5", "every= and rate= do not go together: give one of them"},
        {"raw A every=2 rate=0.5", "every= and rate= do not go together: give one of them"},
        {"raw \"A count=1", "the text of fault raw opens a quote (\") but does not close it"},
        {"raw \"A\" B", "unexpected 'B' in fault raw"},
        {"as-device", "fault as-device needs a number"},
        {"as-axis -1", "bad value '-1' for fault as-axis"},
        {"as-axis 1000000000", "bad value '1000000000' for fault as-axis"},
        {"refuse 3", "unexpected '3' in fault refuse"},
        {"trail", "fault trail needs the text to send"},
        {"silent axis=x", "bad axis=x (axis=N with N >= 0)"},
        {"silent command=a\\q", "bad command=a\\q (command=TEXT with the escapes of raw text)"},
    };
    FaultSet set;
    std::string error;
    // One good fault is in place before the refusals, so that a refused text which still replaced
    // or removed it would show in the description at the end.
    ASSERT_TRUE(set.Add("late 5", error));
    for (const Refusal& refusal : refusals) {
        // Emptied for each case, so that a message left by the one before cannot pass for this
        // one's.
        error.clear();
        EXPECT_FALSE(set.Add(refusal.text, error)) << refusal.text;
        EXPECT_EQ(error, refusal.error) << refusal.text;
    }
    EXPECT_EQ(set.Describe(), "late:5:fired=0");
}

}  // namespace
}  // namespace movra::sim::test
