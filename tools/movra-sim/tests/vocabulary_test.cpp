// The control vocabulary on a real controller and fault set, with a stand-in for the terminal
// and the process that records what it was asked to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_vocabulary.h"
#include "help_text.h"
#include "line_speed.h"
#include "link/baud_rates.h"

namespace movra::sim::test {
namespace {

// RecordingTarget starts its clock here and no test moves it, so what the controller answers does
// not depend on how fast the machine is.
const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));

// Opens no terminal and ends no process. Its public fields work both ways: tests read the counters
// and `quit` to see which calls arrived, and set `status` and `reopenError` to choose what the
// commands get back. An empty `status.ptyPath` means a closed terminal.
class RecordingTarget final : public ControlTarget {
  public:
    Clock::time_point Now() override { return now; }
    // Clearing the count as well lets a later `status` command show `unsent=0` after `power off`.
    void DropUnsentAnswers() override {
        ++drops;
        status.unsentAnswers = 0;
    }
    // The call is counted even when the terminal is already closed, so a test can tell that a
    // refused `hangup` still got here. The result says whether there was anything to close.
    bool HangUp() override {
        ++hangUps;
        const bool wasOpen = !status.ptyPath.empty();
        status.ptyPath.clear();
        return wasOpen;
    }
    // Each success gives a new path, counted up before use: the first is /dev/pts/1, since
    // /dev/pts/0 is the one open at the start. A failure changes neither the path nor the count.
    std::optional<std::string> Reopen(std::string& error) override {
        if (reopenError.empty()) {
            status.ptyPath = "/dev/pts/" + std::to_string(++reopens);
            return status.ptyPath;
        }
        error = reopenError;
        return std::nullopt;
    }
    LineStatus GetLineStatus() override { return status; }
    void Quit() override { quit = true; }

    Clock::time_point now = kStart;
    // The numbers are, in order, what `status` prints as lines, clients and unsent.
    LineStatus status{"/dev/pts/0", 0, 0, 0};
    // While this is empty Reopen succeeds; any text makes it fail with that text.
    std::string reopenError;
    int drops = 0;
    int hangUps = 0;
    int reopens = 0;
    bool quit = false;
};

// GoogleTest builds a new fixture for each test, so every test starts with a fresh controller, no
// faults and zeroed counters. Tests change things through Run, the control side, and check them
// through Ask, the line a client would use, so a setting that is accepted but has no effect is
// noticed.
class Vocabulary : public ::testing::Test {
  protected:
    std::string Run(std::string_view line) { return RunControlCommand(context_, line); }
    // The result is nullopt when the controller keeps silent, as it does with the power off.
    std::optional<std::string> Ask(std::string_view line) {
        return controller_.Answer(line, target_.now);
    }

    Controller controller_;
    FaultSet faults_;
    RecordingTarget target_;
    // Members are initialised in the order they are declared, so the context has to come after the
    // three objects it is built from.
    ControlContext context_{controller_, faults_, target_};
};

