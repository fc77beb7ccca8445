// The command exchange: command line format, sending, line reception,
// reply decoding and the outcome of QueryCommand, on the scripted port.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "link/exchange.h"
#include "outcomes.h"
#include "platform/platform.h"
#include "scripted_world.h"
#include "texts.h"

namespace movra::unit {
namespace {

using namespace texts;

using namespace std::string_literals;

class ExchangeTest : public DriverTest {
  public:
    void SetUp() override {
        DriverTest::SetUp();
        World().AddPort(kCom1);
        port = platform::OpenPort(kCom1.c_str());
        ASSERT_NE(port, platform::NoHandle());
    }

    fake::Port& Line() { return *World().PortFor(port); }

    // Every command is answered with `answer` (nothing when empty).
    void AnswerWith(const std::string& answer) {
        Line().responder = [answer](const std::string&) { return answer; };
    }

    // A fresh port for one case of a table: `answer` after every command, and
    // the `failing`-th platform call from now refused (0: none).
    void StartCase(const std::string& answer, std::uint64_t failing) {
        SetUp();
        AnswerWith(answer);
        if (failing != 0) {
            World().failAt = World().callCount + failing;
        }
    }

    int CountCalls(fake::Call call) const {
        int count = 0;
        for (fake::Call c : fake::TheWorld().calls) {
            count += c == call ? 1 : 0;
        }
        return count;
    }

