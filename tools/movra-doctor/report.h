// The doctor's findings, and their two forms: text for a person, one JSON
// document for a script.  Both are made from the same Report.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace movra::doctor {

enum class Level { Ok, Warn, Fail, Skipped };

// A notice the driver would show, exactly as it would show it.
struct ShownNotice {
    std::string caption;  // empty: the system's default caption ("Error")
    std::string text;
    bool later = false;  // shown only once an earlier refusal is corrected
    std::string when;    // when the driver shows it, e.g. "at every move of X"; empty: at open
};

// What one check found.
struct Finding {
    std::string id;     // "settings", "port", "controller", "axes", "homing"
    std::string title;  // "settings file", ...
    Level level = Level::Ok;
    std::string summary;             // the one line after the level
    std::vector<std::string> found;  // further lines of what was found
    std::vector<ShownNotice> notices;
    std::vector<std::string> fixes;  // one sentence each

    void Worse(Level to) {
        if (static_cast<int>(to) > static_cast<int>(level) && level != Level::Skipped) {
            level = to;
        }
    }
    void Fail(const std::string& fix) {
        Worse(Level::Fail);
        Advise(fix);
    }
    void Warn(const std::string& fix) {
        Worse(Level::Warn);
        Advise(fix);
    }

  private:
    // Two axes that meet the same fault get the same advice, given once.
    void Advise(const std::string& fix) {
        if (std::find(fixes.begin(), fixes.end(), fix) == fixes.end()) {
            fixes.push_back(fix);
        }
    }
};

// One setting as the file holds it and as the driver takes it.
struct SettingRow {
    std::string section;
    std::string key;
    std::optional<std::string>
        text;  // as written in the file (the entry read); nothing when absent
    int line = 0;
    std::string used;       // the value the driver uses, as the text shows it; empty when not read
    std::string usedValue;  // the same as a plain value: the port name unquoted
    bool usedIsNumber = false;  // usedValue is an integer
    std::optional<std::string> defaultWritten;
    std::vector<int> ignoredLines;  // later entries of the key, which the driver does not read
    bool refused = false;           // the driver refuses the file for this entry's value
};

// A serial port of the machine, as the port check listed it.
struct ListedPort {
    std::string name;
    std::string driver;  // may be empty
    std::string detail;  // as the text report shows it
    bool configured = false;
    struct Holder {
        std::string pid;
        std::string program;
        bool exclusive = false;
    };
    std::vector<Holder> holders;  // the processes that have it open
};

// An axis whose range the driver's read gave.
struct AxisRange {
    std::string name;  // "X"
    int axis = 0;
    long minimum = 0;
    long maximum = 0;
    std::optional<long> position;  // none when the driver's position read failed
    std::string parked;            // "yes", "no" or "unknown"
};

// Where a controller answered.
struct Answer {
    std::string port;
    int baudRate = 0;
    int device = 0;
};

// One port's --scan: how long it took.
struct ScanTime {
    std::string port;
    double seconds = 0;
};

struct Report {
    std::string settingsPath;
    std::vector<SettingRow> settings;
    std::vector<Finding> checks;
    std::vector<Answer> answers;
    std::vector<ListedPort> ports;
    std::vector<AxisRange> axes;
    std::vector<ScanTime> scans;
    std::vector<std::string> written;   // "name=/dev/ttyUSB0" ... stored by --write
    std::vector<std::string> unparked;  // "X (axis 2)" ... unparked by --unpark
    bool nothingToWrite = false;        // --write, but the probe found nothing to store
    bool scanned = false;
    bool declined = false;  // the question before --write or --unpark was answered no

    bool Works() const {
        for (const Finding& check : checks) {
            if (check.level == Level::Fail) {
                return false;
            }
        }
        return true;
    }
};

std::string LevelWord(Level level);
std::string TextReport(const Report& report);
std::string JsonReport(const Report& report);

// `text` as a JSON string; a byte that is not part of well-formed UTF-8
// becomes U+FFFD.
std::string JsonString(const std::string& text);

}  // namespace movra::doctor
