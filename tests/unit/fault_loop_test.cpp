// Runs each scenario with the 1st platform call failing, then the 2nd, and
// so on until a run completes with no failure fired.  Every run must end in
// a result and notices that fit the failure, leak no port, keep the
// settings file whole, and leave the driver working once the fault is gone.
#include <gtest/gtest.h>

#include <movra/driver.h>

#include <functional>
#include <set>
#include <string>

#include "scripted_world.h"
#include "texts.h"

namespace movra::unit {
namespace {

using namespace texts;

// A controller that needs homing, homes in three polls and answers every
// other command with a plain reply.
std::string HomingController(const std::string& line, int& polls) {
    // WR stands both in the flag field and in the data, so an "if necessary" open goes on to home
    // instead of stopping after this exchange.
    if (line == "/1 0 warnings\n") {
        return "@01 0 OK IDLE WR 01 WR\r\n";
    }
    // Each start of homing restarts the poll count, so a repeated open sees the full BUSY, BUSY,
    // IDLE sequence again. The WR flag in this reply also brings the warnings clear command into
    // the run, which adds more calls that can fail.
    if (line == "/1 0 tools findrange\n") {
        polls = 0;
        return "@01 0 OK BUSY WR 0\r\n";
    }
    // The cleared list names WR and neither WV nor WT. A supply warning would raise a notice that
    // no scenario here allows.
    if (line == "/1 0 warnings clear\n") {
        return "@01 0 OK IDLE -- 01 WR\r\n";
    }
    // The count goes up before the comparison: polls 1 and 2 answer BUSY, poll 3 answers IDLE.
    if (line == "/1 0 \n") {
        return ++polls < 3 ? "@01 0 OK BUSY -- 0\r\n" : "@01 0 OK IDLE -- 0\r\n";
    }
    if (line.find("get limit.min") != std::string::npos) {
        return "@01 2 OK IDLE -- 100\r\n";
    }
    if (line.find("get limit.max") != std::string::npos) {
        return "@01 2 OK IDLE -- 9000\r\n";
    }
    if (line.find("get pos") != std::string::npos) {
        return "@01 2 OK IDLE -- 1234\r\n";
    }
    return "@01 2 OK IDLE -- 0\r\n";
}

struct Scenario {
    const char* name;
    std::u16string homing;
    bool partialSettings;  // defaults get written during the open
    // The axis call under test after a clean open; empty for open scenarios.
    std::function<int(DriverHandle)> call;
    std::set<std::string> allowedNotices;  // "caption|text" prefixes
};

class FaultLoopTest : public DriverTest {
  public:
    // One test body makes many runs while gtest calls SetUp only once, so each run calls it again
    // before building its settings and port.
    void Arrange(const Scenario& s) {
        SetUp();
        Entries entries = Complete(s.homing);
        // Leaving out axisX and baudrate gives the open defaults to write, so the write calls come
        // under fault too. The homing mode stays set, because the scenario depends on it.
        if (s.partialSettings) {
            entries.erase({u"device", u"axisX"});
            entries.erase({u"MM", u"home on startup"});
            entries[{u"MM", u"home on startup"}] = s.homing;
            entries.erase({u"port", u"baudrate"});
        }
        WriteSettings(entries);
        // The snapshot is taken after the removals, so the later check does not demand the entries
        // left out here.
        before = entries;
        fake::Port& port = World().AddPort(kCom1);
        port.responder = [this](const std::string& line) { return HomingController(line, polls); };
    }

    // Every entry present before is still there with its value.
    void ExpectSettingsWhole() {
        const auto& now = World().files[kSettingsFile];
        // The comparison runs one way: entries added by the open are accepted, a lost or changed
        // one is not.
        for (const auto& [where, value] : before) {
            auto it = now.find(where);
            ASSERT_NE(it, now.end()) << fake::Narrow(where.second);
            EXPECT_EQ(it->second, value);
        }
    }

    // Calling rfind with position 0 tests only the start of the notice, as the text may go on with
    // a path or other detail. An empty allowed set makes any notice a failure.
    void ExpectNoticesAllowed(const Scenario& s) {
        for (const std::string& notice : NoticeTexts()) {
            bool allowed = false;
            for (const std::string& prefix : s.allowedNotices) {
                allowed = allowed || notice.rfind(prefix, 0) == 0;
            }
            EXPECT_TRUE(allowed) << notice;
        }
    }