    platform::Handle port = platform::NoHandle();
};

// ---- Command lines -------------------------------------------------------------

TEST_F(ExchangeTest, CommandLineIsFormattedTracedAndSentInOneWrite) {
    struct Case {
        std::int32_t device;
        std::int32_t axis;
        std::string command;
        std::string line;
    };
    const Case cases[] = {
        {1, 2, "get pos", "/1 2 get pos\n"},
        // The blank before the line feed is sent: the command line always has
        // its three parts, and "/1 0 \n" is the controller's status poll.
        {1, 0, "", "/1 0 \n"},
        {99, 9, "move abs -2147483648", "/99 9 move abs -2147483648\n"},
        {-4, -12, "x", "/-4 -12 x\n"},
        {INT32_MIN, INT32_MAX, "", "/-2147483648 2147483647 \n"},
        {10, 0, std::string(57, 'c'), "/10 0 " + std::string(57, 'c') + "\n"},  // 64 bytes
        {1, 0, std::string(57, 'c'), "/1 0 " + std::string(57, 'c') + "\n"},    // 63 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        AnswerWith("@01 2 OK IDLE -- 0\r\n");
        StageReply reply{};
        const bool fits = c.line.size() <= 63;
        EXPECT_EQ(QueryCommand(port, &reply, c.command.c_str(), c.device, c.axis),
                  fits ? QueryOutcome::Answered : QueryOutcome::Failed);
        if (fits) {
            EXPECT_EQ(Line().written, c.line);
            EXPECT_EQ(CountCalls(fake::Call::WritePort), 1);
            ASSERT_FALSE(World().traces.empty());
            EXPECT_EQ(World().traces[0], c.line);
            EXPECT_EQ(World().traces.size(), 1u);
        } else {
            // Refused whole before anything reaches the port.
            EXPECT_EQ(Line().written, "");
            EXPECT_EQ(World().traces, std::vector<std::string>{kErrorSending});
        }
    }
}

TEST_F(ExchangeTest, SendCommandCompletesTheLineAndCountsItsBytes) {
    struct Case {
        const char* text;
        std::string written;
        int bytes;
        int writes;
    };
    const Case cases[] = {
        {"/1 2 get pos\n", "/1 2 get pos\n", 13, 1},
        {"get pos", "/get pos\n", 9, 3},
        {"/1 2 get pos", "/1 2 get pos\n", 13, 2},
        {"get pos\n", "/get pos\n", 9, 2},
        {"", "/\n", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        int bytes = -1;
        EXPECT_EQ(SendCommand(port, c.text, bytes), SendOutcome::Sent);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(Line().written, c.written);
        EXPECT_EQ(CountCalls(fake::Call::WritePort), c.writes);
    }

    SetUp();
    int bytes = -1;
    EXPECT_EQ(SendCommand(port, nullptr, bytes), SendOutcome::NoText);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(CountCalls(fake::Call::WritePort), 0);
}

TEST_F(ExchangeTest, SendCommandFailsWhenAnyOfItsWritesFails) {
    // "get pos" takes three writes: the slash, the text and the line feed.
    for (std::uint64_t failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        SetUp();
        World().failAt = World().callCount + failing;
        int bytes = -1;
        EXPECT_EQ(SendCommand(port, "get pos", bytes), SendOutcome::WriteFailed);
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(CountCalls(fake::Call::WritePort), static_cast<int>(failing));
    }
}

// ---- Line reception --------------------------------------------------------------

TEST_F(ExchangeTest, ReceiveLineReadsUpToTheLineFeedOnly) {
    struct Case {
        const char* what;
        std::string first;  // arrives at once
        std::string later;  // arrives `laterAt` ms after the start
        std::uint64_t laterAt;
        ReceiveOutcome result;
        std::string content;  // the bytes before the terminating zero, when Received
        std::string left;     // still waiting in the port afterwards
        std::uint64_t elapsed;
    };
    const std::string c61(61, 'a');
    using enum ReceiveOutcome;
    const Case cases[] = {
        {"ordinary line", "abc\r\n", "", 0, Received, "abc", "", 0},
        {"bytes after the line feed stay", "ab\r\nXY\r\n", "", 0, Received, "ab", "XY\r\n", 0},
        {"carriage return and line feed only", "\r\n", "", 0, Received, "", "", 0},
        // Deliberate, the three below: the byte before the line feed is taken
        // for the carriage return that ends every controller line, unseen; so
        // a line feed first leaves no line, and a bare line feed costs the last
        // character.  Bytes are counted as they come, a zero byte included.
        {"line feed first", "\nabc\r\n", "", 0, NoLine, "", "abc\r\n", 0},
        {"no carriage return loses a character", "abc\n", "", 0, Received, "ab", "", 0},
        {"zero byte is kept in the count", "a\0b\r\n"s, "", 0, Received, "a\0b"s, "", 0},
        {"longest line", c61 + "\r\n", "", 0, Received, c61, "", 0},
        {"62 characters", c61 + "b\r\n", "", 0, Overlong, "", "", 0},
        {"63 characters leave their line feed", c61 + "bc\r\n", "", 0, Overlong, "", "\n", 0},
        {"silence", "", "", 0, NoLine, "", "", 2000},
        {"silence within the line", "abc", "", 0, NoLine, "", "", 2000},
        {"each byte has its own time limit", "ab", "c\r\n", 1900, Received, "abc", "", 1900},
        {"a pause beyond the limit", "ab", "c\r\n", 2100, NoLine, "", "c\r\n", 2000},
    };
    for (const Case& c : cases) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (keep ? "" : ", no buffer"));
            SetUp();
            World().Deliver(Line(), c.first);
            World().Deliver(Line(), c.later, c.laterAt);
            char line[kLineBytes + 16];
            std::memset(line, '#', sizeof line);
            int length = -1;
            EXPECT_EQ(ReceiveLine(port, keep ? line : nullptr, length), c.result);
            EXPECT_EQ(length, static_cast<int>(c.content.size()));
            if (keep && c.result == Received) {
                EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)), c.content);
                EXPECT_EQ(line[length], '\0');
            }
            // Nothing is stored beyond the line buffer.
            EXPECT_EQ(std::string(line + kLineBytes, 16), std::string(16, '#'));
            std::string left;
            for (const auto& b : Line().input) {
                left.push_back(static_cast<char>(b.value));
            }
            EXPECT_EQ(left, c.left);
            EXPECT_EQ(World().now, c.elapsed);
        }
    }
}

// ---- Decoding --------------------------------------------------------------------

struct Fields {
    char kind;
    std::int32_t device;
    std::int32_t axis;
    std::string replyFlag, status, warningFlag, data;

