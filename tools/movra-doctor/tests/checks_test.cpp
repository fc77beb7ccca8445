// Each check's statuses and fixes on the test backend, a table per check.
#include <functional>
#include <string>
#include <vector>

#include "doctor_fixture.h"
#include "misspelling.h"

namespace movra::doctor::test {
namespace {

using Setup = std::function<void(DoctorTest&)>;

// One scenario of a check and what the doctor must say about it. Rows are filled by position, so a
// field added or moved here shifts the values in every table below.
struct Row {
    const char* name;
    // Runs on a freshly set-up fixture, just before the doctor does. It is a std::function so that
    // a row can hold either a lambda of its own or one made by a helper such as WithIni or
    // StageAt.
    Setup setup;
    std::string section;  // the finding's id
    // The exact level, not a minimum: a Warn where the row says Ok fails the test, and so does an
    // Ok where it says Warn.
    Level level;
    std::vector<std::string> contains;  // texts among its lines (see DoctorTest::Lines)
    std::vector<std::string> lacks;     // texts that must not be there
    // Last and with a default, so that just the rows that need --scan or --try-moves have to name
    // a seventh value.
    Options options = {};
};

// Plays each row in turn: start the fixture afresh, arrange the scene, run the doctor, then look
// at one finding of its report. The other findings are not examined, so a row about the port may
// leave the controller in whatever state it likes.
void RunRows(DoctorTest& test, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // All rows fail at the same few EXPECT lines; the trace adds the row's name to the
        // message, which is how you find the row.
        SCOPED_TRACE(row.name);
        // gtest calls SetUp once per TEST_F, but here many rows share one test body. The rows rely
        // on this second call: "no file yet" comes right after a row that wrote the settings file
        // and expects to find none.
        test.SetUp();
        row.setup(test);
        // A reference, so that the last check of the loop sees the files as they are after the
        // run. The text kept in the next line is a copy for the same reason.
        const auto& files = DoctorTest::World().iniFiles;
        // at() throws for an absent key, hence the count() first. An absent file counts as empty
        // text, so a run that created the file with something in it is caught too, not just one
        // that changed an existing file.
        const std::string before = files.count(kSettingsFile) != 0 ? files.at(kSettingsFile) : "";
        const Report report = test.Run(row.options);
        // The finding refers into the report, which is why the report is held in a local for the
        // whole turn of the loop.
        const Finding& finding = DoctorTest::Section(report, row.section);
        // All lines in one string: an expected text may then span a line break, as
        // "\"100\".\nValid device numbers" does, or begin with "\n" to demand the start of a line.
        const std::string lines = DoctorTest::Lines(finding);
        // Compared as words, so a failure names the two levels instead of printing bare enum
        // values.
        EXPECT_EQ(LevelWord(finding.level), LevelWord(row.level)) << lines;
        // Plain substring searches: neither the order of the texts in the row nor their order in
        // the finding matters. EXPECT rather than ASSERT, so one run reports each text that is
        // lacking.
        for (const std::string& text : row.contains) {
            EXPECT_NE(lines.find(text), std::string::npos) << "lacks: " << text << "\n" << lines;
        }
        // These texts guard against advice that would mislead in this scene, for example "usermod"
        // where no group could help. A reworded message passes here without being tested, so
        // change these texts together with the doctor's wording.
        for (const std::string& text : row.lacks) {
            EXPECT_EQ(lines.find(text), std::string::npos) << "holds: " << text << "\n" << lines;
        }
        // A check never writes the settings file: the driver's load is rehearsed on a copy.
        EXPECT_EQ(files.count(kSettingsFile) != 0 ? files.at(kSettingsFile) : "", before);
    }
}

// Makes a setup that writes this settings text and attaches the scripted stage. The text is
// captured by value because the setup runs later, when the argument is gone.
Setup WithIni(const std::string& text) {
    return [text](DoctorTest& test) {
        test.WriteIni(text);
        test.AddStage();
    };
}

// Adds nothing to the fixture; it gives the tests of this suite their own name, and *this still
// passes as the DoctorTest& that RunRows takes.
class ChecksTest : public DoctorTest {};

// The level follows what the driver does with a value. What it refuses is a Fail (number=100).
// What it quietly replaces is a Warn (number=abc reads as 0 and the driver uses 1). A key or file
// that is simply absent is Ok, since the driver fills in its default.
TEST_F(ChecksTest, SettingsFile) {
    const std::vector<Row> rows = {
        {"a working file",
         WithIni(Ini()),
         "settings",
         Level::Ok,
         {kSettingsPath, "[port] name = \"COM5\" (line 2): the driver uses \"COM5\"",
          "[MM] home on startup = \"if necessary\" (line 9): the driver uses if necessary"},
         {"writes", "fix:"}},
        {"no file yet: every default",
         [](DoctorTest& test) {
             // The folder exists and the file does not. The next row leaves out the folder as
             // well; both are Ok because the driver creates what is missing at this level, unlike
             // the application-data folder further down.
             DoctorTest::World().folders.insert(kFolder);
             test.AddStage();
         },
         "settings",
         Level::Ok,
         {"the file does not exist yet: the driver will create it",
          "[port] name = (absent): the driver uses \"COM1\", and writes \"COM1\" into the file",
          "[device] axisY = (absent): the driver uses 1, and writes \"1\" into the file"},
         {}},
        {"no settings folder yet",
         [](DoctorTest& test) { test.AddStage(); },
         "settings",
         Level::Ok,
         {"settings folder " + kSettingsPath.substr(0, kSettingsPath.rfind('\\')) +
          " does not exist yet: the driver will create it"},
         {}},
        {"no application-data folder",
         [](DoctorTest&) { DoctorTest::World().appData.clear(); },
         "settings",
         Level::Fail,
         {"the application-data folder cannot be found", "notice : Could not access %APPDATA%/"},
         {}},
        {"an application-data folder the driver does not make",
         [](DoctorTest&) { DoctorTest::World().folders.clear(); },
         "settings",
         Level::Fail,
         {"does not exist or is not a folder", "fix: Create the folder C:\\Users\\operator"},
         {}},
        {"a file that does not open",
         [](DoctorTest& test) {
             // The file has to exist with good contents first: the failure must come from opening
             // it, not from its absence, which would be Ok.
             test.WriteIni(Ini());
             // The same key under which RunRows looks the file up, so the two sets of facts speak
             // of one file.
             DoctorTest::World().inaccessibleFiles.insert(kSettingsFile);
         },
         "settings",
         Level::Fail,
         {"notice : Could not access Movra stage configuration file " + kSettingsPath,
          "fix: Make " + kSettingsPath + " a file you may read and write"},
         {}},
        {"two refused numbers: the second notice comes later",
         WithIni(Ini({{"number=1", "number=100"}, {"axisX=2", "axisX=20"}})),
         "settings",
         Level::Fail,
         {kSettingsPath + ": the driver refuses it",
          "Invalid device number \"100\".\nValid device numbers are 1-99.",
          "Invalid axis number \"20\".",
          "fix: Set number= in [device] (line 5) of " + kSettingsPath +
              " to the controller's device number, 1 to 99.",
          "fix: Set axisX= in [device] (line 6) of " + kSettingsPath +
              " to an axis number from 1 to 9.",
          "[device] axisY = \"1\" (line 7): not read"},
         {}},
        {"identical axes",
         WithIni(Ini({{"axisX=2", "axisX=1"}})),
         "settings",
         Level::Fail,
         {"Axis numbers cannot be identical.",
          "two different axis numbers (the defaults are 2 and 1)"},
         {}},
        {"a homing word in capitals",
         WithIni(Ini({{"home on startup=if necessary", "home on startup=Always"}})),
         "settings",
         Level::Fail,
         {"Invalid home on startup value \"Always\".",
          "fix: Set home on startup= in [MM] (line 9) of " + kSettingsPath +
              " to always, if necessary or never (lower case, exactly)."},
         {}},
        {"a baud rate the port refuses",
         WithIni(Ini({{"baudrate=115200", "baudrate=300"}})),
         "settings",
         Level::Fail,
         {"baudrate 300 is refused once the port is open", "Invalid port baud rate \"300\".",
          "fix: Set baudrate= in [port] to the controller's speed: 9600, 19200, 38400, 57600 "
          "or 115200."},
         {}},
        {"values that read as 0 or are empty",
         WithIni(Ini({{"number=1", "number=abc"}, {"axisY=1", "axisY="}})),
         "settings",
         Level::Warn,
         {"[device] number = \"abc\" (line 5): the driver uses 1, and writes \"1\" into the file",
          "fix: number= in [device] (line 5) reads as 0",
          "fix: axisY= in [device] (line 7) is empty"},
         {}},
        {"a key given twice",
         WithIni(Ini({{"baudrate=115200", "baudrate=115200\nname=COM1"}})),
         "settings",
         Level::Warn,
         {"[port] name = \"COM5\" (line 2): the driver uses \"COM5\"\n",
          "name= appears again on line 4; the driver reads line 2 and ignores line 4",
          "fix: Keep one name= in [port]: put the value you mean on line 2 and remove line 4."},
         {"writes \"COM1\""}},
    };
    RunRows(*this, rows);
}

// A name the driver does not know is ignored by it, so these scenes end in a Warn and never in a
// Fail. A foreign section with keys of its own stays Ok, even though its "number" is spelt like a
// real key.
TEST_F(ChecksTest, MisspeltKeysAndSections) {
    const std::vector<Row> rows = {
        {"a misspelt key",
         WithIni(Ini({{"axisX=2", "axis X=2"}})),
         "settings",
         Level::Warn,
         {"\"axis X\" in [device] (line 6) is not a key the driver reads: a misspelling of "
          "\"axisX\"",
          "fix: Rename \"axis X\" to \"axisX\" in line 6."},
         {}},
        {"a key in the wrong section",
         WithIni(Ini({{"[MM]", "[MM]\nnumber=4"}})),
         "settings",
         Level::Warn,
         {"a misspelling of \"number\", which belongs in [device]"},
         {}},
        {"a misspelt section",
         WithIni(Ini({{"[device]", "[devices]"}})),
         "settings",
         Level::Warn,
         {"\"[devices]\" (line 4) is not a section the driver reads: a misspelling of "
          "\"[device]\"; the driver does not read its entries (number, axisX, axisY)",
          "fix: Rename [devices] to [device] in line 4."},
         {}},
        {"a section given twice",
         WithIni(Ini() + "[port]\nname=COM9\n"),
         "settings",
         Level::Warn,
         {"[port] appears again on line 10; the driver reads only the section on line 1"},
         {}},
        {"sections and keys of its own are left alone",
         WithIni(Ini() + "[other]\nnumber=7\nnote=keep\n"),
         "settings",
         Level::Ok,
         {},
         {"misspelling", "appears again"}},
    };
    RunRows(*this, rows);
}

// Scripts a port that the system can describe but that no stage stands behind. The function shares
// its name with the type, so the type is written with sys:: throughout.
Setup PortFacts(const sys::PortFacts& facts, const std::string& name = "COM5") {
    return [facts, name](DoctorTest& test) {
        // For the default name this replaces "name=COM5" by itself; for COM1 it points the
        // settings at the driver's default port.
        test.WriteIni(Ini({{"name=COM5", "name=" + name}}));
        // A second port, so that the list of ports has an entry besides the configured one to show
        // and to offer.
        DoctorTest::System().ports.push_back({"COM7", "scripted port"});
        // Filed under the name written in the settings just above; under another name the doctor
        // would not connect these facts with the configured port.
        DoctorTest::System().facts[name] = facts;
    };
}

// The usual picture of a serial device on Linux: it belongs to root and dialout, and user lab is
// not in that group. Rows start from this and change the few fields that matter to them.
sys::PortFacts Facts(sys::PortFault fault) {
    sys::PortFacts facts;
    facts.fault = fault;
    facts.device = "/dev/ttyUSB0";
    facts.owner = "root";
    facts.group = "dialout";
    // Octal: read and write for owner and group, nothing for others. The leading zero is needed,
    // as plain 660 would be another number.
    facts.mode = 0660;
    facts.user = "lab";
    // A fact of its own, not worked out from mode. A row that takes the group's rights away has to
    // change both, as the 0600 row does.
    facts.groupMayReadWrite = true;
    return facts;
}

// Takes the facts by value and returns the changed copy, so a row can adjust them inside its
// initializer without a named variable.
sys::PortFacts With(sys::PortFacts facts, const std::function<void(sys::PortFacts&)>& change) {
    change(facts);
    return facts;
}

// One row or more per fault, because the same fault can need different advice. NoPermission alone
// has three cases: join the group, log in again after joining it, or write a udev rule when no
// group has access.
TEST_F(ChecksTest, Port) {
    const std::vector<Row> rows = {
        {"missing",
         PortFacts(Facts(sys::PortFault::Missing)),
         "port",
         Level::Fail,
         {"COM5: /dev/ttyUSB0 does not exist", "  COM7  scripted port",
          "notice : Failed to connect to the Movra stage on COM5.",
          "fix: Plug the controller in, or set name= in [port] to one of the ports listed."},
         {}},
        {"the default port name",
         PortFacts(Facts(sys::PortFault::Missing), "COM1"),
         "port",
         Level::Fail,
         {"COM1 is the driver's default port name",
          "fix: Set name= in [port] of " + kSettingsPath + " to the port the controller is on"},
         {}},
        {"missing, and still held by the program that had it (an adapter pulled out)",
         PortFacts(With(Facts(sys::PortFault::Missing),
                        [](sys::PortFacts& f) {
                            // A holder is its process id, program name and whether it holds the
                            // port exclusively. With a holder, a missing port means an adapter
                            // pulled out while in use: the program must be closed before plugging
                            // in again, so the ordinary "Plug the controller in" must not appear.
                            f.holders = {{"4711", "movra-host", false}};
                        })),
         "port",
         Level::Fail,
         {"COM5: /dev/ttyUSB0 does not exist: it went away (unplugged?) while process 4711 "
          "(movra-host) had it open, and it still holds the port that is gone",
          "fix: Close movra-host (or end process 4711), then plug the adapter in again: until "
          "then the system gives it another name (see the ports listed)."},
         {"fix: Plug the controller in"}},
        {"a link whose device is gone",
         PortFacts(With(Facts(sys::PortFault::DanglingLink),
                        [](sys::PortFacts& f) { f.linkTarget = "../../ttyUSB0"; })),
         "port",
         Level::Fail,
         {"is a link to ../../ttyUSB0, which does not exist"},
         {}},
        {"no permission, not in the group",
         PortFacts(Facts(sys::PortFault::NoPermission)),
         "port",
         Level::Fail,
         {"no permission to open /dev/ttyUSB0 (owner group dialout, mode 0660); user lab is not "
          "in dialout",
          "fix: Add yourself to dialout (sudo usermod -aG dialout lab) and log in again."},
         {}},
        {"no permission, joined but not yet logged in",
         PortFacts(With(Facts(sys::PortFault::NoPermission),
                        [](sys::PortFacts& f) { f.listedInGroup = true; })),
         "port",
         Level::Fail,
         {"fix: Log out and in again (or run: newgrp dialout)."},
         {}},
        {"no permission for anyone but the owner: no group to join",
         PortFacts(With(Facts(sys::PortFault::NoPermission),
                        [](sys::PortFacts& f) {
                            // Group, mode and the group's right change together. With 0600 even a
                            // member of the group is shut out, so the usermod advice is forbidden
                            // here and a udev rule that sets GROUP and MODE is expected.
                            f.group = "root";
                            f.mode = 0600;
                            f.groupMayReadWrite = false;
                        })),
         "port",
         Level::Fail,
         {"may not open it: only its owner root may", "udevadm info -a -n /dev/ttyUSB0",
          "GROUP=\"dialout\", MODE=\"0660\""},
         {"usermod"}},
        {"busy, with its holder",
         PortFacts(With(Facts(sys::PortFault::Busy),
                        [](sys::PortFacts& f) {
                            // Exclusive, which fits a port reported as busy. The holder's name and
                            // process id turn the general advice into "Close minicom (or end
                            // process 812)".
                            f.holders = {{"812", "minicom", true}};
                        })),
         "port",
         Level::Fail,
         {"/dev/ttyUSB0 is busy: another program holds it: process 812 (minicom)",
          "fix: Close minicom (or end process 812) and try again."},
         {}},
        {"busy, holder unknown",
         PortFacts(Facts(sys::PortFault::Busy)),
         "port",
         Level::Fail,
         {"/dev/ttyUSB0 is busy: another program has it open"},
         {}},
        {"not a serial port",
         PortFacts(With(Facts(sys::PortFault::NotSerial),
                        [](sys::PortFacts& f) { f.error = "not a terminal device"; })),
         "port",
         Level::Fail,
         {"/dev/ttyUSB0 is not a serial port (not a terminal device)"},
         {}},
        {"another reason, in words",
         PortFacts(With(Facts(sys::PortFault::OpenFailed),
                        [](sys::PortFacts& f) { f.error = "Input/output error"; })),
         "port",
         Level::Fail,
         {"cannot open /dev/ttyUSB0: Input/output error"},
         {}},
        {"the list says which ports other programs have, and which they hold for themselves",
         [](DoctorTest& test) {
             // The configured port opens normally, so the level stays Ok whatever happens to the
             // other ports; the row is about the wording of the list. The star marks the
             // configured port.
             test.WriteIni(Ini());
             test.AddStage();
             DoctorTest::System().ports.push_back({"COM7", "scripted port"});
             DoctorTest::System().ports.push_back({"COM8", "scripted port"});
             // Not exclusive, so the list says "in use by". Two holders share the one word
             // "process": "process 1 (init) and 88 (sh)".
             DoctorTest::System().holders["COM7"] = {{"1", "init", false}, {"88", "sh", false}};
             // Exclusive, so the list says "busy: held by" instead.
             DoctorTest::System().holders["COM8"] = {{"812", "movra-host", true}};
         },
         "port",
         Level::Ok,
         {"* COM5  scripted port\n",
          "  COM7  scripted port; in use by process 1 (init) and 88 (sh)\n",
          "  COM8  scripted port; busy: held by process 812 (movra-host)\n"},
         {}},
        {"opens, but another process has it too",
         [](DoctorTest& test) {
             // The port opens, and so this is no Fail. It is still a Warn, because a second reader
             // on the line can take the answers meant for the driver.
             test.WriteIni(Ini());
             test.AddStage();
             // The same kind of holder that left the level at Ok on COM7 raises it here, since
             // COM5 is the configured port.
             DoctorTest::System().holders["COM5"] = {{"4242", "sleep", false}};
         },
         "port",
         Level::Warn,
         {"process 4242 (sleep) also has COM5 open: it can take the controller's answers",
          "fix: Close sleep (or end process 4242) before using the stage."},
         {}},
    };
    RunRows(*this, rows);
}

// The stable name of a USB adapter, longer than the driver keeps.
const std::string kLongName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
// Device path, vendor id, product id and serial number, in that order. The ids are text because
// the udev rule compares text: as a number, 0403 would lose its leading zero and the rule would
// match nothing.
const sys::AdapterFacts kAdapter{"/dev/ttyUSB0", "0403", "6001", "A50285BI"};

// The driver keeps 31 characters of a port name and kLongName has 62, so it opens
// "/dev/serial/by-id/usb-FTDI_FT23". The rows vary three things: whether the whole name leads to
// an adapter, whether the cut name opens, and whether the long name is configured or merely
// listed.
TEST_F(ChecksTest, LongPortNames) {
    Options scan;
    // Used by the last row alone; the others run with the default options.
    scan.scan = true;
    // The line as the doctor prints it, with its indentation of two spaces. Its values come from
    // kAdapter, so a change there must be repeated here.
    const std::string rule =
        "  SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
        "ATTRS{serial}==\"A50285BI\", SYMLINK+=\"movra-stage\"";
    const std::vector<Row> rows = {
        {"the configured name is cut short",
         [](DoctorTest& test) {
             // No stage is attached, so the cut name opens nothing. The adapter entry in the next
             // line is what lets the doctor follow the whole name to /dev/ttyUSB0.
             test.WriteIni(Ini({{"name=COM5", "name=" + kLongName}}));
             DoctorTest::System().adapters[kLongName] = kAdapter;
         },
         "port",
         Level::Fail,
         {"the port name is 62 characters and the driver uses only the first 31: " + kLongName +
              " is opened as /dev/serial/by-id/usb-FTDI_FT23",
          "put this line into /etc/udev/rules.d/99-movra-stage.rules", rule,
          "fix: Set name= in [port] of " + kSettingsPath + " to /dev/ttyUSB0 (the same adapter",
          "or to /dev/movra-stage once the udev rule above gives it that name."},
         {}},
        {"the configured name is cut short, and its adapter's attributes are unknown",
         [](DoctorTest& test) {
             test.WriteIni(Ini({{"name=COM5", "name=" + kLongName}}));
             // The device path is known, so the short name can still be proposed. The attributes
             // are not, so no rule can be written, and neither SYMLINK nor the name it would
             // create may be mentioned.
             DoctorTest::System().adapters[kLongName] = {"/dev/ttyUSB0", {}, {}, {}};
         },
         "port",
         Level::Fail,
         {"udevadm info -a -n /dev/ttyUSB0 shows them",
          "fix: Set name= in [port] of " + kSettingsPath + " to /dev/ttyUSB0 (the same adapter"},
         {"SYMLINK", "/dev/movra-stage"}},
        {"the configured name is cut short and leads nowhere",
         [](DoctorTest& test) {
             // With no adapter entry there is no short name to offer and no device to write a rule
             // for. What remains is the limit of 31 characters.
             test.WriteIni(Ini({{"name=COM5", "name=" + kLongName}}));
         },
         "port",
         Level::Fail,
         {"the port name is 62 characters", "to a name of at most 31 characters"},
         {"udev"}},
        {"the whole name leads nowhere, but the driver's cut one opens the controller",
         [](DoctorTest& test) {
             test.WriteIni(Ini({{"name=COM5", "name=" + kLongName}}));
             // The first 31 characters are exactly the name the driver opens. The stage answers
             // there, so the settings work as they stand and the level is Warn, not Fail. The port
             // the whole name means is unknown, so the doctor may not claim that it is another
             // one.
             test.AddStage(kLongName.substr(0, 31));
         },
         "port",
         Level::Warn,
         {"the port name is 62 characters and the driver uses only the first 31",
          "fix: Set name= in [port] of " + kSettingsPath + " to a name of at most 31 characters"},
         {"another port"}},
        {"the cut name opens another port than the whole one leads to",
         [](DoctorTest& test) {
             test.WriteIni(Ini({{"name=COM5", "name=" + kLongName}}));
             test.AddStage(kLongName.substr(0, 31));
             // The one difference from the row before: now it is known that the whole name leads
             // to /dev/ttyUSB0. The driver opens something else, which makes it a Fail although a
             // controller answers.
             DoctorTest::System().adapters[kLongName] = kAdapter;
         },
         "port",
         Level::Fail,
         {"the driver opens another port than " + kLongName + " leads to (/dev/ttyUSB0)"},
         {}},
        {"a listed name too long for the driver names its short one",
         [](DoctorTest& test) {
             test.WriteIni(Ini());
             test.AddStage();
             // The long name is in the list, while COM5 is configured and works. The hint
             // therefore belongs to the list entry and does not touch the level.
             DoctorTest::System().ports.push_back({kLongName, "serial device"});
             DoctorTest::System().adapters[kLongName] = kAdapter;
         },
         "port",
         Level::Ok,
         {"  " + kLongName +
          "  serial device; 62 characters, too long for the driver (31): use "
          "/dev/ttyUSB0"},
         {}},
        {"--scan finds the controller behind a long name: the short name is proposed",
         [](DoctorTest& test) {
             // The configured port is one that does not exist, so the controller can be found by
             // scanning alone.
             test.WriteIni(Ini({{"name=COM5", "name=COM9"}}));
             test.AddStage("/dev/ttyUSB0");
             // Assigned, not appended, and after AddStage: the list must hold nothing but the long
             // name. The scan then has to turn it into /dev/ttyUSB0 itself, and the fix must
             // propose that short name and not the long one.
             DoctorTest::System().ports = {{kLongName, "serial device"}};
             DoctorTest::System().adapters[kLongName] = kAdapter;
             DoctorTest::System().facts["COM9"] = Facts(sys::PortFault::Missing);
         },
         "controller",
         Level::Fail,
         {kLongName + " is scanned as /dev/ttyUSB0: its name is 62 characters",
          "controller 1 answers on /dev/ttyUSB0 at 115200 baud", rule,
          "fix: Set name=/dev/ttyUSB0 in " + kSettingsPath},
         {"name=" + kLongName},
         scan},
    };
    RunRows(*this, rows);
}

// Scripts what the controller really is, while the settings go on saying device 1 at 115200 baud
// unless ini changes them. StageAt(19200, {3}) therefore differs from the settings in both rate
// and number.
Setup StageAt(std::uint32_t baudRate, const std::vector<int>& devices, bool powered = true,
              const std::map<std::string, std::string>& ini = {}) {
    // Copies every argument, the map included, because the setup runs after this function has
    // returned.
    return [=](DoctorTest& test) {
        test.WriteIni(Ini(ini));
        test.AddStage();
        test.stage.baudRate = baudRate;
        // Without power the port still opens, but no device number answers on it. That separates a
        // silent controller from a missing port.
        test.stage.devices = powered ? devices : std::vector<int>{};
    };
}

// Without --scan the configured number is tried at the five baud rates; with it the numbers 1 to
// 99 as well. So device 1 at 38400 is found either way, device 3 only with --scan. An answer that
// does not match the settings is a Fail, since the driver would not reach the controller.
TEST_F(ChecksTest, Controller) {
    Options scan;
    scan.scan = true;
    // In the daisy chain row the newline carries the test. Controller 3 is expected once without
    // it, and "\ncontroller 3 answers" is forbidden, so a second find of 3 on a line of its own
    // fails the row, while 7 must have such a line.
    const std::vector<Row> rows = {
        {"answers as configured",
         StageAt(115200, {1}),
         "controller",
         Level::Ok,
         {"controller 1 answers on COM5 at 115200 baud"},
         {"fix:"}},
        {"another baud rate",
         StageAt(38400, {1}),
         "controller",
         Level::Fail,
         {"controller 1 answers on COM5 at 38400 baud; the settings say device 1 at 115200 baud",
          "fix: Set baudrate=38400 in " + kSettingsPath + " (movra-doctor --write does it)."},
         {}},
        {"another device number, without --scan",
         StageAt(115200, {3}),
         "controller",
         Level::Fail,
         {"no answer from controller 1 on COM5 at any of the five baud rates",
          "run movra-doctor --scan to look for it"},
         {}},
        {"another device number and rate, with --scan",
         StageAt(19200, {3}),
         "controller",
         Level::Fail,
         {"controller 3 answers on COM5 at 19200 baud; the settings say device 1 at 115200 baud",
          "fix: Set baudrate=19200 number=3 in " + kSettingsPath +
              " (movra-doctor --write --scan does it)."},
         {},
         scan},
        {"a port another program has open is not scanned",
         [](DoctorTest& test) {
             // Builds the StageAt setup and runs it at once on this fixture; the extra ports are
             // added to the scene it made.
             StageAt(19200, {3})(test);
             DoctorTest::System().ports.push_back({"COM7", "scripted port"});
             DoctorTest::System().ports.push_back({"COM8", "scripted port"});
             // One holder here and two in the next line, to cover both "has it open" and "have it
             // open". The forbidden "does not open" makes sure that a port skipped for its holders
             // is not reported as one that failed.
             DoctorTest::System().holders["COM7"] = {{"88", "sh", false}};
             DoctorTest::System().holders["COM8"] = {{"1", "init", false}, {"90", "sh", false}};
         },
         "controller",
         Level::Fail,
         {"controller 3 answers on COM5 at 19200 baud",
          "COM7 was not scanned: process 88 (sh) has it open\n",
          "COM8 was not scanned: process 1 (init) and 90 (sh) have it open\n"},
         {"does not open"},
         scan},
        {"a daisy chain: each controller found once",
         StageAt(57600, {3, 7}),
         "controller",
         Level::Fail,
         {"controller 3 answers on COM5 at 57600 baud;", "\ncontroller 7 answers"},
         {"\ncontroller 3 answers"},
         scan},
        {"silent",
         StageAt(115200, {1}, false),
         "controller",
         Level::Fail,
         {"fix: Switch the controller on and check its cable; if it is on, run movra-doctor "
          "--scan"},
         {}},
        {"silent, with --scan",
         StageAt(115200, {1}, false),
         "controller",
         Level::Fail,
         {"no device number from 1 to 99 answered at any baud rate"},
         {},
         scan},
        {"silent: the driver's start-up homing fails",
         StageAt(115200, {1}, false),
         "controller",
         Level::Fail,
         {"notice Homing Error: There was an error communicating with the Movra stage.\nIs the "
          "stage connected?"},
         {"notice Failed to"}},
        {"another baud rate, never homing: each range read and move fails",
         StageAt(38400, {1}, true, {{"home on startup=if necessary", "home on startup=never"}}),
         "controller",
         Level::Fail,
         {"notice Failed to Get Range: There was an error communicating",
          "notice Failed to Set Position: There was an error communicating"},
         {"notice Homing Error"}},
        {"refused settings: the driver never talks to the controller",
         StageAt(115200, {3}, true, {{"number=1", "number=100"}}),
         "controller",
         Level::Fail,
         {"no answer from controller 1"},
         {"notice"}},
    };
    RunRows(*this, rows);
}

// Like StageAt, but for a controller that matches the settings: the row changes the axes, warnings
// or faults of the scripted stage directly.
Setup Stage(const std::function<void(ScriptedStage&)>& change,
            const std::map<std::string, std::string>& ini = {}) {
    return [=](DoctorTest& test) {
        test.WriteIni(Ini(ini));
        test.AddStage();
        // A stage fresh from AddStage has WR pending, which would make the driver home under "if
        // necessary". It is cleared so that homing happens just where a row asks for it, and
        // before change(), which would otherwise lose the flags it sets.
        test.stage.warnings = {};
        change(test.stage);
    };
}

// The settings say axisX=2 and axisY=1, so in these rows axes[2] is X and axes[1] is Y. Setting
// axes[2].maximum to 50000 shows up as "X 0..50000", with Y still at 100000.
TEST_F(ChecksTest, Axes) {
    Options tryMoves;
    // Lets the doctor send moves. Without it a row with unknown parking must end in a Warn, and
    // "move abs" may not appear in its lines.
    tryMoves.tryMoves = true;
    const std::vector<Row> rows = {
        {"both axes",
         Stage([](ScriptedStage& s) { s.axes[2].maximum = 50000; }),
         "axes",
         Level::Ok,
         {"X 0..50000, Y 0..100000", "X (axisX=2): travel 0 to 50000; not parked"},
         {}},
        {"an axis the controller lacks",
         Stage([](ScriptedStage&) {}, {{"axisX=2", "axisX=3"}}),
         "axes",
         Level::Fail,
         {"X: no axis 3", "the controller has no axis 3 (it has 1, 2)",
          "notice Invalid Movra Configuration File: Invalid axis number 3",
          "fix: Change axisX= in [device] (line 6) of " + kSettingsPath +
              " to one of the controller's axes: 1, 2."},
         {}},
        {"a parked axis",
         Stage([](ScriptedStage& s) { s.axes[1].parked = true; }),
         "axes",
         Level::Fail,
         {"Y (axisY=1): travel 0 to 100000; parked",
          "notice Failed to Set Position: The Movra stage cannot move because it is currently "
          "parked.",
          "fix: Unpark axis 1 at the controller before using the stage: movra-doctor --unpark "
          "does it"},
         {}},
        {"parking not reported: the doctor cannot tell",
         Stage([](ScriptedStage& s) { s.reportsParking = false; }),
         "axes",
         Level::Warn,
         {"X (axisX=2): travel 0 to 100000; parking state not reported",
          "the controller does not say whether X is parked, and a parked axis refuses every move",
          "fix: Run movra-doctor --try-moves to find out"},
         {"move abs"}},
        {"parking not reported, --try-moves finds X parked",
         Stage([](ScriptedStage& s) {
             // The controller does not report parking, so the refusal of a move is the one sign
             // that X is parked. That turns the Warn of the previous row into a Fail.
             s.reportsParking = false;
             s.axes[2].parked = true;
             // A position other than 0, to prove that the trial move goes to where the axis
             // already is: "move abs 1234" for X, "move abs 0" for Y.
             s.axes[2].position = 1234;
         }),
         "axes",
         Level::Fail,
         {"X (axisX=2): move abs 1234 (where it is) answered RJ PARKED",
          "notice Failed to Set Position: The Movra stage cannot move because it is currently "
          "parked.",
          "Y (axisY=1): move abs 0 (where it is) answered OK 0"},
         {"Run movra-doctor --try-moves"},
         tryMoves},
    };
    RunRows(*this, rows);
}

// Two questions decide each row: does the driver home at this open (mode always, or if necessary
// with WR pending), and would the controller refuse it because an axis is parked? A parked axis is
// a Fail here only when both are true; without homing it is left to the axes check.
TEST_F(ChecksTest, HomingAndWarnings) {
    Options tryMoves;
    tryMoves.tryMoves = true;
    const auto mode = [](const std::string& word) {
        return std::map<std::string, std::string>{
            {"home on startup=if necessary", "home on startup=" + word}};
    };
    // Returns the change that Stage() applies. The flags are copied into it, since the change runs
    // long after the row was built.
    const auto warnings = [](const std::vector<std::string>& flags) {
        return [flags](ScriptedStage& s) { s.warnings = flags; };
    };
    // The same with X parked as well. With WR the driver homes and is refused; without flags it
    // opens under "if necessary" without homing, and the row is Ok.
    const auto parkedWith = [](const std::vector<std::string>& flags) {
        return [flags](ScriptedStage& s) {
            s.warnings = flags;
            s.axes[2].parked = true;
        };
    };
    const std::vector<Row> rows = {
        {"no homing needed",
         Stage(warnings({})),
         "homing",
         Level::Ok,
         {"no warnings pending", "* home on startup=if necessary: the driver opens without homing"},
         {}},
        {"WR pending, homed at this open",
         Stage(warnings({"WR"})),
         "homing",
         Level::Ok,
         {"pending warnings: WR",
          "* home on startup=if necessary: the driver homes the stage at this open"},
         {}},
        {"WR pending and never homed",
         Stage(warnings({"WR"}), mode("never")),
         "homing",
         Level::Warn,
         {"* home on startup=never: the driver opens without homing; positions are not "
          "referenced",
          "fix: Set home on startup=if necessary in [MM] of " + kSettingsPath},
         {}},
        {"a parked axis refuses the homing the driver does",
         Stage(parkedWith({"WR"})),
         "homing",
         Level::Fail,
         {"since WR is pending, but the controller refuses to home while an axis is parked",
          "notice Homing Error: There was an error communicating with the Movra stage.",
          "fix: Unpark the parked axis before the driver opens (movra-doctor --unpark"},
         {}},
        {"a parked axis and no homing at this open",
         Stage(parkedWith({})),
         "homing",
         Level::Ok,
         {"* home on startup=if necessary: the driver opens without homing"},
         {"notice"}},
        {"always homes, so a parked axis always refuses",
         Stage(parkedWith({}), mode("always")),
         "homing",
         Level::Fail,
         {"notice Homing Error:"},
         {}},
        {"a parked axis the settings do not name refuses homing too",
         Stage([](ScriptedStage& s) {
             // WR makes the driver home, and the controller refuses while any axis is parked, not
             // just the two in the settings.
             s.warnings = {"WR"};
             // The controller has axes 1 and 2 by default; this adds a third. As --unpark reaches
             // only the axes the settings name, the fix has to send the user to the controller or
             // to home on startup=never.
             s.axes[3].parked = true;
         }),
         "homing",
         Level::Fail,
         {"axis 3, which the settings do not name, is parked",
          "notice Homing Error: There was an error communicating with the Movra stage.",
          "fix: Unpark axis 3 at the controller before the driver opens (movra-doctor --unpark "
          "unparks only the axes the settings name), or set home on startup=never"},
         {}},
        {"no axis the settings name, and the controller's own parked",
         Stage(
             [](ScriptedStage& s) {
                 // The settings name axes 5 and 6, which this controller lacks, so its own 1 and 2
                 // are the unnamed ones. The doctor must ask about the controller's axes and not
                 // stop at those in the settings.
                 s.axes[1].parked = true;
                 s.axes[2].parked = true;
             },
             {{"axisX=2", "axisX=5"},
              {"axisY=1", "axisY=6"},
              {"home on startup=if necessary", "home on startup=always"}}),
         "homing",
         Level::Fail,
         {"axis 1, which the settings do not name, is parked", "notice Homing Error:"},
         {}},
        {"a parked axis the settings do not name, and no homing at this open",
         Stage([](ScriptedStage& s) { s.axes[3].parked = true; }),
         "homing",
         Level::Ok,
         {"* home on startup=if necessary: the driver opens without homing"},
         {"notice", "axis 3"}},
        {"parking unknown: said so",
         Stage([](ScriptedStage& s) {
             // Unknown parking matters because WR makes the driver home at this open: the homing
             // may or may not be refused, hence a Warn.
             s.reportsParking = false;
             s.warnings = {"WR"};
         }),
         "homing",
         Level::Warn,
         {"whether an axis is parked cannot be told here",
          "fix: Before the driver opens, make sure that no axis is parked: movra-doctor "
          "--try-moves finds out"},
         {}},
        // The moves were tried and told nothing: no advice to try them.
        {"parking unknown after --try-moves",
         Stage([](ScriptedStage& s) {
             s.reportsParking = false;
             s.warnings = {"WR"};
             // The trial move is rejected for another reason than PARKED, so it leaves the
             // question open. The fault is filed under the full command, "move abs 0", because the
             // axes stand at 0.
             s.faults["move abs 0"] = LineFault::Answer("@01 2 RJ IDLE -- BADCOMMAND\r\n");
         }),
         "homing",
         Level::Warn,
         {"whether an axis is parked cannot be told here",
          "fix: Before the driver opens, make sure at the controller that no axis is parked: "
          "neither the controller nor the move that --try-moves sent tells."},
         {"--try-moves finds out"},
         tryMoves},
        {"a supply warning: its notice and when it comes",
         Stage(warnings({"WV"})),
         "homing",
         Level::Warn,
         {"WV: the supply voltage is out of range",
          "notice Warning: The Movra stage supply voltage is out of range",
          "fix: Check the controller's power supply and its cooling"},
         {}},
        {"a temperature warning",
         Stage(warnings({"WR", "WT"})),
         "homing",
         Level::Warn,
         {"WT: the system temperature is too high"},
         {}},
    };
    RunRows(*this, rows);
}

// One fault of the line on the answers to one command.  The verdict must be the driver's:
// a fault on an exchange the driver makes fails it as the driver fails; a fault on a question
// only the doctor asks is a warning at most.
struct FaultRow {
    // Names the row in the trace, as in Row.
    const char* name;
    std::string command;  // "" is the status poll
    // Put in place of the stage's normal answer to that command, or delays it.
    LineFault fault;
    std::string mode;  // home on startup
    // Report::Works(), the judgement on the whole report, and not the same as level: a section may
    // be at Warn while the driver still works.
    bool works;        // the verdict
    // The section where the fault has its effect. A failed status poll, for instance, is looked
    // for under controller when the driver does not home and under homing when it does.
    std::string section;
    Level level;
    std::vector<std::string> contains;
};

// The same fault appears under several modes because the mode decides whether the driver sends the
// command at all. A silent status poll leaves the verdict good under "never" and spoils it under
// "if necessary", where the pending WR makes the driver home and wait on that poll.
TEST_F(ChecksTest, LineFaultsGiveTheDriversVerdict) {
    // Does not begin with "@" as the stage's answers do, though it ends in a proper line end, so
    // the reader gets a full line that it cannot parse.
    const std::string garbage = "~%#garbage\r\n";
    // Begins like a good answer from device 1, axis 2, and ends like one; its length of 99
    // characters is the thing that is wrong with it.
    const std::string overlong = "@01 2 OK IDLE -- " + std::string(80, '7') + "\r\n";
    // An answer with no text at all, used for the rows where nothing comes back.
    const LineFault silent = LineFault::Answer({});
    // Late() counts in milliseconds. 600 is within the time the driver waits and must change
    // nothing; 2600 is beyond it and counts as no answer for the driver, even where the doctor
    // itself still reads the reply.
    const std::vector<FaultRow> rows = {
        // The driver never sends the status poll when it opens without homing.
        {"no answer to the status poll",
         "",
         silent,
         "never",
         true,
         "controller",
         Level::Warn,
         {"controller 1 answers on COM5 at 115200 baud",
          "the status poll (an empty command) got no answer naming controller 1, but get "
          "limit.min on axis 2 did"}},
        {"the status poll answered by another device",
         "",
         LineFault::Answer("@07 0 OK IDLE -- 0\r\n"),
         "never",
         true,
         "controller",
         Level::Warn,
         {"controller 1 answers on COM5 at 115200 baud"}},
        {"the status poll answered past the driver's time",
         "",
         LineFault::Late(2600),
         "never",
         true,
         "axes",
         Level::Ok,
         {"X 0..100000, Y 0..100000"}},
        // Where it homes (WR is pending), the driver waits on that poll.
        {"no answer to the status poll while the driver homes",
         "",
         silent,
         "if necessary",
         false,
         "homing",
         Level::Fail,
         {"the status poll (see the controller check) got no answer that the driver can read",
          "notice Homing Error: There was an error communicating"}},
        {"the status poll answered past the driver's time while it homes",
         "",
         LineFault::Late(2600),
         "always",
         false,
         "homing",
         Level::Fail,
         {"got no answer that the driver can read"}},
        // The driver takes another device's answer to its poll as its own.
        {"the status poll answered by another device while the driver homes",
         "",
         LineFault::Answer("@07 0 OK IDLE -- 0\r\n"),
         "if necessary",
         true,
         "homing",
         Level::Ok,
         {"pending warnings: WR"}},
        // The driver takes a refused "warnings" as an answer without WR.
        {"\"warnings\" refused",
         "warnings",
         LineFault::Answer("@01 0 RJ IDLE -- BADCOMMAND\r\n"),
         "if necessary",
         true,
         "homing",
         Level::Warn,
         {"the controller refuses \"warnings\" (BADCOMMAND)",
          "the driver reads the refusal as no warning pending"}},
        {"\"warnings\" garbled, asked at open",
         "warnings",
         LineFault::Answer(garbage),
         "if necessary",
         false,
         "homing",
         Level::Fail,
         {"notice Homing Error: There was an error communicating with the Movra stage."}},
        {"\"warnings\" garbled, not asked at open",
         "warnings",
         LineFault::Answer(garbage),
         "never",
         true,
         "homing",
         Level::Warn,
         {"no answer to \"warnings\" that the driver can read"}},
        // The parking state is the doctor's own question.
        {"no answer to the parking state",
         "tools parking state",
         silent,
         "if necessary",
         true,
         "axes",
         Level::Warn,
         {"no answer to tools parking state (a question the driver never asks)"}},
        {"the parking state answered late past the driver's time",
         "tools parking state",
         LineFault::Late(2600),
         "if necessary",
         true,
         "homing",
         Level::Warn,
         {"pending warnings: WR", "whether an axis is parked cannot be told here"}},
        {"the parking state answered by another device",
         "tools parking state",
         LineFault::Answer("@07 2 OK IDLE -- 1\r\n"),
         "if necessary",
         true,
         "axes",
         Level::Warn,
         {"no answer to tools parking state"}},
        // Late within the driver's time is no fault for the driver.
        {"get limit.max 0.6 s late",
         "get limit.max",
         LineFault::Late(600),
         "if necessary",
         true,
         "axes",
         Level::Ok,
         {"X 0..100000, Y 0..100000"}},
        {"get limit.max past the driver's time",
         "get limit.max",
         LineFault::Late(2600),
         "if necessary",
         false,
         "axes",
         Level::Fail,
         {"no answer to get limit.max that the driver can read",
          "notice Failed to Get Range: There was an error communicating"}},
        // The driver's position read, made without --try-moves too.
        {"no answer to get pos",
         "get pos",
         silent,
         "if necessary",
         false,
         "axes",
         Level::Fail,
         {"X (axisX=2): no answer to get pos that the driver can read; the driver's position "
          "read fails"}},
        {"get pos past the driver's time",
         "get pos",
         LineFault::Late(2600),
         "never",
         false,
         "axes",
         Level::Fail,
         {"no answer to get pos"}},
        {"get pos garbled",
         "get pos",
         LineFault::Answer(garbage),
         "if necessary",
         false,
         "axes",
         Level::Fail,
         {"no answer to get pos"}},
        {"get pos overlong",
         "get pos",
         LineFault::Answer(overlong),
         "if necessary",
         false,
         "axes",
         Level::Fail,
         {"no answer to get pos"}},
        {"get pos refused",
         "get pos",
         LineFault::Answer("@01 2 RJ IDLE -- BADDATA\r\n"),
         "if necessary",
         false,
         "axes",
         Level::Fail,
         {"get pos refused: BADDATA"}},
        // Without its carriage return the driver drops the last digit instead: 10538 reads
        // as 1053.
        {"get pos without its carriage return",
         "get pos",
         LineFault::Answer("@01 2 OK IDLE -- 10538\n"),
         "never",
         false,
         "axes",
         Level::Fail,
         {"X (axisX=2): an answer came without its carriage return; the driver then drops the "
          "answer's last character"}},
        {"get pos 0.6 s late",
         "get pos",
         LineFault::Late(600),
         "if necessary",
         true,
         "axes",
         Level::Ok,
         {"; at 0"}},
    };
    // Not RunRows, because these rows check the verdict of the whole report as well as one
    // section.
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row is about a single fault, so what the previous row put into stage.faults must
        // not carry over.
        SetUp();
        WriteIni(Ini({{"home on startup=if necessary", "home on startup=" + row.mode}}));
        // Unlike in Stage(), the warnings are left alone: WR stays pending, so "if necessary"
        // means here that the driver homes.
        AddStage();
        stage.faults[row.command] = row.fault;
        const Report report = Run();
        const Finding& finding = Section(report, row.section);
        const std::string lines = Lines(finding);
        // The verdict depends on every check, so a failure prints the full report and not just the
        // lines of the section.
        EXPECT_EQ(report.Works(), row.works) << TextReport(report);
        EXPECT_EQ(LevelWord(finding.level), LevelWord(row.level)) << lines;
        for (const std::string& text : row.contains) {
            EXPECT_NE(lines.find(text), std::string::npos) << "lacks: " << text << "\n" << lines;
        }
    }
}

