// The table of checks and the runner that walks it.
#pragma once

#include <string>
#include <vector>

#include "context.h"
#include "report.h"

namespace movra::doctor {

// What a check needs from the checks before it; without it the check is
// marked "skip" with the reason the runner gives.
enum class Need {
    Nothing,
    SettingsFile,  // the settings file located and its load rehearsed
    PortName,      // ... and the port name read from it
    PortOrScan,    // the configured port open, or --scan
    Controller,    // a controller answering on the configured port
    Warnings,      // the controller's pending warnings known
};

struct CheckRow {
    const char* id;     // the report's section; rows of one id make one finding
    const char* title;  // as the text report shows it
    Need needs;
    Finding (*run)(Context& context);
    const char* help;  // what it checks, for --help and --list-checks; {fact} places
};

// One section of the report, as --help and --list-checks describe it: the
// rows of one id in the order they run.
struct Section {
    std::string id;
    std::string title;
    std::string help;  // its rows' help, joined; {fact} places unfilled
};

// The sections of the table, in the order they run.
std::vector<Section> Sections();

// Runs every check of the table in order into the report: the findings, and
// what the settings, controller and scan checks found.
void RunChecks(Context& context, Report& report);

}  // namespace movra::doctor
