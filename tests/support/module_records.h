// What the tests read back from the module on the POSIX backend, and the
// environment that tells it where to write: whole files, the notice log that
// MOVRA_NOTICE_LOG names, the lock the driver holds on its port, and
// environment variables set for the length of a test.
#ifndef MOVRA_TESTS_SUPPORT_MODULE_RECORDS_H
#define MOVRA_TESTS_SUPPORT_MODULE_RECORDS_H

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace movra::test {

// ---- whole files ---------------------------------------------------------------

// The bytes of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file hold exactly `content`.
inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// ---- the environment -----------------------------------------------------------

// Sets (or, with nullptr, unsets) an environment variable for its lifetime,
// then puts back what was there before.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value, 1);
        }
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// ---- the port --------------------------------------------------------------------

// Whether nobody holds the terminal: an open driver keeps an exclusive lock
// on its port.
inline bool PortIsFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// ---- operator notices ------------------------------------------------------------

// One operator notice as the backend records it.
struct Notice {
    std::string caption;  // empty when the notice has none
    std::string text;
    bool operator==(const Notice&) const = default;
};

inline void PrintTo(const Notice& notice, std::ostream* out) {
    *out << "{caption \"" << notice.caption << "\", text \"" << notice.text << "\"}";
}

// A field of the notice log as it was shown: "\\n", "\\t" and "\\\\" back to
// line feed, tab and backslash.
inline std::string UnescapeNoticeField(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char kind = text[++i];
            out += kind == 'n' ? '\n' : kind == 't' ? '\t' : kind;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The notices of a notice log, one "caption<TAB>text" line each, in the
// order shown; a line without a tab fails the test and counts as a text
// without caption.  `Record` is any {caption, text} aggregate.
template <typename Record = Notice>
std::vector<Record> ParseNoticeLog(const std::string& log) {
    std::vector<Record> notices;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            ADD_FAILURE() << "notice record without a tab: " << line;
            notices.push_back({"", UnescapeNoticeField(line)});
        } else {
            notices.push_back({UnescapeNoticeField(line.substr(0, tab)),
                               UnescapeNoticeField(line.substr(tab + 1))});
        }
        at = end + 1;
    }
    return notices;
}

// The notices in the log file at `path` (none when there is no file).
template <typename Record = Notice>
std::vector<Record> ReadNotices(const std::string& path) {
    return ParseNoticeLog<Record>(ReadFile(path));
}

}  // namespace movra::test

#endif  // MOVRA_TESTS_SUPPORT_MODULE_RECORDS_H