TEST_F(Vocabulary, SettingCommandsChangeWhatTheControllerAnswers) {
    struct Case {
        const char* command;
        const char* line;
        const char* answer;
    };
    // The rows are one running session, so their order matters. `warnings WT WT WV` counts the
    // repeated flag once, giving 02. `limits 0` sets both axes, then `limits 1 -20 20` changes
    // one, so the maxima read 20 10. After `axes 3 4` the axes keep their positions under new
    // numbers: axis 3 still stands at 5. `position y 9` therefore moves axis 4, and `limits Y -30
    // 30` leaves the minima at -20 -30. `device 9`, parted by a tab, answers address 0 as 09.
    const std::vector<Case> cases{
        {"warnings WT WT WV", "/1 0 warnings", "@01 0 OK IDLE WT 02 WT WV"},
        {"warnings none", "/1 0 warnings", "@01 0 OK IDLE -- 00"},
        {"position all 5", "/1 0 get pos", "@01 0 OK IDLE -- 5 5"},
        {"position 2 -7", "/1 0 get pos", "@01 0 OK IDLE -- 5 -7"},
        {"limits 0 -10 10", "/1 0 get limit.min", "@01 0 OK IDLE -- -10 -10"},
        {"limits 1 -20 20", "/1 0 get limit.max", "@01 0 OK IDLE -- 20 10"},
        {"park 1 2", "/1 0 tools parking state", "@01 0 OK IDLE -- 1 1"},
        {"unpark all", "/1 0 tools parking state", "@01 0 OK IDLE -- 0 0"},
        {"axes 3 4", "/1 3 get pos", "@01 3 OK IDLE -- 5"},
        // x and y are the first and second of the axes, whatever their numbers.
        {"park x", "/1 0 tools parking state", "@01 0 OK IDLE -- 1 0"},
        {"unpark X", "/1 3 tools parking state", "@01 3 OK IDLE -- 0"},
        {"position y 9", "/1 4 get pos", "@01 4 OK IDLE -- 9"},
        {"limits Y -30 30", "/1 0 get limit.min", "@01 0 OK IDLE -- -20 -30"},
        {"park y x", "/1 0 tools parking state", "@01 0 OK IDLE -- 1 1"},
        {"unpark all", "/1 0 tools parking state", "@01 0 OK IDLE -- 0 0"},
        {"device 7 7 2", "/2 4 get pos", "@02 4 OK IDLE -- 9"},
        {"device\t 9", "/0 0", "@09 0 OK IDLE -- 0"},
        {"speed 2e3", "/9 3 move abs 7", "@09 3 OK BUSY -- 0"},
        {"home-time 0", "/9 0 tools findrange", "@09 0 OK BUSY -- 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // The command must run before the question, as the expected answer shows its effect.
        EXPECT_EQ(Run(c.command), "ok");
        EXPECT_EQ(Ask(c.line), std::optional<std::string>(c.answer));
    }
    // The controller runs at each rate the driver may set, and at no other.
    std::string driverRates;
    for (const auto rate : kAcceptedBaudRates) {
        // The separator goes before each rate but the first, giving the form "9600, 19200, ...".
        driverRates += (driverRates.empty() ? "" : ", ") + std::to_string(rate);
    }
    EXPECT_EQ(ControllerSpeedList(", "), driverRates);
    // Each rate is taken and must show up in LineSpeed; the number just above it, such as 9601,
    // must be refused, so a rate is not rounded to a near one.
    for (const auto rate : kAcceptedBaudRates) {
        EXPECT_EQ(Run("baud " + std::to_string(rate)), "ok");
        EXPECT_EQ(controller_.LineSpeed(), rate);
        EXPECT_NE(Run("baud " + std::to_string(rate + 1)), "ok");
    }
    EXPECT_EQ(Run("baud 9600"), "ok");
    EXPECT_EQ(controller_.LineSpeed(), 9600);
    // Settings made in the table still hold here: `speed 2e3` is shown as 2000, and x and y follow
    // the new axis numbers 3 and 4.
    EXPECT_NE(Run("status").find("speed=2000 home-time=0 "), std::string::npos);
    EXPECT_NE(Run("status").find(" axes=3,4 x=3 y=4 "), std::string::npos);
}

TEST_F(Vocabulary, RefusedCommandsChangeNothing) {
    struct Refusal {
        const char* command;
        const char* answer;
    };
    // Command and fault names must match whole: `statusx`, `faultclear` and `fault clearx` are
    // unknown, not short forms with something after them. Several rows lie just outside a range:
    // `device 5 100` above 99, `home-time 3600001` one above its maximum, `baud 115201` one above
    // a rate. Others fail late in the line, such as `park x y xy`, whose first two axes are good.
    const std::vector<Refusal> refusals{
        {"", "error: empty command (try help)"},
        {" \t ", "error: empty command (try help)"},
        {"frobnicate", "error: unknown command 'frobnicate' (try help)"},
        {"statusx", "error: unknown command 'statusx' (try help)"},
        {"faultclear", "error: unknown command 'faultclear' (try help)"},
        {"status now", "error: status takes no arguments"},
        {"device", "error: device takes numbers from 1 to 99"},
        {"device 5 100", "error: device takes numbers from 1 to 99, not '100'"},
        {"baud 115201", "error: baud takes one of 9600, 19200, 38400, 57600, 115200"},
        {"axes 1", "error: axes takes two different numbers from 1 to 99"},
        {"axes 0 2", "error: axes takes two different numbers from 1 to 99"},
        {"position 1", "error: position takes AXIS and an integer position"},
        {"position 1 1000000000001", "error: position takes AXIS and an integer position"},
        {"position 9 5", "error: no axis '9'"},
        {"limits 1 5", "error: limits takes AXIS, MIN and MAX with MIN <= MAX"},
        {"limits z 1 5", "error: no axis 'z'"},
        {"park x y xy", "error: no axis 'xy'"},
        {"park", "error: park takes one or more axes"},
        {"unpark", "error: unpark takes one or more axes"},
        {"park 1 3", "error: no axis '3'"},
        {"warnings", "error: warnings takes flags or none"},
        {"warnings WR wv", "error: a warning flag is two capital letters, not 'wv'"},
        {"home-time 3600001", "error: home-time takes milliseconds (0 to 3600000)"},
        {"speed 1e16", "error: speed takes units per second above 0"},
        {"speed -5", "error: speed takes units per second above 0"},
        {"fault", "error: fault needs a name"},
        {"fault clearx",
         "error: unknown fault 'clearx' (the faults are refuse, as-device, as-axis, late, slow, "
         "bare-lf, overlong, trail, raw, "
         "lf-alone, silent, hangup)"},
        {"fault clear late silent", "error: fault clear takes at most one name"},
        {"fault clear sideways",
         "error: unknown fault 'sideways' (the faults are refuse, as-device, as-axis, late, slow, "
         "bare-lf, overlong, trail, raw, "
         "lf-alone, silent, hangup)"},
        {"power", "error: power takes on or off"},
        {"power on off", "error: power takes on or off"},
    };
    // Comparing the whole status line before and after catches a command that was refused but
    // partly carried out: `device 5 100` must not leave the device at 5.
    const std::string before = Run("status");
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(Run(refusal.command), refusal.answer) << refusal.command;
    }
    EXPECT_EQ(Run("status"), before);
}

