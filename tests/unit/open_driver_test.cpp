/*
 * Opens and closes the driver against a simulated platform and checks what the host sees (result,
 * handle, notices) and what the port sees (line state, timeouts, bytes sent). A test usually fills
 * the world with settings entries and a scripted controller port, calls Open, then compares the
 * world's records with the expected ones. A failed open can also return 1, so the handle and the
 * number of ports left open are what tell success from failure. The world and stageSettings are
 * shared by the whole process, so a test that runs several scenarios calls SetUp again before each
 * one.
 */
#include <gtest/gtest.h>

#include <movra/driver.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scripted_world.h"
#include "texts.h"

namespace movra::unit {
namespace {

using namespace texts;

// Written in the form NoticeTexts produces, "caption|text"; the leading bar means that the caption
// is empty.
const std::string kConnectFailure =
    "|Failed to connect to the Movra stage on COM1.\nPlease ensure the stage is connected and "
    "the correct port name is specified in " +
    fake::Narrow(kSettingsFile);

class OpenDriverTest : public DriverTest {
  protected:
    int Open() { return OpenDriver(&handle_); }

    // Starts as a made-up non-empty value, so a failing open has to store MOVRA_NO_DRIVER itself.
    // If the variable started out empty, an open that forgot to write it would pass unnoticed.
    DriverHandle handle_ = reinterpret_cast<DriverHandle>(0x1234);
};

// One scenario for the table below: arrange runs on a freshly reset world just before Open, and
// the remaining fields are what must be observed afterwards.
struct Outcome {
    const char* name;
    // Gets the fixture as an OpenDriverTest reference, through which a test body may use only
    // public members. That covers the DriverTest helpers but not handle_ or Open, which are
    // protected.
    std::function<void(OpenDriverTest&)> arrange;
    // The complete list in order of appearance, so an extra notice fails the case just as a
    // missing one does.
    std::vector<std::string> notices;
    int result;
    bool opened;           // the host's variable holds the port
    // Failed opens count too: 0 shows that the driver gave up before it reached the device, 1 that
    // it got as far as trying.
    int openAttempts;      // device opens tried
    bool settingsTouched;  // the settings file was created or read
};

// Runs one open per row. After the two successes the rows follow the stages of opening, namely
// folder, settings, device, baud rate and homing, so openAttempts and settingsTouched show how far
// each failure got.
TEST_F(OpenDriverTest, EveryOutcomeGivesItsNoticeResultAndHandle) {
    using W = OpenDriverTest;
    const std::string settingsProblem = "\nProblem in file " + fake::Narrow(kSettingsFile);
    // In the row whose path does not fit, the folder would take 250 units of application data plus
    // 19 for the subfolder, 269 in all. The expected notice names just the 250-unit parent, unlike
    // the row where creation itself is refused, which names the full folder.
    const Outcome cases[] = {
        {.name = "opens",
         .arrange =
             [](W& t) {
                 t.WriteSettings(Complete());
                 t.AddController();
             },
         .notices = {},
         .result = 1,
         .opened = true,
         .openAttempts = 1,
         .settingsTouched = true},
        {.name = "folder is created on first use",
         .arrange = [](W& t) { t.AddController(); },
         .notices = {},
         .result = 1,
         .opened = true,
         .openAttempts = 1,
         .settingsTouched = true},
        {.name = "folder look-up fails",
         .arrange = [](W& t) { t.World().appData.clear(); },
         .notices = {"|Could not access %APPDATA%/"},
         .result = 1,
         .opened = false,
         .openAttempts = 0,
         .settingsTouched = false},
        {.name = "folder cannot be created",
         .arrange = [](W& t) { t.World().uncreatableFolders.insert(kFolder); },
         .notices = {"|Could not create directory " + fake::Narrow(kFolder)},
         .result = 1,
         .opened = false,
         .openAttempts = 0,
         .settingsTouched = false},
        {.name = "folder path does not fit",
         .arrange = [](W& t) { t.World().appData = std::u16string(250, u'A'); },
         .notices = {"|Could not create directory " + std::string(250, 'A')},
         .result = 1,
         .opened = false,
         .openAttempts = 0,
         .settingsTouched = false},
        // Of these, only a refused settings file gives 0: the host tells an
        // open driver by its handle, not by the result.
        {.name = "settings refused",
         .arrange =
             [](W& t) {
                 // 100 is one above the highest valid number. A working controller is added as
                 // well, so that the refusal can come from the settings alone and zero open
                 // attempts means something.
                 Entries e = Complete();
                 e[{u"device", u"number"}] = u"100";
                 t.WriteSettings(e);
                 t.AddController();
             },
         .notices = {kSettingsCaption +
                     "|Invalid device number \"100\".\nValid device numbers are 1-99." +
                     settingsProblem},
         .result = 0,
         .opened = false,
         .openAttempts = 0,
         .settingsTouched = true},
        {.name = "no such port",
         .arrange = [](W& t) { t.WriteSettings(Complete()); },
         .notices = {kConnectFailure},
         .result = 1,
         .opened = false,
         .openAttempts = 1,
         .settingsTouched = true},
        {.name = "port busy",
         .arrange =
             [](W& t) {
                 t.WriteSettings(Complete());
                 // The port exists but is already held, so the device open fails with the same
                 // notice as for a port that does not exist.
                 t.AddController().open = true;
             },
         .notices = {kConnectFailure},
         .result = 1,
         .opened = false,
         .openAttempts = 1,
         .settingsTouched = true},
        {.name = "unsupported baud rate",
         .arrange =
             [](W& t) {
                 // Loading the settings accepts 300, and the rate is refused only when it is
                 // applied to the open port. Hence one open attempt and a result of 1, where a
                 // value refused by the load gives 0.
                 Entries e = Complete();
                 e[{u"port", u"baudrate"}] = u"300";
                 t.WriteSettings(e);
                 t.AddController();
             },
         .notices = {kSettingsCaption +
                     "|Invalid port baud rate \"300\".\nValid baud rates are 9600, 19200, 38400, "
                     "57600, and 115200." +
                     settingsProblem},
         .result = 1,
         .opened = false,
         .openAttempts = 1,
         .settingsTouched = true},
        {.name = "homing refused: controller silent",
         .arrange =
             [](W& t) {
                 // Homing must be on here: with "never" the driver sends nothing while opening,
                 // and a silent controller would go unnoticed.
                 t.WriteSettings(Complete(u"if necessary"));
                 t.AddController().responder = nullptr;
             },
         .notices = {"Homing Error|" + kCommunicationError},
         .result = 1,
         .opened = false,
         .openAttempts = 1,
         .settingsTouched = true},
    };
    for (const Outcome& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, not per row; without this call the notices,
        // files and open ports of one row would be counted in the next.
        SetUp();
        // SetUp does not touch handle_, so the handle from the previous row has to be replaced
        // here.
        handle_ = reinterpret_cast<DriverHandle>(0x1234);
        c.arrange(*this);
        EXPECT_EQ(Open(), c.result);
        EXPECT_EQ(NoticeTexts(), c.notices);
        EXPECT_EQ(static_cast<int>(World().openAttempts.size()), c.openAttempts);
        EXPECT_EQ(World().files.count(kSettingsFile) == 1, c.settingsTouched);
        // Stops the test when there is no trace, because the next check reads element 0.
        ASSERT_FALSE(World().traces.empty());
        // The trace comes first on every path, including those that fail before the settings are
        // read.
        EXPECT_EQ(World().traces[0], kOpenDriverTrace);
        if (c.opened) {
            ASSERT_NE(handle_, MOVRA_NO_DRIVER);
            // Not being empty is not enough: the handle must lead back to a port that the world
            // knows.
            EXPECT_NE(World().PortFor(handle_), nullptr);
            EXPECT_EQ(World().OpenPortCount(), 1);
        } else {
            EXPECT_EQ(handle_, MOVRA_NO_DRIVER);
            // Nothing opened by this call stays open.
            const bool busyCase = std::string(c.name) == "port busy";
            // In the busy case the one open port is the one marked open in arrange, not a leak; in
            // the other failing rows the count must be back to 0.
            EXPECT_EQ(World().OpenPortCount(), busyCase ? 1 : 0);
        }
    }
}

// Checks the line state and timeouts after a complete open, that is, after both the general set-up
// and the baud rate change have written to the port.
TEST_F(OpenDriverTest, PortIsSetUpForTheController) {
    WriteSettings(Complete());
    fake::Port& port = AddController();
    ASSERT_EQ(Open(), 1);
    const platform::LineState& line = port.line;
    EXPECT_EQ(line.length, 28u);
    EXPECT_EQ(line.baudRate, 115200u);
    EXPECT_EQ(line.byteSize, 8);
    EXPECT_EQ(line.parity, platform::Parity::None);
    EXPECT_EQ(line.stopBits, platform::StopBits::One);
    EXPECT_TRUE(line.binary);
    EXPECT_FALSE(line.parityCheck);
    EXPECT_FALSE(line.outCtsFlow);
    EXPECT_FALSE(line.outDsrFlow);
    EXPECT_FALSE(line.dsrSensitivity);
    EXPECT_TRUE(line.txContinueOnXoff);
    EXPECT_FALSE(line.outX);
    EXPECT_FALSE(line.inX);
    EXPECT_EQ(line.dtrControl, platform::LineControl::Disable);
    EXPECT_EQ(line.rtsControl, platform::LineControl::Disable);
    EXPECT_FALSE(line.errorChar);
    EXPECT_FALSE(line.discardNulls);
    EXPECT_FALSE(line.abortOnError);
    // Fields the driver does not set keep what the port reported.
    EXPECT_EQ(line.xonChar, 0x11);
    EXPECT_EQ(line.xoffChar, 0x13);
    EXPECT_EQ(line.eofChar, 0x1A);
    EXPECT_EQ(line.reservedBits, 0x5u);
    EXPECT_EQ(line.reserved1, 0x77);
    // On a Windows serial port this combination of three values makes a read return at once with
    // whatever has arrived, or else wait up to 2000 ms for a first byte.
    EXPECT_EQ(port.timeouts.readInterval, 0xFFFFFFFFu);
    EXPECT_EQ(port.timeouts.readTotalMultiplier, 0xFFFFFFFFu);
    EXPECT_EQ(port.timeouts.readTotalConstant, 2000u);
    // The multiplier is charged per byte, so with 0 a write may take 100 ms in total whatever its
    // length: 0 * n + 100.
    EXPECT_EQ(port.timeouts.writeTotalMultiplier, 0u);
    EXPECT_EQ(port.timeouts.writeTotalConstant, 100u);
    // "never" sends nothing to the controller.
    EXPECT_TRUE(port.written.empty());
}

TEST_F(OpenDriverTest, ConfiguredBaudRateIsSetBeforeHoming) {
    // "if necessary" makes the open send a command, which gives the order check below a first
    // write to measure against.
    Entries e = Complete(u"if necessary");
    e[{u"port", u"baudrate"}] = u"9600";
    WriteSettings(e);
    fake::Port& port = AddController();
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(port.line.baudRate, 9600u);
    // The rate change writes the whole line state again, so these two checks show that it kept
    // what the set-up had chosen.
    EXPECT_EQ(port.line.byteSize, 8);
    EXPECT_FALSE(port.line.outCtsFlow);
    // Two line-state writes (set-up, then the rate), both before the first
    // byte goes to the controller.
    std::vector<fake::Call> beforeFirstWrite;
    // Copies the calls that precede the first port write; a line-state change made later would be
    // missing from the count and fail the test.
    for (fake::Call call : World().calls) {
        if (call == fake::Call::WritePort) {
            break;
        }
        beforeFirstWrite.push_back(call);
    }
    EXPECT_EQ(
        std::count(beforeFirstWrite.begin(), beforeFirstWrite.end(), fake::Call::SetLineState), 2);
    // The fallback reply reports an idle controller without a warning, so the query is all that is
    // sent and no home command follows it.
    EXPECT_EQ(port.written, "/1 0 warnings\n");
}

// Each step is tested with two runs: the first succeeds and shows at which position the call
// occurs, the second repeats the same arrangement with that position set to fail. This works
// because equal arrangements make the same sequence of calls.
TEST_F(OpenDriverTest, SetUpFailureAfterTheDeviceOpenedClosesIt) {
    // The calls up to the device open succeed; each later set-up step fails
    // in turn.
    for (fake::Call failing :
         {fake::Call::GetLineState, fake::Call::SetLineState, fake::Call::SetPortTimeouts}) {
        SCOPED_TRACE(fake::CallName(failing));
        SetUp();
        WriteSettings(Complete());
        AddController();
        ASSERT_EQ(Open(), 1);  // a dry run finds the call's number
        std::uint64_t number = 0;
        for (std::size_t i = 0; i < World().calls.size(); ++i) {
            if (World().calls[i] == failing) {
                // failAt counts calls from 1 while the vector counts from 0, so a call at index 4
                // is number 5. The search stops at the first match, which for the line-state calls
                // is the general set-up; the later baud rate change has a notice of its own.
                number = i + 1;
                break;
            }
        }
        // Starts the call count afresh, as the number found above is valid only from the beginning
        // of a run.
        SetUp();
        WriteSettings(Complete());
        AddController();
        World().failAt = number;
        EXPECT_EQ(Open(), 1);
        // handle_ still held the dry run's valid handle before this open, so the check also proves
        // that a failure overwrites an old handle.
        EXPECT_EQ(handle_, MOVRA_NO_DRIVER);
        EXPECT_EQ(NoticeTexts(), std::vector<std::string>{kConnectFailure});
        EXPECT_EQ(World().OpenPortCount(), 0);
        // The port can be opened again at once.
        World().failAt = 0;
        World().notices.clear();
        // The world refuses a port that is already open, so this second open succeeds only if the
        // failed one really closed the device.
        EXPECT_EQ(Open(), 1);
        EXPECT_NE(handle_, MOVRA_NO_DRIVER);
    }
}

// 19200 is a supported rate, so the failure comes from the port and not from the value. The notice
// is therefore the one about setting the rate, neither the settings refusal nor the general
// connection failure.
TEST_F(OpenDriverTest, RefusedBaudChangeNamesPortAndRate) {
    Entries e = Complete();
    e[{u"port", u"baudrate"}] = u"19200";
    WriteSettings(e);
    AddController();
    // A dry run finds the rate change's line-state read (the second one).
    ASSERT_EQ(Open(), 1);
    const auto calls = World().calls;
    std::uint64_t secondGet = 0;
    int gets = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The counter moves only on line-state reads, because && skips the increment for other
        // calls. With such reads at indexes 5 and 8, the second one gives secondGet = 9.
        if (calls[i] == fake::Call::GetLineState && ++gets == 2) {
            secondGet = i + 1;
        }
    }
    // A zero here would leave failAt switched off, and the second run would then succeed for the
    // wrong reason.
    ASSERT_NE(secondGet, 0u);
    SetUp();
    WriteSettings(e);
    AddController();
    World().failAt = secondGet;
    EXPECT_EQ(Open(), 1);
    EXPECT_EQ(handle_, MOVRA_NO_DRIVER);
    EXPECT_EQ(NoticeTexts(), std::vector<std::string>{"|Failed to set COM1 baud rate to 19200."});
    EXPECT_EQ(World().OpenPortCount(), 0);
}

TEST_F(OpenDriverTest, DevicePathIsThePortNameNarrowedToBytes) {
    struct Case {
        std::u16string portName;
        std::string devicePath;
    };
    // In the first odd name, U+014C becomes 0x4C, the letter L. In the last row U+1F61F is the
    // pair D83D DE1F, which gives '=' and 0x1F; the expected text is split there because "\x1FB"
    // would be read as a single escape.
    const Case cases[] = {
        {u"COM1", "\\\\.\\COM1"},
        {u"C\u014CM3", "\\\\.\\CLM3"},   // a unit above 0xFF keeps its low byte
        {u"CO\u00C9", "\\\\.\\CO\xC9"},  // 0x80..0xFF keep their value
        {u"AB\u0100CD", "\\\\.\\AB"},    // a zero low byte ends the path
        {std::u16string(31, u'Z'), "\\\\.\\" + std::string(31, 'Z')},
        // Cut to 31 units inside a pair: the high half (U+D83D) stays, as its low byte '='.
        {std::u16string(30, u'Z') + u"\U0001F600tail", "\\\\.\\" + std::string(30, 'Z') + "="},
        // A whole pair within the 31 units gives a byte for each half (U+DE00 gives 0x00, so the
        // low half ends the path).
        {u"A\U0001F600B", "\\\\.\\A="},
        {u"A\U0001F61FB",
         "\\\\.\\A=\x1F"
         "B"},
    };
    for (const Case& c : cases) {
        SetUp();
        Entries e = Complete();
        e[{u"port", u"name"}] = c.portName;
        WriteSettings(e);
        // No controller is added, so the open fails, but the world has already recorded the path
        // that was tried.
        Open();
        ASSERT_EQ(World().openAttempts.size(), 1u);
        EXPECT_EQ(World().openAttempts[0], c.devicePath);
        // The prefix takes 4 bytes and the name at most 31, which makes 35.
        EXPECT_LE(World().openAttempts[0].size(), 35u);
    }
}

TEST_F(OpenDriverTest, SecondOpenWhileTheFirstHoldsThePortFails) {
    WriteSettings(Complete());
    AddController();
    ASSERT_EQ(Open(), 1);
    // Kept apart because the second open overwrites handle_.
    const DriverHandle first = handle_;
    ASSERT_NE(first, MOVRA_NO_DRIVER);

    Entries e = Complete();
    e[{u"device", u"axisX"}] = u"5";
    WriteSettings(e);
    EXPECT_EQ(Open(), 1);
    EXPECT_EQ(handle_, MOVRA_NO_DRIVER);
    EXPECT_EQ(NoticeTexts(), std::vector<std::string>{kConnectFailure});
    EXPECT_EQ(stageSettings.axisX, 5);  // the settings were read again
    // The first handle still works.
    double position = -1;
    // stageSettings is shared by all handles, so this older handle now addresses axis 5, although
    // it was opened when the X axis was 2.
    EXPECT_EQ(ContinuousGetPosition(first, 0, &position), 1);
    // The expected line is 13 bytes long, and comparing only the end ignores whatever the call
    // sent before it.
    EXPECT_EQ(World().ports[0].written.substr(World().ports[0].written.size() - 13),
              "/1 5 get pos\n");
}

// The handle is the port's pointer-wide value on every path.  On a 64-bit build the test
// backend's handles lie above 4 GiB, so a handle cut to its low 32 bits names no port: each
// call given one fails without reaching the port, and the whole handle still works after it.
TEST_F(OpenDriverTest, EveryCallNeedsTheWholeHandle) {
    if constexpr (sizeof(DriverHandle) <= sizeof(std::uint32_t)) {
        GTEST_SKIP() << "a 32-bit build has no wider handle_ to cut";
    }
    WriteSettings(Complete());
    fake::Port& port = AddController();
    ASSERT_EQ(Open(), 1);
    const auto value = reinterpret_cast<std::uintptr_t>(handle_);
    // Checks the premise: if the value fitted in 32 bits, the cut handle would equal the whole one
    // and the test would prove nothing.
    ASSERT_GT(value, std::uintptr_t{UINT32_MAX});
    // Keeps the low 32 bits and clears the rest, so that 0x100000040 would become 0x40.
    const DriverHandle cut =
        reinterpret_cast<DriverHandle>(std::uintptr_t{static_cast<std::uint32_t>(value)});
    double minimum = -1;
    double maximum = -1;
    // Wraps calls with different parameters into one shape, so that each can be tried first with
    // the cut handle and then with the whole one.
    const std::function<int(DriverHandle)> calls[] = {
        [&](DriverHandle h) { return ContinuousGetPosition(h, 0, &minimum); },
        [&](DriverHandle h) { return ContinuousGetRange(h, 1, &minimum, &maximum); },
        [&](DriverHandle h) { return ContinuousSetPosition(h, 0, 5.0); },
    };
    for (const auto& call : calls) {
        // A copy, since port.written grows as commands are sent; comparing against it shows
        // whether a call reached the port.
        const std::string before = port.written;
        EXPECT_EQ(call(cut), 0);
        EXPECT_EQ(port.written, before);
        EXPECT_EQ(call(handle_), 1);
        EXPECT_NE(port.written, before);
    }
    // Closing returns 1 even for a handle that names no port, so only port.open shows whether
    // anything was closed.
    EXPECT_EQ(CloseDriver(cut), 1);
    EXPECT_TRUE(port.open);
    EXPECT_EQ(CloseDriver(handle_), 1);
    EXPECT_FALSE(port.open);
}

TEST_F(OpenDriverTest, CloseReleasesThePortAndOpenRunsAgain) {
    WriteSettings(Complete());
    fake::Port& port = AddController();
    ASSERT_EQ(Open(), 1);
    // Drops the trace of the open, so that the comparison below sees just what closing adds.
    World().traces.clear();
    EXPECT_EQ(CloseDriver(handle_), 1);
    EXPECT_FALSE(port.open);
    EXPECT_TRUE(port.written.empty());
    EXPECT_EQ(World().traces, std::vector<std::string>{kCloseDriverTrace});

    // Closing without a driver is accepted: the result is 1 and the call is traced like any other
    // close.
    EXPECT_EQ(CloseDriver(MOVRA_NO_DRIVER), 1);
    EXPECT_EQ(World().traces.back(), kCloseDriverTrace);

    World().folders.clear();  // the folder creation is attempted again
    EXPECT_EQ(Open(), 1);
    EXPECT_NE(handle_, MOVRA_NO_DRIVER);
    // The folder that WriteSettings had put in place was removed above, so it can be back only if
    // this open created it.
    EXPECT_EQ(World().folders.count(kFolder), 1u);
}

// With settings and controller in place an open would succeed, so the missing variable alone stops
// it. The call is still traced and returns 1, but the device is not touched.
TEST_F(OpenDriverTest, NoHandleVariableOpensNothing) {
    WriteSettings(Complete());
    AddController();
    EXPECT_EQ(OpenDriver(nullptr), 1);
    EXPECT_TRUE(World().openAttempts.empty());
    EXPECT_EQ(World().traces, std::vector<std::string>{kOpenDriverTrace});
}

}  // namespace
}  // namespace movra::unit
