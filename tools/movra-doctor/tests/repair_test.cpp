// --write and --unpark: what is stored or unparked, the question before it,
// and the check after it.
#include <string>
#include <vector>

#include "doctor_fixture.h"

namespace movra::doctor::test {
namespace {

class RepairTest : public DoctorTest {};

// The settings say 115200 baud and device 1, while the stage answers elsewhere. The write has to
// store the differing values only, and the report must come from a second check made after it.
TEST_F(RepairTest, WriteStoresWhereTheControllerAnswersAndChecksAgain) {
    struct Case {
        const char* name;
        std::uint32_t baudRate;
        std::vector<int> devices;
        bool scan;
        std::string question;
        std::string after;  // the settings file afterwards
    };
    // In the first case the device number already agrees, so the question names the baud rate
    // alone; in the second both differ and both are named. Each pair given to Ini is a line of the
    // standard settings and what replaces it.
    const Case cases[] = {
        {"the baud rate",
         57600,
         {1},
         false,
         "Write baudrate=57600 into " + kSettingsPath + "?",
         Ini({{"baudrate=115200", "baudrate=57600"}})},
        {"the baud rate and the device number",
         9600,
         {4},
         true,
         "Write baudrate=9600, number=4 into " + kSettingsPath + "?",
         Ini({{"baudrate=115200", "baudrate=9600"}, {"number=1", "number=4"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has run SetUp once for the whole test. Each case runs it again, since the
        // checks below expect exactly one question and a stage that is set up afresh.
        SetUp();
        // The extra line shows that the write changes values in place and keeps the rest of the
        // user's file.
        WriteIni(Ini() + "; a comment of the user's\n");
        AddStage();
        stage.baudRate = c.baudRate;
        stage.devices = c.devices;
        Options options;
        options.write = true;
        options.scan = c.scan;
        const Report report = Run(options);
        EXPECT_EQ(questions, std::vector<std::string>{c.question});
        EXPECT_EQ(World().iniFiles[kSettingsFile], c.after + "; a comment of the user's\n");
        EXPECT_TRUE(report.Works()) << TextReport(report);
        EXPECT_EQ(Section(report, "controller").level, Level::Ok);
        EXPECT_FALSE(report.written.empty());
        // The check after the write keeps what the scan found.
        EXPECT_EQ(report.scanned, c.scan);
        EXPECT_EQ(report.scans.size(), c.scan ? 1u : 0u);
    }
}

// A port whose stable name is longer than the driver keeps is written under its short kernel
// name, never under the long one.
TEST_F(RepairTest, ScanWriteStoresTheShortNameOfALongNamedPort) {
    const std::string longName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    WriteIni(Ini({{"name=COM5", "name=COM9"}}));
    AddStage("/dev/ttyUSB0");
    System().ports = {{longName, "serial device"}};
    System().adapters[longName] = {"/dev/ttyUSB0", "0403", "6001", "A50285BI"};
    System().facts["COM9"] = {};
    System().facts["COM9"].fault = sys::PortFault::Missing;
    Options options;
    options.write = true;
    options.scan = true;
    Run(options);
    EXPECT_EQ(questions,
              std::vector<std::string>{"Write name=/dev/ttyUSB0 into " + kSettingsPath + "?"});
    EXPECT_EQ(World().iniFiles[kSettingsFile], Ini({{"name=COM5", "name=/dev/ttyUSB0"}}));
}

TEST_F(RepairTest, ANoWritesNothing) {
    WriteIni(Ini());
    AddStage();
    stage.baudRate = 19200;
    Options options;
    options.write = true;
    // The second argument is the answer to the question, here a no.
    const Report report = Run(options, false);
    EXPECT_TRUE(report.declined);
    EXPECT_TRUE(report.written.empty());
    EXPECT_EQ(World().iniFiles[kSettingsFile], Ini());
    // The stage still listens at 19200 while the file says 115200, so declining leaves the fault
    // standing.
    EXPECT_FALSE(report.Works());
}

TEST_F(RepairTest, NothingFoundNothingAsked) {
    WriteIni(Ini());
    AddStage();
    // With no device on the line there is no value to propose. That is reported as nothingToWrite,
    // not as declined, and the question must not come up.
    stage.devices = {};
    Options options;
    options.write = true;
    const Report report = Run(options);
    EXPECT_TRUE(report.nothingToWrite);
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(World().iniFiles[kSettingsFile], Ini());
}

// On a fresh account the folder and the file do not exist yet: --write makes
// them as the driver's first open would, then stores what it found.
TEST_F(RepairTest, WriteOnAFreshAccountMakesTheFolderAndTheDefaults) {
    World().ports.clear();
    AddStage("COM1");  // the default name, so that the fresh settings reach the stage
    // Only the baud rate departs from the defaults, so it is the one value expected in the written
    // list. No WriteIni call comes before this, which is what makes the account fresh.
    stage.baudRate = 19200;
    Options options;
    options.write = true;
    const Report report = Run(options);
    ASSERT_EQ(report.written, std::vector<std::string>{"baudrate=19200"});
    EXPECT_EQ(World().folders.count(kFolder), 1u);
    std::vector<std::string> writes;
    for (const fake::SettingWrite& write : World().settingWrites) {
        writes.push_back(fake::Narrow(write.key + u"=" + write.value));
    }
    // The rehearsal's defaults (on the scratch copy), the driver's own at its first load
    // (on the new file), then the value found.
    const std::vector<std::string> defaults = {"name=COM1", "baudrate=115200",
                                               "number=1",  "axisX=2",
                                               "axisY=1",   "home on startup=if necessary"};
    // Six defaults from the rehearsal take places 0 to 5, the driver's own six take 6 to 11, and
    // the found value is at 12, which makes 13. This is an ASSERT because the iterators and the
    // index below would run past the end of a shorter list.
    ASSERT_GE(writes.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(writes.begin() + 6, writes.begin() + 12), defaults);
    EXPECT_EQ(writes[12], "baudrate=19200");
    // The found 19200 has taken the place of the default 115200 within its section, and no second
    // baudrate line was added.
    EXPECT_EQ(World().iniFiles[kSettingsFile],
              "[port]\nname=COM1\nbaudrate=19200\n[device]\nnumber=1\naxisX=2\naxisY=1\n[MM]\n"
              "home on startup=if necessary\n");
    EXPECT_TRUE(report.Works()) << TextReport(report);
}

TEST_F(RepairTest, UnparkAsksThenUnparksAndChecksAgain) {
    WriteIni(Ini());
    AddStage();
    stage.warnings = {};
    stage.axes[2].parked = true;
    Options options;
    options.unpark = true;
    const Report report = Run(options);
    EXPECT_EQ(questions, std::vector<std::string>{"Unpark X (axis 2) of controller 1 on COM5?"});
    EXPECT_EQ(report.unparked, std::vector<std::string>{"X (axis 2)"});
    EXPECT_FALSE(stage.axes[2].parked);
    EXPECT_EQ(Section(report, "axes").level, Level::Ok);
    EXPECT_TRUE(report.Works());

    // Declined, nothing is sent.
    SetUp();
    WriteIni(Ini());
    AddStage();
    stage.axes[2].parked = true;
    EXPECT_TRUE(Run(options, false).declined);
    EXPECT_TRUE(stage.axes[2].parked);
    // The parked flag alone would not show a command that was sent without effect, so the lines
    // the stage received are searched too.
    for (const std::string& line : stage.received) {
        EXPECT_EQ(line.find("unpark"), std::string::npos);
    }
}

TEST_F(RepairTest, WithoutWriteOrUnparkNothingIsAskedOrChanged) {
    WriteIni(Ini());
    AddStage();
    // The stage gets both a wrong baud rate and a parked axis, so there is something for each
    // option to mend, and leaving it alone can only come from the options not being given.
    stage.baudRate = 38400;
    stage.axes[1].parked = true;
    const Report report = Run();
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(World().iniFiles[kSettingsFile], Ini());
    EXPECT_TRUE(stage.axes[1].parked);
    // Queries may be sent, but no line may contain a word that moves the stage or changes its
    // state. The offending line is printed when one does.
    for (const std::string& line : stage.received) {
        EXPECT_TRUE(
            line.find("move") == std::string::npos && line.find("unpark") == std::string::npos &&
            line.find("findrange") == std::string::npos && line.find("clear") == std::string::npos)
            << line;
    }
}

}  // namespace
}  // namespace movra::doctor::test