// Each notice of a report as "caption when".
std::vector<std::string> Whens(const Report& report) {
    // Collected in the order of the checks and then of their notices. The callers compare the
    // whole list, so an extra, missing or reordered notice fails them.
    std::vector<std::string> whens;
    for (const Finding& finding : report.checks) {
        for (const ShownNotice& notice : finding.notices) {
            whens.push_back(notice.caption + " " + notice.when);
        }
    }
    return whens;
}

TEST_F(ChecksTest, NoticesSayWhenTheyCome) {
    WriteIni(Ini());
    AddStage();
    // Replaces the default WR. With WV alone the driver does not home at open, so the parked X
    // shows up as failed moves and not as a homing error.
    stage.warnings = {"WV"};
    stage.axes[2].parked = true;
    // The notice about moves belongs to the axes check and the warning to the homing check, which
    // comes after it in the report.
    EXPECT_EQ(Whens(Run()), (std::vector<std::string>{
                                "Failed to Set Position at every move of X",
                                "Warning when it next reads a range or homes (it clears the "
                                "warning first)"}));
}

// A silent controller fails the driver's first exchange with it: with no homing at open,
// every range read and move of each axis.
TEST_F(ChecksTest, SilenceNoticesSayWhenTheyCome) {
    // With homing on, the first exchange to fail would be the homing, and the notice would be a
    // homing error instead.
    WriteIni(Ini({{"home on startup=if necessary", "home on startup=never"}}));
    AddStage();
    // No device answers, but the port still opens; otherwise the driver would fail earlier, at
    // connecting.
    stage.devices = {};
    // Two notices per axis, X before Y. A move reads the range first, so the range notice is said
    // to come at moves too.
    EXPECT_EQ(Whens(Run()),
              (std::vector<std::string>{"Failed to Get Range at every range read and move of X",
                                        "Failed to Set Position at every move of X",
                                        "Failed to Get Range at every range read and move of Y",
                                        "Failed to Set Position at every move of Y"}));
}

