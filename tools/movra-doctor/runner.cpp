/*
 * Walks a fixed table of checks in order and gathers what they find into a Report. The checks
 * share one Context: before each row runs, the runner looks there for what the row needs, and
 * where that is missing it records a skipped finding with the reason. Neighbouring rows with the
 * same id are folded into one finding, and Sections folds their help the same way. When the table
 * is done, the facts left in the Context are copied into the Report, ports and axes being
 * converted to its own plain types.
 */
#include "runner.h"

#include "checks/checks.h"

namespace movra::doctor {

namespace {

// The checks in the order they run.  A row's check runs only when what it
// needs is there; rows of one id are shown as one finding.
constexpr CheckRow kChecks[] = {
    {"settings", "settings file", Need::Nothing, CheckSettingsFile,
     "the path the driver uses and where it comes from (APPDATA, XDG_CONFIG_HOME or "
     "HOME/.config on Linux; %APPDATA% on Windows); whether the folders and the file exist and "
     "open as the driver opens them;"},
    {"settings", "settings file", Need::SettingsFile, CheckSettingsValues,
     "each of the {setting count} entries as written, the value the driver uses and the default "
     "it would write; every value the driver refuses, with the exact notice it would show; values "
     "that read as 0 or are empty (replaced by their defaults); keys given twice (the driver reads "
     "the first);"},
    {"settings", "settings file", Need::SettingsFile, CheckMisspeltKeys,
     "keys and section headers the driver does not read that look like misspellings of its own "
     "(nmae, axis X, baud, [devices])."},
    {"port", "port", Need::PortName, CheckPort,
     "the serial ports of this machine (Linux: /dev/serial/by-id and the tty devices with a "
     "device behind them, each with its kernel driver, a UART with its chip and I/O address, the "
     "kernel's console and the processes that have a port open, plus a pseudo-terminal named in "
     "the settings; Windows: the SERIALCOMM list and the COM ports that open), the configured one "
     "marked; a port name longer than the {port name units} characters the driver uses; for the "
     "configured port: missing (with the process that still holds an adapter pulled out), no "
     "permission (with what to change), busy (with the process that holds it); other processes "
     "that have it open."},
    {"port", "port", Need::PortName, CheckPortNameLength,
     "A name longer than that is never proposed: where a port's only stable name is too long, "
     "the kernel's short name is, with a udev rule, ready to copy, that gives the adapter a short "
     "stable name."},
    {"controller", "controller", Need::PortOrScan, CheckController,
     "the bare status poll to the configured device number at the configured baud rate, with the "
     "driver's answer time; where it gets no answer, the driver's own range query decides, and "
     "the silence is a warning; when nothing answers, the poll at the other rates ({rates})."},
    {"axes", "axes", Need::Controller, CheckAxes,
     "the driver's own range read and position read of axisX and axisY, exchange for exchange; "
     "an axis the controller does not have, with the line of the file to change; then whether "
     "each is parked (a warning when the controller does not report parking)."},
    {"homing", "homing, warnings", Need::Controller, CheckHoming,
     "whether the stage needs homing (\"warnings\", which the driver asks when it opens with "
     "\"if necessary\"; a refusal counts as no warning, as for the driver) and what each \"home "
     "on startup\" word will then do, a parked axis included;"},
    {"homing", "homing, warnings", Need::Warnings, CheckWarnings,
     "pending supply-voltage or temperature warnings."},
};

// Why a check whose need is missing was not tried; empty when it is there.
std::string Missing(const Context& context, Need need) {
    // The answer holds only for the moment of the call, since a check that runs later may still
    // fill in what is missing. An empty string means "go ahead", so every refusal needs a text.
    switch (need) {
        case Need::Nothing:
            return {};
        case Need::SettingsFile:
            return context.settings ? "" : "not tried: the settings file could not be read";
        case Need::PortName:
            // The settings must be tested first, because the port name's detail is reached through
            // them.
            return context.settings && context.settings->detail.Of(SettingId::PortName).reached
                       ? ""
                       : "no port name: the settings file was not read";
        case Need::PortOrScan:
            // An open port is enough by itself, but --scan counts only together with settings that
            // were read.
            return context.port.IsOpen() || (context.options.scan && context.settings)
                       ? ""
                       : "not tried: the port did not open";
        case Need::Controller:
            return context.talking ? ""
                                   : "not tried: no controller answered on the configured port";
        case Need::Warnings:
            return context.warnings ? "" : "not tried: the controller does not report its warnings";
    }
    // The cases above cover every Need, so only a value outside the enumeration gets here, and it
    // counts as a need that is met.
    return {};
}

// A controller that answers only at another rate or device number is reached
// by the driver once the settings say so: the notices that the checks after
// it foresee come later.
void MarkLater(const Context& context, const CheckRow& row, Finding& finding) {
    // Only the rows that depend on a controller are touched. Notices of the settings and port
    // checks keep the value their check gave them, even when the controller answered elsewhere.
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
    // Worse only ever raises the level: Ok and then Warn gives Warn, Fail and then Warn stays
    // Fail. It also leaves a Skipped level as it is, so the first row of an id should not need
    // more than the rows after it.
    into.Worse(from.level);
    // The last row with something to say supplies the summary, whatever its level. If three rows
    // give Ok, Fail and Warn, the finding is Fail but carries the third row's summary, so a later
    // row should leave its summary empty unless it is to replace the earlier one.
    if (!from.summary.empty()) {
        into.summary = std::move(from.summary);
    }
    into.found.insert(into.found.end(), from.found.begin(), from.found.end());
    into.notices.insert(into.notices.end(), from.notices.begin(), from.notices.end());
    into.fixes.insert(into.fixes.end(), from.fixes.begin(), from.fixes.end());
}

std::vector<ListedPort> ListedPorts(const Context& context) {
    std::vector<ListedPort> ports;
    // Both this name and each listed port go through DeviceShownFor before they are compared, so a
    // port configured through a /dev/serial/by-id link still matches its entry listed as
    // /dev/ttyUSB0. Comparing the names as written would miss it.
    const std::string configured =
        context.settings ? sys::DeviceShownFor(Text(context.settings->values.portName)) : "";
    for (const sys::Port& port : context.ports) {
        ListedPort listed{port.name,
                          sys::PortDriver(port.name),
                          port.detail,
                          sys::DeviceShownFor(port.name) == configured,
                          {}};
        const auto holders = context.portHolders.find(port.name);
        // Holders are looked up by the listed name. A port without an entry gets an empty list,
        // which says only that none were recorded for it.
        if (holders != context.portHolders.end()) {
            for (const sys::Holder& holder : holders->second) {
                listed.holders.push_back({holder.pid, holder.name, holder.exclusive});
            }
        }
        ports.push_back(std::move(listed));
    }
    return ports;
}

std::vector<AxisRange> AxisRanges(const Context& context) {
    std::vector<AxisRange> axes;
    for (const AxisFacts& axis : context.axes) {
        // Any state other than Parked and Free is shown as "unknown", so a new Parking value would
        // land there too.
        const char* parked = axis.parking == AxisFacts::Parking::Parked ? "yes"
                             : axis.parking == AxisFacts::Parking::Free ? "no"
                                                                        : "unknown";
        // Stays empty when the axis has no position, which JsonAxes then writes as null.
        std::optional<long> position;
        if (axis.position) {
            position = *axis.position;
        }
        axes.push_back({axis.name, axis.axis, axis.minimum, axis.maximum, position, parked});
    }
    return axes;
}

}  // namespace

std::vector<Section> Sections() {
    std::vector<Section> sections;
    for (const CheckRow& row : kChecks) {
        // Only the last section is compared, so the rows of one id must stand next to each other
        // in the table; a row placed apart would open a second section with the same id. As it
        // stands, nine rows give five sections, each with the title of its first row.
        if (sections.empty() || sections.back().id != row.id) {
            sections.push_back({row.id, row.title, row.help});
        } else {
            sections.back().help += std::string(" ") + row.help;
        }
    }
    return sections;
}

void RunChecks(Context& context, Report& report) {
    for (const CheckRow& row : kChecks) {
        Finding finding;
        // Asked anew for each row, not once before the loop, because a check gets the Context to
        // change and so may supply what the next one needs.
        const std::string missing = Missing(context, row.needs);
        if (missing.empty()) {
            finding = row.run(context);
            MarkLater(context, row, finding);
        } else {
            finding.level = Level::Skipped;
            finding.summary = missing;
        }
        // Set after the run, because the assignment above replaces the whole finding; whatever id
        // or title a check returns is overwritten by the table's.
        finding.id = row.id;
        finding.title = row.title;
        // The same neighbour rule as in Sections, so report and help show the same sections. The
        // first row of an id is added even when skipped, so each section appears in the report
        // with its reason.
        if (!report.checks.empty() && report.checks.back().id == row.id) {
            Merge(report.checks.back(), std::move(finding));
        } else {
            report.checks.push_back(std::move(finding));
        }
    }
    // Copied only after the loop, because the checks fill the Context as they run. The report's
    // written, unparked and nothingToWrite are not set here and keep the values they had.
    report.settingsPath = context.settingsPath;
    report.settings = context.rows;
    report.answers = context.answers;
    report.scans = context.scans;
    report.scanned = context.scanned;
    report.ports = ListedPorts(context);
    report.axes = AxisRanges(context);
}

}  // namespace movra::doctor