    Entries before;
    int polls = 0;
};

// For each scenario and fault mode, n grows until a run ends without a fault. If the work makes 3
// platform calls, runs 1 to 3 each meet a fault, run 4 is clean and the counter ends at 4.
TEST_F(FaultLoopTest, EveryPlatformCallMayFail) {
    const std::set<std::string> openNotices = {
        "|Could not access %APPDATA%/",
        "|Could not create directory ",
        "|Could not access Movra stage configuration file ",
        "|Failed to connect to the Movra stage on COM1.",
        "Homing Error|" + kCommunicationError,
    };
    const Scenario scenarios[] = {
        {"open, always homing", u"always", true, nullptr, openNotices},
        {"open, homing if necessary", u"if necessary", true, nullptr, openNotices},
        {"open, never homing", u"never", true, nullptr, openNotices},
        {"usage",
         u"never",
         false,
         [](DriverHandle h) {
             int usage = 0;
             return ContinuousGetUsage(h, 1, &usage);
         },
         {}},
        {"position",
         u"never",
         false,
         [](DriverHandle h) {
             double position = 0;
             return ContinuousGetPosition(h, 0, &position);
         },
         {}},
        {"range",
         u"never",
         false,
         [](DriverHandle h) {
             double minimum = 0, maximum = 0;
             return ContinuousGetRange(h, 1, &minimum, &maximum);
         },
         {"Failed to Get Range|" + kCommunicationError}},
        {"move",
         u"never",
         false,
         [](DriverHandle h) { return ContinuousSetPosition(h, 0, 5000.0); },
         {"Failed to Get Range|" + kCommunicationError,
          "Failed to Set Position|" + kCommunicationError}},
    };
    for (const Scenario& s : scenarios) {
        // A single fault tests what happens when later calls, such as cleanup, work again; a
        // lasting one makes those fail too.
        for (bool fromThenOn : {false, true}) {
            int runs = 0;
            for (std::uint64_t n = 1;; ++n) {
                SCOPED_TRACE(std::string(s.name) + (fromThenOn ? ", from then on" : ", once") +
                             ", call " + std::to_string(n));
                // The loop has no end condition of its own; this bound stops it if faults keep
                // firing.
                ASSERT_LT(n, 500u) << "the scenario never completed";
                Arrange(s);
                DriverHandle handle = MOVRA_NO_DRIVER;
                if (s.call) {
                    ASSERT_EQ(OpenDriver(&handle), 1);
                    ASSERT_NE(handle, MOVRA_NO_DRIVER);
                    // callCount already includes the open, so n counts from the call under test:
                    // after 30 calls, n = 2 fails number 32.
                    World().failAt = World().callCount + n;
                } else {
                    World().failAt = n;
                }
                World().failFromThenOn = fromThenOn;

                int result = 0;
                if (s.call) {
                    result = s.call(handle);
                } else {
                    result = OpenDriver(&handle);
                }
                const bool fired = World().firedAt != 0;
                ++runs;

                EXPECT_TRUE(result == 0 || result == 1);
                ExpectNoticesAllowed(s);
                ExpectSettingsWhole();
                if (s.call) {
                    EXPECT_EQ(World().OpenPortCount(), 1);  // the driver stays open
                } else if (handle == MOVRA_NO_DRIVER) {
                    EXPECT_EQ(World().OpenPortCount(), 0);  // nothing leaked
                } else {
                    EXPECT_EQ(World().OpenPortCount(), 1);
                    EXPECT_NE(World().PortFor(handle), nullptr);
                }
                if (!fired) {
                    EXPECT_EQ(result, 1);
                    EXPECT_TRUE(World().notices.empty());
                    break;
                }

                // With the fault gone, the same work succeeds.
                World().failAt = 0;
                World().notices.clear();
                if (s.call) {
                    EXPECT_EQ(s.call(handle), 1);
                } else {
                    // An open may have succeeded despite the fault; its driver is closed so that
                    // the retry starts with no driver open.
                    if (handle != MOVRA_NO_DRIVER) {
                        CloseDriver(handle);
                    }
                    handle = MOVRA_NO_DRIVER;
                    EXPECT_EQ(OpenDriver(&handle), 1);
                    EXPECT_NE(handle, MOVRA_NO_DRIVER);
                }
                EXPECT_TRUE(World().notices.empty());
            }
            // Only the catalogue-like usage query makes no platform call.
            EXPECT_EQ(runs > 1, std::string(s.name) != "usage") << s.name;
        }
    }
}

}  // namespace
}  // namespace movra::unit
