// movra-sim --send: control commands from a shell to a running simulator, its answers, its
// exit statuses and what it says when there is nothing to send them to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_client.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace movra::sim::test {
namespace {

using movra::test::SimProcess;

// A status of -1 stands for a child that could not be started or that a signal ended, so it cannot
// be taken for one of the exit codes 0, 1 and 2 that the tests expect.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs movra-sim to its end, its output and errors caught in files of their own.
Outcome RunSim(const std::vector<std::string>& args) {
    // The folder lives until RunSim returns, so both files must be read into the outcome before
    // that.
    const TempFolder folder;
    const std::string outPath = folder.File("out");
    const std::string errPath = folder.File("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input, a child that reads gets end of file at once instead of waiting
    // on the terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Files take any amount of output, so the parent can wait first and read afterwards; a full
    // pipe would block the child.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // `argv` points into these strings, so `words` must stay alive and unchanged until the spawn.
    // The program's path comes first, as argv[0].
    std::vector<std::string> words{MOVRA_SIM_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    Outcome outcome;
    if (posix_spawn(&pid, MOVRA_SIM_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // A signal may interrupt the wait. Giving up then would leave `status` at 0, which reads
        // as an exit with code 0, while the child might still be writing its files.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = ReadFile(outPath);
    outcome.err = ReadFile(errPath);
    return outcome;
}

// The four runs talk to one simulator, so each sees the positions the earlier ones set. Status 0
// means that every answer was ok, 1 that one was an error.
TEST(Send, PrintsEachAnswerAndExitsByThem) {
    SimProcess sim({"--warnings", "none"});
    const std::string& control = sim.ControlPath();

    Outcome run = RunSim({"--send", control, "position", "1", "40"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok\n");
    EXPECT_EQ(run.err, "");

    // Here two commands come in one argument, parted by the semicolon, and each gets its own
    // answer line. The 40 in `position=40,7` is left from the first run.
    run = RunSim({"--send", control, "position 2 7; status"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("ok\nok device=1 axes=1,2 x=1 y=2 position=40,7 ")) << run.out;
    EXPECT_TRUE(run.out.ends_with(" unsent=0\n")) << run.out;

    // An error answer is still an answer: it goes to standard output, and standard error stays
    // empty.
    run = RunSim({"--send", control, "frobnicate"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "error: unknown command 'frobnicate' (try help)\n");
    EXPECT_EQ(run.err, "");

    // An error answer stops the rest, and says what it left unsent.
    run = RunSim(
        {"--send", control, "position", "1", "50", ";", "frobnicate", ";", "position", "1", "60"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "ok\nerror: unknown command 'frobnicate' (try help)\n");
    EXPECT_NE(run.err.find("not sent: 'position 1 60'"), std::string::npos) << run.err;
    // Axis 1 stands at 50, not 60: the command before the error took effect and the one after it
    // did not. The 7 is from the second run.
    EXPECT_NE(sim.ControlOk("status").find(" position=50,7 "), std::string::npos);
}

TEST(Send, RawFaultTextKeepsBlanksAndTakesAnEscapedSemicolon) {
    SimProcess sim({"--warnings", "none"});
    PtyClient client(sim.PtyPath());
    // The simulator gets the characters \x3b, the escape for a semicolon, so the text is not cut
    // there; the plain semicolon before `status` does part the commands.
    const Outcome run =
        RunSim({"--send", sim.ControlPath(), "fault raw count=1 A  B\\x3bC\\r\\n; status"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" faults=raw:A  B;C\\r\\n:count=1:fired=0 "), std::string::npos)
        << run.out;
    // The raw text takes the place of the normal answer. It has to end in a line feed, or Ask
    // would wait out its whole time-out for one.
    EXPECT_EQ(client.Ask("/1 1 get pos\n"), "A  B;C\r\n");
}

TEST(Send, SwitchesThePowerAndTellsWhatTheCycleDropped) {
    SimProcess sim({"--warnings", "WR,WV"});
    PtyClient client(sim.PtyPath());
    const Outcome run = RunSim({"--send", sim.ControlPath(), "power off; power on"});
    EXPECT_EQ(run.status, 0) << run.err;
    // One line for each command: the plain ok is for `power off`, the report for `power on`.
    EXPECT_EQ(run.out, "ok\nok warnings after power-on: WR (dropped by the power cycle: WV)\n");
    // The client was opened before the power cycle and still gets its answer, now with WR alone.
    EXPECT_EQ(client.Ask("/1 0 warnings\n"), "@01 0 OK IDLE WR 01 WR\r\n");
}

TEST(Send, QuitEndsTheSimulatorAndLaterCommandsFindNoAnswer) {
    SimProcess sim;
    // `quit` is answered before the simulator goes, hence the one ok; `status` then finds nobody
    // to answer it, which gives status 2 rather than 1.
    Outcome run = RunSim({"--send", sim.ControlPath(), "quit; status"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "ok\n");
    EXPECT_NE(run.err.find("'status' to " + sim.ControlPath() + ": "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the simulator has quit or ended"), std::string::npos) << run.err;
    // This wait also puts the runs in order: the next one expects the socket file to be gone, not
    // merely without a listener, which has a message of its own.
    EXPECT_EQ(sim.WaitForExit(std::chrono::seconds(30)), std::optional<int>(0));

    run = RunSim({"--send", sim.ControlPath(), "status"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no control socket at " + sim.ControlPath() +
                           ": start one with movra-sim --control " + sim.ControlPath()),
              std::string::npos)
        << run.err;
}

TEST(Send, SaysWhatIsWrongAndWhatToDo) {
    const TempFolder folder;
    const std::string missing = folder.File("missing");
    const std::string plain = folder.File("plain");
    const std::string stale = folder.File("stale");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // any run looks at it.
    std::ofstream(plain) << "not a socket\n";
    // A socket file that nobody listens on, as a simulator killed by a signal leaves one.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, and filled with at most one byte less than its size, the path keeps its
    // closing null.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file, and close does not remove it. As listen is not called, a
    // connection to it is refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first three cases have nothing to send: no path, no command, or only a separator and a
    // blank. The last path has 201 characters, well over the 107 allowed.
    const std::vector<Case> cases{
        {{"--send"}, "--send takes the control socket's path, then the command to send"},
        {{"--send", missing}, "--send takes the control socket's path, then the command"},
        {{"--send", missing, ";", " "}, "--send takes the control socket's path"},
        {{"--log", plain, "--send", missing, "status"}, "--send comes first"},
        {{"--send", missing, "status"}, "no control socket at " + missing + ": start one"},
        {{"--send", plain, "status"}, plain + " is no socket: give --send the --control path"},
        {{"--send", stale, "status"}, "nothing listens at " + stale},
        {{"--send", "/" + std::string(200, 'x'), "status"}, "is too long (at most 107 bytes)"},
    };
    for (const Case& c : cases) {
        // The first case has a single argument; without the size check, `size() - 2` would wrap
        // round to a huge index.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[c.args.size() - 2] + " " + c.args.back()
                                       : c.args.back());
        const Outcome run = RunSim(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("movra-sim: ")) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(Send, HelpShowsHowToUseIt) {
    // Help needs no running simulator. Each text is looked up by itself, so the order of the
    // sections is left open.
    const Outcome help = RunSim({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"  or:  movra-sim --send PATH COMMAND...", "--send PATH COMMAND...",
                             "Sending commands:", "movra-sim --send /tmp/stage.control power off",
                             "power-on-dropped="}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace movra::sim::test
