// Opening the controller's serial port and setting its baud rate.
#pragma once

#include <cstdint>

#include "link/baud_rates.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace movra {

// The device path of a port name: the device-namespace prefix "\\.\" and
// the name narrowed unit by unit to its low byte, at most 31 of them; a unit
// whose low byte is zero ends it.
inline constexpr int kDevicePathBytes = 4 + kPortNameUnits;  // prefix, 31 bytes, terminator
void BuildDevicePath(char (&devicePath)[kDevicePathBytes], const char16_t* portName);

// The rate OpenSerialPort sets; SetPortBaudRate accepts kAcceptedBaudRates.
inline constexpr std::int32_t kOpeningBaudRate = 115200;

bool IsAcceptedBaudRate(std::int32_t rate);

enum class PortOutcome {
    Ready = 0,
    PlatformCallFailed = -1,
    NoDevicePath = -3,
    UnsupportedBaudRate = -4,
};

// Opens the port at `devicePath` for exclusive use and sets it up: 115200
// baud, 8N1, no flow control, DTR and RTS off, the platform's read and write
// time-outs.  The handle is stored in `port` as soon as the device has
// opened.  Ready when set up; PlatformCallFailed (`port` then holds
// NoHandle() if the device did not open, otherwise the open handle, which the
// caller closes); NoDevicePath without a device path or `port` (`port`
// untouched).
PortOutcome OpenSerialPort(platform::Handle* port, const char* devicePath);

// Switches the port to stageSettings.baudRate.  Ready when set;
// UnsupportedBaudRate when the rate is not one of kAcceptedBaudRates
// (nothing is called); PlatformCallFailed.
PortOutcome SetPortBaudRate(platform::Handle port);

// The same for a rate of the caller's, leaving stageSettings alone: for a
// tool that tries several rates, possibly on several ports at once.
PortOutcome ApplyBaudRate(platform::Handle port, std::int32_t rate);

}  // namespace movra
