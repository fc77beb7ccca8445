// Shared set-up of the end-to-end tests: the real driver code on the POSIX
// backend, a private application-data folder with a real settings file, the
// movra-sim controller on a real pseudo-terminal, and the notice and trace
// files that the backend writes.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <movra/driver.h>

#include "driver_fixture.h"
#include "module_records.h"
#include "settings/settings.h"
#include "settings_text.h"
#include "sim_process.h"
#include "texts.h"

namespace movra::e2e {

using test::NoDriver;
using test::Notice;
using test::PortIsFree;
using test::ReadFile;
using test::ScopedEnv;
using test::WriteFile;

using namespace texts;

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

class E2eTest : public test::DriverFixture<::testing::Test> {
  protected:
    E2eTest() : DriverFixture("movra-e2e") {}

    void SetUp() override {
        DriverFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        stageSettings = StageSettings{};
    }

    // ---- the controller ---------------------------------------------------------

    test::SimProcess& StartSim(const std::vector<std::string>& args = {"--warnings", "none"}) {
        return DriverFixture::StartSim(args);
    }

    std::string SimLinesJoined() const {
        std::string all;
        for (const std::string& line : SimLines()) {
            all += line;
        }
        return all;
    }

    // ---- settings --------------------------------------------------------------

    std::string SettingsFolder() const { return AppData() + "/Movra Technologies"; }
    std::string SettingsPath() const { return SettingsFolder() + "/MetaMorph.ini"; }

    void WriteSettings(const std::string& content) {
        ::mkdir(SettingsFolder().c_str(), 0755);
        WriteFile(SettingsPath(), content);
    }
    std::string SettingsFile() const { return ReadFile(SettingsPath()); }

    // A complete settings file for the simulator's terminal.
    std::string Settings(const std::string& homing = "never", const std::string& baud = "115200",
                         const std::string& axisX = "2", const std::string& axisY = "1") const {
        return test::SettingsText({.port = Sim().PtyPath(),
                                   .homing = homing,
                                   .baudRate = baud,
                                   .axisX = axisX,
                                   .axisY = axisY});
    }
};

}  // namespace movra::e2e
