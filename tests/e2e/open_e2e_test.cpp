// OpenDriver and CloseDriver on real settings files and a real terminal: every
// outcome with its notice, the settings file's bytes before and after, the
// port's exclusive use and its line settings.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace movra::e2e {
namespace {

using namespace std::string_literals;

// Expected text of the notice for a port that cannot be opened. The table passes the placeholders
// {pty} and {path} through it, and the single tests pass real paths. The comparison is exact, so a
// change of wording in the driver has to be made here too.
std::string ConnectFailure(const std::string& port, const std::string& path) {
    return "Failed to connect to the Movra stage on " + port +
           ".\nPlease ensure the stage is connected and the correct port name is specified in " +
           path;
}

// Expected text of a notice about a bad value: the message, then the file on a line of its own.
std::string SettingsProblem(const std::string& message, const std::string& path) {
    return message + "\nProblem in file " + path;
}

// Starts the simulator before the test body, because settings that name its terminal can be
// written only once the terminal's path is known.
class OpenE2eTest : public E2eTest {
  protected:
    void SetUp() override {
        E2eTest::SetUp();
        StartSim();
    }
};

// ---- the outcome table ---------------------------------------------------------

// In `settings`, `file` and the notice texts, {pty} stands for the
// simulator's terminal and {path} for the settings file.
struct OpenCase {
    const char* name;
    std::string settings;
    // The result and the handle are checked separately because a result of 1 does not mean an open
    // stage. Refused device, axis and homing entries give 0, while a port that cannot be opened or
    // a refused baud rate gives 1 with no driver.
    int result;
    bool opens;
    std::vector<Notice> notices;
    std::optional<std::string> file;  // the file afterwards; none: unchanged
};

// GoogleTest calls this to print a parameter; without it, a failure would show the record as raw
// bytes.
void PrintTo(const OpenCase& c, std::ostream* out) {
    *out << c.name;
}

// Filler for the junk cases: the entries after a line of this length must still be found, and the
// line itself must survive a rewrite of the file byte for byte.
const std::string kLongLine(5000, 'x');

// The expected files also fix the order of work, in which entries are completed and checked one
// after the other. Device number 100 is refused before missing axis entries are added, so the file
// stays as it was. With only axisY=2 given, axisX=2 is written first and the clash is found
// afterwards, so the file changes although the open fails.
std::vector<OpenCase> OpenCases() {
    const std::string complete = test::SettingsText({.port = "{pty}", .homing = "never"});
    // Device and axis entries as given, the rest complete.
    const auto device = [](const std::string& entries) {
        // The homing word is "never", so a case that opens sends nothing to the controller. The
        // entries passed in must end with a line feed, or the next section header would run into
        // them.
        return "[port]\nname={pty}\nbaudrate=115200\n[device]\n" + entries +
               "[MM]\nhome on startup=never\n";
    };
    // Notices about bad values carry the settings caption, while those about the port have an
    // empty one.
    const auto invalid = [](const std::string& message) {
        return std::vector<Notice>{{kSettingsCaption, SettingsProblem(message, "{path}")}};
    };
    // Numbers beyond 32 bits must stop at the limit and not wrap into a valid value: 4294967297 is
    // 2^32 + 1 and would wrap to device 1, but is reported as 2147483647. In the same way
    // 4294976896 would wrap to 9600 and -4294967294 to axis 2. Texts are cut before they are
    // checked, the homing word to 15 units and the port name to 31, and the notice quotes the cut
    // text.
    return {
        {"complete settings open the stage", complete, 1, true, {}, std::nullopt},
        {"missing entries are added with their defaults",
         "[port]\nname={pty}\n[MM]\nhome on startup=never\n",
         1,
         true,
         {},
         "[port]\nname={pty}\nbaudrate=115200\n[MM]\nhome on startup=never\n[device]\nnumber="
         "1\naxisX=2\naxisY=1\n"},
        {"empty and zero entries count as missing",
         "[port]\nname={pty}\nbaudrate=0\n[device]\nnumber=\naxisX = 0\naxisY=1\n[MM]\nhome on "
         "startup=never\n",
         1,
         true,
         {},
         "[port]\nname={pty}\nbaudrate=115200\n[device]\nnumber=1\naxisX = 2\naxisY=1\n[MM]\nhome "
         "on startup=never\n"},
        {"device number 100", "[port]\nname={pty}\nbaudrate=115200\n[device]\nnumber=100\n", 0,
         false, invalid("Invalid device number \"100\".\nValid device numbers are 1-99."),
         std::nullopt},
        {"negative device number", "[port]\nname={pty}\nbaudrate=115200\n[device]\nnumber=-1\n", 0,
         false, invalid("Invalid device number \"-1\".\nValid device numbers are 1-99."),
         std::nullopt},
        {"device number beyond 32 bits does not wrap to 1",
         "[port]\nname={pty}\nbaudrate=115200\n[device]\nnumber=4294967297\n", 0, false,
         invalid("Invalid device number \"2147483647\".\nValid device numbers are 1-99."),
         std::nullopt},
        {"X axis 10", device("number=1\naxisX=10\n"), 0, false,
         invalid("Invalid axis number \"10\"."), std::nullopt},
        {"X axis below -2^31 does not wrap to 2", device("number=1\naxisX=-4294967294\n"), 0, false,
         invalid("Invalid axis number \"-2147483648\"."), std::nullopt},
        {"Y axis 12", device("number=1\naxisX=2\naxisY=12\n"), 0, false,
         invalid("Invalid axis number \"12\"."), std::nullopt},
        {"identical axes", device("number=1\naxisX=3\naxisY=3\n"), 0, false,
         invalid("Axis numbers cannot be identical."), std::nullopt},
        {"X axis defaulted onto the Y axis", device("number=1\naxisY=2\n"), 0, false,
         invalid("Axis numbers cannot be identical."),
         "[port]\nname={pty}\nbaudrate=115200\n[device]\nnumber=1\naxisY=2\naxisX=2\n[MM]\nhome "
         "on startup=never\n"},
        {"homing word in another case",
         "[port]\nname={pty}\nbaudrate=115200\n[device]\nnumber=1\naxisX=2\naxisY=1\n[MM]\nhome "
         "on startup=Always\n",
         0, false,
         invalid("Invalid home on startup value \"Always\".\nPossible values are \"always\", "
                 "\"if necessary\", and \"never\"."),
         std::nullopt},
        {"homing word cut to 15 units",
         "[port]\nname={pty}\nbaudrate=115200\n[device]\nnumber=1\naxisX=2\naxisY=1\n[MM]\nhome "
         "on startup=if necessary, yes\n",
         0, false,
         invalid("Invalid home on startup value \"if necessary, y\".\nPossible values are "
                 "\"always\", \"if necessary\", and \"never\"."),
         std::nullopt},
        {"baud rate 300 is refused after the port opened",
         ReplaceAll(complete, "baudrate=115200", "baudrate=300"), 1, false,
         invalid("Invalid port baud rate \"300\".\nValid baud rates are 9600, 19200, 38400, "
                 "57600, and 115200."),
         std::nullopt},
        {"baud rate beyond 32 bits does not wrap to 9600",
         ReplaceAll(complete, "baudrate=115200", "baudrate=4294976896"), 1, false,
         invalid("Invalid port baud rate \"2147483647\".\nValid baud rates are 9600, 19200, "
                 "38400, 57600, and 115200."),
         std::nullopt},
        {"port name that names no device",
         ReplaceAll(complete, "{pty}", "no-such-port"),
         1,
         false,
         {{"", ConnectFailure("no-such-port", "{path}")}},
         std::nullopt},
        {"port name cut to 31 units inside a surrogate pair",
         ReplaceAll(complete, "{pty}", std::string(30, 'Z') + "\xF0\x9F\x98\x80tail"),
         1,
         false,
         // The notice quotes the name as cut: the lone high half shows as U+FFFD.
         {{"", ConnectFailure(std::string(30, 'Z') + "\xEF\xBF\xBD", "{path}")}},
         std::nullopt},
        {"device that is no terminal",
         ReplaceAll(complete, "{pty}", "/dev/null"),
         1,
         false,
         {{"", ConnectFailure("/dev/null", "{path}")}},
         std::nullopt},
        {"names in odd case and with blanks, among junk, binary and long lines",
         "; settings of the imaging station\n"
         "this line is neither a section nor an entry\n"
         "\x01\x02\x7f\xff\xfe\x80 binary\0bytes\n"s
         "[Other Program]\nname=not ours\nnumber=42\n" +
             kLongLine +
             "\n"
             "  [ PoRt ]  trailing words\n"
             "  NAME  =  {pty}  \n"
             "BaudRate=115200\n"
             "[DEVICE]\n"
             "Number = 1\n"
             "AXISX=2\n"
             "\taxisy\t=1\n"
             "[mm]\n"
             "Home On Startup = never\n"
             "[port]\nname=a later section of the same name is never read\n",
         1,
         true,
         {},
         std::nullopt},
        {"defaults added among junk keep every other byte",
         "; comment\r\n"
         "[Other]\r\nblob=\0\xff\xfe\x01\r\n"s +
             kLongLine +
             "\r\n"
             "[port]\r\n"
             "name={pty}\r\n"
             "\r\n"
             "; this comment stays below the port entries\r\n"
             "garbage line\r\n"
             "[device]\r\n"
             "axisX = 2\r\n"
             "[MM]\r\n"
             "home on startup=never\r\n",
         1,
         true,
         {},
         "; comment\r\n"
         "[Other]\r\nblob=\0\xff\xfe\x01\r\n"s +
             kLongLine +
             "\r\n"
             "[port]\r\n"
             "name={pty}\r\n"
             "baudrate=115200\r\n"
             "\r\n"
             "; this comment stays below the port entries\r\n"
             "garbage line\r\n"
             "[device]\r\n"
             "axisX = 2\r\n"
             "number=1\r\n"
             "axisY=1\r\n"
             "[MM]\r\n"
             "home on startup=never\r\n"},
    };
}

class OpenOutcomeE2eTest : public OpenE2eTest, public ::testing::WithParamInterface<OpenCase> {
  protected:
    // The cases are built without a simulator or a folder at hand, so both paths can be put in
    // only when a test runs.
    std::string Fill(const std::string& text) {
        return ReplaceAll(ReplaceAll(text, "{pty}", Sim().PtyPath()), "{path}", SettingsPath());
    }
};

// Runs one row of the table: write the file, open, then compare the result, handle, notices,
// trace, file bytes and state of the port.
TEST_P(OpenOutcomeE2eTest, GivesItsResultHandleNoticesAndFile) {
    const OpenCase& c = GetParam();
    const std::string before = Fill(c.settings);
    WriteSettings(before);

    DriverHandle handle = nullptr;
    EXPECT_EQ(Open(handle), c.result);
    EXPECT_EQ(handle != NoDriver(), c.opens);

    std::vector<Notice> expected;
    for (const Notice& notice : c.notices) {
        // Only the text can hold placeholders; the caption is taken over as it is.
        expected.push_back({notice.caption, Fill(notice.text)});
    }
    EXPECT_EQ(Notices(), expected);
    // Refusals are shown to the user as notices and add nothing to the trace, so it holds the same
    // text in every row.
    EXPECT_EQ(Trace(), kOpenDriverTrace);
    // A row without an expected file demands that the open left each byte alone, junk and line
    // endings included.
    EXPECT_EQ(SettingsFile(), c.file ? Fill(*c.file) : before);
    EXPECT_TRUE(SimLines().empty()) << "homing is off: nothing goes to the controller";

    // An open driver holds the port for itself; every other outcome leaves it free.
    EXPECT_EQ(PortIsFree(Sim().PtyPath()), !c.opens);
    // Only a driver that was opened is closed here; the port must then be free again.
    if (c.opens) {
        Close(handle);
        EXPECT_TRUE(PortIsFree(Sim().PtyPath()));
    }
}

// CaseName turns everything but letters and digits into underscores. Two descriptions that differ
// only in punctuation would get the same test name, which GoogleTest does not accept.
INSTANTIATE_TEST_SUITE_P(Settings, OpenOutcomeE2eTest, ::testing::ValuesIn(OpenCases()),
                         CaseName());

// ---- the settings folder and file ------------------------------------------------

TEST_F(OpenE2eTest, EmptyFolderGetsTheSettingsFileWithEveryDefault) {
    // No settings are written beforehand, so the driver has to make both the folder and the file.
    DriverHandle handle = nullptr;
    EXPECT_EQ(Open(handle), 1);
    EXPECT_EQ(handle, NoDriver());

    struct stat st {};
    ASSERT_EQ(::stat(SettingsFolder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(
        SettingsFile(),
        "[port]\nname=COM1\nbaudrate=115200\n[device]\nnumber=1\naxisX=2\naxisY=1\n[MM]\nhome "
        "on startup=if necessary\n");
    // COM1 is no device here: the defaults reach the port open and fail there.
    EXPECT_EQ(Notices(), (std::vector<Notice>{{"", ConnectFailure("COM1", SettingsPath())}}));

    // A second open finds everything in place and writes nothing.
    const std::string first = SettingsFile();
    ClearRecords();
    // The records were cleared, so the one notice expected below comes from this second open
    // alone.
    EXPECT_EQ(Open(handle), 1);
    EXPECT_EQ(SettingsFile(), first);
    EXPECT_EQ(Notices(), (std::vector<Notice>{{"", ConnectFailure("COM1", SettingsPath())}}));
}

TEST_F(OpenE2eTest, UncreatableSettingsFolderIsNamedInTheNotice) {
    // A plain file in the place of the folder makes creating anything below it fail for every
    // user, root included, which permission bits would not do.
    const std::string plainFile = Root() + "/plain-file";
    WriteFile(plainFile, "not a folder");
    const ScopedEnv appData("APPDATA", plainFile);

    DriverHandle handle = nullptr;
    EXPECT_EQ(Open(handle), 1);
    EXPECT_EQ(handle, NoDriver());
    EXPECT_EQ(Notices(), (std::vector<Notice>{{"", "Could not create directory " + plainFile +
                                                       "/Movra Technologies"}}));
    // The failed attempt must not have replaced or changed the file that was in the way.
    EXPECT_EQ(ReadFile(plainFile), "not a folder");
}

// A fresh Linux account or container: the configuration folder that
// XDG_CONFIG_HOME or HOME leads to does not exist yet. The driver makes it,
// private to the user, and goes on; a missing APPDATA folder stays a failure.
TEST_F(OpenE2eTest, MissingConfigurationFolderOfAFreshAccount) {
    // One row for each way to the configuration folder, with the paths given relative to the
    // test's private root.
    struct Case {
        const char* name;
        const char* appData;  // under Root(); nullptr: unset
        const char* xdg;
        const char* home;
        const char* config;  // the folder the settings folder goes into
        bool made;
    };
    // The rows also show which variable wins. The first sets both XDG_CONFIG_HOME and HOME and
    // expects the former; the last sets all three and expects APPDATA, with no fallback to the
    // others when its folder is missing.
    const std::vector<Case> cases{
        {"XDG_CONFIG_HOME and its parent", nullptr, "new/xdg", "home", "new/xdg", true},
        {"HOME without .config", nullptr, nullptr, "fresh-home", "fresh-home/.config", true},
        {"APPDATA naming a missing folder", "missing-appdata", "xdg", "home", "missing-appdata",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearRecords();
        const auto under = [&](const char* name) {
            // The empty text for an unset variable is not used as a value, because the lines below
            // test the case's own pointer first.
            return name == nullptr ? std::string() : Root() + "/" + name;
        };
        // The three paths are named variables so that the pointers handed to ScopedEnv stay valid
        // until the end of the loop body.
        const std::string appData = under(c.appData);
        const std::string xdg = under(c.xdg);
        const std::string home = under(c.home);
        const ScopedEnv appDataEnv("APPDATA", c.appData == nullptr ? nullptr : appData.c_str());
        const ScopedEnv xdgEnv("XDG_CONFIG_HOME", c.xdg == nullptr ? nullptr : xdg.c_str());
        const ScopedEnv homeEnv("HOME", c.home == nullptr ? nullptr : home.c_str());
        const std::string config = Root() + "/" + c.config;
        const std::string folder = config + "/Movra Technologies";

        DriverHandle handle = nullptr;
        EXPECT_EQ(Open(handle), 1);
        EXPECT_EQ(handle, NoDriver());
        struct stat st {};
        if (c.made) {
            ASSERT_EQ(::stat(config.c_str(), &st), 0);
            // Only the permission bits are compared: full access for the owner and none for
            // anybody else.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            // The defaults are written and reach the port open, which fails on COM1.
            const std::string path = folder + "/MetaMorph.ini";
            // A search backwards from position 0 can match only at the very start, so this checks
            // that the file begins with the default port section.
            EXPECT_EQ(ReadFile(path).rfind("[port]\nname=COM1\n", 0), 0u) << ReadFile(path);
            EXPECT_EQ(Notices(), (std::vector<Notice>{{"", ConnectFailure("COM1", path)}}));
        } else {
            // The driver must not have created the folder on its way to the failure.
            EXPECT_NE(::stat(config.c_str(), &st), 0) << "APPDATA's folder was made";
            EXPECT_EQ(Notices(),
                      (std::vector<Notice>{{"", "Could not create directory " + folder}}));
        }
    }
}

// A child process holds an exclusive lock on the settings file while the parent tries to open the
// driver. Two pipes keep the order: the child reports that it has the lock, the parent opens the
// driver, then the parent lets the child go.
TEST_F(OpenE2eTest, SettingsFileLockedByAnotherProgramIsRefused) {
    // The file has to exist already, because the child opens it without creating it.
    WriteSettings("");
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(SettingsPath().c_str(), O_RDWR);
        // The lock is advisory: it does not stop reads or writes by itself, so the refusal
        // expected below depends on the driver asking for a lock too.
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        char byte = 0;
        // The child blocks here and so keeps the lock until the parent writes a byte. It then
        // leaves through _exit, which skips the exit handlers and buffered output copied from the
        // parent.
        n = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char ok = 0;
    // This read blocks until the child has tried the lock. Without it, the parent could open the
    // file first and the test would pass or fail by chance.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    DriverHandle handle = nullptr;
    // The result is kept and checked only after the child has been released and collected.
    const int result = Open(handle);
    [[maybe_unused]] const ssize_t n = ::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }

    EXPECT_EQ(result, 0);
    EXPECT_EQ(handle, NoDriver());
    EXPECT_EQ(Notices(),
              (std::vector<Notice>{
                  {"", "Could not access Movra stage configuration file " + SettingsPath()}}));
    // The file was empty and lacks all entries, so a driver that went on regardless would have
    // written its defaults here.
    EXPECT_EQ(SettingsFile(), "") << "nothing is written to a file that cannot be had";
}

// Root opens any file for writing, so the read-only case runs in a child
// process that has given up root.
TEST_F(OpenE2eTest, ReadOnlySettingsFileIsRefused) {
    const std::string content = "[port]\nname=COM1\n";
    WriteSettings(content);
    ASSERT_EQ(::chmod(SettingsPath().c_str(), 0444), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        // The unprivileged child must reach the file and write the notice log.
        ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
        // Both record files are created now and made writable for everyone, since the child can no
        // longer rely on root's rights when it writes its records.
        WriteFile(NoticeLog(), "");
        WriteFile(TraceFile(), "");
        ASSERT_EQ(::chmod(NoticeLog().c_str(), 0666), 0);
        ASSERT_EQ(::chmod(TraceFile().c_str(), 0666), 0);
    }

    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The groups have to go before the user id, because a process that has given up root may
        // no longer change its groups. Exit code 2 tells the parent that this step failed.
        if (root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        DriverHandle handle = nullptr;
        // The elements of a braced list are evaluated from left to right, so OpenDriver has filled
        // the handle before the second element reads it. A result of 0 with no driver is sent as
        // "0n".
        const char answer[2] = {static_cast<char>('0' + OpenDriver(&handle)),
                                handle == NoDriver() ? 'n' : 'y'};
        [[maybe_unused]] const ssize_t n = ::write(results[1], answer, 2);
        ::_exit(0);
    }
    ::close(results[1]);
    char answer[2] = {};
    // The parent has closed its own writing end, so a child that ends without an answer makes this
    // read return 0 and not block.
    const ssize_t got = ::read(results[0], answer, 2);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child's exit is checked before its answer, so that a failed change of user is reported
    // as such and not as a wrong result.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not give up root";
    ASSERT_EQ(got, 2);

    EXPECT_EQ(answer[0], '0');
    EXPECT_EQ(answer[1], 'n');
    EXPECT_EQ(Notices(),
              (std::vector<Notice>{
                  {"", "Could not access Movra stage configuration file " + SettingsPath()}}));
    EXPECT_EQ(SettingsFile(), content);
}

// ---- the port ---------------------------------------------------------------------

TEST_F(OpenE2eTest, SecondOpenOfTheSamePortFailsAndTheFirstKeepsWorking) {
    WriteSettings(Settings());
    DriverHandle first = nullptr;
    ASSERT_EQ(Open(first), 1);
    ASSERT_NE(first, NoDriver());

    DriverHandle second = nullptr;
    EXPECT_EQ(Open(second), 1);
    EXPECT_EQ(second, NoDriver());
    EXPECT_EQ(Notices(),
              (std::vector<Notice>{{"", ConnectFailure(Sim().PtyPath(), SettingsPath())}}));

    // The start value of -1 cannot be mistaken for the expected position 0, so a call that leaves
    // the variable alone is noticed.
    double position = -1.0;
    EXPECT_EQ(ContinuousGetPosition(first, 0, &position), 1);
    EXPECT_EQ(position, 0.0);
    // A single logged line shows that the failed second open sent nothing. Host axis 0 goes out as
    // controller axis 2, the axisX of the settings.
    EXPECT_EQ(SimLines(), (std::vector<std::string>{"/1 2 get pos\n"}));

    Close(first);
    EXPECT_TRUE(PortIsFree(Sim().PtyPath()));
    EXPECT_EQ(SimLines().size(), 1u) << "closing sends nothing";
}

// A port name cut inside a surrogate pair keeps the high half, which becomes
// a byte of its own in the device path: U+D83D gives '='. Only a device whose
// name ends in that byte reaches the controller.
TEST_F(OpenE2eTest, PortNameCutInsideAPairOpensTheDeviceItsBytesName) {
    std::string head = "/tmp/movra-cut-" + std::to_string(::getpid()) + "-";
    // Exactly 30 characters, so that the high half of the pair is the 31st unit and the cut falls
    // between the halves. The process id keeps the names of parallel runs apart.
    head.resize(30, 'p');
    const std::string device = head + "=";
    ::unlink(device.c_str());
    // The link bears the name that the cut should produce, so the simulator is reached only if the
    // driver builds that very path.
    ASSERT_EQ(::symlink(Sim().PtyPath().c_str(), device.c_str()), 0) << device;
    WriteSettings("[port]\nname=" + head + "\xF0\x9F\x98\x80tail\n[MM]\nhome on startup=never\n");

    DriverHandle handle = nullptr;
    EXPECT_EQ(Open(handle), 1);
    EXPECT_NE(handle, NoDriver());
    EXPECT_TRUE(Notices().empty());
    double position = -1.0;
    EXPECT_EQ(ContinuousGetPosition(handle, 0, &position), 1);
    // The command arrived through the link, which proves that the port opened was the intended
    // one.
    EXPECT_EQ(SimLines(), (std::vector<std::string>{"/1 2 get pos\n"}));
    Close(handle);
    ::unlink(device.c_str());
}

TEST_F(OpenE2eTest, ConfiguredBaudRateIsPutOnThePort) {
    // A controller at 9600 answers only lines sent at 9600.
    Sim().ControlOk("baud 9600");
    WriteSettings(Settings("never", "9600"));
    DriverHandle handle = nullptr;
    ASSERT_EQ(Open(handle), 1);
    ASSERT_NE(handle, NoDriver());
    EXPECT_TRUE(Notices().empty());

    // Terminal settings belong to the terminal and not to one descriptor, so a second descriptor
    // sees what the driver has set. O_NOCTTY keeps the terminal from becoming the test's
    // controlling terminal.
    const int fd = ::open(Sim().PtyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B9600));
    // Eight data bits, with no parity, one stop bit and no hardware flow control.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // Input must pass unchanged. ICRNL, for one, would turn the carriage return before each line
    // feed into a line feed of its own and break the line ending that the link expects.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    // Line buffering, echo and signal characters are off. With echo on, the terminal would send
    // the controller's answers back to it as if they were commands.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);

    double position = -1.0;
    // The flags alone do not prove the speed is right; the answer does, as the simulator now
    // ignores lines sent at another rate.
    EXPECT_EQ(ContinuousGetPosition(handle, 0, &position), 1);
    EXPECT_EQ(position, 0.0);
}

// Opens three times in one process: with good settings, with a homing word that is refused, and
// with good settings again. Neither a close nor a failed open may leave anything behind that
// affects the next open.
TEST_F(OpenE2eTest, OpenAfterCloseRunsTheWholeSequenceAgain) {
    WriteSettings(Settings());
    DriverHandle handle = nullptr;
    ASSERT_EQ(Open(handle), 1);
    ASSERT_NE(handle, NoDriver());
    Close(handle);

    // The file is read afresh: a changed word takes effect on the next open.
    WriteSettings(Settings("sometimes"));
    ClearRecords();
    // The result is 0 because the word is refused while the settings are checked, before the port
    // is opened.
    EXPECT_EQ(Open(handle), 0);
    EXPECT_EQ(handle, NoDriver());
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].caption, kSettingsCaption);

    WriteSettings(Settings());
    ClearRecords();
    ASSERT_EQ(Open(handle), 1);
    EXPECT_NE(handle, NoDriver());
    EXPECT_TRUE(Notices().empty());
    EXPECT_EQ(Trace(), kOpenDriverTrace);
    Close(handle);
    // The trace was not cleared after the last open, so the closing text follows the opening text.
    EXPECT_EQ(Trace(), kOpenDriverTrace + kCloseDriverTrace);
}

}  // namespace
}  // namespace movra::e2e
