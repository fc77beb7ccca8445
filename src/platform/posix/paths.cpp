// Application-data folder, path joining and folder creation.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/paths.h"
#include "platform/posix/posix_util.h"
#include "platform/posix/utf.h"

namespace movra::platform {

namespace {

const char* EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != 0) ? value : nullptr;
}

// A fresh account or a container may have no configuration folder yet; the
// XDG base-directory rules let a program create it, private to the user, with
// any missing parents. An APPDATA folder is the user's to make, as on Windows.
// Creates the configuration folder when `folder` lies directly in it and it
// is missing; true when something was created.
bool CreateMissingConfigHome(const char* folder) {
    const posix::AppDataLookup lookup = posix::LookUpAppData();
    if (!posix::CreatesMissingAppData(lookup.source)) {
        return false;
    }
    const std::string_view base = lookup.base;
    const std::string_view suffix = lookup.suffix;
    char config[posix::kNativePathBytes];
    if (base.size() + suffix.size() >= sizeof config) {
        return false;
    }
    std::size_t length = base.copy(config, base.size());
    length += suffix.copy(config + length, suffix.size());
    while (length > 1 && config[length - 1] == '/') {
        --length;
    }
    config[length] = 0;
    const std::string_view wanted(folder);
    if (!wanted.starts_with(std::string_view(config, length)) || wanted.size() <= length ||
        wanted[length] != '/' || wanted.find('/', length + 1) != std::string_view::npos) {
        return false;
    }
    bool created = false;
    for (std::size_t end = 1; end <= length; ++end) {
        if (end < length && config[end] != '/') {
            continue;
        }
        const char kept = config[end];
        config[end] = 0;
        if (::mkdir(config, 0700) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return false;
        }
        config[end] = kept;
    }
    return created;
}

}  // namespace

namespace posix {

AppDataLookup LookUpAppData() {
    if (const char* appData = EnvValue("APPDATA")) {
        return {AppDataSource::AppData, appData, {}};
    }
    if (const char* xdg = EnvValue("XDG_CONFIG_HOME")) {
        return {AppDataSource::XdgConfigHome, xdg, {}};
    }
    if (const char* home = EnvValue("HOME")) {
        const std::string_view base = home;
        return {AppDataSource::Home, base, base.back() == '/' ? ".config" : "/.config"};
    }
    return {AppDataSource::None, {}, {}};
}

const char* AppDataSourceName(AppDataSource source) {
    switch (source) {
        case AppDataSource::AppData:
            return "APPDATA";
        case AppDataSource::XdgConfigHome:
            return "XDG_CONFIG_HOME";
        case AppDataSource::Home:
            return "HOME (~/.config)";
        case AppDataSource::None:
            break;
    }
    return "none of APPDATA, XDG_CONFIG_HOME and HOME is set";
}

bool CreatesMissingAppData(AppDataSource source) {
    return source == AppDataSource::XdgConfigHome || source == AppDataSource::Home;
}

}  // namespace posix

bool GetAppDataFolder(char16_t* path) {
    // A value that is not valid UTF-8 or does not fit makes the folder
    // undeterminable.
    const posix::AppDataLookup lookup = posix::LookUpAppData();
    if (lookup.source == posix::AppDataSource::None) {
        return false;
    }
    const std::string_view base = lookup.base;
    const std::string_view suffix = lookup.suffix;
    char16_t buf[kPathUnits];
    if (!posix::ToUtf16(base, buf, kPathUnits, true)) {
        return false;
    }
    std::size_t n = posix::Length16(buf);
    if (n + suffix.size() >= static_cast<std::size_t>(kPathUnits)) {
        return false;
    }
    for (const char c : suffix) {
        buf[n++] = static_cast<char16_t>(c);
    }
    buf[n] = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        path[i] = buf[i];
    }
    return true;
}

bool AppendPath(char16_t* path, const char16_t* name) {
    // A separator goes between a non-empty path that does not end with '/'
    // and the name.
    const std::size_t pathLength = posix::Length16(path);
    const std::size_t nameLength = posix::Length16(name);
    const bool separator = pathLength > 0 && path[pathLength - 1] != u'/';
    const std::size_t total = pathLength + (separator ? 1 : 0) + nameLength;
    if (total >= static_cast<std::size_t>(kPathUnits)) {
        return false;
    }
    std::size_t n = pathLength;
    if (separator) {
        path[n++] = u'/';
    }
    for (std::size_t i = 0; i < nameLength; ++i) {
        path[n++] = name[i];
    }
    path[n] = 0;
    return true;
}

FolderResult CreateFolder(const char16_t* path) {
    char native[posix::kNativePathBytes];
    if (!posix::ToUtf8(path, native, sizeof native) || native[0] == 0) {
        return FolderResult::Failed;
    }
    if (::mkdir(native, 0777) == 0 ||
        (errno == ENOENT && CreateMissingConfigHome(native) && ::mkdir(native, 0777) == 0)) {
        return FolderResult::Created;
    }
    if (errno == EEXIST) {
        struct stat st {};
        if (::stat(native, &st) == 0 && S_ISDIR(st.st_mode)) {
            return FolderResult::AlreadyExists;
        }
    }
    return FolderResult::Failed;
}

}  // namespace movra::platform
