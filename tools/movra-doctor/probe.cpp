#include "probe.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "link/exchange.h"
#include "link/serial_port.h"

namespace movra::doctor {

namespace {

constexpr int kLowestDevice = KeyOf(SettingId::DeviceNumber).minimum;
constexpr int kHighestDevice = KeyOf(SettingId::DeviceNumber).maximum;
// Device numbers asked at once in a sweep: the command lines go out back to
// back, and the answers are collected together.
constexpr int kSweepBatch = 10;

using Clock = std::chrono::steady_clock;

void Tell(const Options& options, const std::string& port, int rate, int device,
          bool done = false) {
    // During a scan this is called from one thread per port, so the callback must cope with calls
    // that overlap.
    if (options.progress) {
        options.progress(ScanProgress{port, rate, device, done});
    }
}

// The devices of `first`..`last` that answer one empty command each, sent
// back to back and read together; each is then asked again on its own, the
// driver's way, so that only a real answer counts.
std::vector<int> SweepBatch(platform::Handle port, int first, int last) {
    platform::DiscardInput(port);
    for (int device = first; device <= last; ++device) {
        std::string line(1, '/');  // built piecewise: GCC 12 warns falsely on "/" + string
        line += std::to_string(device);
        line += " 0 \n";
        int written = 0;
        SendCommand(port, line.c_str(), written);
    }
    std::set<int> heard;
    for (int lines = 0; lines <= 2 * (last - first + 1); ++lines) {
        char received[kLineBytes];
        int length = 0;
        const ReceiveOutcome outcome = ReceiveLine(port, received, length);
        if (outcome == ReceiveOutcome::NoLine) {
            break;  // quiet for an answer time: everything has come
        }
        StageReply reply{};
        // Lines of several devices come back together here: each counts for the
        // device and axis it names, by the stricter rule.
        if (outcome == ReceiveOutcome::Received &&
            DecodeReply(&reply, received) == DecodeOutcome::Decoded &&
            reply.deviceAddress >= first && reply.deviceAddress <= last &&
            IsAddressedAnswer(reply, reply.deviceAddress, 0)) {
            heard.insert(reply.deviceAddress);
        }
    }
    std::vector<int> confirmed;
    for (const int device : heard) {
        if (Answers(port, device)) {
            confirmed.push_back(device);
        }
    }
    return confirmed;
}

// Every device number at one rate.
std::vector<int> SweepRate(platform::Handle port, const std::string& name, int rate,
                           const Options& options) {
    std::vector<int> devices;
    for (int first = kLowestDevice; first <= kHighestDevice; first += kSweepBatch) {
        const int last = std::min(first + kSweepBatch - 1, kHighestDevice);
        Tell(options, name, rate, last);
        for (const int device : SweepBatch(port, first, last)) {
            devices.push_back(device);
        }
    }
    return devices;
}

// The configured device number at every rate.
void ProbeConfigured(const ScanTarget& target, int device, const Options& options, PortScan& scan) {
    for (const int rate : RatesToTry(0)) {
        Tell(options, target.name, rate, device);
        // A rate the port refuses is passed over without asking. The first answer ends the search
        // on this port.
        if (SetBaud(target.port, rate) && Answers(target.port, device)) {
            scan.answers.push_back({target.name, rate, device});
            return;
        }
    }
}

void SweepPort(const ScanTarget& target, const Options& options, PortScan& scan) {
    for (const int rate : RatesToTry(0)) {
        if (!SetBaud(target.port, rate)) {
            continue;
        }
        for (const int device : SweepRate(target.port, target.name, rate, options)) {
            scan.answers.push_back({target.name, rate, device});
        }
        // Tested after the whole rate, so several devices on one line are all found. It relies on
        // `answers` being empty at the start, which ScanPorts ensures.
        if (!scan.answers.empty()) {
            break;  // a controller answers at this rate: the others are not tried
        }
    }
    Tell(options, target.name, 0, 0, true);
}

// Runs `pass` on every target at once, timing each port.
template <typename Pass>
void OnEveryPort(const std::vector<ScanTarget>& targets, std::vector<PortScan>& scans,
                 const Pass& pass) {
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // `i` is captured by value because it changes while the jobs are being built; the
        // references stay valid since RunTogether waits for the threads. `scans` must already have
        // its full size.
        jobs.emplace_back([&, i] {
            const auto started = Clock::now();
            pass(targets[i], scans[i]);
            // Added rather than set, so a port's time covers both passes.
            scans[i].seconds += std::chrono::duration<double>(Clock::now() - started).count();
        });
    }
    sys::RunTogether(jobs);
}

}  // namespace

