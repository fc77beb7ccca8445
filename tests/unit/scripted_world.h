// Shared set-up for unit tests on the test backend: a fresh world with an
// application-data folder, a settings file and a scripted controller port.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/test/fake_platform.h"
#include "settings/settings.h"

namespace movra::unit {

inline const std::u16string kAppData = u"C:\\Users\\operator\\AppData\\Roaming";
inline const std::u16string kFolder = kAppData + u"\\Movra Technologies";
inline const std::u16string kSettingsFile = kFolder + u"\\MetaMorph.ini";
inline const std::string kCom1 = "\\\\.\\COM1";

using Entries = std::map<std::pair<std::u16string, std::u16string>, std::u16string>;

// A controller that answers each command line from a table, by exact line;
// unknown lines get a plain idle reply.
struct ScriptedController {
    std::map<std::string, std::vector<std::string>> answers;  // consumed in turn
    std::string fallback = "@01 0 OK IDLE -- 0\r\n";
    std::vector<std::string> received;

    std::string Answer(const std::string& line) {
        received.push_back(line);
        auto it = answers.find(line);
        if (it == answers.end() || it->second.empty()) {
            return fallback;
        }
        std::string answer = it->second.front();
        if (it->second.size() > 1) {
            it->second.erase(it->second.begin());
        }
        return answer;
    }
};

class DriverTest : public ::testing::Test {
  public:
    void SetUp() override {
        fake::Reset();
        stageSettings = StageSettings{};
        World().appData = kAppData;
    }

    fake::World& World() { return fake::TheWorld(); }

    // A settings file holding `entries`, in an existing folder.
    void WriteSettings(const Entries& entries) {
        World().folders.insert(kFolder);
        World().files[kSettingsFile] = entries;
    }

    // The complete settings of an ordinary installation.
    static Entries Complete(const std::u16string& homing = u"never") {
        return {{{u"port", u"name"}, u"COM1"},  {{u"port", u"baudrate"}, u"115200"},
                {{u"device", u"number"}, u"1"}, {{u"device", u"axisX"}, u"2"},
                {{u"device", u"axisY"}, u"1"},  {{u"MM", u"home on startup"}, homing}};
    }

    fake::Port& AddController(const std::string& devicePath = kCom1) {
        fake::Port& port = World().AddPort(devicePath);
        port.responder = [this](const std::string& line) { return controller.Answer(line); };
        return port;
    }

    std::vector<std::string> NoticeTexts() const {
        std::vector<std::string> out;
        for (const auto& n : fake::TheWorld().notices) {
            out.push_back(fake::Narrow(n.caption) + "|" + fake::Narrow(n.text));
        }
        return out;
    }

    ScriptedController controller;
};

}  // namespace movra::unit
