// The five checks of movra-doctor, run with the driver's own code.
#pragma once

#include "report.h"

namespace movra::doctor {

struct Options {
    bool scan = false;   // every device number on every listed port
    bool write = false;  // store what the probe found
    bool json = false;
    bool ask = true;  // ask before writing when the input is a terminal
};

// Runs the checks (and, with --write, stores the finding and checks again).
Report RunChecks(const Options& options);

// The baud rates the driver accepts, in the order they are tried.
inline constexpr int kBaudRates[] = {115200, 57600, 38400, 19200, 9600};

// How long the doctor waits for each byte of an answer, in milliseconds:
// short, so that a silent line or a scan is over quickly.
inline constexpr unsigned kAnswerMs = 150;
inline constexpr unsigned kScanAnswerMs = 80;

}  // namespace movra::doctor
