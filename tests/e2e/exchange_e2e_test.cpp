// Command exchanges on a real pseudo-terminal: the bytes of command lines, the
// decoding of received lines, the failures and their traces, and the timing
// of the serial reads.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "link/exchange.h"
#include "link/serial_port.h"
#include "outcomes.h"
#include "platform/platform.h"

namespace movra::e2e {
namespace {

using namespace std::string_literals;

// Fixture that keeps one open serial port to a simulated controller for the whole test. The tests
// call the link functions directly on port_, without OpenDriver and without a settings file.
class ExchangeE2eTest : public E2eTest {
  protected:
    void SetUp() override {
        E2eTest::SetUp();
        // Axis 2 gets a position of 1234 and an upper limit of 5678, so "get pos" and "get
        // limit.max" have different answers of equal length. The timing and left-over tests rely
        // on this to tell whose answer a reply holds.
        StartSim({"--warnings", "none", "--position", "2,1234", "--limits", "2,-5000,5678"});
        ASSERT_EQ(OpenSerialPort(&port_, Sim().PtyPath().c_str()), PortOutcome::Ready);
    }

    // GoogleTest runs TearDown even when an assertion in SetUp failed, so this can be reached
    // before the port was opened. The port is closed before the base class takes down its own
    // part.
    void TearDown() override {
        platform::CloseHandle(port_);
        E2eTest::TearDown();
    }

    // A record whose every byte is stale, so that a field the decoder leaves
    // alone shows.
    static StageReply Stale() {
        StageReply reply;
        // The fill byte is not zero, so a text field that the decoder forgets to terminate shows
        // up as well as one that it does not write. StageReply must stay a plain record for this
        // memset to be valid.
        std::memset(&reply, 'Z', sizeof reply);
        return reply;
    }

