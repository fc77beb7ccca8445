// Where the Linux backend finds the application-data folder and a serial
// port's device, for the tools that explain the driver's choices.
#pragma once

#include <cstddef>
#include <string_view>

namespace movra::platform::posix {

enum class AppDataSource { None, AppData, XdgConfigHome, Home };

// The first of APPDATA, XDG_CONFIG_HOME and HOME that is set and not empty
// decides; the folder is `base` followed by `suffix` (HOME's "/.config").
struct AppDataLookup {
    AppDataSource source = AppDataSource::None;
    std::string_view base;
    std::string_view suffix;
};
AppDataLookup LookUpAppData();

// The variable a source names, as a user would look for it.
const char* AppDataSourceName(AppDataSource source);

// Whether the driver creates the folder when it is missing (mode 0700, with
// missing parents): a configuration folder may be, an APPDATA folder is the
// user's to make, as on Windows.
bool CreatesMissingAppData(AppDataSource source);

inline constexpr std::size_t kDeviceFileBytes = 512;

// The file that OpenPort opens for a device path: the "\\.\" prefix
// dropped, and a name without a leading '/' taken under /dev ("ttyUSB0" is
// /dev/ttyUSB0).  False when the name is empty or does not fit.
bool PortDeviceFile(const char* devicePath, char (&file)[kDeviceFileBytes]);

}  // namespace movra::platform::posix
