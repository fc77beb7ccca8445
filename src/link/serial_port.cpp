/*
 * Turns a port name into a device path, opens the device and puts its line settings and time-outs
 * into force. Opening always uses kOpeningBaudRate; SetPortBaudRate then moves an open port to the
 * configured rate through ApplyBaudRate. Both paths read the line state, change it and write it
 * back, so the port must already be open when the rate is switched.
 */
#include "link/serial_port.h"

#include "settings/settings.h"

namespace movra {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

}  // namespace

void BuildDevicePath(char (&devicePath)[kDevicePathBytes], const char16_t* portName) {
    int length = 0;
    for (const char* p = kDevicePrefix; *p != '\0'; ++p) {
        devicePath[length++] = *p;
    }
    // The 4 prefix bytes and at most kPortNameUnits - 1 name bytes leave exactly one place for the
    // terminator. "COM3" gives 8 bytes, with the zero at index 8.
    for (int i = 0; i < kPortNameUnits - 1 && portName[i] != u'\0'; ++i) {
        // Narrowing drops the high byte: 0x0141 becomes 0x41, 'A', while 0x0100 becomes zero and
        // ends the name.
        const char byte = static_cast<char>(portName[i] & 0xFFu);
        if (byte == '\0') {
            break;
        }
        devicePath[length++] = byte;
    }
    devicePath[length] = '\0';
}

PortOutcome OpenSerialPort(platform::Handle* port, const char* devicePath) {
    if (devicePath == nullptr || port == nullptr) {
        return PortOutcome::NoDevicePath;
    }
    *port = platform::OpenPort(devicePath);
    if (*port == platform::NoHandle()) {
        return PortOutcome::PlatformCallFailed;
    }

    platform::LineState line{};
    // Starting from the reported state keeps the fields not assigned below, such as xonChar and
    // eventChar, as the port had them.
    if (!platform::GetLineState(*port, line)) {
        return PortOutcome::PlatformCallFailed;
    }
    line.length = platform::kLineStateLength;
    line.baudRate = static_cast<std::uint32_t>(kOpeningBaudRate);
    line.binary = true;
    line.parityCheck = false;
    line.outCtsFlow = false;
    line.outDsrFlow = false;
    line.dtrControl = platform::LineControl::Disable;
    line.dsrSensitivity = false;
    line.txContinueOnXoff = true;
    line.outX = false;
    line.inX = false;
    line.errorChar = false;
    line.discardNulls = false;
    line.rtsControl = platform::LineControl::Disable;
    line.abortOnError = false;
    line.reserved = 0;
    line.xonLimit = 0;
    line.xoffLimit = 0;
    line.byteSize = 8;
    line.parity = platform::Parity::None;
    line.stopBits = platform::StopBits::One;
    if (!platform::SetLineState(*port, line)) {
        return PortOutcome::PlatformCallFailed;
    }

    // A read returns at once with what has arrived, or waits up to the read
    // time-out for the first byte; a write takes at most the write time-out.
    platform::PortTimeouts timeouts{};
    timeouts.readInterval = platform::kTimeoutForever;
    timeouts.readTotalMultiplier = platform::kTimeoutForever;
    timeouts.readTotalConstant = platform::kReadTimeoutMilliseconds;
    // With no per-byte share, the write limit is the same 100 ms for one byte or for many.
    timeouts.writeTotalMultiplier = 0;
    timeouts.writeTotalConstant = platform::kWriteTimeoutMilliseconds;
    if (!platform::SetPortTimeouts(*port, timeouts)) {
        return PortOutcome::PlatformCallFailed;
    }
    return PortOutcome::Ready;
}

bool IsAcceptedBaudRate(std::int32_t rate) {
    for (const std::int32_t accepted : kAcceptedBaudRates) {
        if (rate == accepted) {
            return true;
        }
    }
    return false;
}

PortOutcome ApplyBaudRate(platform::Handle port, std::int32_t rate) {
    // Checked before the port is touched, so a rejected rate leaves the line as it was.
    if (!IsAcceptedBaudRate(rate)) {
        return PortOutcome::UnsupportedBaudRate;
    }
    platform::LineState line{};
    if (!platform::GetLineState(port, line)) {
        return PortOutcome::PlatformCallFailed;
    }
    // Only the rate changes here; framing and flow control go back as they were read.
    line.baudRate = static_cast<std::uint32_t>(rate);
    return platform::SetLineState(port, line) ? PortOutcome::Ready
                                              : PortOutcome::PlatformCallFailed;
}

PortOutcome SetPortBaudRate(platform::Handle port) {
    return ApplyBaudRate(port, stageSettings.baudRate);
}

}  // namespace movra
