// The doctor's checks on the test backend: a settings file held as INI text, a
// scripted controller on a scripted port, and the system facts of
// fake_system.h.  No pseudo-terminal, no real time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "doctor.h"
#include "fake_system.h"
#include "platform/test/fake_platform.h"
#include "settings/settings.h"
#include "settings_text.h"

namespace movra::doctor::test {

// These paths must agree: the UTF-16 ones are keys into the fake world's folders and files, and
// kSettingsPath below is the same file path as a narrow string, written out by hand. A change to
// one needs the same change in the other.
inline const std::u16string kAppData = u"C:\\Users\\operator\\AppData\\Roaming";
inline const std::u16string kFolder = kAppData + u"\\Movra Technologies";
inline const std::u16string kSettingsFile = kFolder + u"\\MetaMorph.ini";
inline const std::string kSettingsPath =
    "C:\\Users\\operator\\AppData\\Roaming\\Movra "
    "Technologies\\MetaMorph.ini";

// The settings of a working set-up on COM5, with `changes` of whole lines
// ("number=1" -> "number=3"; an empty replacement drops the line).
inline std::string Ini(const std::map<std::string, std::string>& changes = {}) {
    std::string text = movra::test::SettingsText({.port = "COM5"});
    for (const auto& [line, replacement] : changes) {
        // The line feed in the search keeps "number=1" from matching "number=10". Only the first
        // match is replaced, and a line that is not in the text is skipped without an error. The
        // changes apply in key order, each to the text the previous one left.
        const std::size_t at = text.find(line + "\n");
        if (at != std::string::npos) {
            text.replace(at, line.size() + 1, replacement.empty() ? "" : replacement + "\n");
        }
    }
    return text;
}

struct StageAxis {
    long minimum = 0;
    long maximum = 100000;
    long position = 0;
    bool parked = false;
};

// A fault of the line on the answers to one command: the answer replaced
// (an empty text: no answer), delayed, or both.
struct LineFault {
    bool replaced = false;
    std::string answer;        // when replaced: the bytes sent instead, line feed included
    std::uint64_t lateMs = 0;  // how much later than at once they arrive

    static LineFault Answer(std::string bytes) { return {true, std::move(bytes), 0}; }
    static LineFault Late(std::uint64_t ms) { return {false, {}, ms}; }
};

// A controller on the line: it hears only its own baud rate and its device
// numbers, and answers the commands of the driver, the doctor's parking
// questions (unless it does not report parking) and nothing else.
struct ScriptedStage {
    std::vector<int> devices{1};
    std::uint32_t baudRate = 115200;
    std::map<int, StageAxis> axes{{1, {}}, {2, {}}};
    std::vector<std::string> warnings{"WR"};
    bool reportsParking = true;
    std::map<std::string, LineFault> faults;  // by command ("get pos", "" the status poll)
    std::vector<std::string> received;
    std::size_t portIndex = 0;

    std::string Answer(const std::string& line) {
        received.push_back(line);
        if (fake::TheWorld().ports[portIndex].line.baudRate != baudRate) {
            return {};  // noise at another rate
        }
        int device = 0;
        int axis = 0;
        int consumed = 0;
        const std::string content = line.substr(0, line.size() - 1);  // without the line feed
        if (std::sscanf(content.c_str(), "/%d %d %n", &device, &axis, &consumed) != 2 ||
            std::find(devices.begin(), devices.end(), device) == devices.end()) {
            return {};
        }
        const std::string command = content.substr(static_cast<std::size_t>(consumed));
        const std::string answer = Execute(device, axis, command);
        const auto fault = faults.find(command);
        return fault == faults.end() ? answer : Faulty(fault->second, answer);
    }

  private:
    // A late answer is put on the line here, to arrive when it is due.
    std::string Faulty(const LineFault& fault, const std::string& answer) const {
        std::string bytes = fault.replaced ? fault.answer : answer;
        if (fault.lateMs == 0) {
            return bytes;
        }
        fake::World& world = fake::TheWorld();
        world.Deliver(world.ports[portIndex], bytes, fault.lateMs);
        return {};
    }

    std::string Reply(int device, int axis, bool accepted, const std::string& data) const {
        char head[32];
        // Device 1, axis 1 with the default warning and data "0" gives "@01 1 OK IDLE WR 0" and
        // the line ending.
        std::snprintf(head, sizeof head, "@%02d %d %s IDLE %s ", device, axis,
                      accepted ? "OK" : "RJ", warnings.empty() ? "--" : warnings[0].c_str());
        return head + data + "\r\n";
    }

