// The log of received lines, written by the simulator and read back by the one reader that the
// tests use: every byte comes back, the note of bytes not logged comes off, and a record still
// being written waits for the next read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "line_log.h"
#include "pty_client.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace movra::sim::test {
namespace {

// Writes records through LineLog and reads them back with ReadLineLog, hands ParseLogRecord
// strings that are no records, and then looks at the log of a running simulator. The first test
// depends on its order: write, end the log's life, append half a record, read. Trouble is told
// through an error string, which stays empty when the read succeeds. The last test follows a
// client's bytes from the terminal to what SimProcess finds in the log.
TEST(LineLog, WhatIsWrittenReadsBackByteForByte) {
    const TempFolder folder;
    const std::string path = folder.File("received.log");
    const Clock::time_point start = Clock::now();
    std::string every;
    // The counter is an int because an 8-bit one would wrap before 256 and the loop would never
    // end.
    for (int byte = 0; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    struct Record {
        std::string bytes;
        std::size_t dropped;
    };
    // The third record holds text shaped like the note itself although nothing was dropped, so it
    // must come back as plain bytes with a count of 0.
    const std::vector<Record> records{
        {"/1 2 get pos\n", 0}, {every, 0}, {"say \"[+3 bytes not logged]\"\n", 0},
        {"aaa", 12},           {"", 0},
    };
    {
        LineLog log(start);
        std::string error;
        ASSERT_TRUE(log.Open(path, error)) << error;
        for (std::size_t i = 0; i < records.size(); ++i) {
            log.Record(records[i].bytes, records[i].dropped, start + std::chrono::milliseconds(i));
        }
    }
    // A record cut short, as a reader may find one while the simulator writes it.
    std::ofstream(path, std::ios::app) << "9.000\t/1 1 ge";

    std::string error;
    // The half record has no line feed yet, so it adds neither an error nor a sixth line.
    const std::vector<LoggedLine> lines = ReadLineLog(path, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(lines.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(lines[i].bytes, records[i].bytes);
        EXPECT_EQ(lines[i].bytesNotLogged, records[i].dropped);
        EXPECT_DOUBLE_EQ(lines[i].milliseconds, static_cast<double>(i));
    }
    EXPECT_EQ(lines[0].text, "/1 2 get pos\\n");
    EXPECT_EQ(lines[3].text, "aaa[+12 bytes not logged]");
}

TEST(LineLog, RefusesWhatTheSimulatorNeverWrites) {
    struct Refusal {
        const char* record;
        const char* error;
    };
    for (const Refusal& refusal : std::vector<Refusal>{
             {"no tab here", "not a log record (\"<ms>\\t<bytes>\"): no tab here"},
             {"soon\t/1 0", "not a log record (\"<ms>\\t<bytes>\"): soon\t/1 0"},
             {"\t/1 0", "not a log record (\"<ms>\\t<bytes>\"): \t/1 0"},
             {"1.5\tab\\q", "bad escape in log record (unknown escape \\q): 1.5\tab\\q"},
         }) {
        std::string error;
        EXPECT_EQ(ParseLogRecord(refusal.record, error), std::nullopt) << refusal.record;
        EXPECT_EQ(error, refusal.error);
    }
    TempFolder folder;
    std::string error;
    // A log without records would read as empty too, so the error is what tells a missing file
    // apart.
    EXPECT_TRUE(ReadLineLog(folder.File("none.log"), error).empty());
    EXPECT_EQ(error, "cannot read the log " + folder.File("none.log"));
}

TEST(LineLog, ALongLineIsCutAndTheReaderTellsHowMuch) {
    movra::test::SimProcess sim({"--warnings", "none"});
    PtyClient client(sim.PtyPath());
    // 5 + 70000 + 1 makes 70006 bytes: the log keeps the first 65536 and notes the other 4470.
    const std::string line = "/1 1 " + std::string(70000, 'a') + "\n";
    const std::string answer = client.Ask(line);
    EXPECT_EQ(answer, "@01 0 RJ IDLE -- BADCOMMAND\r\n");
    const std::vector<std::string> received = sim.ReceivedBytes();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0], line.substr(0, 65536));
    EXPECT_TRUE(sim.ReceivedLines()[0].ends_with("[+4470 bytes not logged]"));
    EXPECT_EQ(movra::test::SimProcess::Unescape(sim.ReceivedLines()[0]), line.substr(0, 65536));
}

}  // namespace
}  // namespace movra::sim::test
