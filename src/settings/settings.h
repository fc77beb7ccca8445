// The module-wide settings record, the settings file it is loaded from, and
// the facts about that file (its keys, defaults and accepted values) that the
// load walks and that tools read to explain it.
#pragma once

#include <cstdint>

namespace movra {

enum HomingMode : std::int32_t { HomeAlways = 0, HomeIfNecessary = 1, HomeNever = 2 };

inline constexpr int kPortNameUnits = 32;

struct StageSettings {
    char16_t portName[kPortNameUnits];  // at most 31 units and a terminator
    std::int32_t baudRate;
    std::int32_t deviceNumber;
    std::int32_t axisX;
    std::int32_t axisY;
    HomingMode homingMode;
};

// Filled by LoadSettings on every open; all zero before the first load.
extern StageSettings stageSettings;

// ---- The settings file's keys ------------------------------------------------

// The six settings, in the order the load reads them.
enum class SettingId : std::uint8_t { PortName, BaudRate, DeviceNumber, AxisX, AxisY, HomingMode };
inline constexpr int kSettingCount = 6;

enum class SettingForm : std::uint8_t {
    Text,     // the port name, kept in the record as read (cut to fit)
    Integer,  // a signed 32-bit integer; 0 counts as missing
    Word,     // one of kHomingWords, compared exactly
};

struct SettingKey {
    SettingId id;
    const char16_t* section;
    const char16_t* key;
    SettingForm form;
    int units;                    // Text and Word: units read, terminator included
    std::int32_t defaultValue;    // Integer: the value a missing entry takes
    const char16_t* defaultText;  // what a missing entry takes, and is written back
    bool ranged;                  // Integer: refused outside [minimum, maximum]
    std::int32_t minimum;
    std::int32_t maximum;
    const char16_t* refusalFormat;        // Integer: the notice for a refused value (%d)
    std::int32_t StageSettings::*number;  // Integer: where the value goes
};

inline constexpr int kHomingWordUnits = 16;

// The whole table; LoadSettings reads the keys in this order.
inline constexpr SettingKey kSettingKeys[kSettingCount] = {
    {SettingId::PortName, u"port", u"name", SettingForm::Text, kPortNameUnits, 0, u"COM1", false, 0,
     0, nullptr, nullptr},
    {SettingId::BaudRate, u"port", u"baudrate", SettingForm::Integer, 0, 115200, u"115200", false,
     0, 0, nullptr, &StageSettings::baudRate},
    {SettingId::DeviceNumber, u"device", u"number", SettingForm::Integer, 0, 1, u"1", true, 1, 99,
     u"Invalid device number \"%d\".\nValid device numbers are 1-99.",
     &StageSettings::deviceNumber},
    {SettingId::AxisX, u"device", u"axisX", SettingForm::Integer, 0, 2, u"2", true, 1, 9,
     u"Invalid axis number \"%d\".", &StageSettings::axisX},
    {SettingId::AxisY, u"device", u"axisY", SettingForm::Integer, 0, 1, u"1", true, 1, 9,
     u"Invalid axis number \"%d\".", &StageSettings::axisY},
    {SettingId::HomingMode, u"MM", u"home on startup", SettingForm::Word, kHomingWordUnits, 0,
     u"if necessary", false, 0, 0, nullptr, nullptr},
};

inline constexpr const SettingKey& KeyOf(SettingId id) {
    return kSettingKeys[static_cast<int>(id)];
}

struct HomingWord {
    const char16_t* text;
    HomingMode mode;
};

// The words of "home on startup", compared in this order.
inline constexpr HomingWord kHomingWords[] = {
    {u"always", HomeAlways}, {u"if necessary", HomeIfNecessary}, {u"never", HomeNever}};

inline constexpr char16_t kIdenticalAxesMessage[] = u"Axis numbers cannot be identical.";
inline constexpr char16_t kHomingWordRefusalFormat[] =
    u"Invalid home on startup value \"%s\".\nPossible values are \"always\", \"if necessary\", "
    u"and \"never\".";

// ---- Loading -------------------------------------------------------------------

enum class SettingsOutcome {
    Refused = 0,  // the operator has been shown why
    Loaded = 1,   // every setting is loaded and valid
};

enum class SettingsRefusal : std::uint8_t {
    None,
    FileAccess,     // the file could not be opened for reading and writing
    OutOfRange,     // refusedKey's value lies outside its accepted range
    IdenticalAxes,  // axisX equals axisY (refusedKey is AxisY, the last one read)
    UnknownWord,    // the homing word is none of kHomingWords
};

// What the load did with one key.
struct SettingReport {
    bool reached = false;         // the load came to this key and read it
    bool unreadable = false;      // the file could not be read: default used, nothing written
    bool defaultTaken = false;    // missing, empty or 0: the default took its place
    bool defaultWritten = false;  // ... and was written back
    char16_t text[kPortNameUnits] = {};  // the entry's text as the file holds it, cut to fit
    std::int32_t value = 0;  // Integer: the value used; Word: the HomingMode, -1 if none
};

// What a load did, key by key, for a tool that explains it; LoadSettings fills
// it only when asked, and then reads each entry's text once more.
struct SettingsLoadDetail {
    SettingReport keys[kSettingCount];
    SettingsRefusal refusal = SettingsRefusal::None;
    SettingId refusedKey = SettingId::PortName;  // when refusal is OutOfRange, IdenticalAxes
                                                 // or UnknownWord

    const SettingReport& Of(SettingId id) const { return keys[static_cast<int>(id)]; }
};

// Reads, defaults and validates the settings file at `settingsPath` into
// stageSettings.  With `detail`, also tells what it did with each key.
SettingsOutcome LoadSettings(const char16_t* settingsPath, SettingsLoadDetail* detail = nullptr);

// Shows `message` as a problem of the settings file at `settingsPath`.
void ShowSettingsError(const char16_t* message, const char16_t* settingsPath);

// ---- Where the file lives --------------------------------------------------------

inline constexpr char16_t kSettingsFolderName[] = u"Movra Technologies";
inline constexpr char16_t kSettingsFileName[] = u"MetaMorph.ini";

enum class SettingsPathStep : std::uint8_t {
    AppDataFolder,   // `path` becomes the user's application-data folder
    SettingsFolder,  // the settings folder is joined to it
    SettingsFile,    // the file name is joined to that
};

// One step toward the settings file's path, in `path` (platform::kPathUnits
// units).  The driver takes the three in order, creating the folder between
// the second and the third.  False when the folder cannot be found or the
// name does not fit (`path` is then unchanged).
bool BuildSettingsPath(char16_t* path, SettingsPathStep step);

}  // namespace movra
