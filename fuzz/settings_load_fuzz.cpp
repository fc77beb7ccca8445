// Loads arbitrary bytes as the settings file through the POSIX settings
// layer.  A load must not crash; the defaults it writes back must keep every
// other byte of the file; and a second load must write nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "settings/settings.h"

// Notices and traces are not what is being tested, and would drown the
// fuzzer's own output: these stand in for the backend's.
namespace movra::platform {
void ShowMessage(const char16_t*, const char16_t*) {}
void WriteDebugText(const char16_t*) {}
void WriteDebugBytes(const char*) {}
void SleepMilliseconds(std::uint32_t) {}
}  // namespace movra::platform

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string ReadAll(const std::string& path) {
    std::string content;
    const int fd = open(path.c_str(), O_RDONLY);
    Check(fd >= 0);
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return content;
}

void WriteAll(const std::string& path, std::string_view content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(fd >= 0);
    Check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    close(fd);
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether a line is one that a load may add or fill in: one of the six
// settings' entries, or one of their section headers.
bool IsOwned(std::string_view line) {
    const std::string_view trimmed = Trim(line);
    for (std::string_view header : {"[port]", "[device]", "[MM]"}) {
        if (SameName(trimmed, header)) {
            return true;
        }
    }
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    const std::string_view key = Trim(trimmed.substr(0, equals));
    for (std::string_view owned :
         {"name", "baudrate", "number", "axisX", "axisY", "home on startup"}) {
        if (SameName(key, owned)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string folder = [] {
        // On a memory file system the atomic replace (fsync, rename) is cheap.
        char templ[] = "/dev/shm/movra-settings-fuzz-XXXXXX";
        Check(mkdtemp(templ) != nullptr);
        return std::string(templ);
    }();
    const std::string path = folder + "/MetaMorph.ini";
    std::u16string widePath(path.begin(), path.end());

    const std::string_view before(reinterpret_cast<const char*>(data), size);
    WriteAll(path, before);

    const movra::SettingsOutcome first = movra::LoadSettings(widePath.c_str());
    Check(first == movra::SettingsOutcome::Loaded || first == movra::SettingsOutcome::Refused);
    const std::string after = ReadAll(path);

    // Every line of the old file is still there, in order; a line may only
    // have changed where it held one of the six settings, and only the six
    // settings' entries and sections were added.
    // A byte-order mark stays first and is no line of its own.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::string_view oldText = before;
    std::string_view newText = after;
    if (oldText.substr(0, 3) == kBom) {
        Check(newText.substr(0, 3) == kBom);
        oldText.remove_prefix(3);
        newText.remove_prefix(3);
    }
    const std::vector<std::string_view> old = Lines(oldText);
    const std::vector<std::string_view> now = Lines(newText);
    std::size_t j = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
        const std::string_view line = old[i];
        // A file that ends without a line ending gets one (the file's own,
        // LF or CRLF) before anything is added behind its last line.
        const bool unterminatedLast =
            i + 1 == old.size() && !before.empty() && before.back() != '\n';
        const auto same = [&](std::string_view candidate) {
            return candidate == line ||
                   (unterminatedLast && candidate.size() == line.size() + 1 &&
                    candidate.substr(0, line.size()) == line && candidate.back() == '\r');
        };
        while (j < now.size() && !same(now[j]) && IsOwned(now[j]) && !IsOwned(line)) {
            ++j;  // an added entry or section
        }
        Check(j < now.size());
        if (!same(now[j])) {
            // A missing or zero entry filled in place with its default.
            Check(IsOwned(line) && IsOwned(now[j]));
        }
        ++j;
    }
    for (; j < now.size(); ++j) {
        Check(IsOwned(now[j]) || Trim(now[j]).empty());
    }

    // A second load finds every default present and writes nothing.
    struct stat was {};
    Check(stat(path.c_str(), &was) == 0);
    const movra::SettingsOutcome second = movra::LoadSettings(widePath.c_str());
    struct stat is {};
    Check(stat(path.c_str(), &is) == 0);
    Check(second == first);
    Check(was.st_ino == is.st_ino);
    Check(ReadAll(path) == after);
    return 0;
}
