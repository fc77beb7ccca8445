// Application-data folder, settings folder and the INI settings file.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

namespace movra::platform {

using win32::Wide;

static_assert(kPathUnits == MAX_PATH, "path buffers are the Windows path buffers");

namespace {

// After a settings read that found nothing (the caller cleared the last
// error before it): whether the file was read, so the entry is missing or
// empty, or could not be read (held by another program, access denied).
bool ProfileWasReadable() {
    switch (GetLastError()) {
        case ERROR_SUCCESS:
        case ERROR_FILE_NOT_FOUND:  // a missing key, or no file and so no entries
        case ERROR_PATH_NOT_FOUND:
        case ERROR_MORE_DATA:  // a value with no room for any of it
            return true;
        default:
            return false;
    }
}

}  // namespace

bool GetAppDataFolder(char16_t* path) {
    return SUCCEEDED(
        SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, Wide(path)));
}

bool AppendPath(char16_t* path, const char16_t* name) {
    // PathAppendW may empty its buffer when the result does not fit, so it
    // works on a copy and the caller's path changes only on success.
    char16_t combined[kPathUnits];
    const std::size_t units = std::char_traits<char16_t>::length(path) + 1;
    std::copy_n(path, units, combined);
    if (!PathAppendW(Wide(combined), Wide(name))) {
        return false;
    }
    std::copy_n(combined, std::char_traits<char16_t>::length(combined) + 1, path);
    return true;
}

FolderResult CreateFolder(const char16_t* path) {
    if (CreateDirectoryW(Wide(path), nullptr)) {
        return FolderResult::Created;
    }
    return GetLastError() == ERROR_ALREADY_EXISTS ? FolderResult::AlreadyExists
                                                  : FolderResult::Failed;
}

bool TestSettingsFileAccess(const char16_t* path) {
    // No sharing: the open fails while any other handle holds the file.
    HANDLE file = CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    return true;
}

int ReadSettingText(const char16_t* section, const char16_t* key, char16_t* value, int size,
                    const char16_t* path) {
    // There is no room for even the terminator; the Windows call would take
    // a negative size as a huge buffer.
    if (size <= 0) {
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    const DWORD copied = GetPrivateProfileStringW(Wide(section), Wide(key), L"", Wide(value),
                                                  static_cast<DWORD>(size), Wide(path));
    if (copied == 0 && !ProfileWasReadable()) {
        value[0] = u'\0';
        return -1;
    }
    return static_cast<int>(copied);
}

bool ReadSettingInt(const char16_t* section, const char16_t* key, const char16_t* path,
                    std::int32_t& value) {
    SetLastError(ERROR_SUCCESS);
    // The signed value comes back in an unsigned type, bit for bit.
    value =
        static_cast<std::int32_t>(GetPrivateProfileIntW(Wide(section), Wide(key), 0, Wide(path)));
    if (value == 0 && !ProfileWasReadable()) {
        return false;
    }
    return true;
}

bool WriteSettingText(const char16_t* section, const char16_t* key, const char16_t* value,
                      const char16_t* path) {
    return WritePrivateProfileStringW(Wide(section), Wide(key), Wide(value), Wide(path)) != 0;
}

}  // namespace movra::platform