    bool operator==(const Fields&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Fields& f) {
    return out << "{'" << f.kind << "' " << f.device << " " << f.axis << " \"" << f.replyFlag
               << "\" \"" << f.status << "\" \"" << f.warningFlag << "\" \"" << f.data << "\"}";
}

Fields FieldsOf(const StageReply& r) {
    return {r.kind,
            r.deviceAddress,
            r.axisNumber,
            r.replyFlag,
            r.status,
            std::string(r.warningFlag),
            std::string(r.data)};
}

// A record holding an earlier reply, to show what a decode leaves alone.
StageReply StaleReply() {
    StageReply r{};
    r.kind = '?';
    r.deviceAddress = -99;
    r.axisNumber = -99;
    std::strcpy(r.replyFlag, "zz");
    std::strcpy(r.status, "zzzz");
    std::strcpy(r.warningFlag, "zz");
    std::strcpy(r.data, "stale");
    return r;
}
const Fields kStale = FieldsOf(StaleReply());

TEST(DecodeReply, LinesGiveTheirFieldsOrAreRefused) {
    struct Case {
        std::string line;
        DecodeOutcome result;
        std::optional<Fields> fields;  // none: the record is not to be read
    };
    const std::string x128(128, 'x');
    using enum DecodeOutcome;
    const Case cases[] = {
        // Reply lines.
        {"@01 2 OK BUSY -- 250", Decoded, Fields{'@', 1, 2, "OK", "BUSY", "--", "250"}},
        {"@01 2 OK IDLE -- 5", Decoded,
         Fields{'@', 1, 2, "OK", "IDLE", "--", "5"}},  // 18: shortest
        {"@1 2 OK IDLE -- 5", Undecodable, kStale},    // 17
        {"@+3 -4 RJ IDLE WR BADDATA", Decoded, Fields{'@', 3, -4, "RJ", "IDLE", "WR", "BADDATA"}},
        {"@01 0 OK IDLE WR WR WV  WT", Decoded, Fields{'@', 1, 0, "OK", "IDLE", "WR", "WR WV  WT"}},
        {"@01 \t3 OK IDLE -- 1", Decoded, Fields{'@', 1, 3, "OK", "IDLE", "--", "1"}},
        // The address is read from the second character on, whatever it is.
        {"@x1 2 OK IDLE -- 77", Decoded, Fields{'@', 0, 2, "OK", "IDLE", "--", "77"}},
        {"@01 2  BUSY -- 250", Decoded, Fields{'@', 1, 2, "", "BUSY", "--", "250"}},  // empty flag
        // A field of more than 7 characters: its eighth is passed over.  Kept so:
        // after every field the reader steps over one byte, taking it for the
        // blank, and replies keep decoding as they always have.
        {"@000001X3 OK IDLE -- 9", Decoded, Fields{'@', 1, 3, "OK", "IDLE", "--", "9"}},
        {"@01 2 OK BUSYY -- 250", Undecodable, std::nullopt},
        {"@01 2 OKK BUSY -- 250", Undecodable, std::nullopt},
        {"@01 2 OK BUSY --- 250", Undecodable, std::nullopt},
        {"@01 2 OK IDLE -- " + x128, Decoded, Fields{'@', 1, 2, "OK", "IDLE", "--", x128}},
        {"@01 2 OK IDLE -- x" + x128, Undecodable, std::nullopt},
        // Reply lines long enough that end before their fields do.
        {"@000001 123456 OK BUSY", Undecodable, std::nullopt},
        {"@0001 123 OK IDLE --", Undecodable, std::nullopt},
        // Status lines.
        {"!01 2 BUSY --", Decoded, Fields{'!', 1, 2, "", "BUSY", "--", ""}},  // 13: shortest
        {"!01 2 IDLE WR WV and more", Decoded, Fields{'!', 1, 2, "", "IDLE", "WR", ""}},
        {"!1 2 BUSY --", Undecodable, kStale},  // 12
        {"!01 2 BUSYY --", Undecodable, std::nullopt},
        {"!01 2 BUSY ---", Undecodable, std::nullopt},
        {"!01 2 IDLE WRWRWRWR", Undecodable, std::nullopt},
        {"!000001 2 BUSY", Undecodable, std::nullopt},  // ends with its status
        // Text lines.
        {"#01 2 x", Decoded, Fields{'#', 1, 2, "", "", "", "x"}},  // 7: shortest
        {"#01 2 any  text: here", Decoded, Fields{'#', 1, 2, "", "", "", "any  text: here"}},
        {"#1 2 x", Undecodable, kStale},           // 6
        {"#000001 2", Undecodable, std::nullopt},  // ends with its axis number
        {"#0000012", Undecodable, std::nullopt},
        {"#01 2 " + x128, Decoded, Fields{'#', 1, 2, "", "", "", x128}},
        {"#01 2 x" + x128, Undecodable, std::nullopt},
        // Neither kind.
        {"", Undecodable, kStale},
        {"X01 2 OK IDLE -- 250", Undecodable, kStale},
        {" @01 2 OK IDLE -- 250", Undecodable, kStale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StageReply reply = StaleReply();
        EXPECT_EQ(DecodeReply(&reply, c.line.c_str()), c.result);
        if (c.fields) {
            EXPECT_EQ(FieldsOf(reply), *c.fields);
        }
    }

    StageReply reply{};
    EXPECT_EQ(DecodeReply(nullptr, "@01 2 OK IDLE -- 5"), MissingInput);
    EXPECT_EQ(DecodeReply(&reply, nullptr), MissingInput);
}

TEST(CopyReplyField, StepPassesOverTheSeparator) {
    struct Case {
        const char* at;
        std::string field;
        int step;
    };
    const Case cases[] = {
        {"abc def", "abc", 4},        {" def", "", 1}, {"abc", "abc", 4}, {"", "", 1},
        {"abcdefghij", "abcdefg", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        char field[kFieldBytes + 4];
        std::memset(field, '#', sizeof field);
        EXPECT_EQ(CopyReplyField(field, c.at), c.step);
        EXPECT_EQ(std::string(field), c.field);
        EXPECT_EQ(std::string(field + kFieldBytes, 4), "####");
    }
}

// ---- QueryCommand ------------------------------------------------------------------

TEST_F(ExchangeTest, QueryCommandOutcomes) {
    struct Case {
        const char* what;
        std::string answer;     // delivered after the command; empty: silence
        std::uint64_t failing;  // platform call of the exchange that fails, 0 none
        QueryOutcome result;
        std::string lastTrace;
        std::string data;  // on success
    };
    const std::string command = "/1 2 get pos\n";
    using enum QueryOutcome;
    const Case cases[] = {
        {"reply", "@01 2 OK IDLE -- 250\r\n", 0, Answered, command, "250"},
        {"colon suffix", "@01 2 OK IDLE -- 250:AB\r\n", 0, Answered, command, "250"},
        {"colon suffix only", "@01 2 OK IDLE -- :AB\r\n", 0, Answered, command, ""},
        {"colon elsewhere", "@01 2 OK IDLE -- 12:345\r\n", 0, Answered, command, "12:345"},
        {"colon suffix of a text line", "#01 2 hello:5A\r\n", 0, Answered, command, "hello"},
        {"zero byte ends the content", "@01 2 OK IDLE -- 25\0junk\r\n"s, 0, Answered, command,
         "25"},
        // Answers are not matched to the command's device and axis: the line
        // that comes back is the answer.
        {"another device's line", "@07 5 OK IDLE -- 9\r\n", 0, Answered, command, "9"},
        {"write refused", "@01 2 OK IDLE -- 250\r\n", 2, Failed, kErrorSending, ""},
        {"read refused", "@01 2 OK IDLE -- 250\r\n", 3, Failed, kErrorReceiving, ""},
        {"silence", "", 0, Failed, kErrorReceiving, ""},
        {"line feed first", "\n", 0, Failed, kErrorReceiving, ""},
        {"line too long", std::string(62, 'a') + "\r\n", 0, Failed, kErrorReceiving, ""},
        {"empty line", "\r\n", 0, Failed, kErrorDecoding, ""},
        {"unknown kind", "X01 2 OK IDLE -- 250\r\n", 0, Failed, kErrorDecoding, ""},
        {"reply line too short", "@1 2 OK IDLE -- 5\r\n", 0, Failed, kErrorDecoding, ""},
        {"status too long", "@01 2 OK BUSYY -- 250\r\n", 0, Failed, kErrorDecoding, ""},
        {"zero byte shortens the line", "@01 2 OK\0 IDLE -- 25\r\n"s, 0, Failed, kErrorDecoding,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCase(c.answer, c.failing);
        StageReply reply{};
        EXPECT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), c.result);
        ASSERT_FALSE(World().traces.empty());
        EXPECT_EQ(World().traces.front(), command);
        EXPECT_EQ(World().traces.back(), c.lastTrace);
        EXPECT_LE(World().traces.size(), 2u);
        EXPECT_TRUE(World().notices.empty());
        if (c.result == Answered) {
            EXPECT_EQ(std::string(reply.data), c.data);
        }
    }
}

// A tool that measures the line is told what each exchange met.
TEST_F(ExchangeTest, WatcherIsToldWhatEachExchangeMet) {
    struct Case {
        const char* what;
        std::string answer;     // delivered after the command; empty: silence
        std::uint64_t failing;  // platform call of the exchange that fails, 0 none
        ExchangeEnd end;
        int bytesReceived;
        bool carriageReturn;
        std::int32_t answerDevice;
        bool refused;
    };
    using enum ExchangeEnd;
    const Case cases[] = {
        {"reply", "@01 2 OK IDLE -- 250\r\n", 0, Answered, 22, true, 1, false},
        {"refusal", "@01 2 RJ IDLE -- BADDATA\r\n", 0, Answered, 26, true, 1, true},
        {"another device's line", "@07 5 OK IDLE -- 9\r\n", 0, Answered, 20, true, 7, false},
        {"line feed alone at the end", "@01 2 OK IDLE -- 2500\n", 0, Answered, 22, false, 1, false},
        {"silence", "", 0, NoByte, 0, false, 0, false},
        {"cut short", "@01 2 OK ID", 0, CutShort, 11, false, 0, false},
        {"line feed first", "\n", 0, LineFeedAlone, 1, false, 0, false},
        {"line too long", std::string(62, 'a') + "\r\n", 0, Overlong, 64, false, 0, false},
        {"unknown kind", "X01 2 OK IDLE -- 250\r\n", 0, Undecodable, 22, true, 0, false},
        {"write refused", "@01 2 OK IDLE -- 250\r\n", 2, NotSent, 0, false, 0, false},
        {"read refused", "@01 2 OK IDLE -- 250\r\n", 3, ReadFailed, 0, false, 0, false},
    };
    struct Seen {
        int began = 0;
        std::vector<ExchangeDetail> ended;
    } seen;
    const ExchangeWatcher watcher{[](void* context) { ++static_cast<Seen*>(context)->began; },
                                  [](void* context, const ExchangeDetail& detail) {
                                      static_cast<Seen*>(context)->ended.push_back(detail);
                                  },
                                  &seen};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCase(c.answer, c.failing);
        seen = Seen{};
        WatchExchanges(&watcher);
        StageReply reply{};
        const QueryOutcome outcome = QueryCommand(port, &reply, "get pos", 1, 2);
        WatchExchanges(nullptr);
        EXPECT_EQ(outcome == QueryOutcome::Answered, c.end == Answered);
        EXPECT_EQ(seen.began, 1);
        ASSERT_EQ(seen.ended.size(), 1u);
        const ExchangeDetail& detail = seen.ended.front();
        EXPECT_EQ(detail.end, c.end);
        EXPECT_EQ(detail.device, 1);
        EXPECT_EQ(detail.axis, 2);
        EXPECT_EQ(detail.bytesSent, c.end == NotSent ? 0 : 13);  // "/1 2 get pos\n"
        EXPECT_EQ(detail.bytesReceived, c.bytesReceived);
        EXPECT_EQ(detail.carriageReturn, c.carriageReturn);
        EXPECT_EQ(detail.answerDevice, c.answerDevice);
        EXPECT_EQ(detail.refused, c.refused);
    }
    // A line that the exchange's rule does not take as the answer.
    SetUp();
    AnswerWith("@07 5 OK IDLE -- 9\r\n");
    seen = Seen{};
    WatchExchanges(&watcher);
    StageReply addressed{};
    EXPECT_EQ(QueryCommand(port, &addressed, "get pos", 1, 2, IsAddressedAnswer),
              QueryOutcome::Failed);
    WatchExchanges(nullptr);
    ASSERT_EQ(seen.ended.size(), 1u);
    EXPECT_EQ(seen.ended.front().end, NotTheAnswer);
    EXPECT_EQ(seen.ended.front().answerDevice, 7);
    EXPECT_EQ(seen.ended.front().answerAxis, 5);
    // Once the watcher is gone, nobody is told.
    SetUp();
    AnswerWith("@01 2 OK IDLE -- 250\r\n");
    StageReply reply{};
    EXPECT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), QueryOutcome::Answered);
    EXPECT_EQ(seen.began, 1);
}