std::vector<int> RatesToTry(int configured) {
    std::vector<int> rates;
    if (IsAcceptedBaudRate(configured)) {
        rates.push_back(configured);
    }
    // Walks the table from its end. An accepted configured rate already leads the list and is left
    // out here, so it is not tried twice.
    for (auto rate = std::rbegin(kAcceptedBaudRates); rate != std::rend(kAcceptedBaudRates);
         ++rate) {
        if (*rate != configured) {
            rates.push_back(*rate);
        }
    }
    return rates;
}

PortOwner OpenLikeDriver(const std::string& portName, unsigned answerMs) {
    char devicePath[kDevicePathBytes];
    const std::u16string wide = sys::Utf16(portName);
    char16_t name[kPortNameUnits] = {};
    // At most kPortNameUnits - 1 units are copied into the zeroed array, so the name stays
    // terminated; a longer one is cut.
    std::copy_n(wide.c_str(), std::min<std::size_t>(wide.size(), kPortNameUnits - 1), name);
    BuildDevicePath(devicePath, name);
    platform::Handle port = platform::NoHandle();
    if (OpenSerialPort(&port, devicePath) != PortOutcome::Ready) {
        platform::CloseHandle(port);
        return PortOwner();
    }
    SetAnswerTime(port, answerMs);
    return PortOwner(port);
}

void SetAnswerTime(platform::Handle port, unsigned answerMs) {
    platform::PortTimeouts timeouts{};
    // As with serial timeouts on Windows, this combination makes a read return as soon as bytes
    // are there, or after `answerMs` without any.
    timeouts.readInterval = platform::kTimeoutForever;
    timeouts.readTotalMultiplier = platform::kTimeoutForever;
    timeouts.readTotalConstant = answerMs;
    timeouts.writeTotalMultiplier = 0;
    timeouts.writeTotalConstant = platform::kWriteTimeoutMilliseconds;
    platform::SetPortTimeouts(port, timeouts);
}

bool SetBaud(platform::Handle port, int rate) {
    return ApplyBaudRate(port, rate) == PortOutcome::Ready;
}

bool Answers(platform::Handle port, int device, bool* readByDriver) {
    StageReply reply{};
    const bool read = QueryCommand(port, &reply, "", device, 0) == QueryOutcome::Answered;
    if (readByDriver != nullptr) {
        *readByDriver = read;
    }
    // The stricter rule: looking for a controller, a line of another device
    // (a daisy chain, an echo) must not count as this one's answer.
    return read && IsAddressedAnswer(reply, device, 0);
}

void Settle(platform::Handle port) {
    // A chattering line ends the wait all the same.
    constexpr int kMostBytes = 16 * kLineBytes;
    SetAnswerTime(port, kDriverAnswerMs);
    for (int bytes = 0; bytes < kMostBytes; ++bytes) {
        unsigned char byte = 0;
        std::uint32_t count = 0;
        if (!platform::ReadPort(port, &byte, count) || count == 0) {
            break;  // quiet for the driver's answer time
        }
    }
}

void SettleAfterGivingUp(Context& context) {
    if (context.answerOnItsWay) {
        Settle(context.port.Get());
        context.answerOnItsWay = false;
    }
}

std::vector<PortScan> ScanPorts(const std::vector<ScanTarget>& targets, int configuredDevice,
                                const Options& options) {
    std::vector<PortScan> scans(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        scans[i].port = targets[i].name;
        SetAnswerTime(targets[i].port, kScanAnswerMs);
    }
    OnEveryPort(targets, scans, [&](const ScanTarget& target, PortScan& scan) {
        ProbeConfigured(target, configuredDevice, options, scan);
    });
    const bool foundAlready = std::any_of(scans.begin(), scans.end(),
                                          [](const PortScan& s) { return !s.answers.empty(); });
    if (!foundAlready) {
        OnEveryPort(targets, scans, [&](const ScanTarget& target, PortScan& scan) {
            SweepPort(target, options, scan);
        });
    }
    for (const ScanTarget& target : targets) {
        SetAnswerTime(target.port, kDriverAnswerMs);
        Tell(options, target.name, 0, 0, true);
    }
    return scans;
}

}  // namespace movra::doctor