// The controller answers at another rate: the driver reaches it only once the settings say so,
// so what the later checks foresee comes later.
TEST_F(ChecksTest, NoticesAfterAControllerFoundElsewhereComeLater) {
    // An axis the controller lacks, to give the axes check one notice of its own to foresee.
    WriteIni(Ini({{"axisX=2", "axisX=3"}}));
    AddStage();
    // The settings still say 115200, so the doctor finds the controller at a rate the driver does
    // not use yet.
    stage.baudRate = 38400;
    const Report report = Run();
    const Finding& axes = Section(report, "axes");
    // ASSERT, because the lines below index the first notice and must not run on an empty list.
    ASSERT_EQ(axes.notices.size(), 1u) << Lines(axes);
    EXPECT_EQ(axes.notices[0].text, "Invalid axis number 3");
    EXPECT_TRUE(axes.notices[0].later);

    // The same scene again with the stage at the configured rate. The notice is the same; what
    // must change is its "later" mark, which shows that the mark comes from the baud rate and not
    // from the bad axis.
    SetUp();
    WriteIni(Ini({{"axisX=2", "axisX=3"}}));
    AddStage();
    const Report configured = Run();
    const Finding& asConfigured = Section(configured, "axes");
    ASSERT_EQ(asConfigured.notices.size(), 1u);
    EXPECT_FALSE(asConfigured.notices[0].later);
}