    std::string WarningList() const {
        char count[8];
        std::snprintf(count, sizeof count, "%02zu", warnings.size());
        std::string list = count;
        for (const std::string& flag : warnings) {
            list += " " + flag;
        }
        return list;
    }

    std::string Execute(int device, int axis, const std::string& command) {
        if (command.empty()) {
            return Reply(device, axis, true, "0");
        }
        // Answered before the axis lookup, so the list comes back even for an axis number that is
        // not in the map.
        if (command == "warnings") {
            return Reply(device, axis, true, WarningList());
        }
        const auto found = axes.find(axis);
        if (found == axes.end()) {
            return Reply(device, axis, false, "BADAXIS");
        }
        StageAxis& stage = found->second;
        if (command == "get limit.min" || command == "get limit.max" || command == "get pos") {
            const long value = command == "get pos"         ? stage.position
                               : command == "get limit.min" ? stage.minimum
                                                            : stage.maximum;
            return Reply(device, axis, true, std::to_string(value));
        }
        // Only a prefix match at position 0 counts, and 9 is the length of "move abs ". The move
        // finishes at once: "move abs 500" makes the next "get pos" answer 500. The target is not
        // compared with the limits, and a parked axis keeps its position.
        if (command.rfind("move abs ", 0) == 0) {
            if (stage.parked) {
                return Reply(device, axis, false, "PARKED");
            }
            stage.position = std::stol(command.substr(9));
            return Reply(device, axis, true, "0");
        }
        if (command == "tools parking unpark") {
            stage.parked = false;
            return Reply(device, axis, true, "0");
        }
        // With reportsParking off this falls through to BADCOMMAND, while unparking above still
        // works.
        if (command == "tools parking state" && reportsParking) {
            return Reply(device, axis, true, stage.parked ? "1" : "0");
        }
        return Reply(device, axis, false, "BADCOMMAND");
    }
};

// A test usually writes the settings, adds the stage, adjusts the public members and then calls
// Run. The fake world and system are shared global state, so SetUp resets them before each test.
class DoctorTest : public ::testing::Test {
  public:
    void SetUp() override {
        fake::Reset();
        fake_system::Reset();
        stageSettings = StageSettings{};
        World().appData = kAppData;
        World().folders.insert(kAppData);
        World().newFilesAsIni = true;
        stage = ScriptedStage{};
        questions.clear();
    }

    static fake::World& World() { return fake::TheWorld(); }
    static fake_system::State& System() { return fake_system::TheState(); }

    // SetUp creates only the application data folder, so a test that skips this call starts with
    // neither the settings folder nor the file. A second call replaces the text.
    void WriteIni(const std::string& text) {
        World().folders.insert(kFolder);
        World().iniFiles[kSettingsFile] = text;
    }

    // The scripted controller on `name` (as the settings name the port).
    void AddStage(const std::string& name = "COM5") {
        World().AddPort("\\\\.\\" + name);
        stage.portIndex = World().ports.size() - 1;
        // The responder refers to the fixture's own stage, not a copy, so changes made to it after
        // this call still affect the answers.
        World().ports.back().responder = [this](const std::string& line) {
            return stage.Answer(line);
        };
        System().ports.push_back({name, "scripted port"});
    }

    Report Run(const Options& options = {}, bool answer = true) {
        // Every question gets the same answer, and its text is kept in the order asked.
        return RunDoctor(options, [&](const Report&, const std::string& question) {
            questions.push_back(question);
            return answer;
        });
    }

    // The result refers into the report, so the report must be kept in a variable while the
    // finding is used.
    static const Finding& Section(const Report& report, const std::string& id) {
        for (const Finding& finding : report.checks) {
            if (finding.id == id) {
                return finding;
            }
        }
        // Static because a reference to it is returned. ADD_FAILURE marks the test failed but lets
        // it run on, so the caller still needs a valid, empty finding.
        static const Finding none;
        ADD_FAILURE() << "no finding " << id;
        return none;
    }

    // Every line of a finding, for looking texts up in: summary, found, notices, fixes.
    static std::string Lines(const Finding& finding) {
        std::string lines = finding.summary + "\n";
        for (const std::string& line : finding.found) {
            lines += line + "\n";
        }
        for (const ShownNotice& notice : finding.notices) {
            lines += "notice " + notice.caption + ": " + notice.text + "\n";
        }
        for (const std::string& fix : finding.fixes) {
            lines += "fix: " + fix + "\n";
        }
        return lines;
    }

    ScriptedStage stage;
    std::vector<std::string> questions;
};

}  // namespace movra::doctor::test
