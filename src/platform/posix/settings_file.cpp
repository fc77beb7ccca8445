// The settings file: reads go through profile_text on the whole content; a
// write produces the new content and replaces the file atomically (temporary
// file in the same folder, fsync, rename, fsync of the folder).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"
#include "platform/posix/profile_text.h"
#include "platform/posix/utf.h"

namespace movra::platform {

namespace {

// Reads the whole regular file at `path` into `content`.  A missing file is
// empty (`exists` false).  False on any other error or when `path` is not a
// regular file.
bool ReadWholeFile(const char* path, std::string& content, bool& exists, struct stat& st) {
    content.clear();
    exists = false;
    const posix::Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.IsOpen()) {
        return errno == ENOENT;
    }
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    exists = true;
    if (st.st_size > 0) {
        content.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool ReadContent(const char16_t* path, std::string& content) {
    char native[posix::kNativePathBytes];
    if (!posix::ToUtf8(path, native, sizeof native) || native[0] == 0) {
        return false;
    }
    bool exists = false;
    struct stat st {};
    return ReadWholeFile(native, content, exists, st);
}

enum class Lookup { Found, Missing, Unreadable };

// Finds the entry's value (UTF-8, pointing into `content`).  A missing file
// is an empty one; a file that exists but cannot be read is Unreadable.
Lookup LookUp(const char16_t* section, const char16_t* key, const char16_t* path,
              std::string& content, std::string_view& value) {
    if (path == nullptr || !ReadContent(path, content)) {
        return Lookup::Unreadable;
    }
    if (section == nullptr || key == nullptr) {
        return Lookup::Missing;
    }
    const auto found =
        posix::profile::FindValue(content, posix::ToUtf8(std::u16string_view(section)),
                                  posix::ToUtf8(std::u16string_view(key)));
    if (!found) {
        return Lookup::Missing;
    }
    value = *found;
    return Lookup::Found;
}

// Opens a new file beside `target` named "." + its name + "." + six random
// characters, O_EXCL, with `mode` (the umask applies).  Writes its name into
// `tempPath` (`capacity` bytes).  None open on failure.
posix::Descriptor CreateTempBeside(const char* target, mode_t mode, char* tempPath,
                                   std::size_t capacity) {
    const char* slash = std::strrchr(target, '/');
    const std::size_t folderLength =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - target + 1);
    const char* name = target + folderLength;
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, GRND_NONBLOCK) !=
            static_cast<ssize_t>(sizeof random)) {
            random = static_cast<std::uint64_t>(posix::MonotonicNanoseconds()) ^
                     (static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32) ^
                     (static_cast<std::uint64_t>(attempt) * std::uint64_t{0x9E3779B97F4A7C15u});
        }
        char suffix[7];
        for (char& c : suffix) {
            c = kAlphabet[random % (sizeof kAlphabet - 1)];
            random /= sizeof kAlphabet - 1;
        }
        suffix[6] = 0;
        const int written = std::snprintf(tempPath, capacity, "%.*s.%s.%s",
                                          static_cast<int>(folderLength), target, name, suffix);
        if (written < 0 || static_cast<std::size_t>(written) >= capacity) {
            errno = ENAMETOOLONG;
            return posix::Descriptor();
        }
        posix::Descriptor file(
            ::open(tempPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        if (file.IsOpen() || errno != EEXIST) {
            return file;
        }
    }
    return posix::Descriptor();
}

void SyncFolderOf(const char* target) {
    char folder[PATH_MAX];
    const char* slash = std::strrchr(target, '/');
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else {
        const std::size_t n = slash == target ? 1 : static_cast<std::size_t>(slash - target);
        std::memcpy(folder, target, n);
        folder[n] = 0;
    }
    const posix::Descriptor handle(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.IsOpen()) {
        // The rename is done; a folder that cannot be synced (some file
        // systems refuse) does not undo it, so this is not a failure.
        ::fsync(handle.Get());
    }
}

}  // namespace