// --json gives values as typed fields, and the ports and axes as arrays of objects, beside the
// text of the findings.
TEST_F(ChecksTest, JsonFieldsAreTyped) {
    WriteIni(Ini());
    AddStage();
    // X gets values unlike the defaults of Y (maximum 100000, position 0), so swapped axes or a
    // field taken from the wrong one would show in the JSON.
    stage.axes[2].maximum = 50000;
    stage.axes[2].position = 1234;
    // Makes "parked" the word "unknown" in the JSON, the case that a plain true or false could not
    // express.
    stage.reportsParking = false;
    System().drivers["COM5"] = "ftdi_sio";
    // The process id is text here and must come out as a bare number: "pid": 4242.
    System().holders["COM5"] = {{"4242", "sleep", false}};
    const std::string json = JsonReport(Run());
    // Each entry is one unbroken stretch of the output, so the order of the fields and the spacing
    // are tested along with the values. "used" is typed, 115200 for the baud rate but "COM5" in
    // quotes for the name, while "used_text" is a string for both.
    for (const std::string& field : {
             std::string(R"("key": "name", "text": "COM5", "line": 2, "ignored_lines": [], )"
                         R"("used": "COM5", "used_text": "\"COM5\"")"),
             std::string(R"("key": "baudrate", "text": "115200", "line": 3, "ignored_lines": [], )"
                         R"("used": 115200, "used_text": "115200")"),
             std::string(R"("used": "if necessary", "used_text": "if necessary")"),
             std::string(R"({"name": "COM5", "driver": "ftdi_sio", "detail": "scripted port", )"
                         R"("configured": true, "holders": [{"pid": 4242, "program": "sleep", )"
                         R"("exclusive": false}]})"),
             std::string(
                 R"("axes": [{"name": "X", "axis": 2, "minimum": 0, "maximum": 50000, )"
                 R"("position": 1234, "parked": "unknown"}, {"name": "Y", "axis": 1, )"
                 R"("minimum": 0, "maximum": 100000, "position": 0, "parked": "unknown"}])"),
         }) {
        EXPECT_NE(json.find(field), std::string::npos) << "lacks: " << field << "\n" << json;
    }
}

