#include "runner.h"

#include "checks/checks.h"

namespace movra::doctor {

namespace {

// The checks in the order they run.  A row's check runs only when what it
// needs is there; rows of one id are shown as one finding.
constexpr CheckRow kChecks[] = {
    {"settings", "settings file", Need::Nothing, CheckSettingsFile},
    {"settings", "settings file", Need::SettingsFile, CheckSettingsValues},
    {"settings", "settings file", Need::SettingsFile, CheckMisspeltKeys},
    {"port", "port", Need::PortName, CheckPort},
    {"controller", "controller", Need::PortOrScan, CheckController},
    {"axes", "axes", Need::Controller, CheckAxes},
    {"homing", "homing, warnings", Need::Controller, CheckHoming},
    {"homing", "homing, warnings", Need::Warnings, CheckWarnings},
};

// Why a check whose need is missing was not tried; empty when it is there.
std::string Missing(const Context& context, Need need) {
    switch (need) {
        case Need::Nothing:
            return {};
        case Need::SettingsFile:
            return context.settings ? "" : "not tried: the settings file could not be read";
        case Need::PortName:
            return context.settings && context.settings->detail.Of(SettingId::PortName).reached
                       ? ""
                       : "no port name: the settings file was not read";
        case Need::PortOrScan:
            return context.port.IsOpen() || (context.options.scan && context.settings)
                       ? ""
                       : "not tried: the port did not open";
        case Need::Controller:
            return context.talking ? ""
                                   : "not tried: no controller answered on the configured port";
        case Need::Warnings:
            return context.warnings ? "" : "not tried: the controller does not report its warnings";
    }
    return {};
}

// A controller that answers only at another rate or device number is reached
// by the driver once the settings say so: the notices that the checks after
// it foresee come later.
void MarkLater(const Context& context, const CheckRow& row, Finding& finding) {
    if ((row.needs == Need::Controller || row.needs == Need::Warnings) && !context.asConfigured) {
        for (ShownNotice& notice : finding.notices) {
            notice.later = true;
        }
    }
}

// A later row of an id adds to the finding of the first; a skipped one adds
// nothing.
void Merge(Finding& into, Finding&& from) {
    if (from.level == Level::Skipped) {
        return;
    }
    into.Worse(from.level);
    if (!from.summary.empty()) {
        into.summary = std::move(from.summary);
    }
    into.found.insert(into.found.end(), from.found.begin(), from.found.end());
    into.notices.insert(into.notices.end(), from.notices.begin(), from.notices.end());
    into.fixes.insert(into.fixes.end(), from.fixes.begin(), from.fixes.end());
}

}  // namespace

void RunChecks(Context& context, Report& report) {
    for (const CheckRow& row : kChecks) {
        Finding finding;
        const std::string missing = Missing(context, row.needs);
        if (missing.empty()) {
            finding = row.run(context);
            MarkLater(context, row, finding);
        } else {
            finding.level = Level::Skipped;
            finding.summary = missing;
        }
        finding.id = row.id;
        finding.title = row.title;
        if (!report.checks.empty() && report.checks.back().id == row.id) {
            Merge(report.checks.back(), std::move(finding));
        } else {
            report.checks.push_back(std::move(finding));
        }
    }
    report.settingsPath = context.settingsPath;
    report.settings = context.rows;
    report.answers = context.answers;
    report.scans = context.scans;
    report.scanned = context.scanned;
}

}  // namespace movra::doctor
