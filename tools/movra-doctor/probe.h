// Talking to a controller the way the driver does, with the doctor's shorter
// answer times: opening a port, switching its rate, asking who answers, and
// --scan's sweep of device numbers, rates and ports.
#pragma once

#include <string>
#include <vector>

#include "context.h"

namespace movra::doctor {

// How long the doctor waits for each byte of an answer, in milliseconds:
// short, so that a silent line or a scan is over quickly.
inline constexpr unsigned kAnswerMs = 150;
inline constexpr unsigned kScanAnswerMs = 80;

// The accepted rates in the order they are tried: the fastest first.
std::vector<int> RatesToTry(int configured);

// Opens the port named as in the settings file, as the driver opens it, with
// the doctor's answer time; an empty owner when it does not open.
PortOwner OpenLikeDriver(const std::string& portName, unsigned answerMs);

void SetAnswerTime(platform::Handle port, unsigned answerMs);
bool SetBaud(platform::Handle port, int rate);

// An empty command to `device`, as the driver sends it; true when a line
// naming that device comes back.
bool Answers(platform::Handle port, int device);

// What a --scan found on one port.
struct PortScan {
    std::string port;
    std::vector<Answer> answers;
    double seconds = 0;
};

// One port to scan, open already (the configured port) or opened here.
struct ScanTarget {
    std::string name;
    platform::Handle port = platform::NoHandle();
};

// Scans the ports at once, one thread each: first the configured device
// number at every rate on every port; only when that finds nothing, every
// device number at every rate, each port stopping at the first rate where a
// controller answers.
std::vector<PortScan> ScanPorts(const std::vector<ScanTarget>& targets, int configuredDevice,
                                const Options& options);

}  // namespace movra::doctor
