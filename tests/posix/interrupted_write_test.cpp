// A process killed in the middle of writing a setting must leave the old
// file or the new one, whole: never a torn mixture, never no file at all.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "test_util.h"

namespace movra::platform::posix::testing {
namespace {

// A settings file large enough that one write takes a while, so that kills
// land in every phase of it.
std::string LargeSettings() {
    std::string content = "; operator notes\n";
    for (int i = 0; i < 60000; ++i) {
        content += "; calibration line " + std::to_string(i) + " of the stage's map\n";
    }
    content += "[device]\nnumber=1\n[MM]\nhome on startup=never\n";
    return content;
}

TEST(InterruptedWrite, KilledWriterLeavesOldOrNewFileWhole) {
    TempDir dir;
    const std::string path = dir.File("MetaMorph.ini");
    const std::u16string path16 = dir.File16("MetaMorph.ini");
    const std::string original = LargeSettings();

    // The two contents a completed write can leave.
    WriteFile(path, original);
    ASSERT_TRUE(WriteSettingText(u"device", u"axisX", u"2", path16.c_str()));
    const std::string withX = ReadFile(path);
    ASSERT_NE(withX, original);
    ASSERT_TRUE(WriteSettingText(u"device", u"axisX", u"7", path16.c_str()));
    const std::string withOtherX = ReadFile(path);

    // How long one write takes here, to spread the kills over it.
    WriteFile(path, original);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WriteSettingText(u"device", u"axisX", u"2", path16.c_str()));
    const auto writeTime = std::chrono::steady_clock::now() - start;

    const std::set<std::string> whole = {original, withX, withOtherX};
    int killedMidway = 0;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        WriteFile(path, original);
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Says that it starts, then writes alternate between two values until killed.
            close(started[0]);
            const char byte = 1;
            if (write(started[1], &byte, 1) != 1) {
                _exit(1);
            }
            for (int i = 0;; ++i) {
                WriteSettingText(u"device", u"axisX", i % 2 == 0 ? u"2" : u"7", path16.c_str());
            }
        }
        close(started[1]);
        // Kill at a point spread over two writes' time from when the writing began, however
        // late the child gets to run on a busy machine.
        char byte = 0;
        const ssize_t got = read(started[0], &byte, 1);
        close(started[0]);
        if (got == 1) {
            std::this_thread::sleep_for(writeTime * round / (kRounds / 2));
        }
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "the writer did not start";
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string left = ReadFile(path);
        EXPECT_EQ(whole.count(left), 1u)
            << "round " << round << ": torn file of " << left.size() << " bytes";
        if (left == original) {
            ++killedMidway;
        }
        // A temporary file the killed writer left behind never replaces the
        // settings file; the next write still succeeds.
        ASSERT_TRUE(WriteSettingText(u"device", u"axisY", u"1", path16.c_str()));
        EXPECT_NE(ReadFile(path).find("axisY=1"), std::string::npos);
    }
    // Some kills must have landed before the first write completed, or the
    // test proved nothing about interrupted writes.
    EXPECT_GT(killedMidway, 0);
}

}  // namespace
}  // namespace movra::platform::posix::testing
