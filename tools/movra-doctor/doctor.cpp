/*
 * Diagnoses a stage setup by running the driver's own loading, port and query code and recording
 * what it would do and show. A run goes through settings, port, controller, axes and homing in
 * that order, each step leaving state in the Doctor object that later ones rely on or skip
 * without. The settings file is loaded only from a scratch copy, and the global stageSettings
 * serves as the channel to the driver code, so results are copied out of it at once. RunChecks
 * wraps this: it may write the corrections found into the real file and then diagnoses a second
 * time.
 */
#include "doctor.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "captured_notices.h"
#include "link/exchange.h"
#include "link/serial_port.h"
#include "notices/notices.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "system.h"
#include "text/decimal.h"

namespace movra::doctor {

namespace {

constexpr int kNoticeUnits = 512;
// Placed in each number before a load; one still holding it afterwards was not reached. It lies
// below every valid range, so range tests must exclude it explicitly.
constexpr std::int32_t kUnread = INT32_MIN;
// The same mark for the port name. The leading escape character keeps it apart from a name someone
// would type.
constexpr char16_t kUnreadName[] = u"\x1b(unread)";

// One setting the driver reads. `fallback` is written into the scratch copy to get past a refusal
// and is quoted in warnings, so it has to equal the driver's own default.
struct Key {
    const char* section;
    const char* key;
    const char* fallback;
    bool integer;
};
// Code below picks entries by position: 0 name, 1 baudrate, 2 number, 3 axisX, 4 axisY, 5 home on
// startup. Reordering or inserting rows means changing those indexes too.
constexpr Key kKeys[] = {
    {"port", "name", "COM1", false}, {"port", "baudrate", "115200", true},
    {"device", "number", "1", true}, {"device", "axisX", "2", true},
    {"device", "axisY", "1", true},  {"MM", "home on startup", "if necessary", false},
};
// SectionIndex maps a section to its place here, and the per-section arrays of entries follow the
// same order.
constexpr const char* kSections[] = {"port", "device", "MM"};

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
    // Sizes are compared first because std::equal with three iterators would otherwise read past
    // the end of a shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// Lower case without blanks, underscores, hyphens and dots.
std::string Squeezed(const std::string& name) {
    std::string out;
    for (const char c : name) {
        // Both sides of a comparison pass through here, so "Home_On-Startup" and "home on startup"
        // both become "homeonstartup".
        if (c != ' ' && c != '\t' && c != '_' && c != '-' && c != '.') {
            out += Lower(c);
        }
    }
    return out;
}

// Edits (insert, delete, change, swap of neighbours) from a to b.
std::size_t Distance(const std::string& a, const std::string& b) {
    // d[i][j] holds the edits needed to turn the first i characters of a into the first j of b.
    // Row 0 and column 0 are pure inserts and deletes, and the answer ends up in the last cell.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two neighbours in reverse order cost one edit instead of two changes. For "nmae" and
            // "name", i=3 and j=3 see the swapped pair and take d[1][1] + 1 = 1, which the
            // matching final letter leaves at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Whether an unknown key looks like a misspelling of `known`.
bool LooksLike(const std::string& unknown, const std::string& known) {
    const std::string a = Squeezed(unknown);
    const std::string b = Squeezed(known);
    // A key made only of separators squeezes to nothing and resembles no known key.
    if (a.empty()) {
        return false;
    }
    if (a == b) {
        return true;
    }
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    // A shortened or extended name counts too: "baud" begins "baudrate". Three characters are the
    // minimum, so that one or two stray letters do not match.
    if (shorter.size() >= 3 && longer.compare(0, shorter.size(), shorter) == 0) {
        return true;
    }
    // Longer names tolerate more: two edits for "baudrate" (8 characters), but one for "axisx"
    // (5), where two would take in quite different words.
    return Distance(a, b) <= (b.size() >= 6 ? 2u : 1u);
}

std::string Text(const char16_t* text) {
    return sys::Utf8(text);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // Searching for an empty string succeeds everywhere, and the loop would not end.
    if (from.empty()) {
        return text;
    }
    // The search resumes behind the inserted text. Without that, a replacement containing `from`,
    // such as a line break followed by a margin, would be replaced again without end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Taking the notices empties the capture, so each call returns just those raised since the
// previous take. With the default arguments the text stays as it is, since Replace ignores an
// empty `from`.
std::vector<ShownNotice> Shown(const std::string& scratch = {}, const std::string& real = {}) {
    std::vector<ShownNotice> shown;
    for (const Notice& notice : TakeNotices()) {
        shown.push_back(
            {Text(notice.caption.c_str()), Replace(Text(notice.text.c_str()), scratch, real)});
    }
    return shown;
}

// Shows a notice of the driver's own wording, to be captured.
void ShowFormatted(const char16_t* format, std::initializer_list<NoticeValue> values,
                   const char16_t* caption) {
    char16_t notice[kNoticeUnits];
    FormatNotice(notice, format, values);
    ShowNotice(notice, caption);
}

// A refused command still counts as answered, so callers test this in addition to the query's
// outcome.
bool Refused(const StageReply& reply) {
    return std::strcmp(reply.replyFlag, "RJ") == 0;
}

// The two-letter warning flags of a "warnings" answer ("02 WR WV").
std::vector<std::string> WarningFlags(const char* data) {
    std::vector<std::string> flags;
    std::string word;
    for (const char* at = data;; ++at) {
        // The terminator is treated like a blank, so the last word is stored before the loop
        // leaves.
        if (*at == ' ' || *at == '\0') {
            // In "02 WR WV" the leading count also has two characters; the test for a capital
            // letter drops it, leaving WR and WV.
            if (word.size() == 2 && word[0] >= 'A' && word[0] <= 'Z') {
                flags.push_back(word);
            }
            word.clear();
            if (*at == '\0') {
                break;
            }
        } else {
            word += *at;
        }
    }
    return flags;
}

// False for the unread mark as well, so callers need no separate test for a rate the load never
// reached.
bool ValidBaud(std::int32_t rate) {
    return std::find(std::begin(kBaudRates), std::end(kBaudRates), rate) != std::end(kBaudRates);
}

// One diagnosis from start to end. It owns the configured port's handle, hence no copying: two
// copies would close the same handle twice.
class Doctor {
  public:
    explicit Doctor(const Options& options) : options_(options) {}
    ~Doctor() { platform::CloseHandle(port_); }
    Doctor(const Doctor&) = delete;
    Doctor& operator=(const Doctor&) = delete;

    // The order is fixed: the port needs the name from the settings, the controller needs the open
    // port, and the last two need a controller that answered on it.
    Report Run() {
        CheckSettings();
        CheckPort();
        CheckController();
        CheckAxes();
        CheckHoming();
        return report_;
    }

    // The entries to store so that the settings say what the probe found.
    std::vector<std::pair<const Key*, std::string>> Corrections() const {
        std::vector<std::pair<const Key*, std::string>> changes;
        // Without an answering controller there is nothing to correct towards. A controller found
        // exactly as configured also gives an empty list, since each of the three comparisons is
        // equal.
        if (!found_) {
            return changes;
        }
        // Compared with the name as the driver loaded it, which may be a default and not the text
        // in the file.
        if (found_->port != portName_) {
            changes.emplace_back(&kKeys[0], found_->port);
        }
        if (found_->baudRate != settings_.baudRate) {
            changes.emplace_back(&kKeys[1], std::to_string(found_->baudRate));
        }
        if (found_->device != settings_.deviceNumber) {
            changes.emplace_back(&kKeys[2], std::to_string(found_->device));
        }
        return changes;
    }

    const std::u16string& SettingsPath() const { return settingsPath_; }

  private:
    // The reference points into report_.checks, and the next Begin may move that vector's
    // elements. A check must therefore be finished with its reference before another one begins.
    Check& Begin(const char* id, const char* title) {
        Check check;
        check.id = id;
        check.title = title;
        report_.checks.push_back(check);
        return report_.checks.back();
    }

    // Searches the entries read before the rehearsal, so it tells what the user wrote and not what
    // a load filled in. The first match wins; null means the key is absent.
    const sys::Entry* Original(const Key& key) const {
        for (const auto& entry : original_[SectionIndex(key.section)]) {
            if (SameName(entry.key, key.key)) {
                return &entry;
            }
        }
        return nullptr;
    }

    // LoadSettings on `path`, with every field it does not reach left at a mark.
    static bool RehearseLoad(const char16_t* path) {
        // Copying up to std::end takes the terminating zero along, so portName is a complete
        // string even if the load stops before the name.
        std::copy(std::begin(kUnreadName), std::end(kUnreadName), stageSettings.portName);
        stageSettings.baudRate = kUnread;
        stageSettings.deviceNumber = kUnread;
        stageSettings.axisX = kUnread;
        stageSettings.axisY = kUnread;
        stageSettings.homingMode = static_cast<HomingMode>(kUnread);
        return LoadSettings(path) == SettingsOutcome::Loaded;
    }

    // The number the last load refused, when it refused one that a default replaces.
    static const Key* RefusedKey() {
        // The mark is INT32_MIN and would pass for a number below 1, so it is ruled out first.
        const auto refused = [](std::int32_t value, std::int32_t limit) {
            return value != kUnread && (value < 1 || value > limit);
        };
        // Examples: device number 100 exceeds 99 and returns the "number" key; axisX=12 exceeds 9.
        // A refusal for another reason, such as identical axes, matches none of these and gives
        // null.
        if (refused(stageSettings.deviceNumber, 99)) {
            return &kKeys[2];
        }
        if (refused(stageSettings.axisX, 9)) {
            return &kKeys[3];
        }
        if (refused(stageSettings.axisY, 9)) {
            return &kKeys[4];
        }
        return nullptr;
    }

    // The 0 at the end is not reached for the sections used in kKeys, all of which are in
    // kSections. A new section must be added there, or its keys would be looked up under "port".
    static std::size_t SectionIndex(const char* section) {
        for (std::size_t i = 0; i < std::size(kSections); ++i) {
            if (std::strcmp(kSections[i], section) == 0) {
                return i;
            }
        }
        return 0;
    }

    std::string Where(const Key& key) const {
        const sys::Entry* entry = Original(key);
        std::string where = std::string(key.key) + "= in [" + key.section + "]";
        // The line is left out for an absent key and for an entry without a positive line number.
        if (entry != nullptr && entry->line > 0) {
            where += " (line " + std::to_string(entry->line) + ")";
        }
        return where + " of " + path_;
    }

    // Walks down the path first (application-data folder, settings folder, file) and returns at
    // the first obstacle, with portKnown_ still false so that the port check skips. After that it
    // rehearses the load on a copy, builds one row for each key and turns refusals into fixes.
    void CheckSettings() {
        Check& check = Begin("settings", "settings file");
        char16_t path[platform::kPathUnits];
        if (!platform::GetAppDataFolder(path)) {
            check.summary = "the application-data folder cannot be found";
            ShowNotice(kAppDataFailed, nullptr);
            check.notices = Shown();
            check.Fail("Set APPDATA, XDG_CONFIG_HOME or HOME to a folder of yours.");
            return;
        }
        const sys::AppDataOrigin origin = sys::DescribeAppData();
        // Kept apart because `path` is extended in place below, while the fix has to name this
        // folder alone.
        const std::u16string appData = path;
        bool usable = true;
        switch (sys::KindOf(appData)) {
            case sys::PathKind::Folder:
                check.found.push_back("application-data folder " + Text(path) + " (from " +
                                      origin.source + ")");
                break;
            case sys::PathKind::Missing:
                // A missing folder is acceptable only where the driver creates it itself;
                // otherwise it is treated like a path that is no folder.
                if (origin.createdWhenMissing) {
                    check.found.push_back("application-data folder " + Text(path) + " (from " +
                                          origin.source +
                                          ") does not exist yet: the driver will create it, "
                                          "mode 0700");
                    break;
                }
                [[fallthrough]];
            default:
                check.found.push_back("application-data folder " + Text(path) + " (from " +
                                      origin.source + ") does not exist or is not a folder");
                usable = false;
                break;
        }
        // Runs even when the base folder is unusable, because the notice shown for either failure
        // names the full settings folder.
        const bool folderFits = platform::AppendPath(path, u"Movra Technologies");
        const std::u16string folder = path;
        if (!usable || !folderFits) {
            check.summary = Text(path) + " cannot be created";
            ShowFormatted(kFolderFailedFormat, {path}, nullptr);
            check.notices = Shown();
            check.Fail("Create the folder " + Text(appData.c_str()) + ", or point " +
                       origin.source + " at an existing folder of yours.");
            return;
        }
        const sys::PathKind folderKind = sys::KindOf(folder);
        if (folderKind == sys::PathKind::Missing) {
            check.found.push_back("settings folder " + Text(path) +
                                  " does not exist yet: the driver will create it");
        } else if (folderKind != sys::PathKind::Folder) {
            check.summary = Text(path) + " is not a folder";
            ShowFormatted(kFolderFailedFormat, {path}, nullptr);
            check.notices = Shown();
            check.Fail("Remove or rename " + Text(path) +
                       " so that the driver can make its folder.");
            return;
        }
        const bool fileFits = platform::AppendPath(path, u"MetaMorph.ini");
        settingsPath_ = path;
        path_ = Text(path);
        report_.settingsPath = path_;
        check.summary = path_;
        const sys::PathKind fileKind = sys::KindOf(settingsPath_);
        const bool exists = fileKind != sys::PathKind::Missing;
        // A missing file is no obstacle, since the driver creates it. The access test is asked
        // only for an existing regular file, as the conditions before it stop the evaluation
        // otherwise.
        if (!fileFits || (exists && (fileKind != sys::PathKind::File ||
                                     !platform::TestSettingsFileAccess(path)))) {
            ShowFormatted(kSettingsAccessFormat, {path}, nullptr);
            check.notices = Shown();
            check.found.emplace_back(
                "the file cannot be opened for reading and writing, or another "
                "program holds it open");
            check.Fail("Make " + path_ +
                       " a file you may read and write, and close any program that has it open.");
            return;
        }
        check.found.emplace_back(exists ? "the file exists and opens for reading and writing"
                                        : "the file does not exist yet: the driver will create it "
                                          "and write the defaults into it");

        // Taken from the real file before any load, as the reference against which written
        // defaults are recognised.
        for (std::size_t i = 0; i < std::size(kSections); ++i) {
            auto entries = sys::SectionEntries(settingsPath_, kSections[i]);
            if (!entries) {
                check.Fail("Make " + path_ + " readable.");
                return;
            }
            original_[i] = std::move(*entries);
        }

        std::string error;
        // Loading writes defaults into the file it reads, so the rehearsal runs on a copy and the
        // user's file keeps its content.
        const auto copy = sys::MakeScratchCopy(settingsPath_, exists, error);
        if (!copy) {
            check.found.push_back("the driver's reading could not be rehearsed: " + error);
            check.Fail("Free some room in the temporary folder (or set TMPDIR) and run again.");
            return;
        }
        // Discards notices left from earlier, so that the ones collected next belong to this load.
        TakeNotices();
        loaded_ = RehearseLoad(copy->c_str());
        // Copied out at once: the rehearsals below and later SetBaud calls overwrite the global.
        // Marks in unreached fields are copied along and are relied on from here on.
        settings_ = stageSettings;
        check.notices = Shown(Text(copy->c_str()), path_);
        // Must come before the loop below, which writes defaults into the same copy. Read later,
        // those would be reported as the driver's own additions.
        std::vector<sys::Entry> after[std::size(kSections)];
        for (std::size_t i = 0; i < std::size(kSections); ++i) {
            after[i] = sys::SectionEntries(*copy, kSections[i]).value_or(std::vector<sys::Entry>{});
        }
        // The driver shows only the first refusal; each later one shows once the earlier is
        // corrected.  Rehearsed on the copy, with each refused number given its default.
        for (const Key* refused = RefusedKey(); refused != nullptr && !loaded_;
             refused = RefusedKey()) {
            // Stored before the next load, which keeps this list in step with the notices: the
            // first key belongs to the first notice, and so on.
            refusedKeys_.push_back(refused);
            const std::u16string section = sys::Utf16(refused->section);
            const std::u16string name = sys::Utf16(refused->key);
            const std::u16string fallback = sys::Utf16(refused->fallback);
            if (!platform::WriteSettingText(section.c_str(), name.c_str(), fallback.c_str(),
                                            copy->c_str()) ||
                RehearseLoad(copy->c_str())) {
                break;
            }
            // The notice of the load just tried, which the user would meet only after correcting
            // the earlier values.
            for (ShownNotice& notice : Shown(Text(copy->c_str()), path_)) {
                notice.later = true;
                check.notices.push_back(notice);
            }
        }
        // Every path after a successful copy comes through here, since the loop leaves by break
        // and not by return.
        sys::RemoveScratchCopy(*copy);

        // A load refused further on can still have read the name, and then the port and the
        // controller are checked despite the refusal.
        portKnown_ = std::u16string_view(settings_.portName) != kUnreadName;
        if (portKnown_) {
            portName_ = Text(settings_.portName);
        }
        for (const Key& key : kKeys) {
            SettingRow row;
            row.section = key.section;
            row.key = key.key;
            const sys::Entry* entry = Original(key);
            if (entry != nullptr) {
                row.text = entry->value;
                row.line = entry->line;
            }
            for (const auto& written : after[SectionIndex(key.section)]) {
                // An entry counts as written by the driver if the file had none, or if its value
                // changed. An empty axisX= that holds "2" after the load yields "2"; an untouched
                // value yields nothing.
                if (SameName(written.key, key.key) && (!entry || written.value != entry->value)) {
                    row.defaultWritten = written.value;
                }
            }
            // Empty when the load stopped before this key, which the text below reports as not
            // read.
            row.used = UsedValue(key);
            std::string line = "[" + row.section + "] " + row.key + " = " +
                               (row.text ? "\"" + *row.text + "\"" : "(absent)");
            if (row.line > 0) {
                line += " (line " + std::to_string(row.line) + ")";
            }
            line += row.used.empty() ? ": not read (the driver stops at the refusal below)"
                                     : ": the driver uses " + row.used;
            if (row.defaultWritten) {
                line += ", and writes \"" + *row.defaultWritten + "\" into the file";
            }
            check.found.push_back(line);
            // Only for a key that was present and got replaced: the user wrote something, and it
            // had no effect. A key merely absent gets its default without a warning.
            if (entry != nullptr && row.defaultWritten) {
                check.Warn(std::string(key.key) + "= in [" + key.section + "] (line " +
                           std::to_string(entry->line) + ") " +
                           (entry->value.empty() || !key.integer ? "is empty" : "reads as 0") +
                           ": the driver replaces it with its default " + key.fallback +
                           "; write the value you mean there.");
            }
            report_.settings.push_back(row);
        }
        CheckMisspellings(check);

        if (!loaded_) {
            check.summary = path_ + ": the driver refuses it";
            // Pairs notices and refused numbers by position, relying on one notice for each
            // refused load. A notice beyond the list was not about a number's range, so it goes on
            // with null and RefusalFix looks at its text.
            std::size_t refusal = 0;
            for (const ShownNotice& notice : check.notices) {
                const Key* key = refusal < refusedKeys_.size() ? refusedKeys_[refusal] : nullptr;
                ++refusal;
                check.Fail(RefusalFix(notice.text, key));
            }
            return;
        }
        // Loading accepts any rate, and the refusal comes only once the port is open. It is raised
        // here so that it appears beside the other settings faults.
        if (!ValidBaud(settings_.baudRate)) {
            char16_t message[kNoticeUnits];
            FormatNotice(message, kInvalidBaudFormat, {settings_.baudRate});
            ShowSettingsError(message, path);
            for (auto& notice : Shown()) {
                check.notices.push_back(notice);
            }
            check.found.push_back("baudrate " + std::to_string(settings_.baudRate) +
                                  " is refused once the port is open");
            check.Fail(
                "Set baudrate= in [port] to the controller's speed: 9600, 19200, 38400, "
                "57600 or 115200.");
        }
    }

    // The value from the first rehearsed load as text, or an empty string when the field still
    // holds its mark. Going by the key's name alone works because no two sections in kKeys share
    // one.
    std::string UsedValue(const Key& key) const {
        const std::string name = key.key;
        if (name == "name") {
            return portKnown_ ? "\"" + Text(settings_.portName) + "\"" : "";
        }
        std::int32_t value = kUnread;
        if (name == "baudrate") {
            value = settings_.baudRate;
        } else if (name == "number") {
            value = settings_.deviceNumber;
        } else if (name == "axisX") {
            value = settings_.axisX;
        } else if (name == "axisY") {
            value = settings_.axisY;
        } else {
            // These words are also compared with the list in CheckHoming, so both places must
            // spell them alike. The mark falls to the default and counts as unread.
            switch (static_cast<std::int32_t>(settings_.homingMode)) {
                case HomeAlways:
                    return "always";
                case HomeIfNecessary:
                    return "if necessary";
                case HomeNever:
                    return "never";
                default:
                    return "";
            }
        }
        return value == kUnread ? "" : std::to_string(value);
    }

    // The fix for a refusal; `key` is the number refused, when it is one.
    std::string RefusalFix(const std::string& notice, const Key* key) const {
        // Comparing addresses is enough, because refused keys are always pointers into kKeys. Of
        // the numbers that can arrive here, the remaining ones are the axes, with their limit of
        // 9.
        if (key == &kKeys[2]) {
            return "Set " + Where(kKeys[2]) + " to the controller's device number, 1 to 99.";
        }
        if (key != nullptr) {
            return "Set " + Where(*key) + " to an axis number from 1 to 9.";
        }
        // Recognised by the opening words of the driver's notice. If that wording changes, these
        // fixes have to follow, or the general one at the end is given.
        if (notice.rfind("Axis numbers cannot be identical.", 0) == 0) {
            return "Give axisX and axisY in [device] of " + path_ +
                   " two different axis numbers (the defaults are 2 and 1).";
        }
        if (notice.rfind("Invalid home on startup value", 0) == 0) {
            return "Set " + Where(kKeys[5]) +
                   " to always, if necessary or never (lower case, exactly).";
        }
        return "Correct the value the notice names in " + path_ + ".";
    }

    void CheckMisspellings(Check& check) {
        for (std::size_t i = 0; i < std::size(kSections); ++i) {
            for (const sys::Entry& entry : original_[i]) {
                bool known = false;
                for (const Key& key : kKeys) {
                    // Name and section must both fit. axisX under [MM] is therefore unknown, and
                    // is then matched by its name and reported as belonging in [device].
                    known = known || (SameName(entry.key, key.key) &&
                                      std::strcmp(key.section, kSections[i]) == 0);
                }
                if (known) {
                    continue;
                }
                // The first resemblance in table order decides, and one report per entry is
                // enough: "axis" begins both axis keys and is reported as axisX.
                for (const Key& key : kKeys) {
                    if (!LooksLike(entry.key, key.key)) {
                        continue;
                    }
                    const std::string where = "line " + std::to_string(entry.line);
                    std::string text = "\"" + entry.key + "\" in [" + kSections[i] + "] (" + where +
                                       ") is not a key the driver reads: a misspelling "
                                       "of \"" +
                                       key.key + "\"";
                    if (std::strcmp(key.section, kSections[i]) != 0) {
                        text += std::string(", which belongs in [") + key.section + "]";
                    }
                    check.found.push_back(text);
                    check.Warn(
                        "Rename \"" + entry.key + "\" to \"" + std::string(key.key) + "\" in " +
                        where +
                        (Original(key) != nullptr ? " and keep only one of the two entries" : "") +
                        ".");
                    break;
                }
            }
        }
    }

    // Opens a port as the driver does; the answer time-out is the doctor's.
    platform::Handle Open(const std::string& name, unsigned answerMs) {
        char devicePath[kDevicePathBytes];
        const std::u16string wide = sys::Utf16(name);
        char16_t portName[kPortNameUnits] = {};
        // At most kPortNameUnits - 1 units are copied into a zeroed array, so the name stays
        // terminated; a longer one is cut.
        std::copy_n(wide.c_str(), std::min<std::size_t>(wide.size(), kPortNameUnits - 1), portName);
        BuildDevicePath(devicePath, portName);
        platform::Handle port = platform::NoHandle();
        // Whatever handle a failed open left is closed here. The caller gets either an open port,
        // which it must close, or NoHandle.
        if (OpenSerialPort(&port, devicePath) != PortOutcome::Ready) {
            platform::CloseHandle(port);
            return platform::NoHandle();
        }
        SetAnswerTime(port, answerMs);
        return port;
    }

    // The wait for an answer goes into the constant part of the read limit. Writes get a fixed
    // limit with no share per byte, so it does not grow with the command.
    static void SetAnswerTime(platform::Handle port, unsigned answerMs) {
        platform::PortTimeouts timeouts{};
        timeouts.readInterval = platform::kTimeoutForever;
        timeouts.readTotalMultiplier = platform::kTimeoutForever;
        timeouts.readTotalConstant = answerMs;
        timeouts.writeTotalMultiplier = 0;
        timeouts.writeTotalConstant = 100;
        platform::SetPortTimeouts(port, timeouts);
    }

    static bool SetBaud(platform::Handle port, int rate) {
        // SetPortBaudRate takes only the port, so the rate travels through the global record. From
        // then on stageSettings.baudRate is the rate last tried; the configured one is in
        // settings_.
        stageSettings.baudRate = rate;
        return SetPortBaudRate(port) == PortOutcome::Ready;
    }

    // An empty command to `device`; true when a line naming that device comes back.
    static bool Answers(platform::Handle port, int device) {
        StageReply reply{};
        // The address is compared as well, so a line from another device on the same port does not
        // count as an answer from this one.
        return QueryCommand(port, &reply, "", device, 0) == QueryOutcome::Answered &&
               reply.deviceAddress == device;
    }

    // Lists the machine's ports and then opens the configured one into port_, which stays open for
    // all later checks. Only this check fills ports_, so a skip here also leaves a scan without
    // ports.
    void CheckPort() {
        Check& check = Begin("port", "port");
        if (!portKnown_) {
            check.level = Level::Skipped;
            check.summary = "no port name: the settings file was not read";
            return;
        }
        char devicePath[kDevicePathBytes];
        BuildDevicePath(devicePath, settings_.portName);
        // The built path less its first four characters. The listing, the star for the configured
        // port and the diagnosis all use this form.
        const std::string opened = devicePath + 4;
        ports_ = sys::ListPorts(opened);
        check.found.emplace_back(ports_.empty() ? "no serial ports found on this machine"
                                                : "serial ports on this machine (* configured):");
        for (const sys::Port& port : ports_) {
            // Compared by the device behind the name, so the configured port is starred even if it
            // is listed under another name.
            const bool configured = sys::DeviceShownFor(port.name) == sys::DeviceShownFor(opened);
            check.found.push_back(std::string(configured ? "* " : "  ") + port.name + "  " +
                                  port.detail);
        }
        port_ = platform::NoHandle();
        if (OpenSerialPort(&port_, devicePath) != PortOutcome::Ready) {
            // Resetting port_ matters beyond this check: the controller check reads NoHandle as
            // not open, and the destructor must not close a stale handle.
            platform::CloseHandle(port_);
            port_ = platform::NoHandle();
            const sys::PortProblem problem = sys::DiagnosePort(opened);
            check.summary = portName_ + ": " + problem.found;
            ShowFormatted(kConnectFailedFormat, {settings_.portName, settingsPath_.c_str()},
                          nullptr);
            check.notices = Shown();
            check.Fail(problem.fix);
            return;
        }
        SetAnswerTime(port_, kAnswerMs);
        check.summary = portName_ + " opens (" + sys::DeviceShownFor(opened) + ")";
        // An unlisted or unread rate is not tried. If setting a valid one fails, the port stays
        // open, and the controller check still tries every rate on it.
        if (settings_.baudRate != 115200 && ValidBaud(settings_.baudRate) &&
            !SetBaud(port_, settings_.baudRate)) {
            ShowFormatted(kBaudFailedFormat, {settings_.portName, settings_.baudRate}, nullptr);
            check.notices = Shown();
            check.Fail("Use a port that supports " + std::to_string(settings_.baudRate) +
                       " baud, or set the controller and baudrate= to another rate.");
        }
    }

    // Every device number at every baud rate on one open port; the rates
    // after the first that has an answer are not tried.
    void Scan(platform::Handle port, const std::string& name) {
        const auto started = std::chrono::steady_clock::now();
        SetAnswerTime(port, kScanAnswerMs);
        // A silent port is asked 99 times at each of the five rates, 495 questions in all, so the
        // wait per question largely decides how long a scan takes.
        for (const int rate : kBaudRates) {
            // A rate the port cannot take is passed over without ending the scan.
            if (!SetBaud(port, rate)) {
                continue;
            }
            bool any = false;
            // Goes on after a hit, so several controllers on one port are all reported.
            for (int device = 1; device <= 99; ++device) {
                if (Answers(port, device)) {
                    report_.answers.push_back({name, rate, device});
                    any = true;
                }
            }
            // Stopping here leaves the port at the rate that answered, and all answers from one
            // port share that rate.
            if (any) {
                break;
            }
        }
        // The configured port is used again by the later checks, which expect the normal wait.
        SetAnswerTime(port, kAnswerMs);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        // Recorded for a silent port too, so the report can tell how long the search took there.
        report_.scans.push_back({name, took.count()});
    }

    // Decides where the controller is: exactly as configured, somewhere else, or nowhere. It sets
    // found_ for the first two, and talking_ only when the answer came from the port held open in
    // port_.
    void CheckController() {
        Check& check = Begin("controller", "controller");
        // A refused or unread number cannot be asked for, so device 1 is tried instead. If it
        // answers, it differs from the settings and ends up among the corrections as number=1.
        const bool deviceValid = settings_.deviceNumber >= 1 && settings_.deviceNumber <= 99;
        const int device = deviceValid ? settings_.deviceNumber : 1;
        const std::string says =
            "the settings say device " +
            (settings_.deviceNumber == kUnread
                 ? std::string("(unread)")
                 : std::to_string(settings_.deviceNumber) + (deviceValid ? "" : " (refused)")) +
            " at " +
            (settings_.baudRate == kUnread ? std::string("(unread)")
                                           : std::to_string(settings_.baudRate)) +
            " baud";
        // A scan goes on without the configured port, as it can still look at the others.
        if (port_ == platform::NoHandle() && !options_.scan) {
            check.level = Level::Skipped;
            check.summary = "not tried: the port did not open";
            return;
        }
        std::optional<Answer> direct;
        if (port_ != platform::NoHandle()) {
            // The configured rate comes first, so a correct setup is found with one question. The
            // loop after it leaves that rate out, so none is tried twice.
            std::vector<int> rates;
            if (ValidBaud(settings_.baudRate)) {
                rates.push_back(settings_.baudRate);
            }
            for (const int rate : kBaudRates) {
                if (rate != settings_.baudRate) {
                    rates.push_back(rate);
                }
            }
            for (const int rate : rates) {
                // Leaves the port at the rate that answered, ready for the later queries.
                if (SetBaud(port_, rate) && Answers(port_, device)) {
                    direct = Answer{portName_, rate, device};
                    break;
                }
            }
        }
        if (options_.scan) {
            report_.scanned = true;
            if (port_ != platform::NoHandle()) {
                Scan(port_, portName_);
            }
            for (const sys::Port& listed : ports_) {
                // The configured port has had its turn through port_, or could not be opened, so
                // it is not opened a second time.
                if (sys::DeviceShownFor(listed.name) == sys::DeviceShownFor(portName_)) {
                    continue;
                }
                platform::Handle other = Open(listed.name, kScanAnswerMs);
                if (other == platform::NoHandle()) {
                    check.found.push_back(listed.name + " was not scanned: it does not open");
                    continue;
                }
                Scan(other, listed.name);
                // Closed before the next one is opened; only port_ outlives the scan.
                platform::CloseHandle(other);
            }
        } else if (direct) {
            report_.answers.push_back(*direct);
        }
        for (const Answer& answer : report_.answers) {
            if (!report_.scanned) {
                break;  // the one answer is the summary
            }
            check.found.push_back("controller " + std::to_string(answer.device) + " answers on " +
                                  answer.port + " at " + std::to_string(answer.baudRate) + " baud");
        }
        // Port, device and rate must all agree. An unread or refused setting equals no answer and
        // therefore leads on to the corrections below.
        for (const Answer& answer : report_.answers) {
            if (answer.port == portName_ && answer.device == settings_.deviceNumber &&
                answer.baudRate == settings_.baudRate) {
                found_ = answer;
            }
        }
        if (found_) {
            check.summary = "controller " + std::to_string(found_->device) + " answers on " +
                            portName_ + " at " + std::to_string(found_->baudRate) + " baud";
            talking_ = true;
            return;
        }
        if (!report_.answers.empty()) {
            // The first answer is the fallback. One on the configured port is preferred, because
            // it needs fewer changes and lets the axes and homing checks go on.
            found_ = report_.answers.front();
            for (const Answer& answer : report_.answers) {
                if (answer.port == portName_) {
                    found_ = answer;
                    break;
                }
            }
            check.summary = "controller " + std::to_string(found_->device) + " answers on " +
                            found_->port + " at " + std::to_string(found_->baudRate) + " baud; " +
                            says + (found_->port != portName_ ? " on " + portName_ : "");
            std::string change;
            if (found_->port != portName_) {
                change += "name=" + found_->port + " ";
            }
            if (found_->baudRate != settings_.baudRate) {
                change += "baudrate=" + std::to_string(found_->baudRate) + " ";
            }
            if (found_->device != settings_.deviceNumber) {
                change += "number=" + std::to_string(found_->device) + " ";
            }
            // Drops the blank after the last change. The string cannot be empty: an answer equal
            // in port, rate and device would have returned above.
            change.pop_back();
            check.Fail("Set " + change + " in " + path_ + " (movra-doctor --write" +
                       (report_.scanned ? " --scan" : "") + " does it).");
            // The later checks talk to the controller where it answered.
            if (found_->port == portName_) {
                SetBaud(port_, found_->baudRate);
                talking_ = true;
            }
            return;
        }
        check.summary = port_ == platform::NoHandle()
                            ? "no controller answers on any listed port"
                            : "no answer from controller " + std::to_string(device) + " on " +
                                  portName_ + " at any of the five baud rates";
        if (report_.scanned) {
            check.Fail(
                "Switch the controller on and check its cable and the port; no device "
                "number from 1 to 99 answered at any baud rate.");
        } else {
            check.Fail(
                "Switch the controller on and check its cable; if it is on, run "
                "movra-doctor --scan to look for it under another device number or port.");
        }
    }

    // After talking_ is set, found_ is set too, so the axes and homing queries address the device
    // that really answered.
    int Device() const { return found_ ? found_->device : settings_.deviceNumber; }

    // Each axis passes through the same chain: lower limit, upper limit, parking state. A failure
    // ends the chain for that axis only, so one bad axis does not hide the state of the other.
    void CheckAxes() {
        Check& check = Begin("axes", "axes");
        if (!talking_) {
            check.level = Level::Skipped;
            check.summary = "not tried: no controller answered on the configured port";
            return;
        }
        const struct {
            const char* name;
            const Key& key;
            std::int32_t axis;
        } axes[] = {{"X", kKeys[3], settings_.axisX}, {"Y", kKeys[4], settings_.axisY}};
        std::string summary;
        for (const auto& entry : axes) {
            const std::string label = std::string(entry.name) + " (" + entry.key.key + "=" +
                                      std::to_string(entry.axis) + ")";
            // Also true for an axis the load never reached. The label is not used here, since it
            // would print the mark as if it were a number.
            if (entry.axis < 1 || entry.axis > 9) {
                check.found.push_back(std::string(entry.name) + " (" + entry.key.key +
                                      "): not tried, the settings give no usable number");
                continue;
            }
            StageReply reply{};
            if (QueryCommand(port_, &reply, "get limit.min", Device(), entry.axis) ==
                QueryOutcome::Failed) {
                ShowNotice(kCommunicationError, u"Failed to Get Range");
                check.notices = Shown();
                check.found.push_back(label + ": no answer to get limit.min");
                check.Fail(
                    "Check the controller: it answers an empty command but not a range "
                    "query.");
                continue;
            }
            // Tested before the general refusal because it has its own notice and a fix that names
            // the axes the controller does have.
            if (std::strcmp(reply.data, "BADAXIS") == 0) {
                ShowFormatted(kBadAxisFormat, {entry.axis}, u"Invalid Movra Configuration File");
                for (auto& notice : Shown()) {
                    check.notices.push_back(notice);
                }
                const std::string present = PresentAxes();
                check.found.push_back(label + ": the controller has no axis " +
                                      std::to_string(entry.axis) + " (it has " + present + ")");
                summary += (summary.empty() ? "" : ", ") + std::string(entry.name) + ": no axis " +
                           std::to_string(entry.axis);
                check.Fail("Change " + Where(entry.key) +
                           " to one of the controller's axes: " + present + ".");
                continue;
            }
            if (Refused(reply)) {
                check.found.push_back(label + ": get limit.min refused: " + reply.data);
                check.Fail("Check the controller's state: it refuses a range query on axis " +
                           std::to_string(entry.axis) + ".");
                continue;
            }
            // Taken before the next query, which reuses the same reply and overwrites its data.
            const std::int32_t minimum = ReadDecimalAfterSpace(reply.data);
            if (QueryCommand(port_, &reply, "get limit.max", Device(), entry.axis) ==
                    QueryOutcome::Failed ||
                Refused(reply)) {
                check.found.push_back(label + ": get limit.max failed");
                check.Fail("Check the controller: it does not report axis " +
                           std::to_string(entry.axis) + "'s upper limit.");
                continue;
            }
            const std::int32_t maximum = ReadDecimalAfterSpace(reply.data);
            std::string line =
                label + ": travel " + std::to_string(minimum) + " to " + std::to_string(maximum);
            // Travel is known by now, so a missing or refused parking answer is only noted and
            // does not fail the axis.
            if (QueryCommand(port_, &reply, "tools parking state", Device(), entry.axis) ==
                    QueryOutcome::Answered &&
                !Refused(reply)) {
                // 1 means parked. The limits were readable, yet every move would be refused, so
                // this counts as a failure and not a remark.
                if (ReadDecimalAfterSpace(reply.data) == 1) {
                    line += "; parked";
                    summary += (summary.empty() ? "" : ", ") + std::string(entry.name) + " parked";
                    check.found.push_back(line);
                    check.found.push_back(std::string("every move of ") + entry.name +
                                          " is refused; the driver would show, captioned "
                                          "\"Failed to Set Position\": " +
                                          Text(kParkedNotice));
                    check.Fail("Unpark axis " + std::to_string(entry.axis) +
                               " at the controller (tools parking unpark) before using the stage.");
                    continue;
                }
                line += "; not parked";
            } else {
                line += "; parking state not reported";
            }
            check.found.push_back(line);
            summary += (summary.empty() ? "" : ", ") + std::string(entry.name) + " " +
                       std::to_string(minimum) + ".." + std::to_string(maximum);
        }
        // No summary and no failure means neither axis had a usable number. That was the settings'
        // doing, so the check is skipped and not passed.
        if (summary.empty() && check.level == Level::Ok) {
            check.level = Level::Skipped;
            check.summary = "not tried: the settings give no usable axis number";
            return;
        }
        check.summary = summary.empty() ? "no usable axis" : summary;
    }

    // Probes axes 1 to 9 with the same range query; one that answers without a refusal is present.
    // Two axes give "1, 2". It costs nine queries and runs only after a bad axis number.
    std::string PresentAxes() {
        std::string present;
        for (int axis = 1; axis <= 9; ++axis) {
            StageReply reply{};
            if (QueryCommand(port_, &reply, "get limit.min", Device(), axis) ==
                    QueryOutcome::Answered &&
                !Refused(reply)) {
                present += (present.empty() ? "" : ", ") + std::to_string(axis);
            }
        }
        return present.empty() ? "none that answers" : present;
    }

    // Reads the pending warnings once and derives two results from them: what each homing mode
    // would do at this open, and whether supply or temperature need attention.
    void CheckHoming() {
        Check& check = Begin("homing", "homing, warnings");
        if (!talking_) {
            check.level = Level::Skipped;
            check.summary = "not tried: no controller answered on the configured port";
            return;
        }
        StageReply reply{};
        if (QueryCommand(port_, &reply, "warnings", Device(), 0) == QueryOutcome::Failed ||
            Refused(reply)) {
            check.summary = "the controller does not report its warnings";
            // Only this mode depends on the warnings when the driver opens. The other two home, or
            // do not, whatever the controller says, so the notice would not appear for them.
            if (settings_.homingMode == HomeIfNecessary) {
                ShowNotice(kCommunicationError, u"Homing Error");
                check.notices = Shown();
            }
            check.Fail("Check the controller: it answers an empty command but not \"warnings\".");
            return;
        }
        const std::vector<std::string> flags = WarningFlags(reply.data);
        const bool needsHoming = std::find(flags.begin(), flags.end(), "WR") != flags.end();
        std::string list;
        for (const std::string& flag : flags) {
            list += (list.empty() ? "" : " ") + flag;
        }
        check.summary = flags.empty() ? "no warnings pending" : "pending warnings: " + list;
        check.found.emplace_back(needsHoming ? "the stage reports WR: it needs homing"
                                             : "the stage does not need homing");
        // Empty if the load stopped before this setting; then no mode is starred and the "never"
        // warning below stays out.
        const std::string mode = UsedValue(kKeys[5]);
        const char* words[] = {"always", "if necessary", "never"};
        for (const char* word : words) {
            std::string effect;
            if (std::strcmp(word, "always") == 0) {
                effect = "homes the stage at every open (both axes run to their limits)";
            } else if (std::strcmp(word, "if necessary") == 0) {
                effect = needsHoming ? "homes the stage at this open, since WR is pending"
                                     : "opens without homing";
            } else {
                effect = needsHoming ? "opens without homing; positions are not referenced "
                                       "until the stage is homed"
                                     : "opens without homing";
            }
            check.found.push_back(std::string(mode == word ? "* " : "  ") +
                                  "home on startup=" + word + ": the driver " + effect);
        }
        // Only the combination is a problem: "never" is harmless while no homing is needed.
        if (needsHoming && mode == "never") {
            check.Warn("Set home on startup=if necessary in [MM] of " + path_ +
                       ", or home the stage before relying on its positions.");
        }
        const bool supply = std::find(flags.begin(), flags.end(), "WV") != flags.end();
        const bool heat = std::find(flags.begin(), flags.end(), "WT") != flags.end();
        if (supply || heat) {
            check.found.push_back(
                std::string(supply ? "WV: the supply voltage is out of range" : "") +
                (supply && heat ? "; " : "") +
                (heat ? "WT: the system temperature is too high" : ""));
            check.found.emplace_back(
                "the driver clears the warning at the next range read or "
                "homing and then shows, captioned \"Warning\":");
            // The text is quoted and not raised as a notice. Each line break gets the margin as
            // well, so "a\nb" comes out as two lines that both begin with the bar.
            check.found.push_back("  | " + Replace(Text(kSupplyWarning), "\n", "\n  | "));
            check.Warn(
                "Check the controller's power supply and its cooling before using the stage.");
        }
    }

    Options options_;
    Report report_;
    std::u16string settingsPath_;
    std::string path_;
    // The real file's entries before any load, one list for each of kSections.
    std::vector<sys::Entry> original_[std::size(kSections)];
    bool loaded_ = false;
    std::vector<const Key*> refusedKeys_;  // the numbers refused, load after load
    // The record after the first rehearsed load, marks included. Later rehearsals do not change
    // it.
    StageSettings settings_{};
    bool portKnown_ = false;
    std::string portName_;
    std::vector<sys::Port> ports_;
    // Owned here and closed by the destructor; NoHandle while the configured port is not open.
    platform::Handle port_ = platform::NoHandle();
    // Where the controller answered, possibly on a port other than the configured one.
    std::optional<Answer> found_;
    // Stricter than found_: the controller answers on port_ itself, at the rate the port is now
    // set to.
    bool talking_ = false;
};

}  // namespace

// Diagnoses once and, with the write option, stores the corrections and diagnoses again. The
// report returned is the second one only if every write succeeded.
Report RunChecks(const Options& options) {
    std::vector<std::pair<const Key*, std::string>> changes;
    std::u16string path;
    Report first;
    {
        Doctor doctor(options);
        first = doctor.Run();
        if (!options.write) {
            return first;
        }
        // The list and the path must outlive the Doctor, so both are copied. The block then ends
        // and closes the port, before any prompt and before the second run opens it again.
        changes = doctor.Corrections();
        path = doctor.SettingsPath();
    }
    // Covers both a controller that was not found and settings that already agree with it.
    if (changes.empty() || path.empty()) {
        first.nothingToWrite = true;
        return first;
    }
    // Without a terminal on the input nobody can reply, so the changes are written without a
    // question, as they are when asking is switched off.
    if (options.ask && sys::InputIsTerminal()) {
        PrintText(first);
        std::string list;
        for (const auto& [key, value] : changes) {
            list += std::string(list.empty() ? "" : ", ") + key->key + "=" + value;
        }
        std::printf("Write %s into %s? [y/N] ", list.c_str(), sys::Utf8(path).c_str());
        std::fflush(stdout);
        // Stays empty if the input ends or only Enter is pressed, and both count as no.
        std::string answer;
        std::getline(std::cin, answer);
        if (answer != "y" && answer != "Y" && answer != "yes") {
            std::printf("Nothing written.\n");
            // The report went out before the question; this flag records that.
            first.printed = true;
            return first;
        }
    }
    std::vector<std::string> written;
    for (const auto& [key, value] : changes) {
        const std::u16string section = sys::Utf16(key->section);
        const std::u16string name = sys::Utf16(key->key);
        const std::u16string text = sys::Utf16(value);
        // Entries are written one by one with no way back. If the second fails, the first stays in
        // the file, and `written` names it in the report.
        if (!platform::WriteSettingText(section.c_str(), name.c_str(), text.c_str(),
                                        path.c_str())) {
            Report failed = first;
            Check check;
            check.id = "write";
            check.title = "write";
            check.summary = "could not write " + std::string(key->key) + "=" + value;
            check.Fail("Make " + sys::Utf8(path) + " writable and run again.");
            failed.checks.push_back(check);
            failed.written = written;
            return failed;
        }
        written.push_back(std::string(key->key) + "=" + value);
    }
    // What the driver makes of the file now.
    Options again = options;
    // The second run must not write again. It needs no scan either, because the settings now name
    // the place where the controller answered.
    again.write = false;
    again.scan = false;
    // The temporary Doctor is destroyed at the end of this statement, which closes its port before
    // the report is returned.
    Report second = Doctor(again).Run();
    second.written = written;
    return second;
}

}  // namespace movra::doctor
