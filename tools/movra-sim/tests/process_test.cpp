// The simulator as a process: help, option errors, log, link, control socket and exit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <movra/version.h>

#include "pty_client.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace movra::sim::test {
namespace {

using movra::test::SimProcess;

// Runs the simulator as a child process and checks what can be seen from outside: exit status,
// printed text, log records, and the link and socket in the file system. Runs that end by
// themselves, such as help, version and refused options, go through a shell and are collected
// whole in a result. Tests that need a live simulator use SimProcess with a client on its
// terminal, and look at the leftovers only after the process has ended.
struct RunResult {
    // The exit code, or -1 if the pipe could not be opened or the process did not exit normally,
    // for example because a signal ended it.
    int status;
    std::string output;  // stdout and stderr together
};

// Blocks until the command closes its output, so it suits only arguments that make the simulator
// stop by itself. Each argument is put in single quotes, which keeps spaces and commas intact for
// the shell; an argument must therefore contain no single quote.
RunResult RunSim(const std::vector<std::string>& args) {
    std::string command = "'" MOVRA_SIM_PATH "'";
    for (const auto& arg : args) {
        command += " '" + arg + "'";
    }
    command += " 2>&1 </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    RunResult result{-1, {}};
    char buffer[4096];
    std::size_t got;
    // Reads to the end before pclose, so that long output cannot fill the pipe and leave the child
    // waiting while the parent waits for its exit.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Process, HelpNamesEveryOptionControlCommandAndFault) {
    const RunResult help = RunSim({"--help"});
    EXPECT_EQ(help.status, 0);
    // Searches for substrings only, so the layout of the help text may change as long as the
    // wording of these terms stays.
    for (const char* word :
         {"--device",      "--axes",         "--position",  "--limits",     "--park",
          "--unpark",      "--warnings",     "--home-time", "--speed",      "--fault",
          "--control",     "--link",         "--log",       "--help",       "fault clear",
          "hangup",        "reopen",         "status",      "quit",         "silent",
          "late MS",       "slow MS",        "raw TEXT",    "overlong [N]", "bare-lf",
          "lf-alone",      "skip=N",         "count=M",     "BADAXIS",      "BADCOMMAND",
          "BADDATA",       "PARKED",         "get pos",     "move abs",     "tools findrange",
          "tools parking", "warnings clear", "--baud",      "Line speed",   "power off|on",
          "daisy chain"}) {
        EXPECT_NE(help.output.find(word), std::string::npos) << word;
    }
}

TEST(Process, VersionNamesTheRelease) {
    const RunResult version = RunSim({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.output.starts_with("movra-sim " MOVRA_VERSION "\n")) << version.output;
    EXPECT_NE(version.output.find("Copyright"), std::string::npos) << version.output;
}

TEST(Process, BadOptionsStopWithAMessage) {
    const std::vector<std::vector<std::string>> cases{
        {"--frobnicate"},
        {"stray"},
        {"--device"},
        {"--device", "100"},
        {"--device", "1,0"},
        {"--baud", "300"},
        {"--baud"},
        {"--speed", "0"},
        {"--position", "9,5"},
        {"--limits", "1,5,1"},
        {"--warnings", "W"},
        {"--fault", "sideways"},
        {"--fault", "late"},
        {"--home-time", "-1"},
        {"--control", "/nonexistent-folder/control"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
        const RunResult run = RunSim(args);
        // A failed popen also gives a status other than 0, but its text lacks the prefix checked
        // next, so it cannot pass as a refusal.
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.output.rfind("movra-sim: ", 0), 0U) << run.output;
    }
}

TEST(Process, LogRecordsEveryReceivedLineExactly) {
    SimProcess sim({"--warnings", "none"});
    {
        PtyClient client(sim.PtyPath());
        EXPECT_EQ(client.Ask("/1 1 get pos\n"), "@01 1 OK IDLE -- 0\r\n");
        // Flushed at once: the record is there while the simulator runs.
        ASSERT_EQ(sim.ReceivedLines(), std::vector<std::string>{"/1 1 get pos\\n"});
        EXPECT_EQ(client.Ask("/1 2 get pos\r\n"), "@01 2 OK IDLE -- 0\r\n");
        // The explicit length of 8 is needed because the bytes include a zero, at which a plain C
        // string would end.
        client.Send(std::string("\x01\xfe\t\\z\x7f\0\n", 8));
        client.Send("/2 1 get pos\n");
        client.Send(std::string(1000, 'a') + "\n");
        // Sends a command in two parts. The reply to the second part must be the first thing read,
        // which also shows that the three lines before it got no answer; the log holds both parts
        // as one record.
        client.Send("/1 0 ge");
        EXPECT_EQ(client.Ask("t pos\n"), "@01 0 OK IDLE -- 0 0\r\n");
        client.Send("/1 0 warn");
    }
    // The stop request may reach the simulator before it has read the last bytes; it reads
    // and logs them before it exits.
    EXPECT_EQ(sim.Stop(), 0);

    const std::vector<std::string> expected{
        "/1 1 get pos\\n", "/1 2 get pos\\r\\n",           "\\x01\\xfe\\t\\\\z\\x7f\\x00\\n",
        "/2 1 get pos\\n", std::string(1000, 'a') + "\\n", "/1 0 get pos\\n",
        "/1 0 warn",  // pending at exit
    };
    EXPECT_EQ(sim.ReceivedLines(), expected);
    // Turning the escaped record back must give the very bytes sent, so the log loses nothing.
    EXPECT_EQ(SimProcess::Unescape(expected[2]), std::string("\x01\xfe\t\\z\x7f\0\n", 8));

    const std::regex record(R"(([0-9]+\.[0-9]{3})\t.*)");
    double previous = 0.0;
    for (const auto& line : sim.LogLines()) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
    // Equal times are allowed, since records written close together can share the same three
    // decimals.
    for (double time : sim.LogTimes()) {
        EXPECT_GE(time, previous);
        previous = time;
    }
}

TEST(Process, LinkAndSocketAreMadeAndRemoved) {
    const TempFolder folder;
    const std::string link = folder.File("stage");
    // An existing link is replaced.
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    {
        SimProcess sim({"--link", link});
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.PtyPath(), target);
        // Opens the terminal through the link instead of its own path, as a client with a fixed
        // device name would.
        PtyClient client(link);
        EXPECT_EQ(client.Ask("/1 0 \n"), "@01 0 OK IDLE WR 0\r\n");

        EXPECT_EQ(sim.Control("quit"), "ok");
        EXPECT_EQ(sim.WaitForExit(std::chrono::seconds(30)), std::optional<int>(0));
        // lstat looks at the link itself. stat would follow it and also fail on a link whose
        // terminal is gone, hiding a link left behind.
        struct stat info {};
        EXPECT_NE(lstat(link.c_str(), &info), 0) << "link left behind";
        EXPECT_NE(lstat(sim.ControlPath().c_str(), &info), 0) << "socket left behind";
    }
}

TEST(Process, RefusesToReplaceAFileWithTheLink) {
    const TempFolder folder;
    const std::string file = folder.File("stage");
    FILE* created = std::fopen(file.c_str(), "w");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
    const RunResult run = RunSim({"--link", file});
    // The file must still be a regular file afterwards: a refusal that had already removed or
    // replaced it would fail the checks below.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("no symbolic link"), std::string::npos) << run.output;
    struct stat info {};
    EXPECT_EQ(lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
}  // namespace movra::sim::test
