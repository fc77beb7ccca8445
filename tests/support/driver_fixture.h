// The core of the fixtures that run the real driver on the POSIX backend
// against movra-sim: a private temporary folder with the application-data
// folder and the notice and trace files, the environment that points the
// backend there (put back afterwards), the simulator, the handles the test
// opened, and what the operator and the developer were shown.
#ifndef MOVRA_TESTS_SUPPORT_DRIVER_FIXTURE_H
#define MOVRA_TESTS_SUPPORT_DRIVER_FIXTURE_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <movra/driver.h>

#include "module_records.h"
#include "sim_process.h"

namespace movra::test {

inline DriverHandle NoDriver() {
    return MOVRA_NO_DRIVER;
}

// `TestBase` is ::testing::Test or ::testing::TestWithParam<...>.  The
// folder is made under $TMPDIR (or /tmp) with a name that starts with
// `folderPrefix`, e.g. "movra-e2e".
template <typename TestBase>
class DriverFixture : public TestBase {
  protected:
    explicit DriverFixture(std::string folderPrefix) : folderPrefix_(std::move(folderPrefix)) {}

    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                              folderPrefix_ + "-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        appData_ = root_ + "/appdata";
        ASSERT_EQ(::mkdir(appData_.c_str(), 0755), 0);
        noticeLog_ = root_ + "/notices.log";
        traceFile_ = root_ + "/trace.log";
        env_.push_back(std::make_unique<ScopedEnv>("APPDATA", appData_));
        env_.push_back(std::make_unique<ScopedEnv>("MOVRA_NOTICE_LOG", noticeLog_));
        env_.push_back(std::make_unique<ScopedEnv>("MOVRA_TRACE", traceFile_));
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

    SimProcess& StartSim(const std::vector<std::string>& args) {
        sim_ = std::make_unique<SimProcess>(args);
        return *sim_;
    }
    SimProcess& Sim() { return *sim_; }
    const SimProcess& Sim() const { return *sim_; }

    // The lines the controller received, as bytes, from the `from`th on.
    std::vector<std::string> SimLines(std::size_t from = 0) const {
        std::vector<std::string> lines;
        const std::vector<std::string> logged = sim_->ReceivedLines();
        for (std::size_t i = from; i < logged.size(); ++i) {
            lines.push_back(SimProcess::Unescape(logged[i]));
        }
        return lines;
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

    std::vector<Notice> Notices() const { return ReadNotices(noticeLog_); }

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
    std::string folderPrefix_;
    std::string root_;
    std::string appData_;
    std::string noticeLog_;
    std::string traceFile_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<SimProcess> sim_;
    std::vector<DriverHandle> open_;
};

}  // namespace movra::test

#endif  // MOVRA_TESTS_SUPPORT_DRIVER_FIXTURE_H