bool TestSettingsFileAccess(const char16_t* path) {
    char native[posix::kNativePathBytes];
    if (path == nullptr || !posix::ToUtf8(path, native, sizeof native) || native[0] == 0) {
        return false;
    }
    const posix::Descriptor file(
        ::open(native, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!file.IsOpen()) {
        return false;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    ::flock(file.Get(), LOCK_UN);
    return true;
}

int ReadSettingText(const char16_t* section, const char16_t* key, char16_t* value, int size,
                    const char16_t* path) {
    if (value == nullptr || size <= 0) {
        return 0;
    }
    value[0] = 0;
    std::string content;
    std::string_view found;
    switch (LookUp(section, key, path, content, found)) {
        case Lookup::Unreadable:
            return -1;
        case Lookup::Missing:
            return 0;
        case Lookup::Found:
            break;
    }
    std::u16string text = posix::ToUtf16(found);
    const std::size_t nul = text.find(u'\0');  // the result is a zero-terminated text
    if (nul != std::u16string::npos) {
        text.resize(nul);
    }
    std::size_t n = text.size();
    const auto room = static_cast<std::size_t>(size - 1);
    // Cut by units, as the Windows profile functions cut, even inside a
    // surrogate pair.
    if (n > room) {
        n = room;
    }
    for (std::size_t i = 0; i < n; ++i) {
        value[i] = text[i];
    }
    value[n] = 0;
    return static_cast<int>(n);
}

bool ReadSettingInt(const char16_t* section, const char16_t* key, const char16_t* path,
                    std::int32_t& value) {
    value = 0;
    std::string content;
    std::string_view found;
    switch (LookUp(section, key, path, content, found)) {
        case Lookup::Unreadable:
            return false;
        case Lookup::Missing:
            return true;
        case Lookup::Found:
            break;
    }
    value = posix::profile::ParseInt(found);
    return true;
}

namespace {

// The file a write replaces: a symbolic link stays, and the file it names is
// replaced. False when the path cannot be had or the link not resolved.
bool WriteTarget(const char16_t* path, char (&native)[posix::kNativePathBytes],
                 char (&resolved)[PATH_MAX], const char*& target) {
    if (!posix::ToUtf8(path, native, sizeof native) || native[0] == 0) {
        return false;
    }
    target = native;
    struct stat link {};
    if (::lstat(native, &link) == 0 && S_ISLNK(link.st_mode)) {
        if (::realpath(native, resolved) == nullptr) {
            return false;
        }
        target = resolved;
    }
    return true;
}

// Gives the written copy the original's permission bits and, where allowed
// (root), its owner; elsewhere the writer owns it.
bool KeepModeAndOwner(int fd, const struct stat& original) {
    if (::fchmod(fd, original.st_mode & 07777) != 0) {
        return false;
    }
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 &&
        (mine.st_uid != original.st_uid || mine.st_gid != original.st_gid) &&
        ::fchown(fd, original.st_uid, original.st_gid) == 0) {
        return ::fchmod(fd, original.st_mode & 07777) == 0;  // chown may clear set-id bits
    }
    return true;
}

// Replaces `target` with `content` through a copy beside it, renamed over it
// once written and synced; `original` is the file's status when it `exists`.
bool ReplaceFile(const char* target, const std::string& content, bool exists,
                 const struct stat& original) {
    // A new file gets 0666 less the umask; an existing one keeps its bits
    // (created with them, so never wider than the result, then set exactly).
    const mode_t mode = exists ? static_cast<mode_t>(original.st_mode & 0777) : 0666;
    char temp[PATH_MAX];
    posix::Descriptor file = CreateTempBeside(target, mode, temp, sizeof temp);
    if (!file.IsOpen()) {
        return false;
    }
    const int fd = file.Get();
    bool ok = posix::WriteAll(fd, content.data(), content.size());
    if (ok && exists) {
        ok = KeepModeAndOwner(fd, original);
    }
    if (ok) {
        ok = ::fsync(fd) == 0;
    }
    // Closed before the rename, and its result counts: a failed close can
    // mean the content did not reach the file.
    if (!file.Close()) {
        ok = false;
    }
    if (ok) {
        ok = ::rename(temp, target) == 0;
    }
    if (!ok) {
        ::unlink(temp);
        return false;
    }
    SyncFolderOf(target);
    return true;
}

}  // namespace

bool WriteSettingText(const char16_t* section, const char16_t* key, const char16_t* value,
                      const char16_t* path) {
    if (section == nullptr || key == nullptr || value == nullptr || path == nullptr) {
        return false;
    }
    char native[posix::kNativePathBytes];
    char resolved[PATH_MAX];
    const char* target = nullptr;
    if (!WriteTarget(path, native, resolved, target)) {
        return false;
    }
    std::string content;
    bool exists = false;
    struct stat st {};
    if (!ReadWholeFile(target, content, exists, st)) {
        return false;
    }
    std::string updated;
    if (!posix::profile::SetValue(content, posix::ToUtf8(std::u16string_view(section)),
                                  posix::ToUtf8(std::u16string_view(key)),
                                  posix::ToUtf8(std::u16string_view(value)), updated)) {
        return false;
    }
    return ReplaceFile(target, updated, exists, st);
}

}  // namespace movra::platform