// The two rules for whose answer a line is: the driver's takes the first line that comes
// back; the stricter one, for looking for a controller, also wants the device and axis asked.
TEST_F(ExchangeTest, AnswerRules) {
    struct Case {
        const char* what;
        std::string answer;
        QueryOutcome firstLine;
        QueryOutcome addressed;
    };
    using enum QueryOutcome;
    const Case cases[] = {
        {"the device and axis asked", "@01 2 OK IDLE -- 250\r\n", Answered, Answered},
        {"another device", "@07 2 OK IDLE -- 9\r\n", Answered, Failed},
        {"another axis", "@01 3 OK IDLE -- 9\r\n", Answered, Failed},
        {"a refusal of the axis asked", "@01 2 RJ IDLE -- BADAXIS\r\n", Answered, Answered},
        {"a status line of the device", "!01 2 IDLE --\r\n", Answered, Answered},
        {"an undecodable line", "@01 2\r\n", Failed, Failed},
    };
    const std::pair<AnswerRule, QueryOutcome Case::*> rules[] = {
        {IsFirstLineAnswer, &Case::firstLine}, {IsAddressedAnswer, &Case::addressed}};
    for (const Case& c : cases) {
        for (const auto& [rule, expected] : rules) {
            SCOPED_TRACE(std::string(c.what) +
                         (rule == IsFirstLineAnswer ? ", first line" : ", addressed"));
            SetUp();
            AnswerWith(c.answer);
            StageReply reply{};
            EXPECT_EQ(QueryCommand(port, &reply, "get pos", 1, 2, rule), c.*expected);
        }
    }
    // The default is the driver's rule.
    SetUp();
    AnswerWith("@07 5 OK IDLE -- 9\r\n");
    StageReply reply{};
    EXPECT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), QueryOutcome::Answered);
}