    // The initial value gives TearDown something defined to pass on when SetUp fails before the
    // open.
    platform::Handle port_ = platform::NoHandle();
};

// Each command goes through QueryCommand, and the line that the simulator logged is compared with
// the expected bytes. The last two cases sit on either side of the length limit: 63 characters
// with the line feed go out, 64 are refused.
TEST_F(ExchangeE2eTest, CommandLinesReachTheControllerByteForByte) {
    struct Case {
        int device;
        int axis;
        std::string command;
        std::string line;  // empty: refused before anything is written
    };
    const std::string longest(57, 'x');  // with "/1 2 " and the line feed: 63 characters
    const std::vector<Case> cases = {
        {1, 2, "get pos", "/1 2 get pos\n"},
        {1, 0, "", "/1 0 \n"},
        {1, 0, "tools findrange", "/1 0 tools findrange\n"},
        {1, 1, "get limit.max", "/1 1 get limit.max\n"},
        {99, 9, "move abs -2147483648", "/99 9 move abs -2147483648\n"},
        {1, 2, longest, "/1 2 " + longest + "\n"},
        {1, 2, longest + "y", ""},
    };
    // The simulator's log grows over all cases and ClearRecords does not empty it. This count of
    // lines seen so far lets a case prove that it added exactly one line, or none when the command
    // was refused.
    std::size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("command '" + c.command + "'");
        // The simulator has to be given the case's device number and an axis set containing the
        // case's axis, or it would not answer as 99 or 9. Axis 0 needs no entry of its own and
        // runs with the set "1 2".
        Sim().ControlOk("device " + std::to_string(c.device));
        Sim().ControlOk(c.axis == 9 ? "axes 1 9" : "axes 1 2");
        ClearRecords();
        StageReply reply = Stale();
        const QueryOutcome result =
            QueryCommand(port_, &reply, c.command.c_str(), c.device, c.axis);
        const std::vector<std::string> lines = SimLines();
        if (c.line.empty()) {
            EXPECT_EQ(result, QueryOutcome::Failed);
            EXPECT_EQ(Trace(), kErrorSending);  // the line is not traced: it was never sent
            EXPECT_EQ(lines.size(), logged);
            continue;
        }
        EXPECT_EQ(result, QueryOutcome::Answered);
        EXPECT_EQ(Trace(), c.line);
        // This has to be an ASSERT, because lines.back() on the next line needs a line to be
        // there.
        ASSERT_EQ(lines.size(), logged + 1);
        EXPECT_EQ(lines.back(), c.line);
        // The record was stale before the call, so matching numbers prove that they were decoded
        // from the answer.
        EXPECT_EQ(reply.deviceAddress, c.device);
        EXPECT_EQ(reply.axisNumber, c.axis);
        logged = lines.size();
    }
}

// SendCommand adds what a line lacks. "1 2 get pos" has 11 characters, and the leading slash and
// the line feed make 13. "/1 2 get limit.max\n" already has both and goes out unchanged as 19
// bytes.
TEST_F(ExchangeE2eTest, SendCommandCompletesALineAndCountsItsBytes) {
    int bytes = 0;
    EXPECT_EQ(SendCommand(port_, "1 2 get pos", bytes), SendOutcome::Sent);
    EXPECT_EQ(bytes, 13);
    char line[kLineBytes];
    int length = 0;
    EXPECT_EQ(ReceiveLine(port_, line, length), ReceiveOutcome::Received);
    // The controller sends 23 bytes. The carriage return and the line feed are not counted and not
    // kept, which leaves 21.
    EXPECT_EQ(length, 21);
    EXPECT_STREQ(line, "@01 2 OK IDLE -- 1234");

    EXPECT_EQ(SendCommand(port_, "/1 2 get limit.max\n", bytes), SendOutcome::Sent);
    EXPECT_EQ(bytes, 19);
    // With no buffer the line is still taken out of the port, so a caller can skip an answer and
    // not leave it for the next read.
    EXPECT_EQ(ReceiveLine(port_, nullptr, length), ReceiveOutcome::Received);
    EXPECT_EQ(length, 21);  // counted, not kept

    // A null text is reported as its own outcome, and the log checked below shows that nothing was
    // written for it.
    EXPECT_EQ(SendCommand(port_, nullptr, bytes), SendOutcome::NoText);
    EXPECT_EQ(SimLines(), (std::vector<std::string>{"/1 2 get pos\n", "/1 2 get limit.max\n"}));
}

// Every kind of received line and every field rule, each line sent by the
// controller in place of its answer.  `code` is what DecodeReply gives; the
// fields are those that QueryCommand leaves in the record.
TEST_F(ExchangeE2eTest, ReceivedLinesDecodeByKindOrAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        DecodeOutcome code;
        // Undecodable cases stop at the code and leave these defaults unused, because the loop
        // goes on to the next case before it compares any field.
        char kind = 0;
        int device = 0;
        int axis = 0;
        const char* replyFlag = "";
        const char* status = "";
        const char* warning = "";
        const char* data = "";
    };
    using enum DecodeOutcome;
    // The numbers in the names are line lengths without the line ending; the minimum is 18 for
    // '@', 13 for '!' and 7 for '#'. Rows that end too early are padded with digits to reach that
    // minimum, so the missing field refuses them and not the length. A colon suffix is a colon
    // with exactly two characters after it: "250:A7" gives "250", but "1:234" stays. In "@00000012
    // OK" the first field is "@000000", giving device 0; the '1' is passed over like a separator,
    // and '2' becomes the axis.
    const std::vector<Case> cases = {
        {"reply line", "@01 2 OK BUSY -- 250\r\n", Decoded, '@', 1, 2, "OK", "BUSY", "--", "250"},
        {"refusal", "@01 3 RJ IDLE WR BADAXIS\r\n", Decoded, '@', 1, 3, "RJ", "IDLE", "WR",
         "BADAXIS"},
        {"colon suffix removed", "@01 2 OK IDLE -- 250:A7\r\n", Decoded, '@', 1, 2, "OK", "IDLE",
         "--", "250"},
        {"data of only a colon suffix", "@01 2 OK IDLE -- :A7\r\n", Decoded, '@', 1, 2, "OK",
         "IDLE", "--", ""},
        {"colon elsewhere stays", "@01 2 OK IDLE -- 1:234\r\n", Decoded, '@', 1, 2, "OK", "IDLE",
         "--", "1:234"},
        {"blanks kept in data", "@01 0 OK IDLE WR 02 WR WV\r\n", Decoded, '@', 1, 0, "OK", "IDLE",
         "WR", "02 WR WV"},
        {"shortest reply line (18)", "@01 2 OK IDLE -- 5\r\n", Decoded, '@', 1, 2, "OK", "IDLE",
         "--", "5"},
        {"signs and leading zeros", "@+07 -3 OK IDLE -- 5\r\n", Decoded, '@', 7, -3, "OK", "IDLE",
         "--", "5"},
        {"eighth character of a long field is passed over", "@00000012 OK IDLE -- 5\r\n", Decoded,
         '@', 0, 2, "OK", "IDLE", "--", "5"},
        {"two blanks enclose an empty field", "@01 2 OK  -- 55555\r\n", Decoded, '@', 1, 2, "OK",
         "", "--", "55555"},
        {"zero byte ends the content", "@01 2 OK IDLE -- 42\0junk\r\n"s, Decoded, '@', 1, 2, "OK",
         "IDLE", "--", "42"},
        // The byte before the line feed is taken for the carriage return.
        {"line feed alone loses the last character", "@01 2 OK IDLE -- 250\n", Decoded, '@', 1, 2,
         "OK", "IDLE", "--", "25"},
        {"status line (13)", "!01 2 BUSY --\r\n", Decoded, '!', 1, 2, "", "BUSY", "--", ""},
        {"status line ignores what follows its flag", "!01 2 IDLE WR 1234 more\r\n", Decoded, '!',
         1, 2, "", "IDLE", "WR", ""},
        {"text line (7)", "#01 2 x\r\n", Decoded, '#', 1, 2, "", "", "", "x"},
        {"text line with blanks and a colon suffix", "#01 0 Movra stage 1.0:AB\r\n", Decoded, '#',
         1, 0, "", "", "", "Movra stage 1.0"},
        {"reply line of 17", "@1 2 OK IDLE -- 5\r\n", Undecodable},
        {"reply flag of 3", "@01 2 OKK IDLE -- 5\r\n", Undecodable},
        {"status of 5", "@01 2 OK BUSYY -- 5\r\n", Undecodable},
        {"warning flag of 3", "@01 2 OK IDLE --- 5\r\n", Undecodable},
        {"only a blank separates fields", "@01 2 OK IDLE --\t5 6\r\n", Undecodable},
        {"reply line ending with its warning flag", "@0001 2 OK BUSY --\r\n", Undecodable},
        {"reply line ending with its reply flag", "@000000 1234567 OK\r\n", Undecodable},
        {"status line of 12", "!1 2 BUSY --\r\n", Undecodable},
        {"status line ending with its status", "!000001 2 BUSY\r\n", Undecodable},
        {"status line with a status of 5", "!01 2 BUSYY --\r\n", Undecodable},
        {"text line of 6", "#1 2 x\r\n", Undecodable},
        {"text line ending with its axis", "#000001 2\r\n", Undecodable},
        {"unknown first character", "X01 2 OK IDLE -- 5\r\n", Undecodable},
        {"blank first", " @01 2 OK IDLE -- 5\r\n", Undecodable},
        {"empty line", "\r\n", Undecodable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case makes two exchanges, the stepwise one and the one through QueryCommand, so the
        // fault has to replace two answers. SimEscape carries line endings, zero bytes and a
        // leading blank through the text command unchanged.
        Sim().ControlOk("fault raw count=2 " + SimEscape(c.bytes));

        // The line as received and decoded, step by step.
        int bytes = 0;
        ASSERT_EQ(SendCommand(port_, "/1 2 get pos\n", bytes), SendOutcome::Sent);
        char line[kLineBytes];
        int length = 0;
        ASSERT_EQ(ReceiveLine(port_, line, length), ReceiveOutcome::Received);
        StageReply decoded = Stale();
        EXPECT_EQ(DecodeReply(&decoded, line), c.code);

        // The same line through a whole exchange.
        ClearRecords();
        StageReply reply = Stale();
        const QueryOutcome result = QueryCommand(port_, &reply, "get pos", 1, 2);
        if (c.code != Decoded) {
            EXPECT_EQ(result, QueryOutcome::Failed);
            // The command line was sent and an answer did come in, so the trace holds the line
            // first and then the decoding error, not the receiving error.
            EXPECT_EQ(Trace(), "/1 2 get pos\n"s + kErrorDecoding);
            continue;
        }
        ASSERT_EQ(result, QueryOutcome::Answered);
        EXPECT_EQ(Trace(), "/1 2 get pos\n");
        EXPECT_EQ(reply.kind, c.kind);
        EXPECT_EQ(reply.deviceAddress, c.device);
        EXPECT_EQ(reply.axisNumber, c.axis);
        EXPECT_STREQ(reply.replyFlag, c.replyFlag);
        EXPECT_STREQ(reply.status, c.status);
        EXPECT_STREQ(reply.warningFlag, c.warning);
        EXPECT_STREQ(reply.data, c.data);
    }
}

// Answers that break the line rules: what ReceiveLine (and DecodeReply, for a
// line that was received) gives, and the trace of a whole exchange.
TEST_F(ExchangeE2eTest, BrokenAnswersFailTheExchangeWithTheirCodeAndTrace) {
    struct Case {
        const char* name;
        std::string fault;
        ReceiveOutcome received;
        // The length and the decode result count only for lines that were received. A failed
        // receive must set the length to 0, and its Decoded entry is a filler that is not checked.
        int length;             // when Received
        DecodeOutcome decoded;  // when Received
        // An empty text means that the whole exchange succeeds.
        std::string traceAfterLine;
    };
    using enum ReceiveOutcome;
    using enum DecodeOutcome;
    const std::vector<Case> cases = {
        {"line feed alone", "lf-alone", NoLine, 0, Decoded, kErrorReceiving},
        {"line feed first", "raw \\n@01 2 OK IDLE -- 5\\r\\n", NoLine, 0, Decoded, kErrorReceiving},
        {"61 characters, the longest line", "overlong 61", Received, 61, Decoded, ""},
        {"62 characters", "overlong 62", Overlong, 0, Decoded, kErrorReceiving},
        {"63 characters", "overlong 63", Overlong, 0, Decoded, kErrorReceiving},
        {"no carriage return: too short for a reply line", "raw @01 2 OK IDLE -- 5\\n", Received,
         17, Undecodable, kErrorDecoding},
        {"only carriage return and line feed", "raw \\r\\n", Received, 0, Undecodable,
         kErrorDecoding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These faults carry no count, so one setting serves both exchanges of the case. It has to
        // be cleared at the end of the loop body.
        Sim().ControlOk("fault " + c.fault);

        // A line that starts with a line feed ends the read at once and leaves its remainder
        // unread. Without the discard, the next case's ReceiveLine could take those bytes for its
        // own answer.
        platform::DiscardInput(port_);  // what an earlier case left behind
        int bytes = 0;
        ASSERT_EQ(SendCommand(port_, "/1 2 get pos\n", bytes), SendOutcome::Sent);
        char line[kLineBytes];
        // Starting from -1 shows whether ReceiveLine writes the length on failure too, since 0 is
        // expected there.
        int length = -1;
        EXPECT_EQ(ReceiveLine(port_, line, length), c.received);
        EXPECT_EQ(length, c.length);
        if (c.received == Received) {
            StageReply decoded = Stale();
            EXPECT_EQ(DecodeReply(&decoded, line), c.decoded);
        }

        ClearRecords();
        StageReply reply = Stale();
        const QueryOutcome result = QueryCommand(port_, &reply, "get pos", 1, 2);
        EXPECT_EQ(result, c.traceAfterLine.empty() ? QueryOutcome::Answered : QueryOutcome::Failed);
        EXPECT_EQ(Trace(), "/1 2 get pos\n" + c.traceAfterLine);
        if (result == QueryOutcome::Answered) {
            // The fields before the data, "@01 2 OK IDLE -- ", take 17 characters, so the longest
            // line of 61 leaves 44 for data.
            EXPECT_EQ(std::strlen(reply.data), 61u - 17u);
        }
        Sim().ControlOk("fault clear");
    }
}

TEST_F(ExchangeE2eTest, SilentControllerFailsTheExchangeAfterTheReadTimeLimit) {
    // Only the first answer is withheld, so the second query of this test can succeed on the same
    // port.
    Sim().ControlOk("fault silent count=1");
    StageReply reply = Stale();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryCommand(port_, &reply, "get pos", 1, 2), QueryOutcome::Failed);
    const double elapsed = MillisecondsSince(start);
    // The 2000 ms read time-out is waited out whole; the upper bound leaves room for a busy
    // machine but stays below two time-outs.
    EXPECT_GE(elapsed, 1990.0);
    EXPECT_LE(elapsed, 3900.0);
    EXPECT_EQ(Trace(), "/1 2 get pos\n"s + kErrorReceiving);

    // The controller answers again: the port is still usable.
    EXPECT_EQ(QueryCommand(port_, &reply, "get pos", 1, 2), QueryOutcome::Answered);
    EXPECT_STREQ(reply.data, "1234");
}

// The time limit applies to the wait for a byte and not to the line as a whole. The 22 gaps
// between the 23 bytes alone add up to 2200 ms, so a limit on the whole line would fail this
// exchange.
TEST_F(ExchangeE2eTest, SlowBytesWithinTheReadTimeLimitMakeALine) {
    // 23 bytes 100 ms apart: the line takes longer than one read may wait,
    // but every byte comes in time.
    Sim().ControlOk("fault slow 100 count=1");
    StageReply reply = Stale();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryCommand(port_, &reply, "get pos", 1, 2), QueryOutcome::Answered);
    EXPECT_GE(MillisecondsSince(start), 2000.0);
    EXPECT_STREQ(reply.data, "1234");
    EXPECT_EQ(Trace(), "/1 2 get pos\n");
}