TEST_F(Vocabulary, FaultTextIsTheRestOfTheLineAsItCame) {
    // Blanks before the command and between `count=1` and the text are dropped; the two blanks
    // inside the text stay. The literal holds a backslash and a t, which the fault turns into one
    // tab.
    EXPECT_EQ(Run("  fault raw count=1  a  b\\t"), "ok");
    // Options may also follow the value after a comma.
    EXPECT_EQ(Run("fault late 5,count=2"), "ok");
    EXPECT_NE(Run("status").find(
                  " faults=raw:a  b\\t:count=1:fired=0,late:5:count=2:fired=0 fired=none "),
              std::string::npos);
    // One delivery fires both faults: raw replaces the `x` with its text, and late uses up one of
    // its two times.
    EXPECT_EQ(faults_.Deliver("x").Bytes(), "a  b\t");
    const std::string status = Run("status");
    // Raw had a count of 1, so it is spent and gone from the list, while late has 1 left of 2. The
    // `fired=` totals still count the spent fault.
    EXPECT_NE(status.find(" faults=late:5:count=1:fired=1 fired=raw:1,late:1 pty="),
              std::string::npos)
        << status;
    // Clearing a fault that is no longer set is not an error.
    EXPECT_EQ(Run("fault clear raw"), "ok");
    // Without a name the command clears what remains, here the late fault.
    EXPECT_EQ(Run("fault clear"), "ok");
    EXPECT_EQ(faults_.Describe(), "none");
}

