// The module-wide settings record and the settings file it is loaded from.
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

enum class SettingsOutcome {
    Refused = 0,  // the operator has been shown why
    Loaded = 1,   // every setting is loaded and valid
};

// Reads, defaults and validates the settings file at `settingsPath` into
// stageSettings.
SettingsOutcome LoadSettings(const char16_t* settingsPath);

// Shows `message` as a problem of the settings file at `settingsPath`.
void ShowSettingsError(const char16_t* message, const char16_t* settingsPath);

}  // namespace movra
