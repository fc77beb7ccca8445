// The settings file: where the driver looks for it, whether it can have it,
// and what its load makes of it, rehearsed on a copy so that the file itself
// is never written.
#include "captured_notices.h"
#include "checks/checks.h"
#include "notices/notices.h"

namespace movra::doctor {

namespace {

std::string FolderLine(const std::u16string& folder, const sys::AppDataOrigin& origin,
                       sys::PathKind kind, bool& usable) {
    std::string head =
        "application-data folder " + sys::Utf8(folder) + " (from " + origin.source + ")";
    usable = true;
    if (kind == sys::PathKind::Folder) {
        return head;
    }
    if (kind == sys::PathKind::Missing && origin.createdWhenMissing) {
        return head + " does not exist yet: the driver will create it, mode 0700";
    }
    usable = false;
    return head + " does not exist or is not a folder";
}

// Something other than a folder stands where the settings folder belongs.
// The driver's own CreateFolder, which makes nothing where a path is taken,
// tells how the driver takes it: on Linux as a folder it cannot create; on
// Windows as a folder that is there, in which it then cannot open the file.
void NotAFolder(char16_t* path, SettingsFacts& facts, Finding& check) {
    check.summary = Text(path) + " is not a folder";
    const std::string folder = Text(path);
    if (platform::CreateFolder(path) == platform::FolderResult::AlreadyExists &&
        BuildSettingsPath(path, SettingsPathStep::SettingsFile)) {
        facts.file = path;
        facts.path = Text(path);
        ShowFormatted(kSettingsAccessFormat, {path}, nullptr);
    } else {
        ShowFormatted(kFolderFailedFormat, {path}, nullptr);
    }
    check.notices = TakeShown();
    check.Fail("Remove or rename " + folder + " so that the driver can make its folder.");
}

// The application-data folder and the settings folder in `path`, as the
// driver builds them; false (with the finding's failure) when the driver
// could not make its folder.
bool LocateFolder(char16_t* path, SettingsFacts& facts, Finding& check) {
    if (!BuildSettingsPath(path, SettingsPathStep::AppDataFolder)) {
        check.summary = "the application-data folder cannot be found";
        ShowNotice(kAppDataFailed, nullptr);
        check.notices = TakeShown();
        check.Fail("Set APPDATA, XDG_CONFIG_HOME or HOME to a folder of yours.");
        return false;
    }
    const sys::AppDataOrigin origin = sys::DescribeAppData();
    const std::u16string appData = path;
    bool usable = true;
    check.found.push_back(FolderLine(appData, origin, sys::KindOf(appData), usable));
    if (!BuildSettingsPath(path, SettingsPathStep::SettingsFolder) || !usable) {
        check.summary = Text(path) + " cannot be created";
        ShowFormatted(kFolderFailedFormat, {path}, nullptr);
        check.notices = TakeShown();
        check.Fail("Create the folder " + sys::Utf8(appData) + ", or point " + origin.source +
                   " at an existing folder of yours.");
        return false;
    }
    const sys::PathKind kind = sys::KindOf(path);
    facts.folderExists = kind == sys::PathKind::Folder;
    if (kind == sys::PathKind::Missing) {
        check.found.push_back("settings folder " + Text(path) +
                              " does not exist yet: the driver will create it");
    } else if (kind != sys::PathKind::Folder) {
        NotAFolder(path, facts, check);
        return false;
    }
    return true;
}

// The settings file in `path`; false when the driver could not open it.
bool LocateFile(char16_t* path, SettingsFacts& facts, Finding& check) {
    const bool fits = BuildSettingsPath(path, SettingsPathStep::SettingsFile);
    facts.file = path;
    facts.path = Text(path);
    check.summary = facts.path;
    const sys::PathKind kind = sys::KindOf(facts.file);
    facts.exists = kind != sys::PathKind::Missing;
    if (!fits || (facts.exists &&
                  (kind != sys::PathKind::File || !platform::TestSettingsFileAccess(path)))) {
        ShowFormatted(kSettingsAccessFormat, {path}, nullptr);
        check.notices = TakeShown();
        check.found.emplace_back(
            "the file cannot be opened for reading and writing, or another program holds it "
            "open");
        check.Fail("Make " + facts.path +
                   " a file you may read and write, and close any program that has it open.");
        return false;
    }
    check.found.emplace_back(facts.exists ? "the file exists and opens for reading and writing"
                                          : "the file does not exist yet: the driver will "
                                            "create it and write the defaults into it");
    return true;
}

// The file as written: its headers, and the entries of the driver's sections.
bool ReadListing(SettingsFacts& facts, Finding& check) {
    auto headers = sys::SectionHeaders(facts.file);
    bool readable = headers.has_value();
    for (const SettingKey& key : kSettingKeys) {
        const std::string section = Text(key.section);
        if (readable && facts.entries.count(section) == 0) {
            auto entries = sys::SectionEntries(facts.file, section);
            readable = entries.has_value();
            facts.entries[section] = entries ? std::move(*entries) : std::vector<sys::Entry>{};
        }
    }
    if (!readable) {
        check.Fail("Make " + facts.path + " readable.");
        return false;
    }
    facts.headers = std::move(*headers);
    return true;
}

// The driver shows only the first refusal; each later one shows once the
// earlier is corrected.  Rehearsed on the copy, each refused number given
// its default in turn.
void RehearseLaterRefusals(const std::u16string& copy, SettingsFacts& facts) {
    SettingsLoadDetail detail = facts.detail;
    while (detail.refusal == SettingsRefusal::OutOfRange) {
        const SettingKey& key = KeyOf(detail.refusedKey);
        if (!platform::WriteSettingText(key.section, key.key, key.defaultText, copy.c_str()) ||
            LoadSettings(copy.c_str(), &detail) == SettingsOutcome::Loaded) {
            break;
        }
        facts.refusals.push_back({detail.refusal, detail.refusedKey});
        for (ShownNotice& notice : TakeShown(Text(copy.c_str()), facts.path)) {
            notice.later = true;
            facts.notices.push_back(notice);
        }
    }
}

// LoadSettings on a copy of the file: what the driver reads, refuses and writes.
bool RehearseLoad(SettingsFacts& facts, Finding& check) {
    std::string error;
    const auto copy = sys::MakeScratchCopy(facts.file, facts.exists, error);
    if (!copy) {
        check.found.push_back("the driver's reading could not be rehearsed: " + error);
        check.Fail("Free some room in the temporary folder (or set TMPDIR) and run again.");
        return false;
    }
    TakeNotices();
    const StageSettings before = stageSettings;
    facts.loaded = LoadSettings(copy->c_str(), &facts.detail) == SettingsOutcome::Loaded;
    facts.values = stageSettings;
    facts.notices = TakeShown(Text(copy->c_str()), facts.path);
    if (!facts.loaded) {
        facts.refusals.push_back({facts.detail.refusal, facts.detail.refusedKey});
        RehearseLaterRefusals(*copy, facts);
    }
    stageSettings = before;
    sys::RemoveScratchCopy(*copy);
    return true;
}

}  // namespace

Finding CheckSettingsFile(Context& context) {
    Finding check;
    SettingsFacts facts;
    char16_t path[platform::kPathUnits];
    const bool located = LocateFolder(path, facts, check) && LocateFile(path, facts, check);
    context.settingsPath = facts.path;
    if (located && ReadListing(facts, check) && RehearseLoad(facts, check)) {
        check.notices = facts.notices;
        context.settings = std::move(facts);
    }
    return check;
}

}  // namespace movra::doctor
