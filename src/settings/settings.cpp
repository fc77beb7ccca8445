#include "settings/settings.h"

#include "notices/notices.h"
#include "platform/platform.h"

namespace movra {

StageSettings stageSettings{};

namespace {

constexpr int kMessageUnits = 512;
constexpr int kHomingWordUnits = 16;
constexpr char16_t kSettingsCaption[] = u"Invalid Movra Configuration File";

bool SameText(const char16_t* a, const char16_t* b) {
    for (; *a != u'\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

void CopyText(char16_t* destination, int size, const char16_t* source) {
    int i = 0;
    for (; i + 1 < size && source[i] != u'\0'; ++i) {
        destination[i] = source[i];
    }
    destination[i] = u'\0';
}

// Reads an integer setting; a missing entry, or one that reads as 0, takes
// the default, which is written back.  When the file could not be read the
// default is used but not written: the entry may well be there.
std::int32_t LoadInt(const char16_t* section, const char16_t* key, std::int32_t fallback,
                     const char16_t* fallbackText, const char16_t* path) {
    std::int32_t value = 0;
    const bool read = platform::ReadSettingInt(section, key, path, value);
    if (value == 0) {
        value = fallback;
        if (read) {
            // A lost default is applied again by the next load.
            platform::WriteSettingText(section, key, fallbackText, path);
        }
    }
    return value;
}

// Reads a text setting; a missing or empty one takes the default, which is
// written back unless the file could not be read.
void LoadText(const char16_t* section, const char16_t* key, char16_t* value, int size,
              const char16_t* fallback, const char16_t* path) {
    const int units = platform::ReadSettingText(section, key, value, size, path);
    if (units <= 0) {
        CopyText(value, size, fallback);
        if (units == 0) {
            platform::WriteSettingText(section, key, fallback, path);
        }
    }
}

SettingsOutcome RefuseWithNumber(const char16_t* format, std::int32_t value, const char16_t* path) {
    char16_t message[kMessageUnits];
    FormatNotice(message, format, {value});
    ShowSettingsError(message, path);
    return SettingsOutcome::Refused;
}

}  // namespace

void ShowSettingsError(const char16_t* message, const char16_t* settingsPath) {
    char16_t text[kMessageUnits];
    FormatNotice(text, u"%s\nProblem in file %s", {message, settingsPath});
    ShowNotice(text, kSettingsCaption);
}

SettingsOutcome LoadSettings(const char16_t* settingsPath) {
    StageSettings& s = stageSettings;

    if (!platform::TestSettingsFileAccess(settingsPath)) {
        char16_t message[kMessageUnits];
        FormatNotice(message, kSettingsAccessFormat, {settingsPath});
        ShowNotice(message, nullptr);
        return SettingsOutcome::Refused;
    }

    LoadText(u"port", u"name", s.portName, kPortNameUnits, u"COM1", settingsPath);

    s.baudRate = LoadInt(u"port", u"baudrate", 115200, u"115200", settingsPath);

    s.deviceNumber = LoadInt(u"device", u"number", 1, u"1", settingsPath);
    if (s.deviceNumber < 1 || s.deviceNumber > 99) {
        return RefuseWithNumber(u"Invalid device number \"%d\".\nValid device numbers are 1-99.",
                                s.deviceNumber, settingsPath);
    }

    s.axisX = LoadInt(u"device", u"axisX", 2, u"2", settingsPath);
    if (s.axisX < 1 || s.axisX > 9) {
        return RefuseWithNumber(u"Invalid axis number \"%d\".", s.axisX, settingsPath);
    }

    s.axisY = LoadInt(u"device", u"axisY", 1, u"1", settingsPath);
    if (s.axisY < 1 || s.axisY > 9) {
        return RefuseWithNumber(u"Invalid axis number \"%d\".", s.axisY, settingsPath);
    }

    if (s.axisX == s.axisY) {
        ShowSettingsError(u"Axis numbers cannot be identical.", settingsPath);
        return SettingsOutcome::Refused;
    }

    char16_t word[kHomingWordUnits];
    LoadText(u"MM", u"home on startup", word, kHomingWordUnits, u"if necessary", settingsPath);

    struct Word {
        const char16_t* text;
        HomingMode mode;
    };
    static constexpr Word kWords[] = {
        {u"always", HomeAlways}, {u"if necessary", HomeIfNecessary}, {u"never", HomeNever}};
    for (const Word& candidate : kWords) {
        if (SameText(word, candidate.text)) {
            s.homingMode = candidate.mode;
            return SettingsOutcome::Loaded;
        }
    }

    char16_t message[kMessageUnits];
    FormatNotice(message,
                 u"Invalid home on startup value \"%s\".\nPossible values are \"always\", \"if "
                 u"necessary\", and \"never\".",
                 {word});
    ShowSettingsError(message, settingsPath);
    return SettingsOutcome::Refused;
}

}  // namespace movra
