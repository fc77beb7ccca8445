// What every campaign case stands on: a private application-data folder with
// a real settings file, the notice and trace files that the POSIX backend
// writes, and its own movra-sim controller on a pseudo-terminal.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <movra/driver.h>

#include "driver_fixture.h"
#include "module_records.h"
#include "settings_text.h"
#include "sim_process.h"
#include "stage_model.h"

namespace movra::campaign {

using test::NoDriver;
using test::PortIsFree;
using test::ReadFile;
using test::WriteFile;

template <typename Param>
class CampaignFixture : public test::DriverFixture<::testing::TestWithParam<Param>> {
    using Base = test::DriverFixture<::testing::TestWithParam<Param>>;

  protected:
    CampaignFixture() : Base("movra-campaign") {}

    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(::mkdir((this->AppData() + "/Movra Technologies").c_str(), 0755), 0);
    }

    // A complete settings file for the simulator's current terminal.
    void WriteSettings(const std::string& homing) {
        WriteFile(
            this->AppData() + "/Movra Technologies/MetaMorph.ini",
            test::SettingsText(
                {.port = this->Sim().PtyPath(), .homing = homing, .axisX = "1", .axisY = "2"}));
    }

    // Closes the driver as the base does and leaves `handle` without one.
    void Close(DriverHandle& handle) {
        Base::Close(handle);
        handle = NoDriver();
    }

    // The notices shown, as the model records them.
    std::vector<Notice> Notices() const { return test::ReadNotices<Notice>(this->NoticeLog()); }
};

}  // namespace movra::campaign