TEST_F(ExchangeTest, SilentControllerFailsAfterTheReadTimeLimit) {
    StageReply reply{};
    EXPECT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), QueryOutcome::Failed);
    EXPECT_EQ(World().now, 2000u);
}

TEST_F(ExchangeTest, MissingRecordFailsAtDecoding) {
    AnswerWith("@01 2 OK IDLE -- 250\r\n");
    EXPECT_EQ(QueryCommand(port, nullptr, "get pos", 1, 2), QueryOutcome::Failed);
    EXPECT_EQ(Line().written, "/1 2 get pos\n");
    EXPECT_EQ(World().traces.back(), kErrorDecoding);
}

TEST_F(ExchangeTest, RecordReusedForAnotherKindHoldsOnlyTheNewLine) {
    StageReply reply{};
    AnswerWith("@03 4 RJ BUSY WR BADDATA\r\n");
    ASSERT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), QueryOutcome::Answered);
    EXPECT_EQ(FieldsOf(reply), (Fields{'@', 3, 4, "RJ", "BUSY", "WR", "BADDATA"}));

    AnswerWith("!01 2 IDLE --\r\n");
    ASSERT_EQ(QueryCommand(port, &reply, "", 1, 2), QueryOutcome::Answered);
    EXPECT_EQ(FieldsOf(reply), (Fields{'!', 1, 2, "", "IDLE", "--", ""}));

    AnswerWith("#02 0 note\r\n");
    ASSERT_EQ(QueryCommand(port, &reply, "", 1, 2), QueryOutcome::Answered);
    EXPECT_EQ(FieldsOf(reply), (Fields{'#', 2, 0, "", "", "", "note"}));
}

