// --write and --unpark: what to change, the question before it, the change,
// and the check that follows it.
#include <algorithm>

#include "captured_notices.h"
#include "checks/checks.h"
#include "doctor.h"
#include "link/exchange.h"
#include "runner.h"

namespace movra::doctor {

namespace {

// One settings entry to change. The value is already text, so the question shown to the user and
// the line written to the file come from the same string.
struct Correction {
    SettingId key;
    std::string value;
};

// The entries to store so that the settings say where the controller answered.
std::vector<Correction> Corrections(const Context& context) {
    std::vector<Correction> changes;
    // An empty list therefore has two meanings: the settings already match, or there is no answer
    // or no settings to compare with.
    if (!context.found || !context.settings) {
        return changes;
    }
    const Answer& found = *context.found;
    const StageSettings& values = context.settings->values;
    // A name longer than the driver keeps is never written (the scan names
    // such a port by its short kernel name).
    if (found.port != Text(values.portName) && PortNameFits(found.port)) {
        changes.push_back({SettingId::PortName, found.port});
    }
    // Each entry is compared on its own, so only differences are stored: an answer at 19200 from
    // device 2, with 9600 and device 2 in the settings, gives the single change 19200.
    if (found.baudRate != values.baudRate) {
        changes.push_back({SettingId::BaudRate, std::to_string(found.baudRate)});
    }
    if (found.device != values.deviceNumber) {
        changes.push_back({SettingId::DeviceNumber, std::to_string(found.device)});
    }
    return changes;
}

// The pointers lead into context.axes, so the list must not outlive the context, and the axes must
// not be added to or removed while it is in use.
std::vector<const AxisFacts*> ParkedAxes(const Context& context) {
    std::vector<const AxisFacts*> parked;
    for (const AxisFacts& axis : context.axes) {
        if (axis.parking == AxisFacts::Parking::Parked) {
            parked.push_back(&axis);
        }
    }
    return parked;
}

// An axis named X with number 1 reads "X (axis 1)".
std::string AxisText(const AxisFacts& axis) {
    return axis.name + " (axis " + std::to_string(axis.axis) + ")";
}

// Expects at least one of the two lists to be filled; with both empty only "?" would be left. A
// parked axis also requires context.found, which is read for the port name.
std::string Question(const Context& context, const std::vector<Correction>& changes,
                     const std::vector<const AxisFacts*>& parked) {
    std::string question;
    if (!changes.empty()) {
        std::vector<std::string> entries;
        entries.reserve(changes.size());
        for (const Correction& change : changes) {
            entries.push_back(KeyName(change.key) + "=" + change.value);
        }
        question = "Write " + ListOf(entries, ", ") + " into " + context.settingsPath;
    }
    if (!parked.empty()) {
        std::vector<std::string> axes;
        axes.reserve(parked.size());
        for (const AxisFacts* axis : parked) {
            axes.push_back(AxisText(*axis));
        }
        // The opening depends on whether a write part came before: "Unpark ..." alone, or "Write
        // ... into ..., and unpark ..." as one sentence.
        question += (question.empty() ? "Unpark " : ", and unpark ") +
                    ListOf(axes, " and ", " and ") + " of controller " +
                    std::to_string(Device(context)) + " on " + context.found->port;
    }
    return question + "?";
}

// A missing folder and file are made as the driver makes them at its first
// open: its folder, then its load, which writes the defaults.
void MakeFileAsDriverWould() {
    char16_t path[platform::kPathUnits];
    if (!BuildSettingsPath(path, SettingsPathStep::AppDataFolder) ||
        !BuildSettingsPath(path, SettingsPathStep::SettingsFolder) ||
        platform::CreateFolder(path) == platform::FolderResult::Failed ||
        !BuildSettingsPath(path, SettingsPathStep::SettingsFile)) {
        return;  // the write that follows fails and says so
    }
    // LoadSettings works on the global stageSettings, so the doctor's copy is put aside and
    // restored; here the load is wanted only for the file it leaves behind.
    const StageSettings before = stageSettings;
    LoadSettings(path);
    stageSettings = before;
    TakeNotices();
}

Finding Failure(const std::string& id, const std::string& summary, const std::string& fix) {
    Finding check;
    check.id = id;
    check.title = id;
    check.summary = summary;
    check.Fail(fix);
    return check;
}

// Stores the changes in list order and stops at the first that fails. Earlier ones stay in the
// file and in report.written, so the report tells how far it got.
bool Write(const Context& context, const std::vector<Correction>& changes, Report& report) {
    if (!context.settings->exists) {
        MakeFileAsDriverWould();
    }
    const std::u16string& file = context.settings->file;
    for (const Correction& change : changes) {
        const SettingKey& key = KeyOf(change.key);
        const std::u16string value = sys::Utf16(change.value);
        const std::string entry = KeyName(change.key) + "=" + change.value;
        if (!platform::WriteSettingText(key.section, key.key, value.c_str(), file.c_str())) {
            report.checks.push_back(
                Failure("write", "could not write " + entry,
                        "Make " + context.settingsPath + " writable and run again."));
            return false;
        }
        report.written.push_back(entry);
    }
    return true;
}

// Sends the command axis by axis and stops at the first failure; axes already released stay listed
// in report.unparked. An answer alone is not enough, since a refusal is also an answer. With no
// parked axes nothing is sent and the result is true.
bool Unpark(const Context& context, const std::vector<const AxisFacts*>& parked, Report& report) {
    for (const AxisFacts* axis : parked) {
        StageReply reply{};
        if (QueryCommand(context.port.Get(), &reply, "tools parking unpark", Device(context),
                         axis->axis) != QueryOutcome::Answered ||
            IsRefused(reply)) {
            report.checks.push_back(Failure(
                "unpark", "the controller did not unpark " + AxisText(*axis),
                "Unpark the axis at the controller itself (see its manual), then run again."));
            return false;
        }
        report.unparked.push_back(AxisText(*axis));
    }
    return true;
}

}  // namespace

// Checks, asks, changes, then calls itself once to check again. The inner block ends the first
// context, and with it its hold on the port, before the second run makes its own.
Report RunDoctor(const Options& options, const Confirm& confirm) {
    Report first;
    Report changed;
    {
        Context context(options);
        RunChecks(context, first);
        const std::vector<Correction> changes =
            options.write ? Corrections(context) : std::vector<Correction>{};
        const std::vector<const AxisFacts*> parked =
            options.unpark ? ParkedAxes(context) : std::vector<const AxisFacts*>{};
        // Also true when no controller was found, because Corrections is empty then too.
        first.nothingToWrite = options.write && changes.empty();
        if (changes.empty() && parked.empty()) {
            return first;
        }
        if (!confirm(first, Question(context, changes, parked))) {
            first.declined = true;
            return first;
        }
        // Unparking comes first, and a failure there skips the write, leaving the settings file
        // untouched. What was done before a failure is copied into the first report, which is
        // returned without a second check.
        if (!Unpark(context, parked, changed) || !Write(context, changes, changed)) {
            first.checks.insert(first.checks.end(), changed.checks.begin(), changed.checks.end());
            first.written = changed.written;
            first.unparked = changed.unparked;
            return first;
        }
    }
    // What the driver makes of the set-up now.
    Options again = options;
    // With these off, the nested run has no changes and no parked axes to handle, so it returns
    // before asking and the recursion ends there.
    again.write = false;
    again.scan = false;
    again.unpark = false;
    Report second = RunDoctor(again, confirm);
    // The nested run changes nothing itself, so its report takes the lists of what was done from
    // this one.
    second.written = changed.written;
    second.unparked = changed.unparked;
    // What the scan found stays in the report of the check after it.
    second.scans = first.scans;
    second.scanned = first.scanned;
    // Answers are merged without duplicates. Port, device and rate must all match to count as the
    // same: device 1 at 9600 and device 1 at 19200 are both kept.
    for (const Answer& answer : first.answers) {
        const bool known =
            std::any_of(second.answers.begin(), second.answers.end(), [&](const Answer& a) {
                return a.port == answer.port && a.device == answer.device &&
                       a.baudRate == answer.baudRate;
            });
        if (!known) {
            second.answers.push_back(answer);
        }
    }
    return second;
}

}  // namespace movra::doctor