// The first query gives up after its 2000 ms read limit, while the answer is sent only after 2500
// ms. The test waits for that answer before the second query, so stale input really lies in the
// port when the next command goes out.
TEST_F(ExchangeE2eTest, LateAnswerIsNotTakenAsTheNextCommandsAnswer) {
    Sim().ControlOk("fault late 2500 count=1");
    StageReply reply = Stale();
    EXPECT_EQ(QueryCommand(port_, &reply, "get pos", 1, 2), QueryOutcome::Failed);
    // The late answer ("... 1234") has arrived and waits in the port.
    ASSERT_TRUE(Sim().WaitUntilAnswersSent());

    ClearRecords();
    EXPECT_EQ(QueryCommand(port_, &reply, "get limit.max", 1, 2), QueryOutcome::Answered);
    // A reply of 1234 here would be the late answer to the first command.
    EXPECT_STREQ(reply.data, "5678");
    EXPECT_EQ(Trace(), "/1 2 get limit.max\n");

    // The log times confirm the set-up of the test: a gap under 2500 ms would mean that nothing
    // stale was waiting and that the check above proved nothing.
    const std::vector<double> times = Sim().LogTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], 2500.0) << "the second command went out before the late answer";
}

// ReceiveLine gives up on a line that is too long before it reaches the line feed. A line feed
// left in the port would look to the next exchange like a line that starts with one, which is
// refused as NoLine, so QueryCommand must get rid of it first.
TEST_F(ExchangeE2eTest, LineFeedLeftByAnOverlongLineDoesNotReachTheNextExchange) {
    Sim().ControlOk("fault overlong 63 count=1");
    StageReply reply = Stale();
    EXPECT_EQ(QueryCommand(port_, &reply, "get pos", 1, 2), QueryOutcome::Failed);

    ClearRecords();
    EXPECT_EQ(QueryCommand(port_, &reply, "get limit.max", 1, 2), QueryOutcome::Answered);
    EXPECT_STREQ(reply.data, "5678");
    EXPECT_EQ(Trace(), "/1 2 get limit.max\n");
}

}  // namespace
}  // namespace movra::e2e