TEST_F(ExchangeTest, LateAnswerIsDiscardedBeforeTheNextCommand) {
    // The answer to the first command comes after the exchange gave up.
    World().Deliver(Line(), "@01 2 OK IDLE -- 111\r\n", 2500);
    StageReply reply{};
    EXPECT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), QueryOutcome::Failed);
    EXPECT_EQ(World().traces.back(), kErrorReceiving);

    World().now = 3000;  // the late answer has arrived by now
    AnswerWith("@01 2 OK IDLE -- 222\r\n");
    ASSERT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), QueryOutcome::Answered);
    EXPECT_STREQ(reply.data, "222");
    EXPECT_TRUE(Line().input.empty());
}

TEST_F(ExchangeTest, LineFeedLeftByAnOverlongLineDoesNotReachTheNextExchange) {
    AnswerWith(std::string(63, 'a') + "\r\n");
    StageReply reply{};
    EXPECT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), QueryOutcome::Failed);
    EXPECT_EQ(World().traces.back(), kErrorReceiving);
    ASSERT_EQ(Line().input.size(), 1u);  // its line feed still waits

    AnswerWith("@01 2 OK IDLE -- 333\r\n");
    ASSERT_EQ(QueryCommand(port, &reply, "get pos", 1, 2), QueryOutcome::Answered);
    EXPECT_STREQ(reply.data, "333");
}

