// OpenDriver and CloseDriver: the host's way into and out of the driver.
#include <movra/driver.h>

#include "host/entry_guard.h"
#include "link/homing.h"
#include "link/serial_port.h"
#include "notices/notices.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace movra {

namespace {

constexpr int kNoticeUnits = 512;
constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr int kDevicePathBytes = 4 + kPortNameUnits;  // prefix, 31 bytes, terminator

// The device path is the device-namespace prefix and the port name narrowed
// unit by unit to its low byte; a unit whose low byte is zero ends it.
void BuildDevicePath(char (&devicePath)[kDevicePathBytes], const char16_t* portName) {
    int length = 0;
    for (const char* p = kDevicePrefix; *p != '\0'; ++p) {
        devicePath[length++] = *p;
    }
    for (int i = 0; i < kPortNameUnits - 1 && portName[i] != u'\0'; ++i) {
        const char byte = static_cast<char>(portName[i] & 0xFFu);
        if (byte == '\0') {
            break;
        }
        devicePath[length++] = byte;
    }
    devicePath[length] = '\0';
}

void ShowFormatted(const char16_t* format, std::initializer_list<NoticeValue> values) {
    char16_t notice[kNoticeUnits];
    FormatNotice(notice, format, values);
    ShowNotice(notice, nullptr);
}

int Open(platform::Handle* hostHandle) {
    WriteTrace(u"Movra: OpenDriver()\n");
    if (hostHandle == nullptr) {
        return 1;  // nowhere to hand a driver to: open nothing
    }
    *hostHandle = platform::NoHandle();

    char16_t settingsPath[platform::kPathUnits];
    if (!platform::GetAppDataFolder(settingsPath)) {
        ShowNotice(u"Could not access %APPDATA%/", nullptr);
        return 1;
    }
    if (!platform::AppendPath(settingsPath, u"Movra Technologies") ||
        platform::CreateFolder(settingsPath) == platform::FolderResult::Failed) {
        ShowFormatted(u"Could not create directory %s", {settingsPath});
        return 1;
    }
    if (!platform::AppendPath(settingsPath, u"MetaMorph.ini")) {
        // The file's path does not fit: the file cannot be reached, which is
        // a refusal of the settings file like any other access failure.
        ShowFormatted(u"Could not access Movra stage configuration file %s", {settingsPath});
        return 0;
    }

    if (LoadSettings(settingsPath) == 0) {
        return 0;
    }

    char devicePath[kDevicePathBytes];
    BuildDevicePath(devicePath, stageSettings.portName);

    platform::Handle port = platform::NoHandle();
    if (OpenSerialPort(&port, devicePath) != 0) {
        ShowFormatted(
            u"Failed to connect to the Movra stage on %s.\nPlease ensure the stage is connected "
            u"and the correct port name is specified in %s",
            {stageSettings.portName, settingsPath});
        if (port != platform::NoHandle()) {
            platform::CloseHandle(port);
        }
        return 1;
    }

    if (stageSettings.baudRate != 115200) {
        const int result = SetPortBaudRate(port);
        if (result == -4) {
            char16_t notice[kNoticeUnits];
            FormatNotice(notice,
                         u"Invalid port baud rate \"%d\".\nValid baud rates are 9600, 19200, "
                         u"38400, 57600, and 115200.",
                         {stageSettings.baudRate});
            ShowSettingsError(notice, settingsPath);
            platform::CloseHandle(port);
            return 1;
        }
        if (result != 0) {
            ShowFormatted(u"Failed to set %s baud rate to %d.",
                          {stageSettings.portName, stageSettings.baudRate});
            platform::CloseHandle(port);
            return 1;
        }
    }

    RunStartupHoming(port, hostHandle);
    return 1;
}

}  // namespace

}  // namespace movra

extern "C" MOVRA_EXPORT int OpenDriver(DriverHandle* handle) {
    return movra::GuardEntry(1, [&] { return movra::Open(handle); });
}

extern "C" MOVRA_EXPORT int CloseDriver(DriverHandle handle) {
    return movra::GuardEntry(1, [&] {
        movra::WriteTrace(u"Movra: CloseDriver()\n");
        movra::platform::CloseHandle(handle);
        return 1;
    });
}