TEST_F(Vocabulary, TerminalAndProcessCommandsReachTheTarget) {
    EXPECT_EQ(Run("hangup"), "ok");
    EXPECT_EQ(Run("hangup"), "error: the pseudo-terminal is already closed");
    // Both hang-ups reached the target; the refusal comes from its answer that nothing was open.
    EXPECT_EQ(target_.hangUps, 2);
    EXPECT_NE(Run("status").find(" pty=closed "), std::string::npos);

    EXPECT_EQ(Run("reopen"), "ok /dev/pts/1");
    // The target's own words are passed on behind `error: `, so the user sees why the terminal
    // could not be opened.
    target_.reopenError = "posix_openpt: no more terminals";
    EXPECT_EQ(Run("reopen"), "error: posix_openpt: no more terminals");

    // Each number differs from the others, so two swapped fields would show: 12 lines, 3 clients,
    // 2 unsent answers.
    target_.status = LineStatus{"/dev/pts/4", 12, 3, 2};
    const std::string status = Run("status");
    EXPECT_TRUE(status.starts_with("ok device=1 axes=1,2 x=1 y=2 ")) << status;
    EXPECT_NE(status.find(
                  " faults=none fired=none pty=/dev/pts/4 lines=12 clients=3 baud=115200 power=on"),
              std::string::npos)
        << status;
    EXPECT_TRUE(status.ends_with(" unsent=2")) << status;

    EXPECT_EQ(Run("power off"), "ok");
    // Switching the power off drops the waiting answers once, which takes unsent from 2 to 0
    // below.
    EXPECT_EQ(target_.drops, 1);
    // Without power the controller gives no answer at all, not an error.
    EXPECT_EQ(Ask("/1 0"), std::nullopt);
    // Nothing is listed as dropped yet, because that list is made when the power comes on again.
    EXPECT_TRUE(Run("status").ends_with(" power=off power-on-dropped=none unsent=0"));

    // Checked before the command too, so that only `quit` itself can have set it.
    EXPECT_FALSE(target_.quit);
    EXPECT_EQ(Run("quit"), "ok");
    EXPECT_TRUE(target_.quit);
}

TEST_F(Vocabulary, PowerOnTellsWhatThePowerCycleDropped) {
    struct Cycle {
        const char* warnings;
        const char* answer;
        const char* statusField;
    };
    // Power-on sets WR by itself, so even `warnings none` ends with WR. In the first cycle WV and
    // WT go and WR, present before and after, is not listed as dropped. The answer parts the flags
    // with blanks, the status field with commas. The later cycles also show that the list is made
    // anew: WV,WT becomes none.
    for (const Cycle& cycle : std::vector<Cycle>{
             {"warnings WV WR WT",
              "ok warnings after power-on: WR (dropped by the power cycle: WV WT)",
              " power=on power-on-dropped=WV,WT unsent=0"},
             {"warnings WR", "ok warnings after power-on: WR (dropped by the power cycle: none)",
              " power=on power-on-dropped=none unsent=0"},
             {"warnings none", "ok warnings after power-on: WR (dropped by the power cycle: none)",
              " power=on power-on-dropped=none unsent=0"},
         }) {
        SCOPED_TRACE(cycle.warnings);
        EXPECT_EQ(Run(cycle.warnings), "ok");
        EXPECT_EQ(Run("power off"), "ok");
        // A second `power off` changes nothing and must not drop answers again; the count at the
        // end of the test relies on this.
        EXPECT_EQ(Run("power off"), "ok already off");
        EXPECT_EQ(Run("power on"), cycle.answer);
        EXPECT_TRUE(Run("status").ends_with(cycle.statusField)) << Run("status");
        EXPECT_EQ(Ask("/1 0 warnings"), "@01 0 OK IDLE WR 01 WR");
    }
    // Nothing is cycled while the power stays on, so the report stays as it was.
    EXPECT_EQ(Run("warnings WV"), "ok");
    EXPECT_EQ(Run("power on"), "ok already on; nothing changed");
    // WV is still there, as a real cycle would have replaced it with WR.
    EXPECT_EQ(Ask("/1 0 warnings"), "@01 0 OK IDLE WV 01 WV");
    // Three cycles, three drops: neither `power off` with the power already off nor `power on`
    // asked for another.
    EXPECT_EQ(target_.drops, 3);
}