// ---- Allocation ----------------------------------------------------------------------

TEST_F(ExchangeTest, ExchangesAllocateNothing) {
    // The answers wait in the port, each arriving just after its exchange
    // begins; exchange i begins at i * 10000 ms.  No responder runs.  The
    // backend's records are given room beforehand, and the command line is
    // short enough for the backend's line collector to need no storage.
    const std::string tooLong(58, 'c');  // makes a 64-byte command line
    struct Step {
        std::string answer;  // empty: none arrives
        bool writeFails;
        const char* command;
        QueryOutcome result;
    };
    using enum QueryOutcome;
    const Step steps[] = {
        {.answer = "@01 2 OK IDLE -- 250:AB\r\n",
         .writeFails = false,
         .command = "get pos",
         .result = Answered},
        {.answer = "", .writeFails = false, .command = "get pos", .result = Failed},  // silence
        {.answer = "!01 2 BUSY --\r\n",
         .writeFails = false,
         .command = "get pos",
         .result = Answered},
        {.answer = "X01\r\n", .writeFails = false, .command = "get pos", .result = Failed},
        {.answer = std::string(63, 'a') + "\r\n",
         .writeFails = false,
         .command = "get pos",
         .result = Failed},  // leaves its line feed
        {.answer = "#01 2 hello\r\n",
         .writeFails = false,
         .command = "get pos",
         .result = Answered},
        {.answer = "", .writeFails = true, .command = "get pos", .result = Failed},
        {.answer = "", .writeFails = false, .command = tooLong.c_str(), .result = Failed},
        {.answer = "\n", .writeFails = false, .command = "get pos", .result = Failed},
        {.answer = "@01 2 OK IDLE WR WV WT\r\n",
         .writeFails = false,
         .command = "get pos",
         .result = Answered},
    };
    constexpr std::size_t kSteps = sizeof steps / sizeof steps[0];
    for (std::size_t i = 0; i < kSteps; ++i) {
        World().Deliver(Line(), steps[i].answer, i * 10000 + 1);
    }
    World().calls.reserve(4096);
    World().traces.reserve(256);
    Line().written.reserve(4096);

    QueryOutcome results[kSteps] = {};
    StageReply reply{};
    const std::uint64_t beforeExchanges = test::Allocations();
    for (std::size_t i = 0; i < kSteps; ++i) {
        World().now = i * 10000;
        World().failAt = steps[i].writeFails ? World().callCount + 2 : 0;
        results[i] = QueryCommand(port, &reply, steps[i].command, 1, 2);
    }
    const std::uint64_t exchangeAllocations = test::Allocations() - beforeExchanges;

    for (std::size_t i = 0; i < kSteps; ++i) {
        EXPECT_EQ(results[i], steps[i].result) << "step " << i;
    }
    EXPECT_STREQ(reply.data, "WV WT");

    // The backend keeps each trace in strings of its own; those allocations
    // are the backend's.  Writing the same traces again measures them alone.
    std::vector<std::u16string> wide;
    for (const std::string& trace : World().traces) {
        wide.emplace_back(trace.begin(), trace.end());
    }
    const std::size_t recorded = World().traces.size();
    const std::uint64_t beforeTraces = test::Allocations();
    for (std::size_t i = 0; i < recorded; ++i) {
        if (World().traces[i][0] == '/') {
            platform::WriteDebugBytes(World().traces[i].c_str());
        } else {
            platform::WriteDebugText(wide[i].c_str());
        }
    }
    const std::uint64_t backendAllocations = test::Allocations() - beforeTraces;

    EXPECT_GT(backendAllocations, 0u);  // the counter sees allocations at all
    EXPECT_EQ(exchangeAllocations, backendAllocations);
}

}  // namespace
}  // namespace movra::unit
