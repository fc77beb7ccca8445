// Helpers for the POSIX backend's tests: temporary folders, UTF-16 strings,
// whole-file reads and writes, capture of standard error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/module_records.h"
#include "platform/posix/utf.h"

namespace movra::platform::posix::testing {

// Whole-file reads and writes and scoped environment variables, as the
// module's other tests have them.
using movra::test::ReadFile;
using movra::test::ScopedEnv;
using movra::test::WriteFile;

inline std::u16string U16(const std::string& utf8) {
    return ToUtf16(utf8);
}

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/movra-posix-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // Make everything removable again (tests drop permissions).
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::u16string File16(const std::string& name) const { return U16(File(name)); }

  private:
    std::string path_;
};

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Names in a folder, sorted.
inline std::string Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) {
        out += n + "\n";
    }
    return out;
}

// Sends standard error to a file for its lifetime; Take() gives what came.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        char pattern[] = "/tmp/movra-stderr-XXXXXX";
        fd_ = ::mkstemp(pattern);
        path_ = pattern;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() {
        Restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Take() {
        Restore();
        return ReadFile(path_);
    }

  private:
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

}  // namespace movra::platform::posix::testing
