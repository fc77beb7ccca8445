// Notices, trace output and sleeping.
#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/platform.h"
#include "test_util.h"

namespace movra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::testing::ReadFile;
using posix::testing::ScopedEnv;
using posix::testing::StderrCapture;
using posix::testing::TempDir;

// Checks where user notices and trace text end up, and that a sleep lasts its full time. Each
// output test points an environment variable at a target through ScopedEnv, makes the calls, then
// compares the captured standard error or the log file byte for byte. Notices reach standard error
// whether or not a log is named, while trace text needs MOVRA_TRACE to be set and not empty. The
// sleep test works through process-wide signal and timer state, which has to be set up and undone
// in order.
TEST(Notices, GoToStandardError) {
    ScopedEnv log("MOVRA_NOTICE_LOG", nullptr);
    StderrCapture err;
    ShowMessage(u"Port COM3 could not be opened.", u"Movra");
    ShowMessage(u"No caption \u00e9\U0001F600", nullptr);
    EXPECT_EQ(err.Take(),
              "Movra: Port COM3 could not be opened.\n"
              "Error: No caption \xC3\xA9\xF0\x9F\x98\x80\n");
}

// A logged notice is caption, tab, text, newline. Backslash, newline and tab inside the text are
// escaped, so one notice stays on one line. A null caption leaves the first field empty, though
// standard error shows "Error" for it.
TEST(Notices, LogFileLinesAreEscaped) {
    TempDir dir;
    const std::string file = dir.File("notices.log");
    ScopedEnv log("MOVRA_NOTICE_LOG", file.c_str());
    StderrCapture err;
    ShowMessage(u"Path C:\\Movra\nline two\tend \u00e9", u"Movra");
    EXPECT_EQ(ReadFile(file), "Movra\tPath C:\\\\Movra\\nline two\\tend \xC3\xA9\n");
    ShowMessage(u"second", nullptr);
    EXPECT_EQ(ReadFile(file),
              "Movra\tPath C:\\\\Movra\\nline two\\tend \xC3\xA9\n"
              "\tsecond\n");
    // Standard error gets the text as it is.
    EXPECT_EQ(err.Take(), "Movra: Path C:\\Movra\nline two\tend \xC3\xA9\nError: second\n");
}

// 6000 rounds of a three-byte character and a doubled backslash make 30000 bytes of escaped text,
// so a cut at a fixed buffer size would show.
TEST(Notices, LongTextIsWrittenWhole) {
    TempDir dir;
    const std::string file = dir.File("notices.log");
    ScopedEnv log("MOVRA_NOTICE_LOG", file.c_str());
    std::u16string text;
    std::string expected;
    for (int i = 0; i < 6000; ++i) {
        text += u"\u20ac\\";
        expected += "\xE2\x82\xAC\\\\";
    }
    StderrCapture err;
    ShowMessage(text.c_str(), u"C");
    err.Take();
    EXPECT_EQ(ReadFile(file), "C\t" + expected + "\n");
}

TEST(Notices, UnwritableLogIsIgnored) {
    TempDir dir;
    ScopedEnv log("MOVRA_NOTICE_LOG", dir.File("no/such/notices.log").c_str());
    StderrCapture err;
    ShowMessage(u"still shown", u"Movra");
    EXPECT_EQ(err.Take(), "Movra: still shown\n");
}

TEST(Trace, UnsetOrEmptyDiscards) {
    {
        ScopedEnv trace("MOVRA_TRACE", nullptr);
        StderrCapture err;
        WriteDebugText(u"nothing\n");
        WriteDebugBytes("nothing\n");
        EXPECT_EQ(err.Take(), "");
    }
    {
        ScopedEnv trace("MOVRA_TRACE", "");
        StderrCapture err;
        WriteDebugText(u"nothing\n");
        WriteDebugBytes("nothing\n");
        EXPECT_EQ(err.Take(), "");
    }
}

TEST(Trace, DashWritesToStandardErrorExactly) {
    ScopedEnv trace("MOVRA_TRACE", "-");
    StderrCapture err;
    WriteDebugText(u"tx: #1G");
    // 0xFF is never valid UTF-8, so these bytes must pass through unconverted, and nothing may be
    // added between calls.
    WriteDebugBytes("\r\x01\xFF");
    WriteDebugText(u" \u00e9\n");
    EXPECT_EQ(err.Take(), "tx: #1G\r\x01\xFF \xC3\xA9\n");
}

TEST(Trace, FileGetsTextsAppendedAndTheVariableIsReadEachCall) {
    TempDir dir;
    const std::string first = dir.File("first.log");
    const std::string second = dir.File("second.log");
    StderrCapture err;
    {
        ScopedEnv trace("MOVRA_TRACE", first.c_str());
        WriteDebugText(u"one\n");
        WriteDebugBytes("two");
        EXPECT_EQ(ReadFile(first), "one\ntwo");  // there when the call returned
    }
    {
        ScopedEnv trace("MOVRA_TRACE", second.c_str());
        // A backslash and the letter t, not a tab: trace files, unlike the notice log, keep text
        // unescaped.
        WriteDebugText(u"three\\t");
    }
    {
        ScopedEnv trace("MOVRA_TRACE", nullptr);
        WriteDebugText(u"dropped");
    }
    EXPECT_EQ(ReadFile(first), "one\ntwo");
    EXPECT_EQ(ReadFile(second), "three\\t");
    EXPECT_EQ(err.Take(), "");
    WriteDebugText(nullptr);
    WriteDebugBytes(nullptr);
}

// Does nothing, but having a handler stops SIGALRM's default action from ending the process.
void OnAlarm(int) {}

TEST(Sleep, WaitsAndResumesAfterSignals) {
    auto start = Clock::now();
    SleepMilliseconds(60);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The full time is slept; the upper bounds only catch a sleep far too long, and leave room
    // for a busy machine.
    EXPECT_GE(ms, 60);
    EXPECT_LT(ms, 3000);

    struct sigaction action {};
    action.sa_handler = OnAlarm;  // no SA_RESTART: nanosleep gets EINTR
    struct sigaction old {};
    // The handler must be in place before the timer starts.
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
    itimerval timer{};
    // A signal every 20 ms interrupts the 250 ms sleep about twelve times. Returning at the first
    // would fail the lower bound; starting over with the full time after each would never finish.
    timer.it_interval.tv_usec = 20000;
    timer.it_value.tv_usec = 20000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
    start = Clock::now();
    SleepMilliseconds(250);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // A zero value disarms the timer, which must happen before the old SIGALRM action returns.
    timer = itimerval{};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 5000);
    SleepMilliseconds(0);
}

}  // namespace
}  // namespace movra::platform