// One fault stops several checks, and each gives its own nearest reason: the controller check
// blames the port, the axes check the lack of a controller.
TEST_F(ChecksTest, SkipsSayWhatIsMissing) {
    WriteIni(Ini());
    // No AddStage here, so the port is missing and nothing beyond it can be tried.
    System().facts["COM5"] = Facts(sys::PortFault::Missing);
    const Report report = Run();
    EXPECT_EQ(Section(report, "controller").level, Level::Skipped);
    EXPECT_EQ(Section(report, "controller").summary, "not tried: the port did not open");
    EXPECT_EQ(Section(report, "axes").summary,
              "not tried: no controller answered on the configured port");
    // Settings, port, controller, axes and homing: a skipped check stays in the report rather than
    // dropping out of it.
    EXPECT_EQ(report.checks.size(), 5u);
}

TEST(Misspelling, Matcher) {
    struct Case {
        const char* unknown;
        const char* known;
        bool looksLike;
    };
    // Case, spaces, hyphens and underscores do not count: "Home-On-Startup" matches. Beyond that a
    // shortened name ("baud") or one slip passes. "note" against "name" needs two changes (o to a,
    // t to m) and is refused, which keeps a user's own key from being called a misspelling.
    const Case cases[] = {
        {"nmae", "name", true},
        {"baud", "baudrate", true},
        {"axis X", "axisX", true},
        {"axis_x", "axisX", true},
        {"Home-On-Startup", "home on startup", true},
        {"homeonstartup", "home on startup", true},
        {"devices", "device", true},
        {"numbr", "number", true},
        {"nubmer", "number", true},
        {"port", "post", true},
        {"note", "name", false},
        {"other", "port", false},
        {"mode", "MM", false},
        {"x", "axisX", false},
        {"", "name", false},
        {"speed", "baudrate", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LooksLike(c.unknown, c.known), c.looksLike) << c.unknown << " / " << c.known;
    }
    // Equal but for case. The next line shows that this test is strict: axisX and axisY are one
    // letter apart, close enough for a slip, and yet two different keys.
    EXPECT_TRUE(SameName("AxisX", "axisx"));
    EXPECT_FALSE(SameName("axisX", "axisY"));
    // Two neighbouring letters swapped count as one step. Counted as two replacements, "nubmer"
    // would be as far from "number" as "note" is from "name", and the two could not be told apart
    // by distance.
    EXPECT_EQ(Distance("nubmer", "number"), 1u);
}

}  // namespace
}  // namespace movra::doctor::test
