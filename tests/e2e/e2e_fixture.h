// Shared set-up of the end-to-end tests: the real driver code on the POSIX
// backend, a private application-data folder with a real settings file, the
// movra-sim controller on a real pseudo-terminal, and the notice and trace
// files that the backend writes.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <movra/driver.h>

#include "settings/settings.h"
#include "sim_process.h"

namespace movra::e2e {

// One operator notice as the backend records it.
struct Notice {
    std::string caption;  // empty when the notice has none
    std::string text;
    bool operator==(const Notice&) const = default;
};

inline void PrintTo(const Notice& notice, std::ostream* out) {
    *out << "{caption \"" << notice.caption << "\", text \"" << notice.text << "\"}";
}

inline const std::string kCommunicationError =
    "There was an error communicating with the Movra stage.\nIs the stage connected?";
inline const std::string kSupplyWarning =
    "The Movra stage supply voltage is out of range or system temperature is too high.\nPlease "
    "remedy the condition before continuing.";
inline const std::string kSettingsCaption = "Invalid Movra Configuration File";

inline DriverHandle NoDriver() {
    return MOVRA_NO_DRIVER;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Replaces every `from` in `text` with `to`.
inline std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Bytes written as the simulator's "fault raw" text expects them.
inline std::string SimEscape(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c >= 0x7F || (i == 0 && (c == ' ' || c == ','))) {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0xF];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

// A test name made of a case's description.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        std::string name;
        for (const char c : std::string(param.param.name)) {
            name += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        ? c
                        : '_';
        }
        return name;
    }
};

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Whether nobody holds the terminal: the driver keeps an exclusive lock on
// the port it has open.
inline bool PortIsFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Sets an environment variable for the length of a test, then puts back what
// was there before.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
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

class E2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/movra-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        appData_ = root_ + "/appdata";
        ASSERT_EQ(::mkdir(appData_.c_str(), 0755), 0);
        noticeLog_ = root_ + "/notices.log";
        traceFile_ = root_ + "/trace.log";
        env_.push_back(std::make_unique<ScopedEnv>("APPDATA", appData_));
        env_.push_back(std::make_unique<ScopedEnv>("MOVRA_NOTICE_LOG", noticeLog_));
        env_.push_back(std::make_unique<ScopedEnv>("MOVRA_TRACE", traceFile_));
        stageSettings = StageSettings{};
    }

    void TearDown() override {
        for (DriverHandle handle : open_) {
            CloseDriver(handle);
        }
        open_.clear();
        sim_.reset();
        env_.clear();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // ---- the controller ---------------------------------------------------------

    test::SimProcess& StartSim(const std::vector<std::string>& args = {"--warnings", "none"}) {
        sim_ = std::make_unique<test::SimProcess>(args);
        return *sim_;
    }
    test::SimProcess& Sim() { return *sim_; }

    // The lines the controller received, as bytes.
    std::vector<std::string> SimLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : sim_->receivedLines()) {
            lines.push_back(test::SimProcess::unescape(line));
        }
        return lines;
    }

    std::string SimLinesJoined() const {
        std::string all;
        for (const std::string& line : SimLines()) {
            all += line;
        }
        return all;
    }

    // ---- settings --------------------------------------------------------------

    std::string SettingsFolder() const { return appData_ + "/Movra Technologies"; }
    std::string SettingsPath() const { return SettingsFolder() + "/MetaMorph.ini"; }

    void WriteSettings(const std::string& content) {
        ::mkdir(SettingsFolder().c_str(), 0755);
        WriteFile(SettingsPath(), content);
    }
    std::string SettingsFile() const { return ReadFile(SettingsPath()); }

    // A complete settings file for the simulator's terminal.
    std::string Settings(const std::string& homing = "never", const std::string& baud = "115200",
                         const std::string& axisX = "2", const std::string& axisY = "1") const {
        return "[port]\nname=" + sim_->ptyPath() + "\nbaudrate=" + baud +
               "\n[device]\nnumber=1\naxisX=" + axisX + "\naxisY=" + axisY +
               "\n[MM]\nhome on startup=" + homing + "\n";
    }

    // ---- the driver ---------------------------------------------------------------

    // OpenDriver; a handle it gives is closed at the end of the test unless
    // the test closes it with Close().
    int Open(DriverHandle& handle) {
        handle = nullptr;
        const int result = OpenDriver(&handle);
        if (handle != NoDriver()) {
            open_.push_back(handle);
        }
        return result;
    }

    void Close(DriverHandle handle) {
        std::erase(open_, handle);
        EXPECT_EQ(CloseDriver(handle), 1);
    }

    // ---- what the operator and the developer see ---------------------------------

    std::vector<Notice> Notices() const {
        std::vector<Notice> notices;
        const std::string log = ReadFile(noticeLog_);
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
                notices.push_back({"", Unescape(line)});
            } else {
                notices.push_back({Unescape(line.substr(0, tab)), Unescape(line.substr(tab + 1))});
            }
            at = end + 1;
        }
        return notices;
    }

    std::string Trace() const { return ReadFile(traceFile_); }

    // Forgets the notices and traces so far.
    void ClearRecords() const {
        WriteFile(noticeLog_, "");
        WriteFile(traceFile_, "");
    }

    const std::string& Root() const { return root_; }
    const std::string& AppData() const { return appData_; }
    const std::string& NoticeLog() const { return noticeLog_; }
    const std::string& TraceFile() const { return traceFile_; }

  private:
    static std::string Unescape(const std::string& text) {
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

    std::string root_;
    std::string appData_;
    std::string noticeLog_;
    std::string traceFile_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<test::SimProcess> sim_;
    std::vector<DriverHandle> open_;
};

}  // namespace movra::e2e
