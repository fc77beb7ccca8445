// What every campaign case stands on: a private application-data folder with
// a real settings file, the notice and trace files that the POSIX backend
// writes, and its own movra-sim controller on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <movra/driver.h>

#include "sim_process.h"
#include "stage_model.h"

namespace movra::campaign {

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

template <typename Param>
class CampaignFixture : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/movra-campaign-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        appData_ = root_ + "/appdata";
        ASSERT_EQ(::mkdir(appData_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((appData_ + "/Movra Technologies").c_str(), 0755), 0);
        noticeLog_ = root_ + "/notices.log";
        traceFile_ = root_ + "/trace.log";
        // Each case runs in a process of its own under ctest; when the
        // executable runs them all, each case sets its own.
        ::setenv("APPDATA", appData_.c_str(), 1);
        ::setenv("MOVRA_NOTICE_LOG", noticeLog_.c_str(), 1);
        ::setenv("MOVRA_TRACE", traceFile_.c_str(), 1);
    }

    void TearDown() override {
        for (DriverHandle handle : open_) {
            CloseDriver(handle);
        }
        open_.clear();
        sim_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    test::SimProcess& StartSim(const std::vector<std::string>& args) {
        sim_ = std::make_unique<test::SimProcess>(args);
        return *sim_;
    }
    test::SimProcess& Sim() { return *sim_; }

    // The lines the controller received, as bytes, from the `from`th on.
    std::vector<std::string> SimLines(std::size_t from = 0) const {
        std::vector<std::string> lines;
        const std::vector<std::string> logged = sim_->receivedLines();
        for (std::size_t i = from; i < logged.size(); ++i) {
            lines.push_back(test::SimProcess::unescape(logged[i]));
        }
        return lines;
    }

    // A complete settings file for the simulator's current terminal.
    void WriteSettings(const std::string& homing) {
        WriteFile(appData_ + "/Movra Technologies/MetaMorph.ini",
                  "[port]\nname=" + sim_->ptyPath() +
                      "\nbaudrate=115200\n[device]\nnumber=1\naxisX=1\naxisY=2\n[MM]\nhome on "
                      "startup=" +
                      homing + "\n");
    }

    int Open(DriverHandle& handle) {
        handle = nullptr;
        const int result = OpenDriver(&handle);
        if (handle != NoDriver()) {
            open_.push_back(handle);
        }
        return result;
    }

    void Close(DriverHandle& handle) {
        std::erase(open_, handle);
        EXPECT_EQ(CloseDriver(handle), 1);
        handle = NoDriver();
    }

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
    std::unique_ptr<test::SimProcess> sim_;
    std::vector<DriverHandle> open_;
};

}  // namespace movra::campaign
