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
void ShowFormatted(const char16_t* format, std::initializer_list<NoticeValue> values) {
    char16_t notice[kNoticeUnits];
    FormatNotice(notice, format, values);
    ShowNotice(notice, nullptr);
}

// The result is 0 only for a refused settings file. Other failures give 1 and leave the host's
// handle at NoHandle, so the host must look at the handle to learn whether it has a driver.
int Open(platform::Handle* hostHandle) {
    WriteTrace(u"Movra: OpenDriver()\n");
    if (hostHandle == nullptr) {
        return 1;  // nowhere to hand a driver to: open nothing
    }
    *hostHandle = platform::NoHandle();

    char16_t settingsPath[platform::kPathUnits];
    if (!BuildSettingsPath(settingsPath, SettingsPathStep::AppDataFolder)) {
        ShowNotice(kAppDataFailed, nullptr);
        return 1;
    }
    // One buffer serves all three steps, so the order matters: the folder must be created while
    // the buffer holds the folder's path, before the file's path replaces it.
    if (!BuildSettingsPath(settingsPath, SettingsPathStep::SettingsFolder) ||
        platform::CreateFolder(settingsPath) == platform::FolderResult::Failed) {
        ShowFormatted(kFolderFailedFormat, {settingsPath});
        return 1;
    }
    if (!BuildSettingsPath(settingsPath, SettingsPathStep::SettingsFile)) {
        // The file's path does not fit: the file cannot be reached, which is
        // a refusal of the settings file like any other access failure.
        ShowFormatted(kSettingsAccessFormat, {settingsPath});
        return 0;
    }

    if (LoadSettings(settingsPath) == SettingsOutcome::Refused) {
        return 0;
    }

    char devicePath[kDevicePathBytes];
    BuildDevicePath(devicePath, stageSettings.portName);

    // Starts as NoHandle so that the failure branch can tell whether there is a handle to close.
    platform::Handle port = platform::NoHandle();
    if (OpenSerialPort(&port, devicePath) != PortOutcome::Ready) {
        ShowFormatted(kConnectFailedFormat, {stageSettings.portName, settingsPath});
        if (port != platform::NoHandle()) {
            platform::CloseHandle(port);
        }
        return 1;
    }

    // The port and baud rate come from stageSettings, so LoadSettings has to run first. From here
    // on, each failure must close the port, because the host has not been given it.
    if (stageSettings.baudRate != kOpeningBaudRate) {
        const PortOutcome outcome = SetPortBaudRate(port);
        // An unsupported rate is reported as an error in the settings file; other failures name
        // the port and the rate.
        if (outcome == PortOutcome::UnsupportedBaudRate) {
            char16_t notice[kNoticeUnits];
            FormatNotice(notice, kInvalidBaudFormat, {stageSettings.baudRate});
            ShowSettingsError(notice, settingsPath);
            platform::CloseHandle(port);
            return 1;
        }
        if (outcome != PortOutcome::Ready) {
            ShowFormatted(kBaudFailedFormat, {stageSettings.portName, stageSettings.baudRate});
            platform::CloseHandle(port);
            return 1;
        }
    }

    // The port is not closed after this call, and this function itself stores nothing but NoHandle
    // in the host's handle.
    RunStartupHoming(port, hostHandle);
    return 1;
}

}  // namespace

}  // namespace movra

extern "C" MOVRA_EXPORT int OpenDriver(DriverHandle* handle) {
    // An exception also gives 1, because 0 is reserved for a refused settings file.
    return movra::GuardEntry(1, [&] { return movra::Open(handle); });
}

extern "C" MOVRA_EXPORT int CloseDriver(DriverHandle handle) {
    return movra::GuardEntry(1, [&] {
        movra::WriteTrace(u"Movra: CloseDriver()\n");
        movra::platform::CloseHandle(handle);
        return 1;
    });
}
