// movra-doctor: checks a stage set-up with the driver's own code, as the
// driver will meet it, and says what to change.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "report.h"

namespace movra::doctor {

struct Context;

// Where a --scan has got to on one port, for a progress line.
struct ScanProgress {
    std::string port;
    int baudRate = 0;
    int device = 0;  // the highest device number tried so far
    bool done = false;
};

// Where a --home has got to, for a progress line.
struct HomeProgress {
    int polls = 0;  // status answers while the stage was busy
    double seconds = 0;
    bool done = false;
};

struct Options {
    bool scan = false;               // every device number on every listed port
    bool write = false;              // store what the probe found
    bool json = false;               // (for main) one JSON document instead of text
    bool tryMoves = false;           // move each axis to where it is, to learn whether it is parked
    bool unpark = false;             // unpark the parked axes
    bool home = false;               // run the driver's homing now
    std::vector<std::string> ports;  // --port: more ports to list and scan
    // Told where a --scan has got to; may be called from several threads at once.
    std::function<void(const ScanProgress&)> progress;
    // Told where a --home has got to.
    std::function<void(const HomeProgress&)> homeProgress;
    // Run once the first checks are done, before anything is changed (--watch,
    // --report); it sees what the checks found and the port they left open.
    std::function<void(const Context&)> afterChecks;
};

// Asked before --write stores a value, --unpark unparks an axis or --home homes, with the
// report so far and the question; true to go ahead.
using Confirm = std::function<bool(const Report& report, const std::string& question)>;

// Runs the checks; with --write, --unpark or --home, makes the change once `confirm`
// agrees and checks again.
Report RunDoctor(const Options& options, const Confirm& confirm);

}  // namespace movra::doctor