TEST_F(Vocabulary, HelpIsOneLineNamingEveryCommandAndFault) {
    const std::string help = Run("help");
    EXPECT_TRUE(help.starts_with("ok commands: ")) << help;
    // The answer to a command is a single line, so the whole help has to do without line feeds.
    EXPECT_EQ(help.find('\n'), std::string::npos);
    // The forms are looked up with their arguments, so a change of a command's arguments has to be
    // made in the help as well.
    for (const char* name :
         {"device N...",
          "baud N",
          "axes A B",
          "position AXIS P",
          "limits AXIS MIN MAX",
          "park AXIS...",
          "unpark AXIS...",
          "warnings FLAG...|none",
          "home-time MS",
          "speed U",
          "fault FAULT",
          "fault clear [NAME]",
          "power off|on",
          "hangup",
          "reopen",
          "status",
          "help",
          "quit",
          "[skip=N] [count=M] [every=N | rate=P [seed=S]] [command=TEXT] [axis=N]",
          "AXIS is an axis number, x or y",
          "refuse",
          "as-device N",
          "as-axis N",
          "trail TEXT",
          "late MS",
          "slow MS",
          "bare-lf",
          "overlong [N]",
          "raw TEXT",
          "lf-alone",
          "silent"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

TEST(HelpText, RowsFitTheWidthWithDescriptionsInTheirColumn) {
    // The tables are checked as one text. The made-up last row has a form too wide for its column,
    // to reach the layout that puts the description below.
    const std::string rows = SettingOptionRows() + ControlVerbRows() + FaultOptionRows() +
                             FaultRows() +
                             HelpRow("--a-form-too-wide-for-its-column", "goes below");
    std::size_t start = 0;
    int lines = 0;
    while (start < rows.size()) {
        const std::size_t end = rows.find('\n', start);
        // This must stop the test: going on with npos, `end + 1` would wrap to 0 and the loop
        // would start over without end.
        ASSERT_NE(end, std::string::npos) << "the rows end with a line feed";
        const std::string line = rows.substr(start, end - start);
        EXPECT_LE(line.size(), kHelpWidth) << line;
        EXPECT_TRUE(line.starts_with("  ")) << line;
        // Descriptions start in their column: after the padding of a form, or on a line of
        // their own.
        const std::size_t padding = line[2] == ' ' ? 0 : line.find("  ", 2);
        if (padding != std::string::npos) {
            EXPECT_EQ(line.find_first_not_of(' ', padding), kHelpColumn) << line;
        }
        start = end + 1;
        ++lines;
    }
    // Guards against tables that come back nearly empty, for which the loop would have little to
    // check.
    EXPECT_GT(lines, 20);
    EXPECT_NE(rows.find("  --a-form-too-wide-for-its-column\n" + std::string(kHelpColumn, ' ') +
                        "goes below\n"),
              std::string::npos);
    // This form leaves just one blank before its description, so the loop's search for a double
    // blank does not find that gap.
    EXPECT_NE(rows.find("  --limits AXIS,MIN,MAX limit.min"), std::string::npos);
    // Wider still, this form stands alone on its line.
    EXPECT_NE(rows.find("  --warnings FLAG...|none\n"), std::string::npos);
    // The speeds are the driver's, filled in where the rows name them.
    EXPECT_EQ(rows.find("{speeds}"), std::string::npos);
    // The same list as the `baud` error gives, joined here with " or " instead of commas.
    EXPECT_NE(rows.find("line speed: " + ControllerSpeedList(" or ") + " (default"),
              std::string::npos);
    for (const FaultOption& option : FaultOptions()) {
        // The line feed and two blanks in front tie the match to the start of a row, so a mention
        // inside a description does not count.
        EXPECT_NE(rows.find("\n  " + std::string(option.form) + " "), std::string::npos)
            << option.form;
    }
}

}  // namespace
}  // namespace movra::sim::test
