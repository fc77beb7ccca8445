// movra-doctor: checks a stage set-up with the driver's own code, as the
// driver will meet it, and says what to change.
#pragma once

#include <functional>
#include <string>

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

struct Options {
    bool scan = false;      // every device number on every listed port
    bool write = false;     // store what the probe found
    bool json = false;      // (for main) one JSON document instead of text
    bool tryMoves = false;  // move each axis to where it is, to learn whether it is parked
    bool unpark = false;    // unpark the parked axes
    // Told where a --scan has got to; may be called from several threads at once.
    std::function<void(const ScanProgress&)> progress;
    // Run once the first checks are done, before anything is changed (--watch,
    // --report); it sees what the checks found and the port they left open.
    std::function<void(const Context&)> afterChecks;
};

// Asked before --write stores a value or --unpark unparks an axis, with the
// report so far and the question; true to go ahead.
using Confirm = std::function<bool(const Report& report, const std::string& question)>;

// Runs the checks; with --write or --unpark, makes the change once `confirm`
// agrees and checks again.
Report RunDoctor(const Options& options, const Confirm& confirm);

}  // namespace movra::doctor
