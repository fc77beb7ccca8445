// --write, --unpark and --home: what is stored, unparked or homed, the
// question before it, and the check after it; and the ports a --scan leaves
// alone.
#include <algorithm>
#include <string>
#include <vector>

#include "doctor_fixture.h"

namespace movra::doctor::test {
namespace {

class RepairTest : public DoctorTest {};

TEST_F(RepairTest, WriteStoresWhereTheControllerAnswersAndChecksAgain) {
    struct Case {
        const char* name;
        std::uint32_t baudRate;
        std::vector<int> devices;
        bool scan;
        std::string question;
        std::string after;  // the settings file afterwards
    };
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
        SetUp();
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
    const Report report = Run(options, false);
    EXPECT_TRUE(report.declined);
    EXPECT_TRUE(report.written.empty());
    EXPECT_EQ(World().iniFiles[kSettingsFile], Ini());
    EXPECT_FALSE(report.Works());
}

TEST_F(RepairTest, NothingFoundNothingAsked) {
    WriteIni(Ini());
    AddStage();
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
    ASSERT_GE(writes.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(writes.begin() + 6, writes.begin() + 12), defaults);
    EXPECT_EQ(writes[12], "baudrate=19200");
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
    for (const std::string& line : stage.received) {
        EXPECT_EQ(line.find("unpark"), std::string::npos);
    }
}

TEST_F(RepairTest, WithoutWriteOrUnparkNothingIsAskedOrChanged) {
    WriteIni(Ini());
    AddStage();
    stage.baudRate = 38400;
    stage.axes[1].parked = true;
    const Report report = Run();
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(World().iniFiles[kSettingsFile], Ini());
    EXPECT_TRUE(stage.axes[1].parked);
    for (const std::string& line : stage.received) {
        EXPECT_TRUE(
            line.find("move") == std::string::npos && line.find("unpark") == std::string::npos &&
            line.find("findrange") == std::string::npos && line.find("clear") == std::string::npos)
            << line;
    }
}

// The finding of --home or --unpark in the report, or a failure.
const Finding& Action(const Report& report, const std::string& id) {
    return DoctorTest::Section(report, id);
}

bool Sent(const ScriptedStage& stage, const std::string& command) {
    return std::any_of(stage.received.begin(), stage.received.end(), [&](const std::string& line) {
        return line.find(command) != std::string::npos;
    });
}

TEST_F(RepairTest, HomeRunsTheDriversHomingAndSaysHowItWent) {
    struct Case {
        const char* name;
        void (*arrange)(ScriptedStage&);
        bool unpark;
        bool tryMoves;
        std::vector<std::string> questions;
        Level level;
        std::string summary;  // part of the home finding's summary
        std::string fix;      // part of its fix; empty: none
        bool homed;           // the stage ended referenced
    };
    const std::string homeQuestion = "Home controller 1 on COM5 (every axis runs to its limits)?";
    const Case cases[] = {
        {"an idle stage homes",
         [](ScriptedStage& s) { s.homingPolls = 3; },
         false,
         false,
         {homeQuestion},
         Level::Ok,
         "homed controller 1 on COM5 (",
         "",
         true},
        {"a parked axis the controller reports",
         [](ScriptedStage& s) { s.axes[2].parked = true; },
         false,
         false,
         {homeQuestion},
         Level::Fail,
         "refused to home (it answered RJ PARKED)",
         "movra-doctor --unpark --home unparks it and then homes",
         false},
        {"a parked axis the controller does not report",
         [](ScriptedStage& s) {
             s.axes[2].parked = true;
             s.reportsParking = false;
         },
         false,
         true,
         {homeQuestion},
         Level::Fail,
         "refused to home (it answered RJ PARKED)",
         "Unpark every axis at the controller itself",
         false},
        {"unparked first, then homed",
         [](ScriptedStage& s) { s.axes[2].parked = true; },
         true,
         false,
         {"Unpark X (axis 2) of controller 1 on COM5, and home controller 1 on COM5 "
          "(every axis runs to its limits)?"},
         Level::Ok,
         "homed controller 1 on COM5",
         "",
         true},
        {"no controller answers",
         [](ScriptedStage& s) { s.devices = {}; },
         false,
         false,
         {},
         Level::Fail,
         "not homed: no controller answers on the configured port",
         "movra-doctor --scan --write finds the controller",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        WriteIni(Ini({{"home on startup=if necessary", "home on startup=never"}}));
        AddStage();
        c.arrange(stage);
        Options options;
        options.home = true;
        options.unpark = c.unpark;
        options.tryMoves = c.tryMoves;
        int reports = 0;
        bool ended = false;
        options.homeProgress = [&](const HomeProgress& progress) {
            ++reports;
            ended = progress.done;
        };
        const Report report = Run(options);
        EXPECT_EQ(questions, c.questions);
        const Finding& home = Action(report, "home");
        EXPECT_EQ(home.level, c.level) << TextReport(report);
        EXPECT_NE(home.summary.find(c.summary), std::string::npos) << home.summary;
        if (c.fix.empty()) {
            EXPECT_TRUE(home.fixes.empty());
        } else {
            ASSERT_EQ(home.fixes.size(), 1u);
            EXPECT_NE(home.fixes[0].find(c.fix), std::string::npos) << home.fixes[0];
        }
        EXPECT_EQ(std::count(stage.warnings.begin(), stage.warnings.end(), "WR") == 0, c.homed);
        EXPECT_EQ(Sent(stage, "tools findrange"), !c.questions.empty());
        EXPECT_EQ(ended, !c.questions.empty());
        if (c.homed) {
            // Each status poll while busy is told, and the end.
            EXPECT_GE(reports, stage.homingPolls + 2);
            EXPECT_EQ(Section(report, "homing").summary, "no warnings pending");
        }
    }
}

TEST_F(RepairTest, HomeDeclinedSendsNoHoming) {
    WriteIni(Ini());
    AddStage();
    Options options;
    options.home = true;
    const Report report = Run(options, false);
    EXPECT_TRUE(report.declined);
    EXPECT_FALSE(Sent(stage, "findrange"));
    EXPECT_EQ(stage.warnings, std::vector<std::string>{"WR"});
}

TEST_F(RepairTest, UnparkIsOnlyForAControllerThatTakesIt) {
    struct Case {
        const char* name;
        bool reportsParking;
        bool refusesUnpark;
        std::string summary;
        std::string fix;
        bool unparkSent;
    };
    const Case cases[] = {
        {"parking not reported", false, false,
         "not unparked: X (axis 2) (the controller does not report parking, so it takes no "
         "command to unpark)",
         "Unpark the axis at the controller itself (see its manual), then run movra-doctor again.",
         false},
        {"unpark refused", true, true,
         "the controller refused to unpark X (axis 2) (it answered RJ BADDATA)",
         "Unpark the axis at the controller itself (see its manual), then run movra-doctor again.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        WriteIni(Ini());
        AddStage();
        stage.warnings = {};
        stage.axes[2].parked = true;
        stage.reportsParking = c.reportsParking;
        stage.refusesUnpark = c.refusesUnpark;
        Options options;
        options.unpark = true;
        options.tryMoves = true;
        const Report report = Run(options);
        const Finding& unpark = Action(report, "unpark");
        EXPECT_EQ(unpark.level, Level::Fail);
        EXPECT_EQ(unpark.summary, c.summary);
        EXPECT_EQ(unpark.fixes, std::vector<std::string>{c.fix});
        EXPECT_EQ(Sent(stage, "tools parking unpark"), c.unparkSent);
        EXPECT_TRUE(stage.axes[2].parked);
        EXPECT_FALSE(report.Works());
        // The axes check names --unpark only where it can work.
        const std::string axes = Lines(Section(report, "axes"));
        EXPECT_EQ(axes.find("movra-doctor --unpark does it") != std::string::npos, c.reportsParking)
            << axes;
    }
}

// --port adds a port the listing leaves out; a terminal and the kernel's
// console are never scanned, whoever lists them.
TEST_F(RepairTest, ScanTakesGivenPortsAndLeavesTerminalsAlone) {
    WriteIni(Ini({{"name=COM5", "name=COM9"}}));
    AddStage("COM5");
    System().ports.pop_back();  // COM5 is not in the system's list: only --port names it
    System().ports.push_back({"COM3", "serial device"});
    System().ports.push_back({"COM4", "serial device"});
    World().AddPort("\\\\.\\COM3");
    World().AddPort("\\\\.\\COM4");
    System().terminals["COM3"].kernelConsole = true;
    System().terminals["COM4"].terminalOf = sys::Holder{"42", "bash", false};
    Options options;
    options.scan = true;
    options.ports = {"COM5"};
    const Report report = Run(options);
    const std::string port = Lines(Section(report, "port"));
    EXPECT_NE(port.find("  COM5  given with --port"), std::string::npos) << port;
    const std::string controller = Lines(Section(report, "controller"));
    EXPECT_NE(controller.find("controller 1 answers on COM5 at 115200 baud"), std::string::npos)
        << controller;
    EXPECT_NE(controller.find("COM3 was not scanned: it is the kernel's console"),
              std::string::npos)
        << controller;
    EXPECT_NE(controller.find("COM4 was not scanned: it is a terminal (process 42, bash, has it "
                              "as its terminal)"),
              std::string::npos)
        << controller;
    for (const char* name : {"COM3", "COM4"}) {
        for (const fake::Port& opened : World().ports) {
            if (opened.devicePath.find(name) != std::string::npos) {
                EXPECT_TRUE(opened.written.empty()) << name;
            }
        }
    }
}

}  // namespace
}  // namespace movra::doctor::test
