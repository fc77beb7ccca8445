// Opening the controller's serial port and setting its baud rate.
#pragma once

#include "platform/platform.h"
#include "settings/settings.h"

namespace movra {

// The device path of a port name: the device-namespace prefix "\\.\" and
// the name narrowed unit by unit to its low byte, at most 31 of them; a unit
// whose low byte is zero ends it.
inline constexpr int kDevicePathBytes = 4 + kPortNameUnits;  // prefix, 31 bytes, terminator
void BuildDevicePath(char (&devicePath)[kDevicePathBytes], const char16_t* portName);

// Opens the port at `devicePath` for exclusive use and sets it up: 115200
// baud, 8N1, no flow control, DTR and RTS off, 2000 ms per read and 100 ms per
// write.  The handle is stored in `port` as soon as the device has opened.
// 0 when set up; -1 when a platform call failed (`port` then holds NoHandle()
// if the device did not open, otherwise the open handle, which the caller
// closes); -3 without a device path (`port` untouched).
int OpenSerialPort(platform::Handle* port, const char* devicePath);

// Switches the port to stageSettings.baudRate.  0 when set; -4 when the rate
// is not 9600, 19200, 38400, 57600 or 115200 (nothing is called); -1 when a
// platform call failed.
int SetPortBaudRate(platform::Handle port);

}  // namespace movra
