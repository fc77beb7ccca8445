// The serial port: a communications device opened through the file API.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/line_state.h"

namespace movra::platform {

// Drives a serial port through blocking Win32 calls. OpenPort yields the handle that the other
// functions take until CloseHandle releases it. The port is opened without overlapped I/O, so
// reads and writes hold the calling thread for as long as the limits set by SetPortTimeouts allow.
// Output parameters are assigned only on success.
static_assert(sizeof(Handle) == sizeof(HANDLE));

namespace {

HANDLE Native(Handle port) {
    return static_cast<HANDLE>(port);
}

}  // namespace

Handle OpenPort(const char* devicePath) {
    HANDLE port = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, which is not null; callers need to test
    // only for NoHandle().
    return port == INVALID_HANDLE_VALUE ? NoHandle() : static_cast<Handle>(port);
}

bool GetLineState(Handle port, LineState& state) {
    DCB dcb = {};
    if (!GetCommState(Native(port), &dcb)) {
        return false;
    }
    state = win32::LineStateFromDcb(dcb);
    return true;
}

bool SetLineState(Handle port, const LineState& state) {
    DCB dcb = win32::DcbFromLineState(state);
    return SetCommState(Native(port), &dcb) != 0;
}

bool SetPortTimeouts(Handle port, const PortTimeouts& timeouts) {
    COMMTIMEOUTS native = {};
    native.ReadIntervalTimeout = timeouts.readInterval;
    // Milliseconds per requested byte, added to the constant. ReadPort requests one byte, so 10
    // here and a constant of 100 allow 110 ms.
    native.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
    native.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
    native.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
    native.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
    return SetCommTimeouts(Native(port), &native) != 0;
}

bool ReadPort(Handle port, unsigned char* byte, std::uint32_t& count) {
    DWORD read = 0;
    if (!ReadFile(Native(port), byte, 1, &read, nullptr)) {
        return false;
    }
    // A read that times out still succeeds, with a count of 0, so callers must check the count
    // before using the byte.
    count = read;
    return true;
}

bool WritePort(Handle port, const void* bytes, std::uint32_t size, std::uint32_t& written) {
    DWORD sent = 0;
    if (!WriteFile(Native(port), bytes, size, &sent, nullptr)) {
        return false;
    }
    written = sent;
    return true;
}

bool DiscardInput(Handle port) {
    return PurgeComm(Native(port), PURGE_RXCLEAR) != 0;
}

void CloseHandle(Handle port) {
    // Closing NoHandle() does nothing, so a failed open needs no special case.
    if (port != NoHandle()) {
        ::CloseHandle(Native(port));
    }
}

}  // namespace movra::platform
