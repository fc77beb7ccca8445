#include "settings/settings.h"

#include "notices/notices.h"
#include "platform/platform.h"

namespace movra {

StageSettings stageSettings{};

namespace {

constexpr int kMessageUnits = 512;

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

// Where one key's report goes; a scratch record when nobody asked.
struct Reporting {
    SettingsLoadDetail* detail;
    SettingReport scratch;

    SettingReport& For(const SettingKey& key) {
        if (detail == nullptr) {
            return scratch;
        }
        return detail->keys[static_cast<int>(key.id)];
    }
};

// Reads a text setting; a missing or empty one takes the default, which is
// written back unless the file could not be read.
void LoadText(const SettingKey& key, char16_t* value, const char16_t* path, SettingReport& report) {
    const int units = platform::ReadSettingText(key.section, key.key, value, key.units, path);
    report.reached = true;
    CopyText(report.text, kPortNameUnits, value);
    report.unreadable = units < 0;
    report.defaultTaken = units <= 0;
    if (units <= 0) {
        CopyText(value, key.units, key.defaultText);
        if (units == 0) {
            report.defaultWritten =
                platform::WriteSettingText(key.section, key.key, key.defaultText, path);
        }
    }
}

// Reads an integer setting; a missing entry, or one that reads as 0, takes
// the default, which is written back.  When the file could not be read the
// default is used but not written: the entry may well be there.
std::int32_t LoadInt(const SettingKey& key, const char16_t* path, SettingReport& report,
                     bool wantText) {
    std::int32_t value = 0;
    const bool read = platform::ReadSettingInt(key.section, key.key, path, value);
    if (wantText) {
        platform::ReadSettingText(key.section, key.key, report.text, kPortNameUnits, path);
    }
    report.reached = true;
    report.unreadable = !read;
    report.defaultTaken = value == 0;
    if (value == 0) {
        value = key.defaultValue;
        if (read) {
            // A lost default is applied again by the next load.
            report.defaultWritten =
                platform::WriteSettingText(key.section, key.key, key.defaultText, path);
        }
    }
    report.value = value;
    return value;
}

SettingsOutcome Refuse(SettingsLoadDetail* detail, SettingsRefusal refusal, SettingId key) {
    if (detail != nullptr) {
        detail->refusal = refusal;
        detail->refusedKey = key;
    }
    return SettingsOutcome::Refused;
}

SettingsOutcome RefuseNumber(const SettingKey& key, std::int32_t value, const char16_t* path,
                             SettingsLoadDetail* detail) {
    char16_t message[kMessageUnits];
    FormatNotice(message, key.refusalFormat, {value});
    ShowSettingsError(message, path);
    return Refuse(detail, SettingsRefusal::OutOfRange, key.id);
}

// Reads the homing word and stores its mode; Refused when it is none of the
// words, which leaves the mode as it was.
SettingsOutcome LoadHomingWord(const SettingKey& key, const char16_t* path,
                               SettingsLoadDetail* detail, SettingReport& report) {
    char16_t word[kHomingWordUnits];
    LoadText(key, word, path, report);
    for (const HomingWord& candidate : kHomingWords) {
        if (SameText(word, candidate.text)) {
            stageSettings.homingMode = candidate.mode;
            report.value = candidate.mode;
            return SettingsOutcome::Loaded;
        }
    }
    report.value = -1;
    char16_t message[kMessageUnits];
    FormatNotice(message, kHomingWordRefusalFormat, {word});
    ShowSettingsError(message, path);
    return Refuse(detail, SettingsRefusal::UnknownWord, key.id);
}

// Loads one key into stageSettings; Refused (the notice shown) when its value
// is refused.
SettingsOutcome LoadKey(const SettingKey& key, const char16_t* path, Reporting& reporting) {
    SettingReport& report = reporting.For(key);
    switch (key.form) {
        case SettingForm::Text:
            LoadText(key, stageSettings.portName, path, report);
            return SettingsOutcome::Loaded;
        case SettingForm::Integer: {
            const std::int32_t value = LoadInt(key, path, report, reporting.detail != nullptr);
            stageSettings.*key.number = value;
            if (key.ranged && (value < key.minimum || value > key.maximum)) {
                return RefuseNumber(key, value, path, reporting.detail);
            }
            return SettingsOutcome::Loaded;
        }
        case SettingForm::Word:
            return LoadHomingWord(key, path, reporting.detail, report);
    }
    return SettingsOutcome::Loaded;
}

}  // namespace

void ShowSettingsError(const char16_t* message, const char16_t* settingsPath) {
    char16_t text[kMessageUnits];
    FormatNotice(text, u"%s\nProblem in file %s", {message, settingsPath});
    ShowNotice(text, kSettingsCaption);
}

SettingsOutcome LoadSettings(const char16_t* settingsPath, SettingsLoadDetail* detail) {
    if (detail != nullptr) {
        *detail = SettingsLoadDetail{};
    }
    if (!platform::TestSettingsFileAccess(settingsPath)) {
        char16_t message[kMessageUnits];
        FormatNotice(message, kSettingsAccessFormat, {settingsPath});
        ShowNotice(message, nullptr);
        return Refuse(detail, SettingsRefusal::FileAccess, SettingId::PortName);
    }

    Reporting reporting{detail, {}};
    for (const SettingKey& key : kSettingKeys) {
        if (LoadKey(key, settingsPath, reporting) == SettingsOutcome::Refused) {
            return SettingsOutcome::Refused;
        }
        // Both axis numbers are known once axisY is read; the homing word
        // is read only when they differ.
        if (key.id == SettingId::AxisY && stageSettings.axisX == stageSettings.axisY) {
            ShowSettingsError(kIdenticalAxesMessage, settingsPath);
            return Refuse(detail, SettingsRefusal::IdenticalAxes, key.id);
        }
    }
    return SettingsOutcome::Loaded;
}

bool BuildSettingsPath(char16_t* path, SettingsPathStep step) {
    switch (step) {
        case SettingsPathStep::AppDataFolder:
            return platform::GetAppDataFolder(path);
        case SettingsPathStep::SettingsFolder:
            return platform::AppendPath(path, kSettingsFolderName);
        case SettingsPathStep::SettingsFile:
            return platform::AppendPath(path, kSettingsFileName);
    }
    return false;
}

}  // namespace movra
