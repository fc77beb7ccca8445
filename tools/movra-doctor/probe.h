// Looking for a controller: opening a port, switching its rate, asking who
// answers, and --scan's sweep of device numbers, rates and ports.  The search
// uses short answer times and the stricter answer rule; the exchanges that
// the verdict rests on (verdict.h) use the driver's.
#pragma once

#include <string>
#include <vector>

#include "context.h"

namespace movra::doctor {

// How long the search waits for each byte of an answer at a rate or device
// number other than the configured ones, in milliseconds: short, so that a
// silent line or a scan is over quickly.
inline constexpr unsigned kAnswerMs = 150;
inline constexpr unsigned kScanAnswerMs = 80;
// The driver's own, for everything the verdict rests on.
inline constexpr unsigned kDriverAnswerMs = platform::kReadTimeoutMilliseconds;

// The accepted rates in the order they are tried: the fastest first.
std::vector<int> RatesToTry(int configured);

// Opens the port named as in the settings file, as the driver opens it, with
// the doctor's answer time; an empty owner when it does not open.
PortOwner OpenLikeDriver(const std::string& portName, unsigned answerMs);

void SetAnswerTime(platform::Handle port, unsigned answerMs);
bool SetBaud(platform::Handle port, int rate);

// The bare status poll to `device`; true when a line naming that device and
// axis 0 comes back.  It finds a controller; the driver never sends it when
// it opens (but while it homes), so it never decides the verdict.
// `readByDriver` (when given) tells whether the driver's own rule reads the
// answer, as it reads the polls it sends while it homes.
bool Answers(platform::Handle port, int device, bool* readByDriver = nullptr);

// Reads and drops whatever still comes in until the line has been quiet for
// the driver's answer time: after a probe that went wrong, its late or
// trickling answer would otherwise be taken, by the driver's rule, as the
// answer to the next exchange.
void Settle(platform::Handle port);

// Settle, where one of the driver's own exchanges gave up on an answer that
// may still come: the doctor asks its own questions after the driver's
// exchanges, and must not read such an answer as theirs.
void SettleAfterGivingUp(Context& context);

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
