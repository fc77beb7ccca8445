/*
 * Loads the settings file through LoadSettings on the simulated platform and checks four things:
 * the outcome, the shared stageSettings record, the entries written back and the notices shown.
 * Keys are handled one at a time in a fixed order, each value being stored before it is checked,
 * so a refusal leaves the earlier fields new and the later ones old. Tests make this visible by
 * starting from a record whose values differ from those in the file. Some tests also pass a
 * SettingsLoadDetail, which reports per key what was read, used and written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "outcomes.h"
#include "scripted_world.h"
#include "settings/settings.h"

namespace movra::unit {
namespace {

class LoadSettingsTest : public DriverTest {
  protected:
    SettingsOutcome Load() { return LoadSettings(kSettingsFile.c_str()); }

    // Turns each recorded write into "section/key=value" and keeps the order, so one comparison
    // checks which defaults were written and in what sequence.
    std::vector<std::string> Writes() const {
        std::vector<std::string> out;
        for (const auto& w : fake::TheWorld().settingWrites) {
            out.push_back(fake::Narrow(w.section + u"/" + w.key + u"=" + w.value));
        }
        return out;
    }

    // A record that an earlier load left behind, so that a test can see
    // which fields a failed load rewrote.
    static StageSettings Earlier() {
        StageSettings s{};
        // Copies the terminating zero too, as sizeof the literal covers 4 units of 2 bytes, 8 in
        // all.
        std::memcpy(s.portName, u"OLD", sizeof u"OLD");
        // This value and those below differ from both the defaults and Complete(), so any field
        // still holding one was not rewritten.
        s.baudRate = 57600;
        s.deviceNumber = 42;
        s.axisX = 7;
        s.axisY = 8;
        s.homingMode = HomeAlways;
        return s;
    }
};

TEST_F(LoadSettingsTest, EmptyFileTakesEveryDefaultAndWritesThemInOrder) {
    // The file exists but holds no entries, so each of the six keys falls back to its default.
    WriteSettings({});
    ASSERT_EQ(Load(), SettingsOutcome::Loaded);
    EXPECT_EQ(std::u16string(stageSettings.portName), u"COM1");
    EXPECT_EQ(stageSettings.baudRate, 115200);
    EXPECT_EQ(stageSettings.deviceNumber, 1);
    EXPECT_EQ(stageSettings.axisX, 2);
    EXPECT_EQ(stageSettings.axisY, 1);
    EXPECT_EQ(stageSettings.homingMode, HomeIfNecessary);
    // The order of writes is the order in which the keys are read, since a default is written as
    // soon as its key is found missing.
    EXPECT_EQ(Writes(),
              (std::vector<std::string>{"port/name=COM1", "port/baudrate=115200", "device/number=1",
                                        "device/axisX=2", "device/axisY=1",
                                        "MM/home on startup=if necessary"}));
    EXPECT_TRUE(World().notices.empty());

    // The defaults are now present: a second load writes nothing.
    World().settingWrites.clear();
    // Cleared so that the values checked below must come from the file and cannot be left over
    // from the first load.
    stageSettings = StageSettings{};
    ASSERT_EQ(Load(), SettingsOutcome::Loaded);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(stageSettings.axisX, 2);
    EXPECT_EQ(stageSettings.homingMode, HomeIfNecessary);
}

TEST_F(LoadSettingsTest, MissingFileIsCreatedAndDefaulted) {
    // Only the folder is put in place; the load has to bring the file into being before it can
    // write the defaults to it.
    World().folders.insert(kFolder);
    ASSERT_EQ(Load(), SettingsOutcome::Loaded);
    EXPECT_EQ(World().files.count(kSettingsFile), 1u);
    EXPECT_EQ(Writes().size(), 6u);
}

// Deliberate: 0 is never a valid value of these settings, so an entry that
// reads as 0 takes the default like a missing one.
TEST_F(LoadSettingsTest, EmptyOrZeroEntriesCountAsMissing) {
    // "always" is not the default, so the last check of this test can tell a value that was read
    // from one that was filled in.
    Entries entries = Complete(u"always");
    entries[{u"port", u"name"}] = u"";
    entries[{u"port", u"baudrate"}] = u"0";
    entries[{u"device", u"axisY"}] = u"0";
    WriteSettings(entries);
    ASSERT_EQ(Load(), SettingsOutcome::Loaded);
    // The device number, the X axis and the homing word hold usable values and so must not appear
    // among the writes.
    EXPECT_EQ(Writes(), (std::vector<std::string>{"port/name=COM1", "port/baudrate=115200",
                                                  "device/axisY=1"}));
    EXPECT_EQ(stageSettings.homingMode, HomeAlways);
}

// Neither value is an error at this stage: a port name is cut to 31 units, and a baud rate is
// taken as it stands if it is not 0.
TEST_F(LoadSettingsTest, LongTextsAreCutWithoutComplaint) {
    Entries entries = Complete();
    entries[{u"port", u"name"}] = std::u16string(40, u'P');
    entries[{u"port", u"baudrate"}] = u"300";  // refused later, when the port is set up
    WriteSettings(entries);
    ASSERT_EQ(Load(), SettingsOutcome::Loaded);
    EXPECT_EQ(std::u16string(stageSettings.portName), std::u16string(31, u'P'));
    EXPECT_EQ(stageSettings.baudRate, 300);
    // The shortened name stays in memory only; the file keeps its 40 units.
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(World().notices.empty());
}

// One refused file with everything it must leave behind: the notice, the defaults already written,
// the record and the detail's account of the refusal.
struct Refusal {
    const char* name;
    Entries entries;
    std::string message;  // before "\nProblem in file <path>"
    std::vector<std::string> writes;
    // The record afterwards, starting from Earlier().
    std::u16string portName;
    // Fields up to and including the refused one hold the new values, even the invalid one; fields
    // after it keep those of Earlier(). With device number 100 the record therefore ends up with
    // 100, 7 and 8.
    std::int32_t baudRate, deviceNumber, axisX, axisY;
    HomingMode homingMode;
    SettingsRefusal refusal;  // as the load's detail names it
    // The key being handled when the load stopped. For identical axes this is AxisY, because the
    // clash can be seen only once the second axis is known.
    SettingId refusedKey;
};

// Builds a variant of the given entries, which it takes by value so that the caller's set stays as
// it is. Values are replaced before keys are removed.
Entries With(Entries entries,
             std::initializer_list<std::pair<const char16_t*, const char16_t*>> keys,
             std::initializer_list<const char16_t*> removed = {}) {
    for (const auto& [key, value] : keys) {
        for (auto& [where, old] : entries) {
            // Matches the key name alone and ignores the section, which works because no two
            // sections in Complete() share a key name. A name that is not present changes nothing;
            // this function does not add entries.
            if (where.second == key) {
                old = value;
            }
        }
    }
    for (const char16_t* key : removed) {
        std::erase_if(entries, [&](const auto& e) { return e.first.second == key; });
    }
    return entries;
}

// Runs each refused file twice, without and with a detail object, and requires the same effects
// both times, so that asking for the detail cannot alter the load.
TEST_F(LoadSettingsTest, InvalidValuesAreRefusedWithTheirNotice) {
    // "never" differs from the HomeAlways of Earlier(), so a homing mode that is still HomeAlways
    // shows that the word was not applied.
    const Entries base = Complete(u"never");
    // Some rows also remove later keys: with device number 100 and no X axis, nothing is written,
    // as the load stops before it gets there. The reverse holds when the X axis is missing and Y
    // is 2: the default X of 2 is written first, then clashes, and stays in the file. A number too
    // large for 32 bits is held at 2147483647, and the notice quotes that value, not the text. The
    // homing word is cut to 15 units, which "if necessary, p" fills exactly.
    const Refusal cases[] = {
        {"device number 100",
         With(base, {{u"number", u"100"}}, {u"axisX", u"home on startup"}),
         "Invalid device number \"100\".\nValid device numbers are 1-99.",
         {},
         u"COM1",
         115200,
         100,
         7,
         8,
         HomeAlways,
         SettingsRefusal::OutOfRange,
         SettingId::DeviceNumber},
        {"negative device number",
         With(base, {{u"number", u"-5"}}),
         "Invalid device number \"-5\".\nValid device numbers are 1-99.",
         {},
         u"COM1",
         115200,
         -5,
         7,
         8,
         HomeAlways,
         SettingsRefusal::OutOfRange,
         SettingId::DeviceNumber},
        {"device number beyond 32 bits",
         With(base, {{u"number", u"99999999999"}}),
         "Invalid device number \"2147483647\".\nValid device numbers are 1-99.",
         {},
         u"COM1",
         115200,
         2147483647,
         7,
         8,
         HomeAlways,
         SettingsRefusal::OutOfRange,
         SettingId::DeviceNumber},
        {"x axis 10",
         With(base, {{u"axisX", u"10"}}, {u"axisY"}),
         "Invalid axis number \"10\".",
         {},
         u"COM1",
         115200,
         1,
         10,
         8,
         HomeAlways,
         SettingsRefusal::OutOfRange,
         SettingId::AxisX},
        {"y axis 10",
         With(base, {{u"axisY", u"10"}}),
         "Invalid axis number \"10\".",
         {},
         u"COM1",
         115200,
         1,
         2,
         10,
         HomeAlways,
         SettingsRefusal::OutOfRange,
         SettingId::AxisY},
        {"both axes 3",
         With(base, {{u"axisX", u"3"}, {u"axisY", u"3"}}),
         "Axis numbers cannot be identical.",
         {},
         u"COM1",
         115200,
         1,
         3,
         3,
         HomeAlways,
         SettingsRefusal::IdenticalAxes,
         SettingId::AxisY},
        {"y axis 2 and no x axis",
         With(base, {{u"axisY", u"2"}}, {u"axisX"}),
         "Axis numbers cannot be identical.",
         {"device/axisX=2"},
         u"COM1",
         115200,
         1,
         2,
         2,
         HomeAlways,
         SettingsRefusal::IdenticalAxes,
         SettingId::AxisY},
        {"x axis 1 and no y axis",
         With(base, {{u"axisX", u"1"}}, {u"axisY"}),
         "Axis numbers cannot be identical.",
         {"device/axisY=1"},
         u"COM1",
         115200,
         1,
         1,
         1,
         HomeAlways,
         SettingsRefusal::IdenticalAxes,
         SettingId::AxisY},
        {"homing word in other case",
         With(base, {{u"home on startup", u"Always"}}),
         "Invalid home on startup value \"Always\".\nPossible values are \"always\", \"if "
         "necessary\", and \"never\".",
         {},
         u"COM1",
         115200,
         1,
         2,
         1,
         HomeAlways,
         SettingsRefusal::UnknownWord,
         SettingId::HomingMode},
        {"unknown homing word",
         With(base, {{u"home on startup", u"yes"}}),
         "Invalid home on startup value \"yes\".\nPossible values are \"always\", \"if "
         "necessary\", and \"never\".",
         {},
         u"COM1",
         115200,
         1,
         2,
         1,
         HomeAlways,
         SettingsRefusal::UnknownWord,
         SettingId::HomingMode},
        {"homing word cut to 15 units",
         With(base, {{u"home on startup", u"if necessary, please"}}),
         "Invalid home on startup value \"if necessary, p\".\nPossible values are \"always\", "
         "\"if necessary\", and \"never\".",
         {},
         u"COM1",
         115200,
         1,
         2,
         1,
         HomeAlways,
         SettingsRefusal::UnknownWord,
         SettingId::HomingMode},
        {"defaults written before the refusal stay",
         With(base, {{u"number", u"0"}, {u"axisX", u"11"}}, {u"name"}),
         "Invalid axis number \"11\".",
         {"port/name=COM1", "device/number=1"},
         u"COM1",
         115200,
         1,
         11,
         8,
         HomeAlways,
         SettingsRefusal::OutOfRange,
         SettingId::AxisX},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Must follow SetUp, which resets the record to its initial state.
        stageSettings = Earlier();
        WriteSettings(c.entries);
        EXPECT_EQ(Load(), SettingsOutcome::Refused);
        EXPECT_EQ(NoticeTexts(),
                  (std::vector<std::string>{"Invalid Movra Configuration File|" + c.message +
                                            "\nProblem in file " + fake::Narrow(kSettingsFile)}));
        EXPECT_EQ(Writes(), c.writes);
        EXPECT_EQ(std::u16string(stageSettings.portName), c.portName);
        EXPECT_EQ(stageSettings.baudRate, c.baudRate);
        EXPECT_EQ(stageSettings.deviceNumber, c.deviceNumber);
        EXPECT_EQ(stageSettings.axisX, c.axisX);
        EXPECT_EQ(stageSettings.axisY, c.axisY);
        EXPECT_EQ(stageSettings.homingMode, c.homingMode);
        // A value that is present, valid or not, is never replaced in the file.
        for (const auto& [where, value] : c.entries) {
            // An entry of "0" counts as missing and may be replaced by its default, as happens to
            // the device number in the last row.
            if (value != u"0") {
                EXPECT_EQ(World().files[kSettingsFile][where], value);
            }
        }

        // Asked for its detail, the load does the same and names the refusal.
        const std::vector<std::string> notices = NoticeTexts();
        const std::vector<std::string> writes = Writes();
        // A full copy of the world, needed because the SetUp below wipes the one that the first
        // load worked on.
        const fake::World plain = World();
        SetUp();
        stageSettings = Earlier();
        WriteSettings(c.entries);
        SettingsLoadDetail detail;
        EXPECT_EQ(LoadSettings(kSettingsFile.c_str(), &detail), SettingsOutcome::Refused);
        EXPECT_EQ(NoticeTexts(), notices);
        EXPECT_EQ(Writes(), writes);
        // Compares the complete files, so a difference in any stored entry would show, not just
        // one in the list of writes.
        EXPECT_EQ(World().files, plain.files);
        EXPECT_EQ(stageSettings.deviceNumber, c.deviceNumber);
        EXPECT_EQ(stageSettings.homingMode, c.homingMode);
        EXPECT_EQ(detail.refusal, c.refusal);
        EXPECT_EQ(detail.refusedKey, c.refusedKey);
        // The keys after the refused one are not read.
        for (int i = static_cast<int>(c.refusedKey) + 1; i < kSettingCount; ++i) {
            EXPECT_FALSE(detail.keys[i].reached) << i;
        }
        EXPECT_TRUE(detail.Of(c.refusedKey).reached);
    }
}

// Mixes the ways a key can turn out: a text cut short, a zero, a number with a leading zero, a
// missing entry and ordinary values.
TEST_F(LoadSettingsTest, DetailTellsWhatWasReadUsedAndWritten) {
    Entries entries = Complete(u"always");
    entries[{u"port", u"name"}] = std::u16string(40, u'P');
    entries[{u"port", u"baudrate"}] = u"0";
    entries[{u"device", u"number"}] = u"07";
    entries.erase({u"device", u"axisY"});
    WriteSettings(entries);
    SettingsLoadDetail detail;
    ASSERT_EQ(LoadSettings(kSettingsFile.c_str(), &detail), SettingsOutcome::Loaded);
    EXPECT_EQ(detail.refusal, SettingsRefusal::None);

    struct Expected {
        SettingId id;
        std::u16string text;
        std::int32_t value;
        bool defaultTaken;
    };
    // The text column is what was read and the value column what is in force, so the baud rate
    // shows "0" next to 115200. "07" is kept as written but counts as 7, and the port name, being
    // text, reports the value 0.
    const Expected expected[] = {
        {SettingId::PortName, std::u16string(31, u'P'), 0, false},
        {SettingId::BaudRate, u"0", 115200, true},
        {SettingId::DeviceNumber, u"07", 7, false},
        {SettingId::AxisX, u"2", 2, false},
        {SettingId::AxisY, u"", 1, true},
        {SettingId::HomingMode, u"always", HomeAlways, false},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(static_cast<int>(e.id));
        const SettingReport& report = detail.Of(e.id);
        EXPECT_TRUE(report.reached);
        EXPECT_FALSE(report.unreadable);
        EXPECT_EQ(std::u16string(report.text), e.text);
        EXPECT_EQ(report.value, e.value);
        EXPECT_EQ(report.defaultTaken, e.defaultTaken);
        // On a platform where writes succeed, taking a default and writing it go together; the
        // test with an unreadable file shows them apart.
        EXPECT_EQ(report.defaultWritten, e.defaultTaken);
    }
    EXPECT_EQ(Writes(), (std::vector<std::string>{"port/baudrate=115200", "device/axisY=1"}));
}

// Covers two different failures: a file that fails the access test is refused outright, while one
// that passes it but cannot be read still loads, with defaults.
TEST_F(LoadSettingsTest, DetailTellsOfAnInaccessibleOrUnreadableFile) {
    WriteSettings(Complete());
    World().inaccessibleFiles.insert(kSettingsFile);
    SettingsLoadDetail detail;
    EXPECT_EQ(LoadSettings(kSettingsFile.c_str(), &detail), SettingsOutcome::Refused);
    EXPECT_EQ(detail.refusal, SettingsRefusal::FileAccess);
    // The port name is the first key, so if it was not reached, no key was.
    EXPECT_FALSE(detail.Of(SettingId::PortName).reached);

    SetUp();
    WriteSettings(Complete());
    World().failAt = 2;  // every read after the access test
    // Without this only call number 2, the read of the port name, would fail and the other keys
    // would be read normally.
    World().failFromThenOn = true;
    ASSERT_EQ(LoadSettings(kSettingsFile.c_str(), &detail), SettingsOutcome::Loaded);
    for (const SettingReport& report : detail.keys) {
        EXPECT_TRUE(report.unreadable);
        EXPECT_TRUE(report.defaultTaken);
        // The default is used in memory but not reported as written, since the file may well hold
        // an entry that could not be read.
        EXPECT_FALSE(report.defaultWritten);
    }
}

TEST_F(LoadSettingsTest, InaccessibleFileIsRefusedAndNothingChanges) {
    // An empty file would normally cause six default writes, so the empty list of writes below
    // shows that the load stopped at the access test.
    WriteSettings({});
    World().inaccessibleFiles.insert(kSettingsFile);
    stageSettings = Earlier();
    EXPECT_EQ(Load(), SettingsOutcome::Refused);
    ASSERT_EQ(World().notices.size(), 1u);
    // Looks at the notice itself, because NoticeTexts shows only the caption's text and does not
    // report this flag.
    EXPECT_FALSE(World().notices[0].hasCaption);
    EXPECT_EQ(fake::Narrow(World().notices[0].text),
              "Could not access Movra stage configuration file " + fake::Narrow(kSettingsFile));
    EXPECT_TRUE(Writes().empty());
    // Still the number from Earlier(): unlike a refused value, a refused file leaves the record
    // untouched.
    EXPECT_EQ(stageSettings.deviceNumber, 42);
    EXPECT_EQ(std::u16string(stageSettings.portName), u"OLD");
}

// Deliberate: the default is in force all the same, and the next load writes
// it again; the operator has nothing to do about it.
TEST_F(LoadSettingsTest, FailedDefaultWriteGoesUnnoticed) {
    WriteSettings({});
    // The countdown fails the third platform call: after the access test and
    // the read of the port name comes its default's write.
    World().failAt = 3;
    ASSERT_EQ(Load(), SettingsOutcome::Loaded);
    // Index 2 is the third call. This confirms that the failure hit the intended write; if the
    // order of calls changed, the test would otherwise be checking something else.
    EXPECT_EQ(World().calls[2], fake::Call::WriteSettingText);
    EXPECT_EQ(std::u16string(stageSettings.portName), u"COM1");
    EXPECT_TRUE(World().notices.empty());
    // The entry is still absent, which is why a later load finds it missing and tries the write
    // again.
    EXPECT_EQ(World().files[kSettingsFile].count({u"port", u"name"}), 0u);
}

TEST_F(LoadSettingsTest, UnreadableFileTakesDefaultsWithoutOverwritingEntries) {
    // The stored "always" differs from the default "if necessary", so the homing check below shows
    // that the default was used although the file holds a valid word.
    WriteSettings(Complete(u"always"));
    World().failAt = 2;  // the port name's read, after the access test
    World().failFromThenOn = true;
    ASSERT_EQ(Load(), SettingsOutcome::Loaded);
    EXPECT_EQ(std::u16string(stageSettings.portName), u"COM1");
    EXPECT_EQ(stageSettings.homingMode, HomeIfNecessary);
    EXPECT_TRUE(Writes().empty());
    // The complete set of entries must survive: a passing read failure must not cost the operator
    // the stored configuration.
    EXPECT_EQ(World().files[kSettingsFile], Complete(u"always"));
}

}  // namespace
}  // namespace movra::unit
